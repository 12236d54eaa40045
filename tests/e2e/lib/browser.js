// Launches Debian's Chromium through playwright-core with the house flags and a
// fresh profile folder, and removes that folder again on close.

import { chromium } from "playwright-core";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

export const CHROMIUM = "/usr/bin/chromium";

export const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * @param {{args?: string[], viewport?: {width: number, height: number}, permissions?: string[]}} [options]
 * @returns {Promise<{context: import("playwright-core").BrowserContext, newPage: () => Promise<import("playwright-core").Page>, close: () => Promise<void>}>}
 */
export async function launchBrowser(options = {}) {
  const userDataDir = await mkdtemp(path.join(os.tmpdir(), "zell-e2e-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...FLAGS, ...(options.args ?? [])],
      viewport: options.viewport ?? { width: 1280, height: 800 },
      permissions: options.permissions ?? [],
      timeout: 30_000,
    });
  } catch (err) {
    await rm(userDataDir, { recursive: true, force: true });
    throw err;
  }
  let closed = false;
  return {
    context,
    newPage: () => context.newPage(),
    close: async () => {
      if (closed) return;
      closed = true;
      try {
        await context.close();
      } finally {
        await rm(userDataDir, { recursive: true, force: true, maxRetries: 3 });
      }
    },
  };
}

/** `root` and every process below it, read from /proc. @param {number} root */
export async function descendants(root) {
  /** @type {Map<number, number[]>} */
  const children = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, "utf8").catch(() => "");
    // the command name may hold spaces and parentheses: the fields follow the last ")"
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid)?.push(Number(name));
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const pid = /** @type {number} */ (todo.pop());
    out.push(pid);
    todo.push(...(children.get(pid) ?? []));
  }
  return out;
}

/**
 * Sends `sig` to `root` and every process below it, or only to those whose
 * command line holds `only`.
 * @param {number} root @param {NodeJS.Signals} sig @param {string} [only]
 */
export async function signalTree(root, sig, only) {
  for (const pid of await descendants(root)) {
    if (only && !(await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "")).includes(only)) continue;
    try {
      process.kill(pid, sig);
    } catch {
      // gone meanwhile
    }
  }
}

/**
 * A Chromium in a process tree of its own, which a test can stop and let go
 * on as a whole (as a machine that froze would): its pages, network and media;
 * or only the processes whose command line holds `only` (as a sound server
 * that hangs: "audio.mojom.AudioService").
 * @param {string[]} args
 */
export async function launchStoppable(args = []) {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...args], timeout: 30_000 });
  const browser = await chromium.connect(server.wsEndpoint());
  const root = /** @type {number} */ (server.process().pid);
  return {
    browser,
    /** @param {string} [only] */
    stop: (only) => signalTree(root, "SIGSTOP", only),
    /** @param {string} [only] */
    cont: (only) => signalTree(root, "SIGCONT", only),
    async close() {
      await signalTree(root, "SIGCONT");
      await browser.close().catch(() => {});
      await server.close().catch(() => {});
    },
  };
}
