// One measured call: N people, each in a Chromium of their own, either in the
// app's room screen against a real zell-relay or on the bench's bare mesh
// page (bare.html), with Chromium's fake camera, microphone and screen.
// Prints one JSON line: per person the CPU time of the browser's process tree
// over a steady window, its PSS, join → first remote frame, and what its video
// senders sent. Run through bench/call/run.sh, which interleaves app and bare
// runs inside a network namespace that has only loopback.
//
//   node bench/call/run.mjs --kind app|bare --profile cam2|cam3|cam6|screen2
//        [--warmup S] [--window S] [--trace FILE] [--shot PNG] [--exp NAME,…]
//        [--idle] [--smaps] [--layers] [--dump FILE] [--four]

import http from "node:http";
import { readFile, writeFile } from "node:fs/promises";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { CHROMIUM, FLAGS } from "../../tests/e2e/lib/browser.js";
import { startRelay } from "../../tests/js/lib/relay.js";
import { connected, freshSecret, until } from "../../tests/e2e/lib/room-helpers.js";
import { STORAGE_KEY } from "../../tests/e2e/lib/app.js";
import { descendants } from "../../tests/e2e/lib/browser.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    kind: { type: "string", default: "app" },
    profile: { type: "string", default: "cam2" },
    warmup: { type: "string", default: "10" },
    window: { type: "string", default: "20" },
    trace: { type: "string", default: "" },
    exp: { type: "string", default: "" },
    shot: { type: "string", default: "" },
    layers: { type: "boolean", default: false },
    idle: { type: "boolean", default: false },
    smaps: { type: "boolean", default: false },
    dump: { type: "string", default: "" },
    four: { type: "boolean", default: false },
  },
});

const MEDIA_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];
// Chromium's own log, for what the engine says about our descriptions
const LOG_FLAGS = ["--enable-logging=stderr", "--v=0"];
const VIEWPORT = { width: 1280, height: 800 };

/** People, and who sends which video: every camera, or person 0's screen. */
const PROFILES = {
  cam2: { people: 2, video: "cam" },
  cam3: { people: 3, video: "cam" },
  cam6: { people: 6, video: "cam" },
  screen2: { people: 2, video: "screen" },
};

// What the app sends in its default ("saver") profile: the microphone's and
// the camera's constraints, the screen capture's, the caps on each sender and
// the Opus parameters its descriptions carry. The bench checks them against
// the app's own senders and prints both.
const SAVER = { camRes: 360, camFps: 15, screenRes: 720, screenFps: 10, audioKbps: 24, camKbps: 289, screenKbps: 1200 };
function bareConfig(video, sends) {
  return {
    audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
    cam:
      sends && video === "cam"
        ? {
            width: { ideal: Math.round((SAVER.camRes * 16) / 9) },
            height: { ideal: SAVER.camRes },
            aspectRatio: { ideal: 16 / 9 },
            frameRate: { ideal: SAVER.camFps, max: SAVER.camFps },
          }
        : null,
    // the app's capture options, screen sound included as its settings have it
    display:
      video === "screen"
        ? {
            video: { frameRate: { ideal: SAVER.screenFps, max: SAVER.screenFps }, width: { max: Math.round((SAVER.screenRes * 16) / 9) }, height: { max: SAVER.screenRes } },
            audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 2, sampleRate: 48000, restrictOwnAudio: true, suppressLocalAudioPlayback: false },
            selfBrowserSurface: "exclude",
            surfaceSwitching: "include",
            monitorTypeSurfaces: "include",
            systemAudio: "include",
            windowAudio: "window",
          }
        : null,
    shares: sends && video === "screen",
    screenHint: SAVER.screenFps >= 24 ? "motion" : "detail",
    codec: "video/H264",
    audioEnc: { maxBitrate: SAVER.audioKbps * 1000 },
    videoEnc:
      video === "cam"
        ? { maxBitrate: SAVER.camKbps * 1000, maxFramerate: SAVER.camFps }
        : { maxBitrate: SAVER.screenKbps * 1000, maxFramerate: SAVER.screenFps },
    screenAudioEnc: { maxBitrate: 160_000 },
    opus: `usedtx=1;stereo=0;maxaveragebitrate=${SAVER.audioKbps * 1000}`,
    screenOpus: "usedtx=0;stereo=1;sprop-stereo=1;cbr=0;maxplaybackrate=48000;maxaveragebitrate=160000",
  };
}

