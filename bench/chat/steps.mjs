// What single steps cost a page that holds a full log, in Chromium against a
// real zell-relay on loopback: the page's main-thread time, layouts and
// layout time over each step (the engine's own counters, read over the
// DevTools protocol), the median of 5, less nothing: an idle step is shown
// first. Run it with bench/chat/run.sh --steps.
//
//   node bench/chat/steps.mjs [--entries N]

import { parseArgs } from "node:util";
import { connected, enter, freshSecret, sealer, startApp, startPeerServer, until } from "../../tests/e2e/lib/room-helpers.js";
import { openPerson } from "../../tests/e2e/lib/app.js";
import { watchLog } from "../../tests/e2e/lib/watch.js";
import { taskMs } from "./counters.mjs";

const { values } = parseArgs({ options: { entries: { type: "string", default: "400" } } });
const ENTRIES = Number(values.entries);
const REPS = 5;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const suite = await startApp();
const peerServer = await startPeerServer(suite.relay.url);
try {
  const ref = freshSecret();
  const reader = await enter(suite, "Reader", ref, { prepare: (c) => c.addInitScript(watchLog) });
  const peer = await sealer(suite, peerServer, ref);
  const cdp = await reader.context.newCDPSession(reader.page);
  await cdp.send("Performance.enable");
  // in steps, so that the reader's intake never holds more than it keeps
  for (let from = 0; from < ENTRIES; from += 100) {
    const to = Math.min(ENTRIES, from + 100);
    await peer.page.evaluate(async ([a, b]) => {
      for (let i = a; i < b; i++) await window.H.send({ k: "vave", id: `f${i}`, text: `fill ${i} some words of a chat line`, name: "Peer" });
    }, [from, to]);
    await until(() => reader.page.evaluate((n) => window.__drawn.size >= n, to), { timeout: 60_000, what: "the log filled" });
  }
  await sleep(1500);

  const members = () => reader.page.evaluate(() => document.querySelectorAll(".member-list .member").length);
  const step = async (label, run) => {
    const rows = [];
    for (let i = 0; i < REPS; i++) {
      await sleep(300);
      const a = await taskMs(cdp);
      await run();
      await sleep(700);
      const b = await taskMs(cdp);
      rows.push({ task: b.task - a.task, layout: b.layout - a.layout, layouts: b.layouts - a.layouts });
    }
    const median = (k) => rows.map((r) => r[k]).sort((x, y) => x - y)[REPS >> 1];
    console.log(`| ${label} | ${median("task").toFixed(1)} ms | ${median("layouts")} | ${median("layout").toFixed(1)} ms |`);
  };
  console.log(`holding ${ENTRIES} entries\n\n| step | task time | layouts | layout time |\n|---|---|---|---|`);
  await step("nothing", () => sleep(0));
  await step("one incoming message", () => peer.send({ k: "vave", id: `p${Math.random()}`, text: "probe some words of a chat line", name: "Peer" }));
  await step("one own message (the send button)", () =>
    reader.page.evaluate(() => {
      const form = /** @type {HTMLFormElement} */ (document.querySelector(".composer"));
      /** @type {HTMLTextAreaElement} */ (form.querySelector("textarea")).value = `mine ${Date.now()}`;
      form.requestSubmit();
    }),
  );
  const joined = [];
  let n = 0;
  await step("a person joins", async () => {
    const before = await members();
    const p = await openPerson(suite, { settings: { name: `J${n++}`, about: "about", hue: 40 }, hash: ref });
    await connected(p.page, 30_000);
    await until(async () => (await members()) > before, { timeout: 30_000, what: "the newcomer listed" });
    await sleep(1500);
    joined.push(p);
  });
  await step("a person leaves", async () => {
    const before = await members();
    await joined.pop()?.close();
    await until(async () => (await members()) < before, { timeout: 30_000, what: "the leaver gone" });
  });
  await step("one key typed in the box", () => reader.page.keyboard.type("a"));
} finally {
  await suite.close();
  await peerServer.close();
}
