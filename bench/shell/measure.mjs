// Start-up time and memory of zell-chat against a bare window of the same
// engine, interleaved A B A B in one run under a private X display. Given
// --relay, a third program joins: the bare window showing the landing page as
// zell-relay serves it, which tells the shell's own cost from the page's.
//
//   node bench/shell/measure.mjs --bare BIN [--shell BIN] [--relay BIN] [--reps N] [--idle S]
//
// Start-up: from just before exec to the page's load event (the landing page
// for zell-chat), read over the engine's remote-debugging port. Memory: the
// proportional set size (PSS) of the whole process tree, read once the window
// has been idle for --idle seconds. Each run starts with an empty home.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import { startDisplay } from '../../tests/e2e/lib/display.js';
import { SHELL, freePort, makeHome, processTree, shellEnv } from '../../tests/e2e/lib/shell.js';

const { values: opts } = parseArgs({
  options: {
    shell: { type: 'string', default: SHELL },
    bare: { type: 'string' },
    relay: { type: 'string' },
    reps: { type: 'string', default: '5' },
    idle: { type: 'string', default: '5' },
  },
});
if (!opts.bare) {
  console.error('usage: measure.mjs --bare BIN [--shell BIN] [--relay BIN] [--reps N] [--idle S]');
  process.exit(2);
}
const reps = Number(opts.reps);
const idleMs = Number(opts.idle) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();

/** The debugging address of the first page, once the engine lists one. */
async function firstPage(port, until, running) {
  while (Date.now() < until && running()) {
    try {
      const pages = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = pages.find((p) => p.type === 'page' && p.webSocketDebuggerUrl);
      if (page) return page.webSocketDebuggerUrl;
    } catch {}
    await sleep(20);
  }
  throw new Error('no page in time');
}

/** Wall-clock time of the page's load event, in ms since the epoch. */
async function loadEventTime(wsUrl, until) {
  const ws = new WebSocket(wsUrl);
  await new Promise((done, fail) => { ws.once('open', done); ws.once('error', fail); });
  let id = 0;
  const evaluate = (expression) => new Promise((done) => {
    const mine = ++id;
    const onMessage = (data) => {
      const msg = JSON.parse(data);
      if (msg.id !== mine) return;
      ws.off('message', onMessage);
      done(msg.result?.result?.value);
    };
    ws.on('message', onMessage);
    ws.send(JSON.stringify({ id: mine, method: 'Runtime.evaluate', params: { expression } }));
  });
  try {
    while (Date.now() < until) {
      const at = await evaluate('performance.timing.loadEventStart');
      if (at > 0) return at;
      await sleep(20);
    }
    throw new Error('no load event in time');
  } finally {
    ws.close();
  }
}

/** PSS of the process tree under `pid`, in kB. */
function treePss(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

/** A relay on a free loopback port, serving the front end. */
async function startRelay(bin) {
  const port = await freePort();
  const proc = spawn(bin, ['--listen', `127.0.0.1:${port}`], { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}/`;
  const until = Date.now() + 10000;
  while (Date.now() < until && proc.exitCode === null) {
    try {
      if ((await fetch(url)).ok) return { url, stop: () => proc.kill('SIGTERM') };
    } catch {}
    await sleep(50);
  }
  proc.kill('SIGKILL');
  throw new Error('the relay did not answer in time');
}

async function measure(display, bin, args) {
  const home = makeHome();
  const port = await freePort();
  const env = shellEnv(display, home, { debugPort: port });
  const until = Date.now() + 60000;
  const started = now();
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  let ended = null;
  const exited = new Promise((done) => proc.once('exit', (code, sig) => {
    ended = sig ?? code;
    done();
  }));
  try {
    const loaded = await loadEventTime(await firstPage(port, until, () => ended === null), until);
    await sleep(idleMs);
    return { startMs: loaded - started, pssKb: treePss(proc.pid) };
  } catch (e) {
    throw new Error(`${e.message}${ended === null ? '' : `; it ended with ${ended}`}\n${errors}`);
  } finally {
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
    home.remove();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const relay = opts.relay ? await startRelay(opts.relay) : null;
const display = await startDisplay();
const programs = [['shell', opts.shell, []], ['bare', opts.bare, []]];
if (relay) programs.push(['page', opts.bare, [relay.url]]);
const runs = { shell: [], bare: [], page: [] };
const failed = { shell: 0, bare: 0, page: 0 };
const loadBefore = load();
try {
  for (let i = 0; i < reps; i++) {
    for (const [which, bin, args] of programs) {
      try {
        const r = await measure(display.display, bin, args);
        runs[which].push(r);
        console.error(`${which} #${i + 1}: start ${r.startMs.toFixed(0)} ms, PSS ${(r.pssKb / 1024).toFixed(1)} MB`);
      } catch (e) {
        // Counted and told, not measured: the medians are of the runs that worked.
        failed[which] += 1;
        console.error(`${which} #${i + 1} failed: ${e.message}`);
      }
    }
  }
} finally {
  await display.stop();
  relay?.stop();
}

const row = (metric, key, scale, unit, target) => {
  const of = (which) => median(runs[which].map((r) => r[key])) * scale;
  const [a, b] = [of('shell'), of('bare')];
  let line = `| ${metric} | ${a.toFixed(1)} ${unit} | ${b.toFixed(1)} ${unit} | ${(a / b).toFixed(2)}x | <= ${target}x |`;
  if (relay) line += ` ${of('page').toFixed(1)} ${unit} | ${(a / of('page')).toFixed(2)}x |`;
  return line;
};
const pageRuns = relay ? `, ${runs.page.length} of the landing page in the bare window (${failed.page} failed)` : '';
console.log(`${runs.shell.length} runs of zell-chat and ${runs.bare.length} of the bare window measured (${failed.shell} and ${failed.bare} failed)${pageRuns}, interleaved; load average ${loadBefore} before, ${load()} after, ${(await import('node:os')).cpus().length} CPUs`);
console.log(relay
  ? '| metric (median) | zell-chat | bare window | ratio | target | landing page in the bare window | ratio |\n|---|---|---|---|---|---|---|'
  : '| metric (median) | zell-chat | bare window | ratio | target |\n|---|---|---|---|---|');
console.log(row('exec to load event', 'startMs', 1, 'ms', '1.15'));
console.log(row('PSS of the process tree, idle', 'pssKb', 1 / 1024, 'MB', '1.1'));