// Runs in every document before its own scripts: keeps the page's peer
// connections and the time of the first decoded frame of each received video.
function instrument() {
  const Native = window.RTCPeerConnection;
  if (typeof Native !== "function") return;
  const bench = { pcs: [], frames: [], join: 0, watching: true };
  Object.defineProperty(window, "__bench", { value: bench });
  class Watched extends Native {
    constructor(...args) {
      super(...args);
      bench.pcs.push(this);
      this.addEventListener("track", (e) => {
        if (e.track.kind !== "video") return;
        const poll = async () => {
          if (!bench.watching || this.connectionState === "closed") return;
          let n = 0;
          (await e.receiver.getStats()).forEach((r) => {
            if (r.type === "inbound-rtp") n = r.framesDecoded || 0;
          });
          if (n > 0) bench.frames.push(performance.now());
          else setTimeout(poll, 20);
        };
        void poll();
      });
    }
  }
  window.RTCPeerConnection = Watched;
}

/** What each page's video senders send now, from its own statistics. */
function outbound() {
  const out = [];
  return Promise.all(
    window.__bench.pcs
      .filter((pc) => pc.connectionState === "connected")
      .map(async (pc) => {
        const stats = await pc.getStats();
        const codecs = new Map();
        stats.forEach((r) => r.type === "codec" && codecs.set(r.id, r.mimeType));
        stats.forEach((r) => {
          if (r.type === "outbound-rtp" && r.kind === "audio") {
            out.push({ audio: true, bytes: r.bytesSent ?? 0, t: r.timestamp, codec: codecs.get(r.codecId) ?? "", key: `${pc.__key ?? (pc.__key = Math.random().toString(36).slice(2))}:${r.ssrc}` });
            return;
          }
          if (r.type !== "outbound-rtp" || r.kind !== "video" || !r.frameWidth) return;
          out.push({
            w: r.frameWidth,
            h: r.frameHeight,
            fps: r.framesPerSecond ?? 0,
            frames: r.framesSent ?? 0,
            bytes: r.bytesSent ?? 0,
            t: r.timestamp,
            limit: r.qualityLimitationReason,
            changes: r.qualityLimitationResolutionChanges,
            codec: codecs.get(r.codecId) ?? "",
            impl: r.encoderImplementation ?? "",
            key: `${pc.__key ?? (pc.__key = Math.random().toString(36).slice(2))}:${r.ssrc}`,
          });
        });
      }),
  ).then(() => out);
}

/** The parameters of every sender that has a track, to compare app and bare. */
function senderParams() {
  const out = [];
  for (const pc of window.__bench.pcs) {
    if (pc.connectionState !== "connected") continue;
    for (const s of pc.getSenders()) {
      if (!s.track) continue;
      const p = s.getParameters();
      const e = p.encodings?.[0] ?? {};
      out.push({ kind: s.track.kind, hint: s.track.contentHint, maxBitrate: e.maxBitrate, maxFramerate: e.maxFramerate, pref: p.degradationPreference ?? "" });
    }
  }
  return out;
}

