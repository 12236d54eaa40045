// The room on a bad network: a path that dies without a word (a proxy that
// forwards nothing and closes nothing) is found and left, and what was typed
// meanwhile reaches everyone once and in order; a slow link, both ways, that
// is not taken for a dead one; a relay killed right after a
// burst; an edit across a new relay id; a rename that reaches a newcomer
// before its author's presence; and the timers of an idle room.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { useFixture } from "../js/lib/fixture.js";
import { startProxy } from "../js/lib/proxy.js";
import { openPerson } from "./lib/app.js";
import {
  chat,
  derivedName,
  freshSecret,
  members,
  received,
  runLive,
  say,
  sealer,
  startApp,
  startPeerServer,
  sysLines,
  toasts,
  tool,
  until,
  usePeople,
  welcomes,
} from "./lib/room-helpers.js";

// The channel's liveness timing: a ping 15 s after the last pong, 10 s to answer.
const PING_AFTER_MS = 15_000;
const PONG_WAIT_MS = 10_000;

/** @type {any} */
const suite = useFixture(() => startApp());
const peerServer = useFixture(() => startPeerServer(suite.relay.url));
const { people, opened, join } = usePeople(suite);

async function proxied() {
  const proxy = await startProxy({ port: suite.relay.port });
  opened.push({ close: () => proxy.close() });
  return proxy;
}

/** Everyone sees everyone. */
async function together(...all) {
  for (const p of all) await until(async () => (await members(p.page)).length === all.length, { what: `${p.name}'s list` });
}

/** The texts of the messages in a page's log, in order. */
const texts = async (page) => (await chat(page)).filter((e) => e.sys === undefined).map((e) => e.text);

const reconnecting = (page) => page.locator(".net:not([hidden])").isVisible();

/**
 * Runs a page's fake clock a second at a time until it shows "Reconnecting".
 * @returns {Promise<number>} the seconds it took
 */
async function secondsToNotice(page, limit = 30) {
  for (let s = 0; s <= limit; s++) {
    if (await reconnecting(page)) return s;
    await page.clock.runFor(1000);
  }
  throw new Error(`no "Reconnecting" within ${limit} s`);
}

/** Types messages one after another, each sent with Enter. */
async function typeAll(page, list) {
  for (const text of list) await say(page, text);
}

describe("a path that dies without a word", () => {
  const CASES = [
    { title: "an idle page notices within 30 s", typed: 0, end: "resume" },
    { title: "messages typed into it arrive once and in order when it comes back", typed: 5, end: "resume" },
    { title: "messages typed into it arrive once and in order after a reset", typed: 5, end: "reset" },
  ];
  for (const { title, typed, end } of CASES) {
    test(`a stall: ${title}`, { timeout: 90_000 }, async (t) => {
      const ref = freshSecret();
      const proxy = await proxied();
      const ada = await join("Ada", ref, { base: proxy.url, clock: Date.now() });
      const bob = await join("Bob", ref);
      const cy = await join("Cy", ref);
      await together(ada, bob, cy);
      await say(ada.page, "before");
      await until(async () => (await texts(cy.page)).includes("before"), { what: "the first message" });

      proxy.stall();
      const lost = Array.from({ length: typed }, (_, i) => `during ${i + 1}`);
      await typeAll(ada.page, lost);
      const seconds = await secondsToNotice(ada.page);
      t.diagnostic(`"Reconnecting" after ${seconds} s of the page's clock (${typed} messages typed)`);
      assert.ok(seconds <= (typed ? PONG_WAIT_MS : PING_AFTER_MS + PONG_WAIT_MS) / 1000 + 1, `${seconds} s`);
      assert.equal(await ada.page.locator(".net").textContent(), "Reconnecting");
      assert.equal(await ada.page.locator(".me-status").textContent(), "Connecting…");

      if (end === "reset") proxy.reset();
      proxy.resume();
      await until(async () => (await toasts(ada.page)).includes("Reconnected"), { what: "Reconnected", timeout: 20_000 });
      const want = ["before", ...lost];
      for (const p of [bob, cy]) {
        await until(async () => (await texts(p.page)).length >= want.length, { what: `${p.name}'s messages`, timeout: 20_000 });
        // anything doubled would have come by now: a marker message goes last
      }
      await say(ada.page, "after");
      for (const p of [bob, cy]) {
        await until(async () => (await texts(p.page)).includes("after"), { what: `the marker at ${p.name}` });
        assert.deepEqual(await texts(p.page), [...want, "after"], `${p.name}: once each, in order`);
      }
      assert.deepEqual(await texts(ada.page), [...want, "after"]);
      assert.equal(await ada.page.locator(".msg-unsent").count(), 0, "nothing shows as lost");
      assert.equal(welcomes(ada).length, 2);
    });
  }
});

