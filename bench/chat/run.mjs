// The chat log under load, in Chromium against a real zell-relay on loopback:
//   1. main-thread time per incoming message on a page holding 50, 150 and 400
//      entries (the relay's browser page, fed by a stand-in peer);
//   2. delivery lag, send to drawn, on every page of a room of 8 pages that
//      together send 10 messages a second for 2 minutes through the composer;
//   3. the time from opening an invite to 100 history messages drawn.
// Prints a table with the targets. Run it with bench/chat/run.sh.
//
//   node bench/chat/run.mjs [--seconds S] [--pages N] [--rate R] [--only cost]
//
// --only cost  measures the cost per message alone (for a reference build of the relay,
//              given as $ZELL_RELAY, whose older log would saturate a room)

import { parseArgs } from "node:util";
import { enter, freshSecret, sealer, startApp, startPeerServer, until } from "../../tests/e2e/lib/room-helpers.js";
import { openPerson } from "../../tests/e2e/lib/app.js";
import { watchLog } from "../../tests/e2e/lib/watch.js";
import { taskMs } from "./counters.mjs";

const { values } = parseArgs({
  options: {
    seconds: { type: "string", default: "120" },
    pages: { type: "string", default: "8" },
    rate: { type: "string", default: "10" },
    only: { type: "string", default: "" },
  },
});
const SECONDS = Number(values.seconds);
const PAGES = Number(values.pages);
const RATE = Number(values.rate);
const SIZES = [50, 150, 400];
// Messages measured at each size: few enough that a log of 50 stays near 50.
const PROBES = 20;
const PROBE_GAP_MS = 100;
const HISTORY_RUNS = 3;
const BURST = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** @param {number[]} xs @param {number} q */
function quantile(xs, q) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : "n/a");

const entries = (page) => page.evaluate(() => document.querySelectorAll(".log-block > .msg, .log-block > .sys").length);

/** The cost per incoming message at each size. */
async function perMessage(suite, peerServer) {
  const ref = freshSecret();
  const reader = await enter(suite, "Reader", ref, { prepare: (c) => c.addInitScript(watchLog) });
  const peer = await sealer(suite, peerServer, ref);
  const cdp = await reader.context.newCDPSession(reader.page);
  await cdp.send("Performance.enable");
  let seq = 0;
  const sendMany = (count, prefix, gap) =>
    peer.page.evaluate(
      async ([n, p, g, start]) => {
        for (let i = 0; i < n; i++) {
          await window.H.send({ k: "vave", id: `${p}${start + i}`, text: `${p} ${start + i} some words of a chat line`, name: "Peer" });
          if (g) await new Promise((r) => setTimeout(r, g));
        }
      },
      [count, prefix, gap, seq],
    );
  const drawnAll = (texts) => until(() => reader.page.evaluate((t) => t.every((x) => window.__drawn.has(x)), texts), { timeout: 60_000, what: "the messages drawn" });
  const rows = [];
  for (const size of SIZES) {
    const missing = Math.max(0, size - (await entries(reader.page)));
    if (missing > 0) {
      const texts = Array.from({ length: missing }, (_, i) => `fill ${seq + i} some words of a chat line`);
      await sendMany(missing, "fill", 0);
      seq += missing;
      await drawnAll(texts);
    }
    await sleep(1000);
    const held = await entries(reader.page);
    // the same stretch of time without messages, for what the idle page costs
    const quiet0 = await taskMs(cdp);
    await sleep(PROBES * PROBE_GAP_MS + 500);
    const quiet1 = await taskMs(cdp);
    const texts = Array.from({ length: PROBES }, (_, i) => `probe ${seq + i} some words of a chat line`);
    const t0 = await taskMs(cdp);
    await sendMany(PROBES, "probe", PROBE_GAP_MS);
    seq += PROBES;
    await drawnAll(texts);
    await sleep(500);
    const t1 = await taskMs(cdp);
    const idle = quiet1.task - quiet0.task;
    rows.push({
      size,
      held,
      after: await entries(reader.page),
      task: (t1.task - t0.task - idle) / PROBES,
      script: (t1.script - t0.script) / PROBES,
      layout: (t1.layout - t0.layout) / PROBES,
      style: (t1.style - t0.style) / PROBES,
    });
  }
  // a burst at the cap: as fast as the peer sends, in tasks of their own
  const burstTexts = Array.from({ length: BURST }, (_, i) => `burst ${seq + i} some words of a chat line`);
  const b0 = await taskMs(cdp);
  const started = Date.now();
  await sendMany(BURST, "burst", 0);
  seq += BURST;
  await drawnAll(burstTexts);
  const spread = (await reader.page.evaluate((t) => t.map((x) => window.__drawn.get(x)), burstTexts)).reduce((a, b) => Math.max(a, b), 0) - started;
  const b1 = await taskMs(cdp);
  await peer.close();
  await reader.close();
  return { rows, burst: { spread, layouts: b1.layouts - b0.layouts, task: (b1.task - b0.task) / BURST } };
}