// Experiments on the app page, to find where its cost goes: style put over
// the page's own (with its policy bypassed), settings, and edits of a module
// as the relay serves it.
const EXPERIMENTS = {
  noradius: { css: ".tile { border-radius: 0 !important; }" },
  nolabel: { css: ".tile-label, .tile-tools { display: none !important; }" },
  nomirror: { settings: { mirrorCam: false } },
  norings: { settings: { speakingRings: false } },
  noclock: { css: ".call-timer, .vp-timer, .peek-timer, .call-ping, .vp-ping { display: none !important; }" },
  notransition: { css: ".tile, .avatar { transition: none !important; }" },
  noringpaint: { css: ".tile.speaking, .speaking .avatar, .tile.speaking .avatar { box-shadow: none !important; }" },
  nosound: { settings: { sounds: false } },
  nochat: { css: ".log, .composer, .sidebar { display: none !important; }" },
  nobody: { css: "body { display: none !important; }" },
  // the clock, the dates and the member order without the locale's data (what ICU costs the page)
  noicu: {
    js: {
      "ui.js": [
        ['new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" })', '({ format: (d) => String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0") })'],
        ['new Intl.DateTimeFormat([], { weekday: "long", month: "short", day: "numeric" })', '({ format: (d) => d.toISOString().slice(0, 10) })'],
      ],
      "room.js": [["a.name.localeCompare(b.name)", "(a.name < b.name ? -1 : a.name > b.name ? 1 : 0)"]],
    },
  },
  noptr: { css: ".ptr-layer:empty { display: none !important; }" },
  // the log not opaque: the engine then paints it with the page instead of scrolling it on a layer of its own
  nologlayer: { css: ".log { background: none !important; }" },
  // the screen's two transceivers inactive on both sides (cameras only: what four transceivers cost)
  twotx: {
    js: {
      "voice.js": [
        ['link.tx.push(link.pc.addTransceiver(kind, { direction: "sendrecv" }))', 'link.tx.push(link.pc.addTransceiver(kind, { direction: link.tx.length >= 2 ? "inactive" : "sendrecv" }))'],
        ['for (const t of link.tx) t.direction = "sendrecv";', 'link.tx.forEach((t, i) => (t.direction = i >= 2 ? "inactive" : "sendrecv"));'],
      ],
    },
  },
};
const exps = values.exp ? values.exp.split(",").map((e) => EXPERIMENTS[e]) : [];

// ---- process trees ----

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

/** Every process below `root`, with its kind (browser, renderer, gpu-process, utility). */
async function tree(root) {
  const out = [];
  for (const pid of await descendants(root)) {
    const cmd = await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "");
    const type = /--type=([a-z-]+)/.exec(cmd)?.[1] ?? (pid === root ? "browser" : "other");
    const sub = /--utility-sub-type=([\w.]+)/.exec(cmd)?.[1];
    out.push({ pid, type: sub ? `${type}:${sub.split(".").pop()}` : type });
  }
  return out;
}

/** CPU seconds so far of each process of the tree, by pid. */
async function cpu(procs) {
  /** @type {Map<number, {type: string, s: number}>} */
  const out = new Map();
  for (const { pid, type } of procs) {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => "");
    if (!stat) continue;
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // fields 14 and 15 of the line (utime, stime), counted from the state field as 3
    out.set(pid, { type, s: (Number(f[11]) + Number(f[12])) / CLK_TCK });
  }
  return out;
}

/**
 * PSS of the tree in MiB, in all and by kind of process, and its private
 * memory (which, unlike PSS, does not depend on what else maps the same pages).
 */
async function pss(procs) {
  let kb = 0;
  let uss = 0;
  /** @type {Record<string, number>} */
  const byType = {};
  for (const { pid, type } of procs) {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, "utf8").catch(() => "");
    const v = Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
    uss += Number(/^Private_Clean:\s+(\d+)/m.exec(text)?.[1] ?? 0) + Number(/^Private_Dirty:\s+(\d+)/m.exec(text)?.[1] ?? 0);
    kb += v;
    byType[type] = Math.round((byType[type] ?? 0) + v / 1024);
  }
  return { mib: kb / 1024, uss: uss / 1024, byType };
}

// ---- the bare page's server and signalling ----