describe("a slow link", () => {
  // A socket at 40 kB/s: forty long messages (about 12 kB each, sealed, five
  // to a frame) take some 12 s to pass, beyond the pong's 10 s wait.
  const RATE = 40_000;
  const long = (n) => Array.from({ length: n }, (_, i) => `${i} ` + "漢字かな交じり文".repeat(375).slice(0, 3000 - String(i).length - 1));

  test("a newcomer whose history comes in slowly keeps its socket and gets all of it", { timeout: 90_000 }, async (t) => {
    const ref = freshSecret();
    const proxy = await proxied();
    proxy.throttle({ down: RATE });
    const ada = await join("Ada", ref);
    const past = long(40);
    await typeAll(ada.page, past);
    const bob = await join("Bob", ref, { base: proxy.url, clock: Date.now() });
    // Bob's clock runs 5 s ahead each time more of it has come in: its ping
    // waits on a pong that queues behind the rest of the history. (Steps
    // shorter than the wait, so that one step never holds a whole wait.)
    let ahead = 0;
    for (let had = (await texts(bob.page)).length; had < past.length; ahead += 5) {
      await bob.page.clock.runFor(5000);
      await until(async () => (await texts(bob.page)).length > had, { what: "the next message", timeout: 20_000 });
      had = (await texts(bob.page)).length;
    }
    t.diagnostic(`the history took ${ahead} s of the page's clock`);
    assert.ok(ahead > (PING_AFTER_MS + PONG_WAIT_MS) / 1000, "a pong was due while it came in");
    assert.deepEqual(await texts(bob.page), past);
    assert.equal(welcomes(bob).length, 1, "one socket all along");
    await until(async () => (await members(bob.page)).length === 2, { what: "Ada in Bob's list" });
  });

  test("a member handing the history over a slow uplink keeps its socket", { timeout: 90_000 }, async () => {
    const ref = freshSecret();
    const proxy = await proxied();
    const ada = await join("Ada", ref, { base: proxy.url, clock: Date.now() });
    const cy = await join("Cy", ref);
    const past = long(40);
    await typeAll(ada.page, past);
    await until(async () => (await texts(cy.page)).length === past.length, { what: "Ada's messages at Cy" });
    // Ada alone holds the history, and her socket sends slowly.
    await cy.close();
    await until(async () => (await members(ada.page)).length === 1, { what: "Cy gone" });
    proxy.throttle({ up: RATE });
    const bob = await join("Bob", ref);
    await until(async () => (await texts(bob.page)).length > 0, { what: "the hand-over under way" });
    // Ada's ping goes behind the rest of the hand-over, and a pong's usual wait passes.
    const pings = () => ada.frames.filter((f) => f.dir === "out" && f.data === '{"t":"ping"}').length;
    const before = pings();
    for (let s = 0; pings() === before; s++) {
      assert.ok(s <= PING_AFTER_MS / 1000, "a ping within its interval");
      await ada.page.clock.runFor(1000);
    }
    await ada.page.clock.runFor(PONG_WAIT_MS);
    assert.equal(await reconnecting(ada.page), false);
    await until(async () => (await texts(bob.page)).length === past.length, { what: "the whole history at Bob", timeout: 30_000 });
    await say(ada.page, "after");
    await until(async () => (await texts(bob.page)).includes("after"), { what: "Ada's next message" });
    assert.deepEqual(await texts(bob.page), [...past, "after"]);
    assert.equal(welcomes(ada).length, 1, "one socket all along");
  });
});

