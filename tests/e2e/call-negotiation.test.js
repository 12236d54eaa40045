// Two people who join a call in every order of joining, microphone grants,
// presences and offers end up connected: each page's microphone waits for
// the test to grant it, and the test holds back or drops chosen payloads on
// their way out. Lost offers and answers are made again after a while, on a
// fake clock. Real relay, Chromium, loopback only.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, until } from "./lib/app.js";
import { callPeer, launchCallBrowser, live, startCallPages } from "./lib/call-peer.js";
import { freshSecret } from "./lib/room-helpers.js";

// The retry delay of a link that got nowhere, as the call waits it out.
const RETRY_MS = 5000;
// How long a link whose offers were all given up waits for its late answer.
const GIVEN_UP_MS = 30_000;

describe("call negotiation", { timeout: 420_000 }, () => {
  /** @type {any} */
  let suite;
  /** @type {any} */
  let pages;
  before(async () => {
    suite = await startApp({ relayArgs: ["--ice-servers", "[]"] });
    pages = await startCallPages(suite.relay.url);
  });

  after(async () => {
    await pages?.close();
    await suite?.close();
  });

  /**
   * Runs `fn` with two members of a fresh room, in a browser of the test's
   * own, and closes that browser however `fn` ends.
   * @param {{gate?: boolean, clock?: boolean}} o
   * @param {(two: {small: any, large: any}) => Promise<void>} fn
   */
  async function withPair(o, fn) {
    const browser = await launchCallBrowser();
    try {
      await fn(await pair(browser, o));
    } finally {
      await browser.close().catch(() => {});
    }
  }

  /** Two members of a fresh room, the one that offers first. */
  async function pair(browser, o) {
    const ref = freshSecret();
    const x = await callPeer(browser, { pages, relayUrl: suite.relay.url, ref, ...o });
    const y = await callPeer(browser, { pages, relayUrl: suite.relay.url, ref, ...o });
    // each holds the other's presence before anything else happens
    await until(async () => (await x.knows(y)) && (await y.knows(x)), { what: "both presences" });
    return x.id < y.id ? { small: x, large: y } : { small: y, large: x };
  }

  /** Both hold one live link to each other, with the same link id. */
  async function connected(a, b, what) {
    const la = await until(async () => (await a.info()).links.find((l) => l.id === b.id && live(l)), { timeout: 20_000, what: `${what}: one side` });
    const lb = await until(async () => (await b.info()).links.find((l) => l.id === a.id && live(l)), { timeout: 20_000, what: `${what}: the other side` });
    assert.equal(la.sid, lb.sid, what);
    assert.equal((await a.info()).links.length, 1, what);
    assert.equal((await b.info()).links.length, 1, what);
    return la;
  }

  // Each case runs its steps in order with `small` and `large` (by relay id);
  // a step waits for what it needs to have happened.
  const ORDERS = [
    {
      what: "the smaller id waits for its microphone while the larger one joins (the order that used to stall)",
      steps: async ({ small, large }) => {
        await small.join();
        await large.join();
        await large.grant();
        await until(() => small.sees(large), { what: "the larger one in the call, seen while the smaller waits" });
        await small.grant();
      },
    },
    {
      what: "the larger id waits for its microphone while the smaller one joins",
      steps: async ({ small, large }) => {
        await large.join();
        await small.join();
        await small.grant();
        await until(() => large.sees(small), { what: "the smaller one in the call, seen while the larger waits" });
        await large.grant();
      },
    },
    {
      what: "both wait; the smaller is granted first",
      steps: async ({ small, large }) => {
        await small.join();
        await large.join();
        await small.grant();
        await until(() => large.sees(small), { what: "the smaller one's presence" });
        await large.grant();
      },
    },
    {
      what: "both wait; the larger is granted first",
      steps: async ({ small, large }) => {
        await large.join();
        await small.join();
        await large.grant();
        await until(() => small.sees(large), { what: "the larger one's presence" });
        await small.grant();
      },
    },
    {
      what: "granted at once, joining one right after the other",
      steps: async ({ small, large }) => {
        await Promise.all([small.join(), large.join()]);
        await Promise.all([small.grant(), large.grant()]);
      },
    },
    {
      what: "the offer arrives before the caller's in-call presence (as from an older peer)",
      steps: async ({ small, large }) => {
        await small.eval(() => window.C.hold("pv"));
        await small.join();
        await small.grant();
        await large.join();
        await large.grant();
        await until(async () => (await large.eval(() => window.C.sdpIn.offer)) === 1, { what: "the offer at the larger one" });
        assert.equal(await large.sees(small), false);
        assert.deepEqual((await large.info()).links, [], "kept, not answered, while the caller is not seen in the call");
        await small.eval(() => window.C.release("pv"));
      },
    },
    {
      what: "the offer arrives while the answerer's microphone is still opening (a mute meanwhile said it was in the call)",
      steps: async ({ small, large }) => {
        await small.join();
        await small.grant();
        await large.join();
        await large.eval(() => window.voice.setMuted(true));
        await until(async () => (await large.eval(() => window.C.sdpIn.offer)) === 1, { what: "the offer at the larger one" });
        assert.deepEqual((await large.info()).links, [], "kept, not answered, while its microphone opens");
        await large.grant();
      },
    },
  ];

  for (const order of ORDERS) {
    test(order.what, () =>
      withPair({ gate: true }, async (two) => {
        await order.steps(two);
        await connected(two.small, two.large, order.what);
        assert.equal(await two.large.eval(() => window.C.out.sent["sdp:offer"] ?? 0), 0, "only the smaller id offers");
        for (const p of [two.small, two.large]) {
          assert.deepEqual(p.errors, []);
          assert.deepEqual(await p.warnings(), []);
        }
      }));
  }

  // Payloads lost on the way: the offering side offers again on a new link.
  const LOSSES = [
    { what: "a lost offer is made again", from: "small", kind: "sdp:offer", n: 1 },
    { what: "a lost answer has the offer made again", from: "large", kind: "sdp:answer", n: 1 },
    { what: "the first candidates lost: the link without a path is made again", from: "both", kind: "ice", n: 1000 },
  ];
  for (const loss of LOSSES) {
    test(loss.what, () =>
      withPair({ clock: true }, async (two) => {
        const { small, large } = two;
        const losers = loss.from === "both" ? [small, large] : [two[loss.from]];
        for (const p of losers) await p.eval(([k, n]) => window.C.drop(k, n), [loss.kind, loss.n]);
        await small.join();
        await large.join();
        await until(async () => (await losers[0].eval((k) => window.C.out.drop[k], loss.kind)) < loss.n, { what: "a payload lost" });
        const first = (await small.info()).links[0];
        assert.ok(first && !(first.state === "connected" && first.ready), "the first link got nowhere");
        if (loss.kind === "ice") {
          // from here on candidates get through
          await until(async () => (await small.info()).links[0]?.ready, { what: "the first link negotiated" });
          for (const p of losers) await p.eval((k) => window.C.drop(k, 0), loss.kind);
        }
        await small.page.clock.runFor(RETRY_MS);
        const link = await connected(small, large, loss.what);
        assert.notEqual(link.sid, first.sid, "a new link");
        assert.equal(await small.eval(() => window.C.out.sent["sdp:offer"]), 2);
        assert.deepEqual(await small.warnings(), []);
      }));
  }

  // An engine never settles an operation that was under way on a connection
  // closed meanwhile. Someone who leaves the call just as one starts, and comes
  // back, is connected again: the steps after it still run.
  const LEAVES = [
    { who: "small", method: "createOffer" },
    { who: "small", method: "setLocalDescription", type: "offer" },
    { who: "large", method: "setRemoteDescription", type: "offer" },
    { who: "large", method: "createAnswer" },
    { who: "large", method: "setLocalDescription", type: "answer" },
    { who: "small", method: "setRemoteDescription", type: "answer" },
  ];
  for (const leave of LEAVES) {
    const what = `the ${leave.who === "small" ? "offering" : "answering"} side leaves as its ${leave.method}${leave.type ? ` of the ${leave.type}` : ""} starts, and comes back`;
    test(what, () =>
      withPair({}, async (two) => {
        const leaver = two[leave.who];
        await leaver.eval(({ method, type }) => {
          const proto = /** @type {any} */ (RTCPeerConnection.prototype);
          const real = proto[method];
          proto[method] = function (/** @type {any[]} */ ...args) {
            const op = real.apply(this, args);
            if (!type || (args[0] && args[0].type === type)) {
              proto[method] = real;
              window.C.leave();
            }
            return op;
          };
        }, leave);
        await two.small.join();
        await two.large.join();
        await until(async () => !(await leaver.info()).active, { what: "the leave" });
        await leaver.join();
        await connected(two.small, two.large, what);
        for (const p of [two.small, two.large]) {
          assert.deepEqual(p.errors, []);
          assert.deepEqual(await p.warnings(), []);
        }
      }));
  }

  test("an offer that never gets an answer is made three times in a row, then given up with a warning until the next round 30 s on, which connects", () =>
    withPair({ clock: true }, async ({ small, large }) => {
      await large.eval(() => window.C.drop("sdp:answer", 1000));
      await small.join();
      await large.join();
      for (let n = 1; n <= 3; n++) {
        await until(async () => (await large.eval(() => window.C.out.sent["sdp:answer"] ?? 0)) === n, { what: `answer ${n} lost` });
        await small.page.clock.runFor(RETRY_MS);
      }
      await until(async () => (await small.eval(() => window.C.warnings.slice())).length === 1, { what: "the warning" });
      assert.match((await small.eval(() => window.C.warnings.slice()))[0], /^\[voice\] no working link/);
      await small.page.clock.runFor(RETRY_MS * 2);
      assert.equal(await small.eval(() => window.C.out.sent["sdp:offer"]), 3);
      assert.equal((await small.info()).links.length, 1, "the last link stays, for a late answer");
      // the path works again (a TURN server that was down is back): the next round connects
      await large.eval(() => window.C.drop("sdp:answer", 0));
      await small.page.clock.runFor(GIVEN_UP_MS - RETRY_MS * 2);
      await connected(small, large, "the next round");
      assert.equal(await small.eval(() => window.C.out.sent["sdp:offer"]), 4);
    }));
});