async function startBareServer() {
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url ?? "/", "http://x").pathname.slice(1);
    const types = { "bare.html": "text/html", "bare.js": "text/javascript", "bare.css": "text/css" };
    if (!Object.hasOwn(types, name)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": `${types[name]}; charset=utf-8` });
    res.end(await readFile(path.join(HERE, name)));
  });
  const wss = new WebSocketServer({ server });
  /** @type {Map<string, import("ws").WebSocket>} */
  const peers = new Map();
  wss.on("connection", (ws, req) => {
    const id = new URL(req.url ?? "/", "http://x").searchParams.get("id") ?? "";
    ws.send(JSON.stringify({ peers: [...peers.keys()] }));
    peers.set(id, ws);
    ws.on("message", (data) => {
      const msg = JSON.parse(String(data));
      peers.get(msg.to)?.send(JSON.stringify({ ...msg, from: id }));
    });
    ws.on("close", () => peers.delete(id));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(null)));
  const port = /** @type {import("node:net").AddressInfo} */ (server.address()).port;
  return {
    origin: `http://127.0.0.1:${port}`,
    sig: `ws://127.0.0.1:${port}/`,
    close: () => {
      for (const ws of wss.clients) ws.terminate();
      return new Promise((r) => server.close(() => r(null)));
    },
  };
}

// ---- people ----

async function launch() {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...MEDIA_FLAGS, ...LOG_FLAGS], timeout: 30_000 });
  const browser = await chromium.connect(server.wsEndpoint());
  const context = await browser.newContext({ viewport: VIEWPORT, bypassCSP: exps.length > 0 });
  await context.addInitScript(instrument);
  const page = await context.newPage();
  const logs = [];
  server.process().stderr?.on("data", (chunk) => {
    for (const line of String(chunk).split("\n")) if (/collision/i.test(line)) logs.push(`engine: ${line.trim()}`);
  });
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  return { server, browser, context, page, logs, root: /** @type {number} */ (server.process().pid) };
}

/** @param {any} p @param {{url: string}} relay @param {string} ref @param {number} i */
async function openApp(p, relay, ref, i) {
  await p.page.goto(`${relay.url}/favicon.svg`);
  await p.page.evaluate(([key, value]) => localStorage.setItem(key, value), [STORAGE_KEY, JSON.stringify({ name: `Person ${i + 1}`, ...Object.assign({}, ...exps.map((e) => e.settings ?? {})) })]);
  for (const e of exps) {
    for (const [file, edits] of Object.entries(e.js ?? {})) {
      await p.page.route(`**/js/${file}`, async (route) => {
        const r = await route.fetch();
        let text = await r.text();
        for (const [from, to] of edits) {
          if (!text.includes(from)) throw new Error(`${file}: no ${from}`);
          text = text.replace(from, to);
        }
        await route.fulfill({ response: r, body: text });
      });
    }
  }
  await p.page.goto(`${relay.url}/#${ref}`);
  await connected(p.page, 30_000);
  for (const e of exps) if (e.css) await p.page.addStyleTag({ content: e.css });
}

/** Joins the call through the room screen and turns on what this person sends. */
function joinApp(page, send) {
  return page.evaluate(async (what) => {
    const wait = async (ok) => {
      while (!ok()) await new Promise((r) => setTimeout(r, 10));
    };
    window.__bench.join = performance.now();
    /** @type {HTMLElement} */ (document.querySelector('.welcome [data-act="join"]')).click();
    const stage = /** @type {HTMLElement} */ (document.querySelector(".stage"));
    await wait(() => !stage.hidden);
    if (what) /** @type {HTMLElement} */ (document.querySelector(`.callbar [data-act="${what}"]`)).click();
  }, send);
}

function joinBare(page) {
  return page.evaluate(async () => {
    window.__bench.join = performance.now();
    await window.start();
  });
}

/** The page's main-thread counters, from the engine (ms, or counts). */
async function mainThread(p) {
  p.cdp ??= await p.context.newCDPSession(p.page);
  if (!p.cdpOn) {
    await p.cdp.send("Performance.enable");
    p.cdpOn = true;
  }
  const { metrics } = await p.cdp.send("Performance.getMetrics");
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return {
    taskMs: get("TaskDuration") * 1000,
    scriptMs: get("ScriptDuration") * 1000,
    layoutMs: get("LayoutDuration") * 1000,
    styleMs: get("RecalcStyleDuration") * 1000,
    layouts: get("LayoutCount"),
    styles: get("RecalcStyleCount"),
    heapMiB: get("JSHeapTotalSize") / 1048576,
    nodes: get("Nodes"),
    layers: get("LayerCount") || 0,
  };
}

