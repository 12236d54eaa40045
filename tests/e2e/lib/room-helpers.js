// Room tests on top of app.js: people who enter a room by its fragment, a
// stand-in peer page that seals crafted payloads with the room key, readers
// of the room screen, and a decoder for the sealed frames a page receives.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { afterEach } from "node:test";
import { openRoom } from "../../../public/js/crypto.js";
import { openPerson, until } from "./app.js";
import { startStaticServer } from "./static-server.js";

export { startApp, until, CODE, derivedName } from "./app.js";

/** A legacy secret of its own for each room, so that tests never share a room. */
export function freshSecret() {
  return randomBytes(16).toString("base64url");
}

/**
 * Counts the page's pending timers and animation frames (init script).
 * Runs in every document before the page's own scripts, over the fake clock
 * that `enter` installs first.
 */
function watchTimers() {
  const live = new Map();
  const w = window;
  const st = w.setTimeout.bind(w);
  const si = w.setInterval.bind(w);
  const ct = w.clearTimeout.bind(w);
  const ci = w.clearInterval.bind(w);
  const raf = w.requestAnimationFrame.bind(w);
  const caf = w.cancelAnimationFrame.bind(w);
  w.setTimeout = (fn, ms, ...rest) => {
    const id = st((...a) => {
      live.delete(`t${id}`);
      if (typeof fn === "function") fn(...a);
    }, ms, ...rest);
    live.set(`t${id}`, `timeout ${ms ?? 0}`);
    return id;
  };
  w.setInterval = (fn, ms, ...rest) => {
    const id = si(fn, ms, ...rest);
    live.set(`t${id}`, `interval ${ms ?? 0}`);
    return id;
  };
  w.clearTimeout = (id) => {
    live.delete(`t${id}`);
    ct(id);
  };
  w.clearInterval = (id) => {
    live.delete(`t${id}`);
    ci(id);
  };
  w.requestAnimationFrame = (fn) => {
    const id = raf((t) => {
      live.delete(`f${id}`);
      fn(t);
    });
    live.set(`f${id}`, "frame");
    return id;
  };
  w.cancelAnimationFrame = (id) => {
    live.delete(`f${id}`);
    caf(id);
  };
  Object.defineProperty(w, "__timers", { value: () => [...live.values()] });
}

/**
 * The people a test entered and whatever else it opened, closed after each
 * test; a script error on any page fails it.
 * @param {any} suite
 */
export function usePeople(suite) {
  /** @type {any[]} */
  const people = [];
  /** @type {{close: () => Promise<void>}[]} */
  const opened = [];
  afterEach(async () => {
    const errors = people.flatMap((p) => p.scriptErrors().map((/** @type {string} */ e) => `${p.name}: ${e}`));
    await Promise.all([...people.splice(0), ...opened.splice(0)].map((p) => p.close().catch(() => {})));
    assert.deepEqual(errors, [], "the pages logged errors");
  });
  /** Enters the room as one more person of this test. */
  const join = async (/** @type {string} */ name, /** @type {string} */ ref, /** @type {any} */ options) => {
    const p = await enter(suite, name, ref, options);
    people.push(p);
    return p;
  };
  return { people, opened, join };
}

/**
 * Runs a page's fake clock on by `ms` while its socket stays live: a second at
 * a time, and whenever a ping is out (`pongWait` pending), until the relay's
 * pong comes over the network, which no clock run can bring.
 * @param {import("playwright-core").Page} page
 * @param {number} ms
 * @param {() => Promise<string[]>} pending the page's pending timers
 * @param {string} pongWait the pending timer that means a ping is out
 */
export async function runLive(page, ms, pending, pongWait) {
  for (let left = ms; left > 0; left -= 1000) {
    await page.clock.runFor(Math.min(1000, left));
    await until(async () => !(await pending()).includes(pongWait), { what: "the pong" });
  }
}

/**
 * Someone who enters a room through the app: settings (name) in local storage,
 * then the fragment; resolves once the room screen is connected. With
 * `timers`, the page's timers are counted, on a fake clock that follows the
 * real one until a test runs it ahead.
 * @param {any} suite from startApp
 * @param {string} name
 * @param {string} ref
 * @param {import("./app.js").PersonOptions & {timers?: boolean, frames?: boolean}} [options]
 */
export async function enter(suite, name, ref, options = {}) {
  /** @type {{dir: "in" | "out", data: string}[]} */
  const frames = [];
  /** @type {number[]} */
  const sockets = [];
  const person = await openPerson(suite, {
    ...options,
    settings: { name, ...(options.settings ?? {}) },
    hash: ref,
    prepare: async (context) => {
      if (options.timers) {
        await context.clock.install();
        await context.addInitScript(watchTimers);
      }
      context.on("page", (page) =>
        page.on("websocket", (ws) => {
          sockets.push(Date.now());
          ws.on("framereceived", (f) => frames.push({ dir: "in", data: String(f.payload) }));
          ws.on("framesent", (f) => frames.push({ dir: "out", data: String(f.payload) }));
        }),
      );
      if (options.prepare) await options.prepare(context);
    },
  });
  await connected(person.page);
  return { ...person, name, ref, frames, sockets };
}

/** Waits until the room screen has its relay id (the own bar leaves "Connecting…"). */
export async function connected(page, timeout = 20_000) {
  await until(
    async () =>
      (await page.locator(".room").count()) === 1 &&
      (await page.evaluate(() => {
        const s = document.querySelector(".me-status")?.textContent ?? "";
        return s !== "" && s !== "Connecting…";
      })),
    { timeout, what: "the room to connect" },
  );
}