describe("the relay killed right after a burst", () => {
  test("back on its port, every message reaches every other page once, in order", { timeout: 90_000 }, async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    const cy = await join("Cy", ref);
    await together(ada, bob, cy);
    await say(ada.page, "before");
    await until(async () => (await texts(cy.page)).includes("before"), { what: "the first message" });
    const burst = Array.from({ length: 8 }, (_, i) => `burst ${i + 1}`);
    // The relay stops reading, so that the burst reaches its socket buffers
    // and no further, and dies with them unread.
    const outMsgs = () => ada.frames.filter((f) => f.dir === "out" && f.data.startsWith('{"t":"msg"')).length;
    const sentBefore = outMsgs();
    suite.relay.child.kill("SIGSTOP");
    await ada.page.evaluate((list) => {
      const box = /** @type {HTMLTextAreaElement} */ (document.querySelector(".composer textarea"));
      const form = /** @type {HTMLFormElement} */ (document.querySelector(".composer"));
      for (const text of list) {
        box.value = text;
        form.requestSubmit();
      }
    }, burst);
    await until(async () => outMsgs() >= sentBefore + burst.length, { what: "the burst written" });
    suite.relay.child.kill("SIGKILL");
    await suite.relay.restart();
    for (const p of [ada, bob, cy]) {
      await until(async () => welcomes(p).length === 2, { what: `${p.name} back`, timeout: 30_000 });
    }
    await together(ada, bob, cy);
    await say(ada.page, "after");
    for (const p of [bob, cy]) {
      await until(async () => (await texts(p.page)).includes("after"), { what: `the marker at ${p.name}`, timeout: 20_000 });
      assert.deepEqual(await texts(p.page), ["before", ...burst, "after"], `${p.name}: once each, in order`);
    }
    assert.equal(await ada.page.locator(".msg-unsent").count(), 0);
  });
});

describe("an edit across a new relay id", () => {
  test("confirmed after the reconnection: a toast says why, and the text stays to send anew", { timeout: 60_000 }, async () => {
    const ref = freshSecret();
    const proxy = await proxied();
    const ada = await join("Ada", ref, { base: proxy.url });
    const bob = await join("Bob", ref);
    await together(ada, bob);
    await say(ada.page, "teh plan");
    await until(async () => (await texts(bob.page)).includes("teh plan"), { what: "the message" });

    await tool(ada.page, "teh plan", '[data-mact="edit"]');
    assert.equal(await ada.page.locator(".composer.editing").count(), 1);
    proxy.reset();
    await until(async () => (await toasts(ada.page)).includes("Reconnected"), { what: "Reconnected" });
    assert.notEqual(welcomes(ada)[1], welcomes(ada)[0], "a new relay id");

    const box = ada.page.locator(".composer textarea");
    await box.fill("the plan");
    await box.press("Enter");
    await until(async () => (await toasts(ada.page)).some((x) => x?.includes("can no longer be edited")), { what: "the toast" });
    assert.equal(await box.inputValue(), "the plan", "the text is kept");
    assert.equal(await ada.page.locator(".composer.editing").count(), 0);
    await box.press("Enter");
    await until(async () => (await texts(bob.page)).includes("the plan"), { what: "the text as a new message" });
    assert.deepEqual(await texts(bob.page), ["teh plan", "the plan"]);
    assert.equal((await chat(bob.page)).some((m) => m.edited), false);
  });

  test("sent into a dead path and lost with it: the row says it may not have reached everyone", { timeout: 60_000 }, async () => {
    const ref = freshSecret();
    const proxy = await proxied();
    const ada = await join("Ada", ref, { base: proxy.url, clock: Date.now() });
    const bob = await join("Bob", ref);
    await together(ada, bob);
    await say(ada.page, "draft");
    await until(async () => (await texts(bob.page)).includes("draft"), { what: "the message" });

    proxy.stall();
    await tool(ada.page, "draft", '[data-mact="edit"]');
    await ada.page.locator(".composer textarea").fill("final");
    await ada.page.locator(".composer textarea").press("Enter");
    await secondsToNotice(ada.page);
    proxy.reset();
    proxy.resume();
    await until(async () => (await toasts(ada.page)).includes("Reconnected"), { what: "Reconnected", timeout: 20_000 });
    await until(() => ada.page.locator(".msg-unsent").isVisible(), { what: "the row's marker" });
    assert.equal(await ada.page.locator(".msg-unsent").textContent(), "Edit may not have reached everyone");
    await say(ada.page, "after");
    await until(async () => (await texts(bob.page)).includes("after"), { what: "the marker message" });
    assert.deepEqual(await texts(bob.page), ["draft", "after"], "Bob holds the message under the old id");
  });
});

describe("a rename as someone joins", () => {
  test("a rename that reaches the newcomer before its author's presence is applied when the presence comes", { timeout: 60_000 }, async () => {
    const ref = freshSecret();
    // the renamer, already in the room; it hands no history
    const sam = await sealer(suite, peerServer, ref);
    opened.push(sam);
    const cy = await join("Cy", ref);
    const derived = await derivedName(ref);
    await sam.send({ k: "meta", name: "Loft", ts: 0, by: "Sam" });
    await until(async () => (await received(cy, ref)).some((m) => m.body.k === "meta"), { what: "the rename at Cy" });
    assert.equal(await cy.page.locator(".room-name").textContent(), derived, "no presence yet");
    await sam.send({ k: "presence", name: "Sam", voice: { in: false }, st: "", pv: "", hue: 10, r: false });
    await until(async () => (await cy.page.locator(".room-name").textContent()) === "Loft", { what: "the new name" });
    assert.ok((await sysLines(cy.page)).includes("Sam renamed the room to “Loft”"));
    assert.deepEqual(await members(cy.page), ["Cy", "Sam"]);
  });
});