/** PSS of person 1's processes by kind of mapping (heap, shared memory, files), on stderr. */
async function printSmaps(procs) {
  for (const { pid, type } of procs) {
    const text = await readFile(`/proc/${pid}/smaps`, "utf8").catch(() => "");
    /** @type {Record<string, number>} */
    const by = {};
    let name = "";
    let file = "";
    /** @type {Map<string, number>} */
    const files = new Map();
    for (const line of text.split("\n")) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const n = head[1];
        name = !n ? "[anon]" : n.startsWith("/memfd:") || n.startsWith("/dev/shm") ? "shared memory" : n.startsWith("/") ? "files" : n;
        file = name === "files" ? n : "";
        continue;
      }
      const pss = /^Pss:\s+(\d+)/.exec(line);
      if (pss) by[name] = (by[name] ?? 0) + Number(pss[1]) / 1024;
      if (pss && file) files.set(file, (files.get(file) ?? 0) + Number(pss[1]) / 1024);
    }
    const topFiles = [...files].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${path.basename(k)} ${v.toFixed(1)}`);
    const top = Object.entries(by).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => `${k} ${v.toFixed(1)}`);
    if (type === "renderer" || type === "gpu-process" || type === "browser") process.stderr.write(`smaps ${type} ${pid}: ${top.join(", ")}\n  files: ${topFiles.join(", ")}\n`);
  }
}

/** Person 1's page as the engine counts it: JS heap and DOM objects, after a collection. */
async function printPageMemory(p) {
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("HeapProfiler.collectGarbage").catch(() => {});
  const heap = await cdp.send("Runtime.getHeapUsage");
  const dom = await cdp.send("Memory.getDOMCounters").catch(() => ({}));
  process.stderr.write(`page: JS heap used ${(heap.usedSize / 1048576).toFixed(1)} of ${(heap.totalSize / 1048576).toFixed(1)} MiB (embedder ${((heap.embedderHeapUsedSize ?? 0) / 1048576).toFixed(1)}, backing ${((heap.backingStorageSize ?? 0) / 1048576).toFixed(1)}); DOM ${JSON.stringify(dom)}\n`);
}

/**
 * Chromium's own account of person 1's memory (a detailed memory-infra dump):
 * the size of each allocator by process, on stderr, and the whole dump in FILE.
 */
async function printMemoryDump(p) {
  const cdp = await p.browser.newBrowserCDPSession();
  /** @type {any[]} */
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["disabled-by-default-memory-infra"], excludedCategories: ["*"], memoryDumpConfig: { triggers: [] } },
  });
  const dump = await cdp.send("Tracing.requestMemoryDump", { deterministic: true, levelOfDetail: "detailed" });
  await cdp.send("Tracing.end");
  await done;
  const names = new Map(events.filter((e) => e.ph === "M" && e.name === "process_name").map((e) => [e.pid, e.args?.name ?? ""]));
  const depth = 2;
  // the whole dump for a closer look: allocators to any depth, by process
  await writeFile(values.dump, JSON.stringify(events.filter((e) => e.ph === "v" || e.ph === "M")));
  for (const e of events) {
    if (e.ph !== "v" || !e.args?.dumps?.allocators) continue;
    const rows = [];
    for (const [name, node] of Object.entries(e.args.dumps.allocators)) {
      const size = node.attrs?.size;
      if (!size || name.split("/").length > depth || /^(shared_memory|global)\//.test(name)) continue;
      const mib = parseInt(size.value, 16) / 1048576;
      if (mib >= 0.1) rows.push(`${name} ${mib.toFixed(1)}`);
    }
    process.stderr.write(`dump ${e.pid} ${names.get(e.pid) ?? ""}: ${rows.join(", ")}\n`);
  }
  if (!dump.success) process.stderr.write("dump: not complete\n");
}

/** The composited layers of a page, largest first, on stderr. */
async function printLayers(p) {
  const cdp = await p.context.newCDPSession(p.page);
  const layers = await new Promise((resolve) => {
    cdp.on("LayerTree.layerTreeDidChange", (e) => e.layers && resolve(e.layers));
    void cdp.send("LayerTree.enable");
  });
  const rows = [];
  for (const l of layers) {
    let reason = "";
    if (l.drawsContent) {
      const r = await cdp.send("LayerTree.compositingReasons", { layerId: l.layerId }).catch(() => ({ compositingReasons: [] }));
      reason = (r.compositingReasons ?? []).join(",");
    }
    rows.push({ w: Math.round(l.width), h: Math.round(l.height), draws: l.drawsContent, node: l.backendNodeId ?? 0, reason, paints: l.paintCount });
  }
  rows.sort((a, b) => b.w * b.h - a.w * a.h);
  await cdp.send("DOM.getDocument", { depth: -1 });
  for (const r of rows) {
    if (!r.draws) continue;
    let desc = "";
    if (r.node) {
      const d = await cdp.send("DOM.describeNode", { backendNodeId: r.node }).catch(() => null);
      if (d) desc = `${d.node.nodeName} ${(d.node.attributes ?? []).join(" ").slice(0, 80)}`;
    }
    process.stderr.write(`layer ${r.w}x${r.h} paints=${r.paints} ${r.reason} [${desc}]\n`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

async function main() {
  const profile = PROFILES[values.profile];
  if (!profile) throw new Error(`unknown profile ${values.profile}`);
  const kind = values.kind;
  const n = profile.people;
  const sends = (i) => profile.video === "cam" || i === 0;
  const expected = (i) => (profile.video === "cam" ? n - 1 : i === 0 ? 0 : 1);
  const relay = kind === "app" ? await startRelay({}) : null;
  const bare = kind === "bare" ? await startBareServer() : null;
  const ref = freshSecret();
  const people = await Promise.all(Array.from({ length: n }, () => launch()));
  try {
    if (relay) {
      for (let i = 0; i < n; i++) await openApp(people[i], relay, ref, i);
    } else if (bare) {
      await Promise.all(
        people.map(async (p, i) => {
          const cfg = JSON.stringify({ ...bareConfig(profile.video, sends(i)), four: values.four });
          await p.page.goto(`${bare.origin}/bare.html?id=p${i}&sig=${encodeURIComponent(bare.sig)}&cfg=${encodeURIComponent(cfg)}`);
          await until(() => p.page.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the bare page" });
        }),
      );
    }
    // everyone joins at once, as people who were asked to
    if (!values.idle) await Promise.all(
      people.map((p, i) => (relay ? joinApp(p.page, sends(i) ? profile.video : "") : joinBare(p.page))),
    );
    const firsts = values.idle ? people.map(() => ({ first: null, all: null })) : await Promise.all(
      people.map((p, i) =>
        until(
          () =>
            p.page.evaluate((want) => {
              const b = window.__bench;
              if (b.frames.length < want) return null;
              const f = [...b.frames].sort((x, y) => x - y);
              return want === 0 ? { first: null, all: null } : { first: f[0] - b.join, all: f[want - 1] - b.join };
            }, expected(i)),
          { timeout: 60_000, what: `person ${i + 1}'s remote video` },
        ),
      ),
    );
    for (const p of people) await p.page.evaluate(() => (window.__bench.watching = false));
    await sleep(Number(values.warmup) * 1000);

    const procs = await Promise.all(people.map((p) => tree(p.root)));
    const main0 = await Promise.all(people.map((p) => mainThread(p)));
    const out0 = await Promise.all(people.map((p) => p.page.evaluate(outbound)));
    const cpu0 = await Promise.all(procs.map(cpu));
    const t0 = performance.now();
    let tracing = null;
    if (values.trace) {
      tracing = people[0].browser;
      await tracing.startTracing(people[0].page, { path: values.trace, screenshots: false, categories: ["devtools.timeline", "viz", "cc", "gpu", "disabled-by-default-devtools.timeline.frame", "webrtc", "toplevel"] });
    }
    await sleep(Number(values.window) * 1000);
    if (tracing) await tracing.stopTracing();
    const cpu1 = await Promise.all(procs.map(cpu));
    const main1 = await Promise.all(people.map((p) => mainThread(p)));
    const secs = (performance.now() - t0) / 1000;
    const out1 = await Promise.all(people.map((p) => p.page.evaluate(outbound)));
    const mem = await Promise.all(procs.map(pss));
    const params = await Promise.all(people.map((p) => p.page.evaluate(senderParams)));
    if (values.shot) await people[0].page.screenshot({ path: values.shot });
    if (values.layers) await printLayers(people[0]);
    if (values.smaps) await printSmaps(procs[0]);
    if (values.smaps) await printPageMemory(people[0]);
    if (values.dump) await printMemoryDump(people[0]);

    const persons = people.map((p, i) => {
      /** @type {Record<string, number>} */
      const byType = {};
      let total = 0;
      for (const [pid, end] of cpu1[i]) {
        const start = cpu0[i].get(pid);
        const d = end.s - (start ? start.s : 0);
        total += d;
        byType[end.type] = (byType[end.type] ?? 0) + d;
      }
      const rate = (o) => {
        const before = out0[i].find((x) => x.key === o.key);
        return before ? Math.round(((o.bytes - before.bytes) * 8) / (o.t - before.t)) : 0;
      };
      const audio = out1[i].filter((o) => o.audio).map((o) => ({ kbps: rate(o), codec: o.codec }));
      const sent = out1[i].filter((o) => !o.audio).map((o) => {
        const before = out0[i].find((x) => x.key === o.key);
        const fps = before ? ((o.frames - before.frames) * 1000) / (o.t - before.t) : o.fps;
        const kbps = before ? ((o.bytes - before.bytes) * 8) / (o.t - before.t) : 0;
        return { w: o.w, h: o.h, fps: Math.round(fps * 10) / 10, kbps: Math.round(kbps), limit: o.limit, changes: o.changes, codec: o.codec, impl: o.impl };
      });
      const collision = p.logs.filter((l) => /collision/i.test(l));
      return {
        cpu: (100 * total) / secs,
        main: Object.fromEntries(Object.keys(main1[i]).map((k) => [k, Math.round(((main1[i][k] - main0[i][k]) / secs) * 10) / 10])),
        heap: Math.round(main1[i].heapMiB * 10) / 10,
        nodes: main1[i].nodes,
        byType: Object.fromEntries(Object.entries(byType).map(([k, v]) => [k, Math.round((1000 * v) / secs) / 10])),
        pss: mem[i].mib,
        pssByType: mem[i].byType,
        uss: mem[i].uss,
        first: firsts[i].first,
        all: firsts[i].all,
        sent,
        audio,
        params: params[i],
        collision: collision.length ? collision[0] : "",
        errors: p.logs.filter((l) => /^(error|pageerror)/.test(l) && !/Failed to load resource/.test(l)).slice(0, 3),
      };
    });
    const result = {
      kind: values.exp ? `${kind}+${values.exp}` : kind,
      profile: values.profile,
      people: n,
      window: Math.round(secs * 10) / 10,
      load: (await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" "),
      cpu: persons.reduce((a, p) => a + p.cpu, 0) / n,
      pss: persons.reduce((a, p) => a + p.pss, 0) / n,
      uss: persons.reduce((a, p) => a + p.uss, 0) / n,
      first: median(persons.map((p) => p.first).filter((x) => x !== null)),
      persons,
    };
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } finally {
    await Promise.all(
      people.map(async (p) => {
        await p.browser.close().catch(() => {});
        await p.server.close().catch(() => {});
      }),
    );
    await relay?.stop();
    await bare?.close();
  }
}

await main();