/** Run in a room screen of any engine: my relay id, "" until it has one. */
export const ownId = () => /** @type {HTMLElement | null} */ (document.querySelector(".me-bar [data-speak]"))?.dataset.speak ?? "";

/** Types a message in the composer and sends it with Enter. */
export async function say(page, text) {
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Enter");
}

/** The names in the member list, in order ("you" left out). */
export function members(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".member-list .member .member-name")].map((n) => n.firstChild?.textContent ?? ""),
  );
}

/** The chat log: system lines as {sys}, messages as {name, text, edited, own, reactions}. */
export function chat(page) {
  return page.evaluate(() => {
    /** @type {any[]} */
    const out = [];
    let name = "";
    for (const row of document.querySelectorAll(".log-block > .sys, .log-block > .msg")) {
      if (row.classList.contains("sys")) {
        out.push({ sys: row.children[1]?.textContent ?? "" });
        continue;
      }
      const head = row.querySelector(".msg-name");
      if (head) name = head.textContent ?? "";
      const body = row.querySelector(".msg-body");
      const clone = /** @type {HTMLElement} */ (body?.cloneNode(true));
      clone?.querySelectorAll(".msg-edited, .msg-ttl").forEach((n) => n.remove());
      out.push({
        id: /** @type {HTMLElement} */ (row).dataset.id,
        name,
        text: clone?.textContent ?? "",
        edited: Boolean(row.querySelector(".msg-edited")),
        own: row.classList.contains("own"),
        quote: row.querySelector(".msg-quote")?.textContent ?? null,
        reactions: [...row.querySelectorAll(".reactions .react")].map((r) => r.textContent?.replace(/\s+/g, " ").trim()),
      });
    }
    return out;
  });
}

/** The texts of the system lines. */
export async function sysLines(page) {
  return (await chat(page)).filter((e) => e.sys !== undefined).map((e) => e.sys);
}

/** The texts of the toasts now shown. */
export function toasts(page) {
  return page.evaluate(() => [...document.querySelectorAll("#toasts .toast-text")].map((t) => t.textContent));
}

/** Hovers a message row (found by its text) and clicks one of its tools. */
export async function tool(page, text, selector) {
  const row = page.locator(".log-block > .msg", { has: page.locator(".msg-body", { hasText: text }) }).last();
  await row.hover();
  await row.locator(`.msg-tools ${selector}`).click();
}

/**
 * Pretends the page is hidden or shown: headless Chromium keeps every page
 * visible, so the document's visibility is overridden and the event fired.
 */
export function setHidden(page, hidden) {
  return page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

/**
 * Opens the sealed "msg" frames a page received with the room key.
 * @param {{frames: {dir: string, data: string}[]}} person
 * @param {string} ref
 * @returns {Promise<{from: string, body: any, size: number}[]>}
 */
export async function received(person, ref) {
  const room = await openRoom(ref);
  const out = [];
  for (const f of person.frames.slice()) {
    if (f.dir !== "in") continue;
    const frame = JSON.parse(f.data);
    if (frame.t !== "msg") continue;
    out.push({ from: frame.from, body: await room.open(frame.d), size: Buffer.byteLength(f.data) });
  }
  return out;
}

/** The relay ids the relay gave a page, in order. */
export function welcomes(person) {
  return person.frames
    .filter((f) => f.dir === "in")
    .map((f) => JSON.parse(f.data))
    .filter((f) => f.t === "welcome")
    .map((f) => f.id);
}

/**
 * Serves the stand-in peer pages and the front end's modules on 127.0.0.1 (a
 * real loopback server: Chromium lets loopback pages reach the loopback relay),
 * under a policy that allows connections to the relay alone.
 * @param {string} relayUrl
 */
export function startPeerServer(relayUrl) {
  const ws = relayUrl.replace(/^http/, "ws");
  return startStaticServer({
    csp: `default-src 'self'; script-src 'self'; style-src 'self'; connect-src ${ws}; object-src 'none'; base-uri 'none'`,
  });
}

/**
 * A stand-in peer: a test page that joins the room with the real channel and
 * key and sends whatever the test crafts.
 * @param {any} suite from startApp
 * @param {{origin: string}} server from startPeerServer
 * @param {string} ref
 */
export async function sealer(suite, server, ref) {
  const context = await suite.browser.newContext();
  const page = await context.newPage();
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${server.origin}/test/hostile-peer.html`);
  await until(() => page.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the stand-in peer page" });
  const id = await Promise.race([
    page.evaluate(([r, base]) => /** @type {any} */ (window).H.join(r, base), [ref, suite.relay.url]),
    new Promise((_, fail) => setTimeout(() => fail(new Error("the stand-in peer got no relay id")), 15_000)),
  ]);
  return {
    page,
    id,
    errors,
    /** Sends a payload through the channel (envelope added), to everyone or one member. */
    send: (payload, to) => page.evaluate(([p, t]) => /** @type {any} */ (window).H.send(p, t), [payload, to ?? null]),
    /** Seals an object exactly as given, with no envelope, and writes it as a "msg" frame. */
    sealed: (body, to) => page.evaluate(([b, t]) => /** @type {any} */ (window).H.sealed(b, t), [body, to ?? null]),
    /** The payloads this peer received, as {from, body}. */
    inbox: () => page.evaluate(() => /** @type {any} */ (window).H.inbox.slice()),
    close: () => context.close(),
  };
}
