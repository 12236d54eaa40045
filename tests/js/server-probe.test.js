// The landing page's server check without the page: candidates in order, the
// quiet retries within five minutes of a check asked for, stale answers, and a
// page that has gone, on a fake clock and a scripted configuration request.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { installStorage } from "./lib/stub-storage.js";

installStorage();
const { createServerProbe, IDLE_HINT } = await import("../../public/js/endpoint.js");

const T0 = Date.parse("2024-05-01T10:00:00Z");
const WAIT = (origin) =>
  `Can't reach ${origin} yet. Retrying… Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). A brand-new link can take a few minutes to come online.`;
const BAD = (origin) =>
  `Can't reach ${origin}. Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). On Windows, running “ipconfig /flushdns” clears a stale lookup.`;

/** Lets every settled promise run its reactions. */
const settle = () => new Promise((resolve) => setImmediate(resolve));

/**
 * A probe on a fake clock. `answers` maps an origin to what its relay does:
 * a configuration, "down" (the request fails) or "hold" (it waits for `release`).
 */
function harness(text, answers = {}) {
  let now = T0;
  /** @type {{at: number, fn: () => void, id: number}[]} */
  let timers = [];
  let nextId = 1;
  const io = {
    box: text,
    alive: true,
    /** @type {string[]} */
    asked: [],
    /** @type {string[]} */
    saved: [],
    /** @type {{text: string, kind: string, testShown: boolean}[]} */
    views: [],
    /** @type {Map<string, {resolve: (v: unknown) => void, reject: (e: unknown) => void}>} */
    held: new Map(),
  };
  const probe = createServerProbe({
    text: () => io.box,
    fetchConfig: (base) => {
      io.asked.push(base);
      const a = answers[base] ?? "down";
      if (a === "down") return Promise.reject(new TypeError("fetch failed"));
      if (a === "hold") return new Promise((resolve, reject) => io.held.set(base, { resolve, reject }));
      return Promise.resolve(a);
    },
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    alive: () => io.alive,
    found: (origin) => io.saved.push(origin),
    onView: (view) => io.views.push(view),
  });
  /** Moves the clock on, running each timer that comes due, then lets the checks finish. */
  const advance = async (ms) => {
    const until = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > until) break;
      timers.shift();
      now = next.at;
      next.fn();
      await settle();
    }
    now = until;
  };
  const last = () => io.views.at(-1);
  return { io, probe, advance, last, pending: () => timers.length };
}