/** Delivery lag in a room of PAGES under load, then newcomers. */
async function room(suite) {
  const ref = freshSecret();
  const people = [];
  for (let i = 0; i < PAGES; i++) people.push(await enter(suite, `P${i}`, ref, { prepare: (c) => c.addInitScript(watchLog) }));
  await until(
    async () => (await Promise.all(people.map((p) => p.page.locator(".member-list .member").count()))).every((n) => n >= PAGES),
    { timeout: 30_000, what: "every member listed" },
  );
  const every = (PAGES * 1000) / RATE;
  const start = Date.now() + 1000;
  const end = start + SECONDS * 1000;
  // each page sends through its own composer, staggered, with its send time in the text
  await Promise.all(
    people.map((p, i) =>
      p.page.evaluate(
        ([index, gap, first, until]) => {
          const form = document.querySelector(".composer");
          const box = form.querySelector("textarea");
          let n = 0;
          window.__sent = [];
          // on a fixed schedule, so that a late timer does not lower the rate
          const tick = () => {
            if (Date.now() >= until) return;
            const text = `lag ${index} ${n++} ${Date.now()}`;
            box.value = text;
            window.__sent.push(text);
            form.requestSubmit();
            setTimeout(tick, Math.max(0, first + n * gap - Date.now()));
          };
          setTimeout(tick, first - Date.now());
        },
        [i, every, start + (i * every) / PAGES, end],
      ),
    ),
  );
  await sleep(end - Date.now() + 3000);
  const sent = (await Promise.all(people.map((p) => p.page.evaluate(() => window.__sent)))).flat();
  const perPage = [];
  for (const [i, p] of people.entries()) {
    const drawn = new Map(await p.page.evaluate(() => [...window.__drawn]));
    const lags = [];
    let lost = 0;
    for (const text of sent) {
      const [, from, , at] = text.split(" ");
      if (Number(from) === i) continue;
      const t = drawn.get(text);
      if (t === undefined) lost++;
      else lags.push(t - Number(at));
    }
    perPage.push({ page: i, n: lags.length, lost, p50: quantile(lags, 0.5), p95: quantile(lags, 0.95), max: Math.max(...lags), held: await entries(p.page) });
  }

  // newcomers: from opening the invite to the room screen, then to 100 history messages drawn
  const history = [];
  for (let r = 0; r < HISTORY_RUNS; r++) {
    const newcomer = await openPerson(suite, {
      settings: { name: `New${r}` },
      hash: ref,
      prepare: (c) => c.addInitScript(watchLog),
    });
    const at = await until(
      () =>
        newcomer.page.evaluate(() => {
          if (window.__rows === undefined || window.__rows.size < 100) return null;
          return { shown: window.__shown, hundred: performance.now() };
        }),
      { timeout: 30_000, what: "100 history messages" },
    );
    // the moment the hundredth row was drawn, not when the poll saw it
    const drawnAt = await newcomer.page.evaluate(() => Math.max(...window.__drawn.values()) - performance.timeOrigin);
    history.push({ open: at.shown, drawn: drawnAt - at.shown });
    await newcomer.close();
    await sleep(1500);
  }
  await Promise.all(people.map((p) => p.close()));
  return { perPage, sent: sent.length, history };
}

// The stand-in peers send as fast as they can: no limit on a socket's rate.
const suite = await startApp({ relayArgs: ["--message-rate", "0"] });
const peerServer = await startPeerServer(suite.relay.url);
try {
  const { rows: costs, burst } = await perMessage(suite, peerServer);
  const lines = [];
  lines.push("| measure | result | target |", "|---|---|---|");
  for (const c of costs)
    lines.push(
      `| main-thread time per incoming message, holding ${c.held}${c.after !== c.held ? ` → ${c.after}` : ""} entries | ` +
        `${fmt(c.task, 2)} ms (script ${fmt(c.script, 2)}, style ${fmt(c.style, 2)}, layout ${fmt(c.layout, 2)}) | ≤ 3 ms |`,
    );
  lines.push(
    `| a burst of ${BURST} at the cap, drawn within ${fmt(burst.spread, 0)} ms of the first send: layouts, main-thread time per message | ` +
      `${burst.layouts}, ${fmt(burst.task, 2)} ms | a few layouts, never ${BURST} |`,
  );
  /** @type {any[]} */
  let perPage = [];
  if (values.only !== "cost") {
    const result = await room(suite);
    perPage = result.perPage;
    const { sent, history } = result;
    const worstP95 = Math.max(...perPage.map((p) => p.p95));
    const worstMax = Math.max(...perPage.map((p) => p.max));
    const lost = perPage.reduce((a, p) => a + p.lost, 0);
    lines.push(
      `| delivery lag, ${PAGES} pages, ${RATE} msg/s for ${SECONDS} s (${sent} sent, ${lost} not drawn): worst page p95 | ${fmt(worstP95, 0)} ms | ≤ 250 ms |`,
      `| delivery lag: worst page max | ${fmt(worstMax, 0)} ms | ≤ 1000 ms |`,
      `| delivery lag: median of the page medians | ${fmt(quantile(perPage.map((p) => p.p50), 0.5), 0)} ms | |`,
      `| invite opened → room screen shown (median of ${history.length}) | ${fmt(quantile(history.map((h) => h.open), 0.5), 0)} ms | |`,
      `| room screen shown → 100 history messages drawn (median / worst of ${history.length}) | ` +
        `${fmt(quantile(history.map((h) => h.drawn), 0.5), 0)} / ${fmt(Math.max(...history.map((h) => h.drawn)), 0)} ms | ≤ 1500 ms |`,
    );
  }
  console.log(lines.join("\n"));
  if (perPage.length) console.log("\nper page: page, drawn, not drawn, p50, p95, max (ms), entries held at the end");
  for (const p of perPage) console.log(`  ${p.page} ${p.n} ${p.lost} ${fmt(p.p50, 0)} ${fmt(p.p95, 0)} ${fmt(p.max, 0)} ${p.held}`);
} finally {
  await peerServer.close();
  await suite.close();
}
