// The table of bench/call/README.md from the JSON lines of bench/call/run.mjs:
// per profile, app beside bare, the median over the rounds.
//
//   node bench/call/summary.mjs RESULTS.jsonl

import { readFileSync } from "node:fs";

const TARGET_CPU = 1.15;
const TARGET_PSS = 1.1;
const NAMES = { cam2: "2 people, cameras", cam3: "3 people, cameras", cam6: "6 people, cameras", screen2: "2 people, a screen share" };

const runs = readFileSync(process.argv[2], "utf8")
  .split("\n")
  .filter((l) => l.startsWith("{"))
  .map((l) => JSON.parse(l));

/** @param {number[]} xs */
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");

/** Every video sender of a run: the picture it sent and its frame rate over the window. */
const senders = (run) => run.persons.flatMap((p) => p.sent);

/** @param {any[]} rs */
function sum(rs) {
  const sent = rs.flatMap(senders);
  const px = sent.map((s) => s.w * s.h);
  const low = sent.filter((s) => s.w * s.h < 640 * 360 && s.h < 720).length;
  const small = sent.reduce((a, s) => (s.w * s.h < a.w * a.h ? s : a), { w: Infinity, h: Infinity });
  return {
    cpu: median(rs.map((r) => r.cpu)),
    gpu: median(rs.map((r) => median(r.persons.map((p) => p.byType["gpu-process"] ?? 0)))),
    renderer: median(rs.map((r) => median(r.persons.map((p) => p.byType.renderer ?? 0)))),
    pss: median(rs.map((r) => r.pss)),
    uss: median(rs.map((r) => r.uss)),
    first: median(rs.map((r) => r.first)),
    res: sent.length ? `${median(sent.map((s) => s.w))}×${median(sent.map((s) => s.h))}` : "n/a",
    small: Number.isFinite(small.w) ? `${small.w}×${small.h}` : "n/a",
    low: `${low}/${sent.length}`,
    fps: median(sent.map((s) => s.fps)),
    minFps: Math.min(...sent.map((s) => s.fps)),
    px: median(px),
    loads: rs.map((r) => r.load.split(" ")[0]),
  };
}

const rows = [];
const detail = [];
for (const profile of Object.keys(NAMES)) {
  const app = runs.filter((r) => r.profile === profile && r.kind === "app");
  const bare = runs.filter((r) => r.profile === profile && r.kind === "bare");
  if (!app.length || !bare.length) continue;
  const a = sum(app);
  const b = sum(bare);
  const cpuX = a.cpu / b.cpu;
  const pssX = a.pss / b.pss;
  const ok = cpuX <= TARGET_CPU && pssX <= TARGET_PSS && a.px >= b.px && a.fps >= b.fps - 0.5;
  rows.push(
    `| ${NAMES[profile]} | ${f(a.cpu)} / ${f(b.cpu)} % | **${f(cpuX, 2)}×** | ${f(a.pss, 0)} / ${f(b.pss, 0)} MiB | **${f(pssX, 2)}×** | ` +
      `${f(a.first, 0)} / ${f(b.first, 0)} ms | ${a.res} @ ${f(a.fps)} / ${b.res} @ ${f(b.fps)} | ${ok ? "met" : "not met"} |`,
  );
  detail.push(
    `- ${NAMES[profile]} (${app.length} + ${bare.length} runs, load at the end of each run ${a.loads.join(", ")} / ${b.loads.join(", ")}): ` +
      `private memory ${f(a.uss, 0)} / ${f(b.uss, 0)} MiB (${f(a.uss / b.uss, 2)}×); ` +
      `GPU process ${f(a.gpu)} / ${f(b.gpu)} %, renderer ${f(a.renderer)} / ${f(b.renderer)} %; ` +
      `smallest sent ${a.small} / ${b.small}, below 640×360 ${a.low} / ${b.low}, lowest rate ${f(a.minFps)} / ${f(b.minFps)} fps`,
  );
}

console.log("| profile | CPU per person, app / bare | ratio | PSS per person, app / bare | ratio | join → first remote frame, app / bare | sent (median of senders), app / bare | target |");
console.log("|---|---|---|---|---|---|---|---|");
for (const r of rows) console.log(r);
console.log("");
for (const d of detail) console.log(d);
const collisions = [...new Set(runs.flatMap((r) => r.persons.map((p) => p.collision)).filter(Boolean))];
console.log("");
console.log(collisions.length ? `codec collisions logged: ${collisions.join(" | ")}` : "codec collisions logged: none");
