// A member whose browser stops (every process of it halted, as on a machine
// that froze) no longer counts as connected after about 10 s of silence on
// its link: the other side shows its tile as connecting and makes the link
// anew, without waiting for the relay to notice. The watching side runs on a
// fake clock; the stopped one is a Chromium of its own. Loopback only.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, until } from "./lib/app.js";
import { launchStoppable } from "./lib/browser.js";
import { MEDIA_FLAGS, callPeer, live, startCallPages } from "./lib/call-peer.js";
import { freshSecret } from "./lib/room-helpers.js";

describe("a member whose browser stops", { timeout: 120_000 }, () => {
  /** @type {any} */
  let suite;
  /** @type {any} */
  let pages;
  /** @type {any} */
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
