// A member that holds the room key and breaks every rule: the honest pages
// show nothing it injects and change nothing it must not change.

import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { useFixture } from "../js/lib/fixture.js";
import {
  chat,
  enter,
  freshSecret,
  members,
  say,
  sealer,
  startApp,
  startPeerServer,
  sysLines,
  until,
  welcomes,
} from "./lib/room-helpers.js";

/** Markup that would run or leave a mark if it ever became markup. */
const X = `<img src=x onerror="window.__pwned=1"><b data-pwn>`;
/** The same within a name's 32 characters. */
const XN = `<b data-pwn>N</b><img src=x>`;

/** @type {any} */
const suite = useFixture(() => startApp());
const peerServer = useFixture(() => startPeerServer(suite.relay.url));
/** @type {{close: () => Promise<void>}[]} */
let opened = [];

afterEach(async () => {
  await Promise.all(opened.map((p) => p.close().catch(() => {})));
  opened = [];
});

test("crafted payloads change nothing they must not and inject nothing", async () => {
  const ref = freshSecret();
  // in the room before the honest pages, so its histories count as hand-overs
  const h = await sealer(suite, peerServer, ref);
  opened.push(h);
  const ada = await enter(suite, "Ada", ref);
  const bob = await enter(suite, "Bob", ref);
  opened.push(ada, bob);
  await until(async () => (await members(ada.page)).length === 2, { what: "two members" });
  await say(ada.page, "the original");
  await until(async () => (await chat(bob.page)).some((m) => m.text === "the original"), { what: "Ada's message" });
  const original = /** @type {string} */ ((await chat(ada.page)).find((m) => m.text === "the original").id);
  const [adaId] = welcomes(ada);
  const [bobId] = welcomes(bob);

  const now = Date.now();
  const forged = (ownerId) => ({
    k: "history",
    msgs: [
      { id: "forged", from: ownerId, name: "Me", text: "I wrote this", ts: now - 5000, re: null, ttl: 0, rx: {} },
      { id: "ahead", from: h.id, name: "Time", text: "from the future", ts: now + 3_600_000, re: null, ttl: 0, rx: {} },
      { id: "marked", from: h.id, name: XN, text: X, ts: now - 4000, re: { id: X, name: X, text: X }, ttl: 0, rx: { [X]: { a: "b" } } },
    ],
  });

  /** In the order sent; the channel keeps it. */
  const crafted = [
    // before any presence: shown, with no name to take
    { k: "vave", id: "early", text: "before presence" },
    { k: "presence", name: XN, voice: "yes", st: X, pv: "p".repeat(1000), hue: "12", r: true },
    { k: "prof", pv: "x", pic: "javascript:alert(1)", about: X, hue: 500 },
    // the same profile tag again: asked for once only
    { k: "presence", name: XN, voice: {}, st: X, pv: "p".repeat(16), hue: 12, r: false },
    // markup in every text field, and a ttl of the wrong type
    { k: "vave", id: `"><b data-pwn>`, text: `${X} **b** ||s|| https://x.test/${X}`, name: X, re: { id: X, name: X, text: X }, ttl: "60" },
    // oversized fields
    { k: "vave", id: "i".repeat(1000), text: "長".repeat(10_000), name: "n".repeat(500) },
    // wrong types
    { k: "vave", id: 5, text: "numeric id" },
    { k: "vave", id: "t1", text: { a: 1 } },
    { k: "vave", id: "t2", text: " \n\t " },
    { k: "vave", id: "t3", text: "typed", name: 42, re: "nope", ttl: 30 },
    { k: "edit", id: "t3", text: 7 },
    { k: "history", msgs: "nope", meta: "nope" },
    { k: ["presence"] },
    { k: "__proto__", name: "proto" },
    { k: "constructor" },
    // others' messages are not this member's to change
    { k: "edit", id: original, text: "hacked" },
    { k: "del", id: original },
    // reaction keys that are no emoji, or too long
    { k: "react", id: original, e: X, on: true },
    { k: "react", id: original, e: "__proto__", on: true },
    { k: "react", id: original, e: "constructor", on: true },
    { k: "react", id: original, e: "👍".repeat(9), on: true },
    { k: "react", id: "nowhere", e: "👍", on: true },
    { k: "react", id: original, e: "🔥", on: 1 },
    // a live rename, cut to 40 characters
    { k: "meta", name: `${X}${"long".repeat(20)}`, ts: 1, by: X },
  ];
  for (const p of crafted) await h.send(p);
  // forged authorship: each honest page is handed "its own" message
  await h.send(forged(adaId), adaId);
  await h.send(forged(bobId), bobId);
  // a handed-over name a minute ahead is taken; one a day ahead would pin it
  await h.send({ k: "history", msgs: [], meta: { name: "<i>Quiet</i>", ts: now + 60_000, by: X } });
  await h.send({ k: "history", msgs: [], meta: { name: "Pinned", ts: now + 86_400_000, by: X } });
  // a body that claims another sender
  await h.sealed({ k: "vave", id: "spoof", text: "spoofed", f: adaId, n: crypto.randomUUID(), ts: Date.now() });
  await h.send({ k: "profq" });
  await h.send({ k: "vave", id: "canary", text: "canary" });

  for (const p of [ada, bob]) {
    await until(async () => (await chat(p.page)).some((m) => m.text === "canary"), { what: `the canary at ${p.name}` });
    const log = await chat(p.page);
    const texts = log.map((m) => m.text);
    const sys = log.filter((m) => m.sys !== undefined).map((m) => m.sys);

    const marks = await p.page.evaluate(() => ({
      pwned: "__pwned" in window,
      pwn: document.querySelectorAll("[data-pwn]").length,
      imgs: [...document.querySelectorAll("img")].filter((i) => !i.closest(".avatar")).length,
      links: [...document.querySelectorAll(".log a")].map((a) => a.getAttribute("href")),
      title: document.title,
    }));
    assert.deepEqual({ pwned: marks.pwned, pwn: marks.pwn, imgs: marks.imgs }, { pwned: false, pwn: 0, imgs: 0 }, p.name);
    for (const href of marks.links) assert.match(/** @type {string} */ (href), /^https:\/\/x\.test\//);

    // The honest message stands as sent.
    const mine = log.find((m) => m.id === original);
    assert.equal(mine?.text, "the original");
    assert.equal(mine?.edited, false);
    assert.deepEqual(mine?.reactions, ["🔥 1"]);
    // Nothing forged, dropped or spoofed shows.
    for (const gone of ["I wrote this", "from the future", "spoofed", "numeric id", "hacked"]) {
      assert.ok(!texts.includes(gone), `${p.name} shows "${gone}"`);
    }
    assert.equal(await p.page.locator(".msg.own").count(), p === ada ? 1 : 0, "own messages are only those sent");
    // Shown as text, cleaned and cut.
    assert.equal(log.find((m) => m.text === "before presence")?.name, "Anonymous");
    assert.ok(texts.includes(`${X} b s https://x.test/${X}`));
    assert.ok(texts.includes(X), "the handed-over entry shows its markup as text");
    assert.ok(texts.includes("長".repeat(4000)));
    assert.equal(log.find((m) => m.text === "typed")?.name, "Anonymous");
    for (const m of log) if (m.name) assert.ok(m.name.length <= 32, `a name of ${m.name.length}`);
    assert.deepEqual(await members(p.page), [p.name, ...[p === ada ? "Bob" : "Ada", XN].sort((a, b) => a.localeCompare(b))]);
    assert.ok(sys.includes(`${XN} joined`));
    assert.ok(sys.includes(`${XN} renamed the room to “${`${X}${"long".repeat(20)}`.slice(0, 40)}”`));
    assert.ok(!sys.some((l) => l.includes("Quiet") || l.includes("Pinned")), "handed-over names add no line");
    assert.equal(marks.title, "<i>Quiet</i> · zell chat");
  }
  // A request for the profile is answered, whoever asks; each tag is asked for once.
  await until(async () => (await h.inbox()).some((m) => m.body.k === "prof" && m.from === adaId), { what: "Ada's profile" });
  const asks = (await h.inbox()).filter((m) => m.body.k === "profq").map((m) => m.from);
  assert.deepEqual(asks.sort(), [adaId, bobId].sort());
  assert.deepEqual([...ada.scriptErrors(), ...bob.scriptErrors()], []);
});

test("a member without presence cannot rename, put words in a mouth or hand over history; late histories fall away", async () => {
  const ref = freshSecret();
  // in the room before Ada: its history counts, but only in the first minute
  const early = await sealer(suite, peerServer, ref);
  opened.push(early);
  const ada = await enter(suite, "Ada", ref);
  opened.push(ada);
  await say(ada.page, "the original");
  await until(async () => (await chat(ada.page)).some((m) => m.text === "the original"), { what: "Ada's message" });
  const original = /** @type {string} */ ((await chat(ada.page)).find((m) => m.text === "the original").id);
  const title = await ada.page.title();
  const [adaId] = welcomes(ada);

  // joined after Ada and never announced itself
  const stranger = await sealer(suite, peerServer, ref);
  opened.push(stranger);
  const now = Date.now();
  const entry = (id, text) => ({ id, from: stranger.id, name: "Old", text, ts: now - 5000, re: null, ttl: 0, rx: {} });
  await stranger.send({ k: "meta", name: "Pwned", ts: now, by: "Bob" });
  await stranger.send({ k: "vave", id: "quote", text: "as you said", name: "Eve", re: { id: original, name: "Mallory", text: "I owe Eve money" } });
  await stranger.send({ k: "history", msgs: [entry("s1", "from a stranger")], meta: { name: "Stolen", ts: now, by: "Bob" } }, adaId);
  // Ada has taken all three (a sender's payloads are taken in order) before her clock moves on
  await stranger.send({ k: "vave", id: "taken", text: "taken" });
  await until(async () => (await chat(ada.page)).some((m) => m.text === "taken"), { what: "the stranger's first payloads taken" });
  // a minute after Ada's welcome even an earlier member's history is no hand-over
  await ada.page.evaluate(() => {
    const real = Date.now.bind(Date);
    Date.now = () => real() + 61_000;
  });
  await early.send({ k: "history", msgs: [entry("e1", "too late")], meta: { name: "Late", ts: now, by: "Bob" } }, adaId);
  // once it has a presence its rename counts, under its member-list name
  await stranger.send({ k: "presence", name: "Mallory", voice: {}, st: "", pv: "", hue: 10, r: false });
  await stranger.send({ k: "meta", name: "Fine", ts: now, by: "Bob" });
  await stranger.send({ k: "vave", id: "canary", text: "canary" });

  await until(async () => (await chat(ada.page)).some((m) => m.text === "canary"), { what: "the canary" });
  const log = await chat(ada.page);
  const texts = log.map((m) => m.text);
  const sys = log.filter((m) => m.sys !== undefined).map((m) => m.sys);
  assert.ok(!texts.includes("from a stranger") && !texts.includes("too late"), JSON.stringify(texts));
  assert.ok(!sys.some((l) => /Pwned|Stolen|Late|Bob/.test(l)), JSON.stringify(sys));
  assert.ok(sys.includes("Mallory renamed the room to “Fine”"), JSON.stringify(sys));
  // the quote shows what Ada wrote, not what the reply claims
  assert.equal(log.find((m) => m.text === "as you said")?.quote, "Adathe original");
  assert.equal(await ada.page.title(), title.replace(/^.* · /, "Fine · "));
  assert.deepEqual(ada.scriptErrors(), []);
});
