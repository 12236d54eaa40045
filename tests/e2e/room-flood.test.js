// One member floods the room at the relay's speed with properly sealed
// payloads; a quiet member's message is still drawn at once on every page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { enter, freshSecret, members, say, sealer, startApp, startPeerServer, until } from "./lib/room-helpers.js";

// Installed in every page: when each message row was first drawn, by its
// text, on the page's own clock (the first animation frame after it entered
// the log).
function watchDrawn() {
  const drawn = new Map();
  let waiting = [];
  let frame = 0;
  const take = () => {
    frame = 0;
    const now = Date.now();
    for (const text of waiting) if (!drawn.has(text)) drawn.set(text, now);
    waiting = [];
  };
  new MutationObserver((records) => {
    for (const r of records)
      for (const node of r.addedNodes) {
        if (!(node instanceof HTMLElement)) continue;
        for (const row of node.matches(".msg") ? [node] : node.querySelectorAll(".msg")) {
          waiting.push(row.querySelector(".msg-body")?.textContent ?? "");
        }
      }
    if (waiting.length && !frame) frame = requestAnimationFrame(take);
  }).observe(document, { childList: true, subtree: true });
  Object.defineProperty(window, "__drawn", { value: drawn });
}

// Enough to have held the probe back for seconds when every payload was
// opened in order: 20,000 "typing", 20,000 tiny payloads and 2,000 messages.
const ROUNDS = 20_000;

const cases = [
  // the page holds on its own, whatever the relay lets through
  { relay: "with no limit on a socket's rate", relayArgs: ["--message-rate", "0"] },
  { relay: "at its default rate", relayArgs: [] },
];

for (const { relay, relayArgs } of cases) {
  test(`a quiet member's message is drawn within a second on every page while another floods, relay ${relay}`, { timeout: 180_000 }, async () => {
    const suite = await startApp({ relayArgs });
    const peerServer = await startPeerServer(suite.relay.url);
    const opened = [];
    try {
      const ref = freshSecret();
      const prepare = (/** @type {any} */ c) => c.addInitScript(watchDrawn);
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
      for (const p of pages) {
        await until(() => p.page.evaluate((t) => /** @type {any} */ (window).__drawn.has(t), probe), { what: `the probe on ${p.name}'s page`, timeout: 60_000 });
        delays.push((await p.page.evaluate((t) => /** @type {any} */ (window).__drawn.get(t), probe)) - sentAt);
      }
      console.log(`# probe drawn after ${delays.join(", ")} ms (relay ${relay})`);
      for (const [i, delay] of delays.entries()) assert.ok(delay < 1000, `${pages[i].name}: ${delay} ms`);
    } finally {
      await Promise.all(opened.map((p) => p.close().catch(() => {})));
      await suite.close();
      await peerServer.close();
    }
  });
}
