// Starts the real desktop shell under a test display and connects to its
// engine over the remote-debugging port.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { freePort } from '../../js/lib/ports.js';

const run = promisify(execFile);
const ROOT = resolve(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '../../..');
export const SHELL = process.env.ZELL_CHAT || join(ROOT, 'build/src/zell-chat');

export { freePort };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A home and runtime folder of its own, so each test has its own single instance. */
export function makeHome() {
  const dir = mkdtempSync(join(tmpdir(), 'zell-shell-'));
  return {
    dir,
    env: { HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: join(dir, '.config'),
           XDG_DATA_HOME: join(dir, '.local/share') },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** Environment for a shell process; `debugPort` turns on remote debugging. */
export function shellEnv(display, home, { debugPort, engineFlags = [] } = {}) {
  const env = { ...process.env, ...home.env, DISPLAY: display, QT_QPA_PLATFORM: 'xcb' };
  delete env.WAYLAND_DISPLAY;
  // QtWebEngine refuses to start as root with its sandbox on.
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  if (debugPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
  else delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  env.QTWEBENGINE_CHROMIUM_FLAGS = engineFlags.join(' ');
  return env;
}

/** Runs the shell; resolves to { proc, exited } where exited resolves to the status. */
export function launch(env, args = []) {
  const proc = spawn(SHELL, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((done) => proc.once('exit', (code, signal) => done({ code, signal })));
  return { proc, exited, output: () => output };
}

export async function waitForDebugger(port, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/list`);
      const pages = await res.json();
      if (pages.some((p) => p.type === 'page' && p.url.startsWith('zell://'))) return;
    } catch {}
    await sleep(200);
  }
  throw new Error('the shell did not open its page in time');
}

/**
 * Starts a shell and connects Playwright to it. Given a `home`, it runs there
 * and leaves it in place; `env` adds to the shell's environment.
 */
export async function startShell(display, { engineFlags = [], args = [], home: given, env: extra = {} } = {}) {
  const home = given ?? makeHome();
  const removeHome = () => { if (!given) home.remove(); };
  const port = await freePort();
  const env = { ...shellEnv(display, home, { debugPort: port, engineFlags }), ...extra };
  const shell = launch(env, args);
  try {
    await waitForDebugger(port, 45000);
  } catch (e) {
    shell.proc.kill('SIGKILL');
    removeHome();
    throw new Error(`${e.message}\n${shell.output()}`);
  }
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const page = browser.contexts()[0].pages().find((p) => p.url().startsWith('zell://'));
  return {
    browser, page, env, home, shell,
    async stop() {
      await browser.close().catch(() => {});
      if (shell.proc.exitCode === null) {
        shell.proc.kill('SIGTERM');
        await Promise.race([shell.exited, sleep(5000)]);
        if (shell.proc.exitCode === null) shell.proc.kill('SIGKILL');
      }
      removeHome();
    },
  };
}

/** Whether a file of the engine's local storage under `dir` holds `text`, in either of its encodings. */
function inLocalStorage(dir, text) {
  const forms = [Buffer.from(text, 'latin1'), Buffer.from(text, 'utf16le')];
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    if (!path.includes('Local Storage')) continue;
    try {
      const bytes = readFileSync(path);
      if (forms.some((f) => bytes.includes(f))) return true;
    } catch {}
  }
  return false;
}

/** Resolves once the engine has written `text` into its local storage files under `home`. */
export async function storedOnDisk(home, text, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  while (!inLocalStorage(home.dir, text)) {
    if (Date.now() > until) throw new Error(`local storage did not reach the disk with ${text}`);
    await sleep(50);
  }
}

/** X window ids whose name is exactly `name`. */
export async function windowsNamed(display, name) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`],
      { env: { ...process.env, DISPLAY: display } });
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

export async function x11(display, cmd, args) {
  const { stdout } = await run(cmd, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

/** Parent of every process now running, from /proc. */
function parents() {
  const out = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // The name in parentheses may hold spaces; the fields after it do not.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(Number(name), Number(fields[1]));
    } catch {}
  }
  return out;
}

/** The process `pid` and all its descendants. */
export function processTree(pid) {
  const all = parents();
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of all) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

/** Those of `pids` that still run. */
export function stillRunning(pids) {
  return pids.filter((pid) => existsSync(`/proc/${pid}`));
}
