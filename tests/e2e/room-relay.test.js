// The room and its relay: a lost relay and its return, a full room, and an
// idle room screen that runs no timer and no animation.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { useFixture } from "../js/lib/fixture.js";
import WebSocket from "ws";
import { openRoom } from "../../public/js/crypto.js";
import {
  chat,
  freshSecret,
  members,
  received,
  runLive,
  say,
  sealer,
  startPeerServer,
  startApp,
  sysLines,
  toasts,
  until,
  usePeople,
  welcomes,
} from "./lib/room-helpers.js";

/** @type {any} */
const suite = useFixture(() => startApp());
const peerServer = useFixture(() => startPeerServer(suite.relay.url));
const { people, opened, join } = usePeople(suite);

describe("relay", () => {
  test("a restart: Reconnecting once, back-off, members rebuilt, chat kept", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });
    await say(ada.page, "before the loss");
    await until(async () => (await chat(bob.page)).some((m) => m.text === "before the loss"), { what: "the message" });

    const attemptsBefore = ada.sockets.length;
    await suite.relay.stop();
    for (const p of [ada, bob]) {
      await until(() => p.page.locator(".net:not([hidden])").isVisible(), { what: `Reconnecting at ${p.name}` });
      assert.equal(await p.page.locator(".net").textContent(), "Reconnecting");
      await until(async () => (await members(p.page)).length === 1, { what: `${p.name}'s list to empty` });
      assert.equal(await p.page.locator(".me-status").textContent(), "Connecting…");
    }
    // The page keeps trying; the growing waits themselves are timed on a fake
    // clock in tests/js/signal.test.js.
    await until(() => ada.sockets.length >= attemptsBefore + 2, { what: "two more attempts" });

    await suite.relay.restart();
    // both at once: each toast shows only for a few seconds
    await Promise.all(
      [ada, bob].map((p) =>
        until(async () => (await toasts(p.page)).includes("Reconnected"), { what: `Reconnected at ${p.name}`, timeout: 15_000 }),
      ),
    );
    for (const p of [ada, bob]) {
      await until(async () => (await members(p.page)).length === 2, { what: `${p.name}'s list again` });
      assert.equal(await p.page.locator(".net").isHidden(), true);
      assert.equal(welcomes(p).length, 2);
    }
    assert.equal((await toasts(ada.page)).filter((t) => t === "Reconnected").length, 1, "one toast however many attempts");
    assert.ok((await chat(bob.page)).some((m) => m.text === "before the loss"), "the chat is kept");
    await say(bob.page, "after the return");
    await until(async () => (await chat(ada.page)).some((m) => m.text === "after the return"), { what: "a new message" });
    // With new relay ids, each side sees the other join anew.
    assert.ok((await sysLines(ada.page)).filter((l) => l === "Bob joined").length >= 1);
  });

  test("a stored picture too large for one frame: the member appears without it and stays connected", { timeout: 90_000 }, async () => {
    const ref = freshSecret();
    const pic = `data:image/jpeg;base64,${"A".repeat(60_000 - 23)}`;
    const ada = await join("Ada", ref, { settings: { avatar: pic } });
    const bob = await join("Bob", ref);
    for (const [p, other] of [[ada, "Bob"], [bob, "Ada"]]) {
      await until(async () => (await members(p.page)).includes(other), { what: `${other} at ${p.name}` });
    }
    const [adaId] = welcomes(ada);
    const profilesAtBob = async () => (await received(bob, ref)).filter((m) => m.from === adaId && m.body.k === "prof");
    await until(async () => (await profilesAtBob()).length > 0, { what: "Ada's profile at Bob" });
    // A frame too large for the relay would have closed the socket it came on:
    // a message from each, sent after everything else, comes through on the same one.
    for (const [p, other, text] of [[ada, bob, "still here"], [bob, ada, "me too"]]) {
      await say(p.page, text);
      await until(async () => (await chat(other.page)).some((m) => m.text === text), { what: `${p.name}'s message` });
    }
    for (const p of [ada, bob]) assert.equal(welcomes(p).length, 1, `${p.name} kept one relay id`);
    assert.deepEqual(await members(bob.page), ["Bob", "Ada"]);
    assert.ok(!(await toasts(ada.page)).includes("Reconnected"));
    const profiles = await profilesAtBob();
    assert.equal(profiles.length, 1);
    assert.equal(profiles[0].body.pic, "");
    assert.equal(await bob.page.locator(".member-list .avatar img").count(), 0);
  });

  test("a 17th member is told that the room is full", async () => {
    const ref = freshSecret();
    const { roomId } = await openRoom(ref);
    const sockets = await Promise.all(
      Array.from({ length: 16 }, () => {
        const ws = new WebSocket(suite.relay.wsUrl);
        opened.push({ close: async () => ws.close() });
        return new Promise((resolve, reject) => {
          ws.once("open", () => ws.send(JSON.stringify({ t: "join", room: roomId })));
          ws.once("message", (data) => (JSON.parse(String(data)).t === "welcome" ? resolve(ws) : reject(new Error(String(data)))));
          ws.once("error", reject);
        });
      }),
    );
    assert.equal(sockets.length, 16);
    const p = await openSeventeenth(ref);
    await until(async () => (await toasts(p.page)).includes("This room is full (16 people max)."), { what: "the full toast" });
    assert.equal(await p.page.locator(".toast.bad").count(), 1);
    assert.equal(await p.page.locator(".me-status").textContent(), "Connecting…");
  });
});