/**
 * Counts the timer callbacks a page runs, by delay (init script; installed
 * after the fake clock, so it counts the clock's timers).
 */
function countTimers() {
  const w = /** @type {any} */ (window);
  const fired = new Map();
  const pending = new Map();
  const st = w.setTimeout.bind(w);
  const ct = w.clearTimeout.bind(w);
  const si = w.setInterval.bind(w);
  const ci = w.clearInterval.bind(w);
  /** @param {string} key */
  const count = (key) => fired.set(key, (fired.get(key) ?? 0) + 1);
  w.setTimeout = (/** @type {any} */ fn, /** @type {number} */ ms = 0, /** @type {any[]} */ ...rest) => {
    const id = st(() => {
      pending.delete(id);
      count(`timeout ${ms}`);
      if (typeof fn === "function") fn(...rest);
    }, ms);
    pending.set(id, `timeout ${ms}`);
    return id;
  };
  w.clearTimeout = (/** @type {any} */ id) => {
    pending.delete(id);
    ct(id);
  };
  w.setInterval = (/** @type {any} */ fn, /** @type {number} */ ms = 0, /** @type {any[]} */ ...rest) => {
    const id = si(() => {
      count(`interval ${ms}`);
      if (typeof fn === "function") fn(...rest);
    }, ms);
    pending.set(id, `interval ${ms}`);
    return id;
  };
  w.clearInterval = (/** @type {any} */ id) => {
    pending.delete(id);
    ci(id);
  };
  Object.defineProperty(w, "__fired", { value: () => Object.fromEntries(fired) });
  Object.defineProperty(w, "__pending", { value: () => [...pending.values()] });
}

describe("an idle room's timers", () => {
  test("one liveness timer, firing once every 15 s, shown or hidden", { timeout: 90_000 }, async (t) => {
    const ref = freshSecret();
    const person = await openPerson(suite, { settings: { name: "Ada" }, hash: ref, open: false });
    const ada = { ...person, name: "Ada", frames: [] };
    people.push(ada);
    await ada.page.clock.install();
    await ada.context.addInitScript(countTimers);
    await ada.page.goto(`${ada.base}/#${ref}`);
    const bob = await join("Bob", ref);
    await together(ada, bob);
    await say(bob.page, "hello");
    await until(async () => (await texts(ada.page)).includes("hello"), { what: "the message" });
    // Bob's typing line and any toast run out
    await ada.page.clock.runFor(10_000);
    const pending = () => ada.page.evaluate(() => /** @type {any} */ (window).__pending());
    await until(async () => JSON.stringify(await pending()) === JSON.stringify([`timeout ${PING_AFTER_MS}`]), {
      what: "only the liveness timer",
    });

    // one whole ping and pong first, so that the count starts on a fresh interval
    await runLive(ada.page, PING_AFTER_MS, pending, `timeout ${PONG_WAIT_MS}`);
    const before = await ada.page.evaluate(() => /** @type {any} */ (window).__fired());
    const MINUTES = 4;
    const half = (MINUTES * 60_000) / 2;
    await runLive(ada.page, half, pending, `timeout ${PONG_WAIT_MS}`);
    await ada.page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await runLive(ada.page, half, pending, `timeout ${PONG_WAIT_MS}`);
    const after = await ada.page.evaluate(() => /** @type {any} */ (window).__fired());
    /** @type {Record<string, number>} */
    const fired = {};
    for (const [key, n] of Object.entries(after)) if (n - (before[key] ?? 0) > 0) fired[key] = n - (before[key] ?? 0);
    t.diagnostic(`timers fired in ${MINUTES} idle minutes: ${JSON.stringify(fired)}`);
    assert.deepEqual(Object.keys(fired), [`timeout ${PING_AFTER_MS}`]);
    // each pong takes a moment of the clock, so the last interval may not have ended
    const pings = (MINUTES * 60_000) / PING_AFTER_MS;
    assert.ok(fired[`timeout ${PING_AFTER_MS}`] >= pings - 1 && fired[`timeout ${PING_AFTER_MS}`] <= pings, String(fired[`timeout ${PING_AFTER_MS}`]));
    assert.equal(await reconnecting(ada.page), false);
    assert.equal(welcomes(bob).length, 1);
  });
});
