// The app page in Chromium against a real zell-relay: one relay and one browser
// per test file, a context of its own per person, settings seeded into local
// storage, an optional stand-in desktop bridge, and collectors for page errors
// and content-security-policy violations.

import { chromium } from "playwright-core";
import { CHROMIUM, FLAGS } from "./browser.js";
import { startRelay } from "../../js/lib/relay.js";
import { freePort } from "../../js/lib/ports.js";
import { openRoom, roomName } from "../../../public/js/crypto.js";

export { freePort };

export const STORAGE_KEY = "zell.settings.v1";

/** A room code and a legacy secret for tests. */
export const CODE = "orbit-maple-sugar-velvet";
export const SECRET = "AAECAwQFBgcICQoLDA0ODw";

/**
 * Starts one relay and one headless Chromium.
 * @param {{relayArgs?: string[], browserArgs?: string[]}} [options]
 */
export async function startApp(options = {}) {
  const relay = await startRelay({ args: options.relayArgs ?? [] });
  let browser;
  try {
    // Playwright gives each launch a fresh temporary profile folder.
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [...FLAGS, ...(options.browserArgs ?? [])],
      timeout: 30_000,
    });
  } catch (err) {
    await relay.stop();
    throw err;
  }
  return {
    relay,
    browser,
    async close() {
      await browser.close().catch(() => {});
      await relay.stop();
    },
  };
}

// Runs in every document before the page's own scripts.
function watchPolicy() {
  const seen = [];
  Object.defineProperty(window, "__cspViolations", { value: seen });
  document.addEventListener("securitypolicyviolation", (e) => {
    seen.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// A stand-in for the shell's bridge: records every call; "take_links" drains
// `__bridge.links`, "open_external" and "rec_supported" answer, anything else
// rejects with a text like the shell's.
function installBridge(links) {
  const state = { calls: [], links: [...links] };
  Object.defineProperty(window, "__bridge", { value: state });
  window.__DESKTOP_BRIDGE__ = {
    invoke(cmd, args) {
      state.calls.push({ cmd, args: args ?? null });
      if (cmd === "take_links") return Promise.resolve(state.links.splice(0));
      if (cmd === "open_external") return Promise.resolve(null);
      if (cmd === "rec_supported") return Promise.resolve(false);
      return Promise.reject(`unknown command ${cmd}`);
    },
  };
}

/**
 * @typedef {object} PersonOptions
 * @property {Record<string, unknown>} [settings] the saved settings record, written before the app loads
 * @property {boolean} [desktop] install the stand-in desktop bridge
 * @property {string[]} [links] links the bridge holds waiting at start
 * @property {number | false} [clock] install a fake clock at this time before the app loads
 * @property {string} [hash] the fragment to open the app with, without "#"
 * @property {string} [base] the origin to load the app from (the suite's relay unless given)
 * @property {(context: import("playwright-core").BrowserContext) => Promise<void>} [prepare] more set-up before the app loads
 * @property {boolean} [open] load the app (default true)
 */

/**
 * A person: a context of its own with the app open in one page.
 * @param {{browser: import("playwright-core").Browser, relay: {url: string}}} suite
 * @param {PersonOptions} [options]
 */
export async function openPerson(suite, options = {}) {
  const base = options.base ?? suite.relay.url;
  const context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watchPolicy);
  if (options.desktop) await context.addInitScript(installBridge, options.links ?? []);
  if (options.prepare) await options.prepare(context);
  const page = await context.newPage();
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(`console: ${m.text()}`);
  });
  if (options.settings) {
    // any document of the origin can write its storage; the icon is the lightest
    await page.goto(`${base}/favicon.svg`);
    await page.evaluate(([key, value]) => localStorage.setItem(key, value), [
      STORAGE_KEY,
      JSON.stringify(options.settings),
    ]);
  }
  if (options.clock !== undefined && options.clock !== false) await page.clock.install({ time: options.clock });
  if (options.open !== false) await page.goto(`${base}/${options.hash ? `#${options.hash}` : ""}`);
  return {
    context,
    page,
    base,
    /** console errors and uncaught exceptions so far */
    errors,
    /** console errors other than failed network requests (which a dead relay causes) */
    scriptErrors: () => errors.filter((e) => !/Failed to load resource|net::ERR_/.test(e)),
    /** @returns {Promise<string[]>} */
    violations: () => page.evaluate(() => /** @type {any} */ (window).__cspViolations.slice()),
    /** @returns {Promise<{cmd: string, args: any}[]>} */
    bridgeCalls: () => page.evaluate(() => /** @type {any} */ (window).__bridge.calls.slice()),
    /** The saved settings record. */
    saved: () => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "{}"), STORAGE_KEY),
    /** Hands the page a link as the shell does: queue it, then fire "zell-link". */
    pushLink: (url) =>
      page.evaluate((u) => {
        /** @type {any} */ (window).__bridge.links.push(u);
        window.dispatchEvent(new Event("zell-link"));
      }, url),
    close: () => context.close(),
  };
}

/**
 * Polls a condition from Node (not with page timers, which a fake clock holds).
 * @template T
 * @param {() => Promise<T>} probe
 * @param {{timeout?: number, what?: string}} [options]
 * @returns {Promise<T>} the first truthy value
 */
export async function until(probe, { timeout = 15_000, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  let asked = Date.now();
  // a probe that never answers (a page's call that hangs) ends the wait too
  let timer;
  const stuck = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const running = Date.now() - asked;
      reject(new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)}; the probe then running for ${running} ms)`));
    }, timeout);
  });
  try {
    for (;;) {
      asked = Date.now();
      last = await Promise.race([probe(), stuck]);
      if (last) return last;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 25));
    }
  } finally {
    clearTimeout(timer);
  }
}

/** The derived name of a room reference, as every device computes it. */
export async function derivedName(ref) {
  return roomName((await openRoom(ref)).fingerprint);
}

/** The window title inside a room without a saved name. */
export async function roomTitle(ref) {
  return `${await derivedName(ref)} · zell chat`;
}

/**
 * Waits until the page shows a room screen and the title names the room.
 * @param {import("playwright-core").Page} page
 * @param {string} ref
 */
export async function waitForRoom(page, ref, timeout = 20_000) {
  const title = await roomTitle(ref);
  await until(async () => (await page.title()) === title && (await page.locator(".room").count()) === 1, {
    timeout,
    what: `room ${ref}`,
  });
}

/** The fragment of the page's address, without "#". */
export function fragment(page) {
  return page.evaluate(() => location.hash.slice(1));
}

/**
 * Resolves once the page's check of its last settings write is over: a write
 * of our own to the check's database is queued behind the page's. True when
 * that database took it.
 */
export function settingsChecked(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const req = indexedDB.open("zell.settings.check", 1);
        req.onupgradeneeded = () => req.result.createObjectStore("w");
        req.onerror = () => done(false);
        req.onsuccess = () => {
          const db = req.result;
          const tx = db.transaction("w", "readwrite");
          tx.objectStore("w").put("", "probe");
          /** @param {boolean} ok */
          const end = (ok) => {
            db.close();
            done(ok);
          };
          tx.oncomplete = () => end(true);
          tx.onabort = () => end(false);
        };
      }),
  );
}