/** Enters without waiting for a relay id, which a full room never gives. */
async function openSeventeenth(ref) {
  const { openPerson } = await import("./lib/app.js");
  const p = await openPerson(suite, { settings: { name: "Late" }, hash: ref });
  const person = { ...p, name: "Late" };
  people.push(person);
  await until(async () => (await p.page.locator(".room").count()) === 1, { what: "the room screen" });
  return person;
}

describe("idle", () => {
  test("no timer and no animation while nobody is in a call; the clock only while someone is", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref, { timers: true });
    const bob = await join("Bob", ref, { timers: true });
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });
    await say(bob.page, "hello");
    await until(async () => (await chat(ada.page)).some((m) => m.text === "hello"), { what: "the message" });

    // Timers and animations, endless ones (typing dots, blinking) included;
    // short transitions of the last clicks end on their own. The relay
    // socket's one liveness timer (a ping after 15 s, 10 s for its answer)
    // stays; room-network.test.js counts how often it fires.
    const running = (page) =>
      page.evaluate(() => ({
        timers: /** @type {any} */ (window).__timers().filter((t) => t !== "timeout 15000" && t !== "timeout 10000"),
        animations: document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .map((a) => `${a.constructor.name} ${/** @type {any} */ (a).animationName ?? /** @type {any} */ (a).transitionProperty}`),
      }));
    const idle = { timers: [], animations: [] };
    // Waits for what runs on a page (or the part `pick` takes) to be `want`:
    // a pending frame or a short transition may end first, an endless one never.
    const settle = (p, want, pick = (r) => r) =>
      until(async () => JSON.stringify(pick(await running(p.page))) === JSON.stringify(want), {
        what: `${p.name} to run ${JSON.stringify(want)}`,
        timeout: 8000,
      });
    // The typing line of Bob's keystroke lasts 4.5 s.
    for (const p of [ada, bob]) await settle(p, idle);
    // nothing is pending, so a minute on the pages' clocks starts nothing
    for (const p of [ada, bob]) {
      const timers = () => p.page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).__timers()));
      await runLive(p.page, 60_000, timers, "timeout 10000");
    }
    for (const p of [ada, bob]) assert.deepEqual(await running(p.page), idle, `${p.name} stays idle`);

    // Someone in the call: the clock ticks, and stops when the call empties.
    const peer = await sealer(suite, peerServer, ref);
    opened.push(peer);
    const presence = (inCall) => ({ k: "presence", name: "Cal", voice: { in: inCall, ago: 65_000 }, st: "", pv: "", hue: 10, r: false });
    await peer.send(presence(true));
    await until(async () => (await ada.page.locator(".channel-live.on").count()) === 1, { what: "one in the call" });
    // A newcomer's rows are drawn at the next frame, which may still be pending here.
    await settle(ada, ["interval 1000"], (r) => r.timers);
    assert.match((await ada.page.locator(".channel-live").getAttribute("data-time")) ?? "", /^1:0\d$/);
    assert.equal(await ada.page.locator(".voice-list .member-name").textContent(), "Cal");
    await peer.send(presence(false));
    await until(async () => (await ada.page.locator(".channel-live.on").count()) === 0, { what: "the call to empty" });
    await settle(ada, idle);
    assert.equal(await ada.page.locator(".channel-live").getAttribute("data-time"), "");
  });
});
