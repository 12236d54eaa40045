// A member whose browser stops (every process of it halted, as on a machine
// that froze) no longer counts as connected after about 10 s of silence on
// its link: the other side shows its tile as connecting and makes the link
// anew, without waiting for the relay to notice. The watching side runs on a
// fake clock; the stopped one is a Chromium of its own. A member whose sound
// capture alone stops gets its microphone back, or is told it has none.
// Loopback only.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, until } from "./lib/app.js";
import { launchStoppable } from "./lib/browser.js";
import { MEDIA_FLAGS, callPeer, live, startCallPages } from "./lib/call-peer.js";
import { freshSecret } from "./lib/room-helpers.js";

/** @type {any} */
let suite;
/** @type {any} */
let pages;
/** A Chromium of its own, which the tests stop as a whole or in part. @type {any} */
let other;

before(async () => {
  suite = await startApp({ relayArgs: ["--ice-servers", "[]"], browserArgs: MEDIA_FLAGS });
  pages = await startCallPages(suite.relay.url);
  other = await launchStoppable(MEDIA_FLAGS);
});

after(async () => {
  await other?.close();
  await pages?.close();
  await suite?.close();
});

describe("a member whose browser stops", { timeout: 120_000 }, () => {
  test("goes from the stage as connecting within about 10 s, and comes back when it goes on", async () => {
    const ref = freshSecret();
    const watcher = await callPeer(suite.browser, { pages, relayUrl: suite.relay.url, ref, clock: true });
    const stopped = await callPeer(other.browser, { pages, relayUrl: suite.relay.url, ref });
    await watcher.eval(() => window.C.callJoin());
    await stopped.eval(() => window.C.callJoin());
    const first = await until(async () => (await watcher.info()).links.find((l) => live(l)), { timeout: 20_000, what: "the call" });
    const tile = async () => (await watcher.tiles()).find((t) => t.key === `u:${stopped.id}`);
    assert.ok(!(await tile()).cls.includes("connecting"));

    await other.stop();
    // A second of page time per look: the link's silence is read every 3 s.
    const start = Date.now();
    let waited = 0;
    await until(async () => {
      await watcher.page.clock.runFor(1000);
      waited += 1000;
      const link = (await watcher.info()).links.find((l) => l.id === stopped.id);
      const t = await tile();
      return (!link || link.sid !== first.sid) && t && t.cls.includes("connecting");
    }, { timeout: 30_000, what: "the stopped member's tile to show connecting" });
    assert.ok(waited >= 10_000 && waited <= 20_000, `gone after ${waited} ms of page time`);
    assert.ok(Date.now() - start < 30_000);
    assert.equal((await watcher.info()).links.length <= 1, true);

    await other.cont();
    // the offering side's new offer, or its restart of the old link, brings it back
    await until(async () => (await watcher.info()).links.find((l) => l.id === stopped.id && live(l)), {
      timeout: 40_000,
      what: "the link again once the member goes on",
    });
    await until(async () => !(await tile()).cls.includes("connecting"), { what: "the tile connected again" });
    assert.deepEqual(watcher.errors, []);
    await watcher.close();
    await stopped.close();
  });
});

// The sound server alone hangs, as one that stalls or a microphone that is
// pulled out: the engine ends the microphone's track after some seconds of
// no sound, and nothing would reach the others again.
describe("a member whose sound capture stops", { timeout: 120_000 }, () => {
  const AUDIO = "audio.mojom.AudioService";
  /** @param {any} p */
  const mic = (p) => p.eval(() => {
    const v = /** @type {any} */ (window).voice;
    return { id: v.local.mic ? v.local.mic.id : null, state: v.local.mic ? v.local.mic.readyState : null, muted: v.muted };
  });

  const CASES = [
    { title: "its microphone is opened again once it can be, and the others hear it", refuse: false },
    { title: "refused when it is opened again, the call goes on listen-only and says so", refuse: true },
  ];
  for (const c of CASES) {
    test(c.title, async () => {
      const ref = freshSecret();
      const peer = await callPeer(suite.browser, { pages, relayUrl: suite.relay.url, ref });
      const member = await callPeer(other.browser, { pages, relayUrl: suite.relay.url, ref });
      await peer.eval(() => window.C.callJoin());
      await member.eval(() => window.C.callJoin());
      await until(async () => (await member.info()).links.find((l) => live(l)), { timeout: 20_000, what: "the call" });
      const first = (await mic(member)).id;
      if (c.refuse) {
        await member.eval(() => {
          navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
        });
      }
      await other.stop(AUDIO);
      try {
        await until(async () => {
          const m = await mic(member);
          return m.id !== first || m.state !== "live";
        }, { timeout: 60_000, what: "the engine to end the microphone" });
      } finally {
        await other.cont(AUDIO);
      }
      const warns = () => member.eval(() => window.C.events.filter((e) => e.type === "warn").map((e) => e.detail.message));
      if (c.refuse) {
        await until(async () => (await mic(member)).id === null, { what: "listen-only" });
        assert.equal((await mic(member)).muted, true);
        assert.deepEqual(await warns(), ["No microphone available."]);
        assert.equal((await peer.info()).links.find((l) => l.id === member.id)?.state, "connected");
      } else {
        await until(async () => {
          const m = await mic(member);
          return m.id !== first && m.state === "live";
        }, { timeout: 30_000, what: "the microphone opened again" });
        await until(async () => (await member.info()).links.find((l) => live(l)), { what: "the new microphone on the link" });
        const heard = await peer.heard(member);
        await until(async () => (await peer.heard(member)) > heard + 10, { what: "the others to hear it" });
        assert.equal((await mic(member)).muted, false);
        assert.deepEqual(await warns(), []);
      }
      assert.deepEqual(member.errors, []);
      assert.deepEqual(peer.errors, []);
      await peer.close();
      await member.close();
    });
  }
});
