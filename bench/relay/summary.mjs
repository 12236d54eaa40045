// Reads the runs bench/relay/run.sh wrote (one JSON line each) and prints the
// medians as ratios zell-relay / reference next to their targets, for the
// Node reference and, when the run had it, the uWebSockets one.
//   node bench/relay/summary.mjs RESULTS.jsonl
import { readFileSync } from "node:fs";

const lines = readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
const runs = lines.map((l) => JSON.parse(l));

const median = (xs) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
/** Median of one field over the runs of a scenario and relay. */
const med = (label, relay, field) =>
  median(runs.filter((r) => r.label === label && r.relay === relay).map((r) => r[field]));
const count = (label, relay) => runs.filter((r) => r.label === label && r.relay === relay).length;

const si = (n, unit = "") => {
  if (!Number.isFinite(n)) return "n/a";
  for (const [f, p] of [[1e9, "G"], [1e6, "M"], [1e3, "k"]]) {
    if (Math.abs(n) >= f) return `${(n / f).toFixed(2)} ${p}${unit}`;
  }
  return `${n.toFixed(0)} ${unit}`.trim();
};
const us = (n) => (Number.isFinite(n) ? (n >= 1000 ? `${(n / 1000).toFixed(2)} ms` : `${n.toFixed(0)} µs`) : "n/a");
const bytes = (n) => (Number.isFinite(n) ? `${(n / 1024).toFixed(2)} KB` : "n/a");

// The anchors zell-relay is measured against: Node always, uWebSockets when
// the run had it (run.sh --uws).
const anchors = [{ relay: "reference", name: "Node" }];
if (runs.some((r) => r.relay === "uws")) anchors.push({ relay: "uws", name: "uWS" });

const rows = [];
/**
 * A row of the table: zell-relay's median of `field`, then for each anchor
 * its median, the ratio zell / anchor, the target and the verdict. `goals`
 * maps an anchor to [target text, ok(ratio, zell, anchor)] or nothing.
 */
function row(scenario, metric, label, field, fmt, goals) {
  const a = med(label, "zell", field);
  const cells = [scenario, metric, fmt(a)];
  for (const { relay } of anchors) {
    const b = med(label, relay, field);
    const ratio = a / b;
    const [target, ok] = goals[relay] || ["", null];
    const verdict = !ok ? "" : !Number.isFinite(ratio) ? "n/a" : ok(ratio, a, b) ? "met" : "MISSED";
    cells.push(fmt(b), Number.isFinite(ratio) ? `${ratio.toFixed(2)}x` : "n/a", target, verdict);
  }
  rows.push(cells);
}
const atLeast = (min) => [`>= ${min}x`, (r) => r >= min];

const perCpu = (label, scenario, node, uws) =>
  row(scenario, "frames per CPU-second", label, "frames_per_cpu_s", si,
    { reference: atLeast(node), uws: atLeast(uws) });

perCpu("fanout-300", "fan-out 64 x 16, 300 B", 8, 1.2);
perCpu("fanout-4k", "fan-out 64 x 16, 4 KB", 5, 2);
perCpu("pairs", "pairs 512 x 2, 300 B", 1.2, 1.2);
row("paced 64 x 16, 300 B, 3/s each*", "p50 delivery latency", "paced", "p50_us", us, {});
row("", "p99 delivery latency", "paced", "p99_us", us,
  { reference: ["<= 0.33x", (r) => r <= 1 / 3], uws: ["<= 1x", (r) => r <= 1] });
row("idle 256 x 16", "memory per connection", "idle", "rss_per_connection", bytes,
  { reference: ["< 8 KB", (_r, a) => a < 8 * 1024], uws: ["<= 2.5x", (r) => r <= 2.5] });

// Against itself: the anchors' columns stay empty.
const blank = anchors.slice(1).flatMap(() => ["", "", "", ""]);
const threads = runs.find((r) => r.label.startsWith("threads-") && r.label !== "threads-1");
if (threads) {
  const n = threads.label.slice("threads-".length);
  const many = median(runs.filter((r) => r.label === threads.label).map((r) => r.frames_per_s));
  const one = median(runs.filter((r) => r.label === "threads-1").map((r) => r.frames_per_s));
  rows.push(["zell-relay, " + n + " threads / 1", "frames per second", si(many), si(one),
    `${(many / one).toFixed(2)}x`, n === "4" ? ">= 3.5x" : "(4 threads: >= 3.5x)",
    n === "4" ? (many / one >= 3.5 ? "met" : "MISSED") : "n/a", ...blank]);
} else {
  rows.push(["zell-relay, threads", "frames per second", "n/a", "n/a", "n/a", ">= 3.5x",
    "n/a (too few CPUs)", ...blank]);
}

const failures = runs.reduce((n, r) => n + (r.failures || 0), 0);
const reps = Math.min(...["fanout-300", "paced", "idle"].flatMap((l) =>
  [count(l, "zell"), ...anchors.map(({ relay }) => count(l, relay))]));
const head = ["scenario", "metric", "zell-relay",
  ...anchors.flatMap(({ name }) => [name, "ratio", "target", ""])];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join("  ").trimEnd();
const against = anchors.map(({ name }) => name === "Node" ? `Node ${process.version} with ws` : "uWebSockets").join(" and ");
console.log(`\nzell-relay against ${against}: medians of ${reps} runs each, ratios zell-relay / anchor`);
console.log(line(head));
console.log(line(widths.map((w) => "-".repeat(w))));
for (const r of rows) console.log(line(r));
console.log("* paced: each relay on the same half of the CPUs, the load on the other half");
if (failures) console.log(`\n${failures} connection(s) failed during the runs`);