describe("server check", () => {
  test("no address: the idle hint for a blank box, a clear error for anything else; nothing is asked", async () => {
    for (const [box, want] of [
      ["   ", { text: IDLE_HINT, kind: "", testShown: false }],
      ["http://", { text: "That doesn’t look like a server address.", kind: "bad", testShown: false }],
    ]) {
      const { io, probe, pending } = harness(box);
      assert.equal(await probe.check(), false);
      assert.deepEqual(io.views, [want]);
      assert.deepEqual(io.asked, []);
      assert.equal(pending(), 0);
    }
  });

  test("candidates in order: a failed request and an answer without ICE servers are misses", async () => {
    const HTTPS = "https://relay.example.org";
    const HTTP = "http://relay.example.org";
    const cases = [
      ["relay.example.org", { [HTTPS]: "down", [HTTP]: { iceServers: [] } }, HTTP],
      ["relay.example.org", { [HTTPS]: { other: 1 }, [HTTP]: { iceServers: [] } }, HTTP],
      ["localhost:8080", { "http://localhost:8080": { iceServers: [{ urls: "stun:x" }] } }, "http://localhost:8080"],
    ];
    for (const [box, answers, origin] of cases) {
      const { io, probe, last } = harness(box, answers);
      assert.equal(await probe.check(), true);
      assert.deepEqual(io.saved, [origin], box);
      assert.equal(probe.ok, true);
      assert.equal(probe.checkedInput, box);
      assert.deepEqual(io.views[0], { text: "Checking…", kind: "", testShown: false });
      const host = origin.replace(/^https?:\/\//, "");
      assert.deepEqual(last(), { text: `Connected to ${host}`, kind: "good", testShown: false });
    }
  });

  test("a relay that stays down: quiet retries every 5 s for 5 minutes, then the final text", async () => {
    const { io, probe, advance, last, pending } = harness("https://relay.example.org");
    assert.equal(await probe.check(), false);
    assert.deepEqual(io.views, [
      { text: "Checking…", kind: "", testShown: false },
      { text: WAIT("https://relay.example.org"), kind: "wait", testShown: true },
    ]);
    assert.equal(probe.lastTried, "https://relay.example.org");

    await advance(4999);
    assert.equal(io.asked.length, 1, "not before 5 s");
    await advance(1);
    assert.equal(io.asked.length, 2);
    assert.equal(io.views.length, 3, "a retry shows no “Checking…”");
    assert.deepEqual(last(), { text: WAIT("https://relay.example.org"), kind: "wait", testShown: true });

    await advance(300_000);
    // rounds at 0, 5, ... 295 s retry; the round at 300 s is past the window
    assert.equal(io.asked.length, 61);
    assert.deepEqual(last(), { text: BAD("https://relay.example.org"), kind: "bad", testShown: true });
    assert.equal(pending(), 0);

    // a check asked for opens a new window
    await probe.check();
    assert.deepEqual(io.views.at(-2), { text: "Checking…", kind: "", testShown: true });
    assert.equal(last().kind, "wait");
    assert.equal(pending(), 1);
  });

  test("a retry reads the box as it is then, and finds the relay typed meanwhile", async () => {
    const { io, probe, advance, last } = harness("https://dead.example", { "https://live.example": { iceServers: [] } });
    await probe.check();
    io.box = "https://live.example";
    probe.invalidate();
    assert.equal(probe.ok, false);
    await advance(5000);
    assert.deepEqual(io.asked, ["https://dead.example", "https://live.example"]);
    assert.deepEqual(io.saved, ["https://live.example"]);
    assert.deepEqual(last(), { text: "Connected to live.example", kind: "good", testShown: false });
  });

  test("only the newest check changes anything", async () => {
    const { io, probe, last } = harness("https://slow.example", {
      "https://slow.example": "hold",
      "https://fast.example": { iceServers: [] },
    });
    const first = probe.check();
    io.box = "https://fast.example";
    assert.equal(await probe.check(), true);
    const views = io.views.length;
    io.held.get("https://slow.example")?.resolve({ iceServers: [] });
    assert.equal(await first, false);
    assert.deepEqual(io.saved, ["https://fast.example"]);
    assert.equal(io.views.length, views);
    assert.equal(last().text, "Connected to fast.example");
    assert.equal(probe.ok, true);
  });

  test("a page that has gone: no retry is scheduled, and a pending one does nothing", async () => {
    const gone = harness("https://relay.example.org");
    gone.io.alive = false;
    await gone.probe.check();
    assert.deepEqual(gone.last(), { text: BAD("https://relay.example.org"), kind: "bad", testShown: true });
    assert.equal(gone.pending(), 0);

    const leaving = harness("https://relay.example.org");
    await leaving.probe.check();
    assert.equal(leaving.pending(), 1);
    leaving.io.alive = false;
    await leaving.advance(5000);
    assert.equal(leaving.io.asked.length, 1);
    assert.equal(leaving.pending(), 0);
  });

  test("a check of another relay hides the test button until that relay fails too", async () => {
    const { io, probe } = harness("https://one.example");
    await probe.check();
    assert.equal(io.views.at(-1)?.testShown, true);
    io.box = "https://two.example";
    await probe.check(true);
    assert.deepEqual(
      io.views.slice(-2).map((v) => v.testShown),
      [false, true],
    );
    assert.equal(probe.lastTried, "https://two.example");
  });
});
