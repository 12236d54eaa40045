// A full room while people come and go, in Chromium against a real zell-relay
// on loopback: 16 pages in one room, 12 that stay and 4 places that change
// hands every 30 s (the newcomers take the history and everyone's profile);
// every page sends through its composer every 3 to 7 s, now and then a burst.
// Prints, per page, the delivery lag (send to drawn) and the longest
// main-thread task (PerformanceObserver "longtask"). Run it with
// bench/chat/run.sh --churn.
//
//   node bench/chat/churn.mjs [--seconds S] [--pages N] [--swap K] [--every S] [--trace FILE] [--frames]
//
// --trace   a Chromium trace of every page (one browser) through the second swap
// --frames  every animation frame over 100 ms on a staying page, with its scripts

import { parseArgs } from "node:util";
import { deflateSync } from "node:zlib";
import { connected, freshSecret, startApp } from "../../tests/e2e/lib/room-helpers.js";
import { openPerson } from "../../tests/e2e/lib/app.js";
import { watchLog, watchTasks } from "../../tests/e2e/lib/watch.js";

const { values } = parseArgs({
  options: {
    seconds: { type: "string", default: "240" },
    pages: { type: "string", default: "16" },
    swap: { type: "string", default: "4" },
    every: { type: "string", default: "30" },
    trace: { type: "string", default: "" },
    frames: { type: "boolean", default: false },
  },
});
const SECONDS = Number(values.seconds);
const PAGES = Number(values.pages);
const SWAP = Number(values.swap);
const EVERY_MS = Number(values.every) * 1000;

const TRACED = ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel", "v8.execute", "blink.user_timing", "disabled-by-default-v8.cpu_profiler"];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(0) : "n/a");

/** @param {number[]} xs @param {number} q */
function quantile(xs, q) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

