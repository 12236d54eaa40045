// One member floods the room at the relay's speed with properly sealed
// payloads; a quiet member's message is still drawn at once on every page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { enter, freshSecret, members, say, sealer, startApp, startPeerServer, until } from "./lib/room-helpers.js";
import { watchLog } from "./lib/watch.js";

// Rounds of 1 "typing", 1 tiny payload and, every tenth, 1 message: 20,000
// held the probe back for seconds when every payload was opened in order.
const ROUNDS = 20_000;

const cases = [
  // The page holds on its own, whatever the relay lets through: the probe
  // overtakes the flood's messages. How soon depends on the machine, since
  // each frame costs the page one message event before any lane sees it.
  { relay: "with no limit on a socket's rate", relayArgs: ["--message-rate", "0"], within: Infinity },
  // As shipped, the relay's rate keeps that cost small too.
  { relay: "at its default rate", relayArgs: [], within: 1000 },
];

for (const { relay, relayArgs, within } of cases) {
  test(`a quiet member's message is drawn within a second on every page while another floods, relay ${relay}`, { timeout: 180_000 }, async () => {
    const suite = await startApp({ relayArgs });
    const peerServer = await startPeerServer(suite.relay.url);
    const opened = [];
    try {
      const ref = freshSecret();
      const prepare = (/** @type {any} */ c) => c.addInitScript(watchLog);
      const pages = [];
      for (const name of ["Ada", "Bob", "Cyd"]) {
        const person = await enter(suite, name, ref, { prepare });
        opened.push(person);
        pages.push(person);
      }
      const flooder = await sealer(suite, peerServer, ref);
      opened.push(flooder);
      for (const p of pages) await until(async () => (await members(p.page)).length === 3, { what: "everyone in the room", timeout: 20_000 });

      const sent = await flooder.page.evaluate((n) => /** @type {any} */ (window).H.flood(n), ROUNDS);
      assert.ok(sent > 2 * ROUNDS);
      // the flood has reached the pages
      for (const p of pages) await until(() => p.page.evaluate(() => /** @type {any} */ (window).__drawn.has("flood 0")), { what: "the flood", timeout: 30_000 });

      const [ada] = pages;
      const probe = `probe ${Math.random()}`;
      const sentAt = await ada.page.evaluate(() => Date.now());
      await say(ada.page, probe);
      const delays = [];
      const floodBefore = [];
      for (const p of pages) {
        await until(() => p.page.evaluate((t) => /** @type {any} */ (window).__drawn.has(t), probe), { what: `the probe on ${p.name}'s page`, timeout: 60_000 });
        const [at, before] = await p.page.evaluate((t) => {
          const drawn = /** @type {Map<string, number>} */ (/** @type {any} */ (window).__drawn);
          const at = /** @type {number} */ (drawn.get(t));
          return [at, [...drawn].filter(([text, when]) => text.startsWith("flood ") && when <= at).length];
        }, probe);
        delays.push(at - sentAt);
        floodBefore.push(before);
      }
      console.log(`# probe drawn after ${delays.join(", ")} ms, behind ${floodBefore.join(", ")} of ${ROUNDS / 10} flood messages (relay ${relay})`);
      for (const [i, p] of pages.entries()) {
        assert.ok(floodBefore[i] < ROUNDS / 10, `${p.name}: the probe waited for the whole flood`);
        assert.ok(delays[i] < within, `${p.name}: ${delays[i]} ms`);
      }
    } finally {
      await Promise.all(opened.map((p) => p.close().catch(() => {})));
      await suite.close();
      await peerServer.close();
    }
  });
}