/** A profile picture of its own for each person: a 64 px PNG of noise. @param {number} seed */
function picture(seed) {
  const crc = (buf) => {
    let c = ~0;
    for (const b of buf) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const size = 64;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  let x = seed * 2654435761;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3);
    for (let i = 1; i < row.length; i++) row[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
    rows.push(row);
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString("base64")}`;
}

// In the page: sends through the composer every 3 to 7 s until `until`,
// one time in seven a burst of 3 to 6, each text carrying its send time.
// Each send of a burst is a task of its own, as each press of Enter is.
function sendOften([name, until]) {
  const form = /** @type {HTMLFormElement} */ (document.querySelector(".composer"));
  const box = /** @type {HTMLTextAreaElement} */ (form.querySelector("textarea"));
  let n = 0;
  window.__sent = [];
  const say = () => {
    const text = `lag ${name} ${n++} ${Date.now()}`;
    box.value = text;
    window.__sent.push(text);
    form.requestSubmit();
  };
  const tick = () => {
    if (Date.now() >= until) return;
    const burst = Math.random() < 1 / 7 ? 3 + Math.floor(Math.random() * 4) : 1;
    for (let i = 0; i < burst; i++) setTimeout(say, 0);
    setTimeout(tick, 3000 + Math.random() * 4000);
  };
  setTimeout(tick, Math.random() * 4000);
}

// In every page with --frames: the long animation frames, each with when it
// began, the scripts that ran in it (entry point, time, forced layout) and
// the time of its rendering; and each task over 100 ms, to place it in them.
function watchFrames() {
  const frames = [];
  Object.defineProperty(window, "__frames", { value: frames });
  if (!PerformanceObserver.supportedEntryTypes?.includes("long-animation-frame")) return;
  const at = (t) => Math.round(performance.timeOrigin + t);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.duration <= 100) continue;
      const scripts = e.scripts.map((x) => `${x.invoker} ${Math.round(x.duration)} ms (layout ${Math.round(x.forcedStyleAndLayoutDuration)})`);
      const render = e.renderStart > 0 ? Math.round(e.startTime + e.duration - e.renderStart) : 0;
      frames.push({ kind: "frame", at: at(e.startTime), ms: Math.round(e.duration), what: `render ${render} ms; ${scripts.join("; ")}` });
    }
  }).observe({ type: "long-animation-frame", buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.duration > 100) frames.push({ kind: "task", at: at(e.startTime), ms: Math.round(e.duration), what: "one task" });
  }).observe({ type: "longtask", buffered: true });
}

/** One person in the room, sending until `until`. */
async function join(suite, ref, name, seed, until) {
  const p = await openPerson(suite, {
    settings: { name, about: `about ${name}`, avatar: picture(seed), hue: (seed * 47) % 360 },
    hash: ref,
    prepare: async (c) => {
      await c.addInitScript(watchLog);
      await c.addInitScript(watchTasks);
      if (values.frames) await c.addInitScript(watchFrames);
    },
  });
  await connected(p.page, 60_000);
  const joined = Date.now();
  await p.page.evaluate(sendOften, [name, until]);
  return { ...p, name, joined, left: Infinity, stays: false };
}

/** What a page measured, read before it goes. */
async function harvest(person) {
  const got = await person.page.evaluate(() => ({
    sent: window.__sent,
    drawn: [...window.__drawn],
    tasks: { ...window.__tasks },
    frames: window.__frames ?? [],
    nodes: document.getElementsByTagName("*").length,
    rows: document.querySelectorAll(".log-block > .msg, .log-block > .sys").length,
  }));
  return { ...person, ...got, drawn: new Map(got.drawn) };
}

/** The lag of every message another page sent while this one was in the room. */
function lagsOf(page, sent) {
  const lags = [];
  let lost = 0;
  for (const { text, from, at } of sent) {
    if (from === page.name || at < page.joined + 2000 || at > page.left - 2000) continue;
    const t = page.drawn.get(text);
    if (t === undefined) lost++;
    else lags.push(t - at);
  }
  return { n: lags.length, lost, p50: quantile(lags, 0.5), p95: quantile(lags, 0.95), max: lags.length ? Math.max(...lags) : NaN };
}

/** The room: those who stay, then every EVERY_MS the swapping places change hands. */
async function churn(suite) {
  const ref = freshSecret();
  const end = Date.now() + SECONDS * 1000 + (PAGES + SWAP) * 3000;
  const stay = [];
  for (let i = 0; i < PAGES - SWAP; i++) stay.push({ ...(await join(suite, ref, `S${i}`, i, end)), stays: true });
  let swap = [];
  for (let i = 0; i < SWAP; i++) swap.push(await join(suite, ref, `C${i}`, 100 + i, end));
  // the staying pages' own arrival is not what is measured
  const start = Date.now();
  for (const p of stay) await p.page.evaluate(() => Object.assign(window.__tasks, { max: 0, at: 0, over100: 0, count: 0 }));
  const gone = [];
  let next = SWAP;
  while (Date.now() + EVERY_MS < end - 5000) {
    await sleep(EVERY_MS);
    const leaving = swap;
    const traced = values.trace && next === 2 * SWAP ? stay[0] : null;
    if (traced) await suite.browser.startTracing(traced.page, { path: values.trace, categories: TRACED });
    gone.push(...(await Promise.all(leaving.map(harvest))));
    await Promise.all(leaving.map((p) => p.close()));
    for (const p of gone.slice(-leaving.length)) p.left = Date.now();
    swap = await Promise.all(leaving.map((_, i) => join(suite, ref, `C${next + i}`, 100 + next + i, end)));
    next += leaving.length;
    if (traced) {
      await sleep(8000);
      await suite.browser.stopTracing();
    }
  }
  await sleep(Math.max(0, end - Date.now()) + 4000);
  const last = await Promise.all([...stay, ...swap].map(harvest));
  await Promise.all([...stay, ...swap].map((p) => p.close()));
  return { pages: [...last, ...gone], seconds: (Date.now() - start) / 1000, swapped: next - SWAP };
}

// the engine reports no task shorter than 50 ms
/** @param {number} ms */
const taskText = (ms) => (ms > 0 ? `${fmt(ms)} ms` : "under 50 ms");

const suite = await startApp();
try {
  const { pages, seconds, swapped } = await churn(suite);
  const sent = pages.flatMap((p) => p.sent.map((text) => ({ text, from: p.name, at: Number(text.split(" ")[3]) })));
  console.log(`${pages.length} pages, ${swapped} newcomers, ${sent.length} messages sent in ${fmt(seconds)} s`);
  console.log("| page | stays | lag p50 | lag p95 | lag max | drawn | not drawn | longest task | tasks > 100 ms | DOM nodes at the end |");
  console.log("|---|---|---|---|---|---|---|---|---|---|");
  for (const p of pages) {
    const l = lagsOf(p, sent);
    console.log(
      `| ${p.name} | ${p.stays ? "yes" : "no"} | ${fmt(l.p50)} ms | ${fmt(l.p95)} ms | ${fmt(l.max)} ms | ${l.n} | ${l.lost} | ` +
        `${taskText(p.tasks.max)} | ${p.tasks.over100} | ${p.nodes} |`,
    );
  }
  if (values.frames)
    for (const p of pages.filter((x) => x.stays))
      for (const f of p.frames.sort((a, b) => a.at - b.at))
        console.log(`${p.name} ${new Date(f.at).toISOString().slice(11, 23)} ${f.kind} ${f.ms} ms: ${f.what}`);
  const staying = pages.filter((p) => p.stays).map((p) => lagsOf(p, sent));
  console.log(
    `\nstaying pages: worst p95 ${fmt(Math.max(...staying.map((l) => l.p95)))} ms, worst max ${fmt(Math.max(...staying.map((l) => l.max)))} ms, ` +
      `longest task ${taskText(Math.max(...pages.filter((p) => p.stays).map((p) => p.tasks.max)))}; ` +
      `newcomers' longest task ${taskText(Math.max(...pages.filter((p) => !p.stays).map((p) => p.tasks.max)))}`,
  );
} finally {
  await suite.close();
}
