// Where the relay lives, how rooms are written as links, and the relay's configuration.

import { canonicalRef } from "./crypto.js";
import { settings } from "./settings.js";
import { ignore } from "./ui.js";

/**
 * @typedef {object} Invite
 * @property {string} ref            canonical room reference
 * @property {string | null} server  relay origin, or null when the text names none usable
 */

/**
 * The relay's "/config.json": `iceServers` for the calls, and `pong` true
 * when the relay answers a socket's "ping" frame with "pong".
 * @typedef {{iceServers?: RTCIceServer[], pong?: boolean} & Record<string, unknown>} ServerConfig
 */

/** True when the page runs inside the desktop shell. */
export const DESKTOP = globalThis.__DESKTOP_BRIDGE__ != null;

const APP_SCHEME = "zell-chat:";
const HAS_SCHEME = /^[A-Za-z]+:\/\//;
const DOTTED_IPV4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

/** @param {unknown} input */
function textOf(input) {
  if (input === null || input === undefined) return "";
  try {
    return String(input).trim();
  } catch {
    return "";
  }
}

/** @param {string} text */
function decodeRef(text) {
  let part = text;
  try {
    part = decodeURIComponent(text);
  } catch {
    // a malformed percent sequence is read as it stands
  }
  return canonicalRef(part);
}

/**
 * A relay origin from what the user typed or pasted, or null.
 * A room code or legacy secret is never taken for an address, so it is never
 * looked up as a host name or shown as a server.
 * @param {unknown} input
 * @returns {string | null}
 */
export function normalizeServer(input) {
  const text = textOf(input);
  if (!text) return null;
  if (canonicalRef(text) !== null) return null;
  let full = text;
  if (!HAS_SCHEME.test(text)) {
    const host = text.split(/[/:#?]/, 1)[0];
    const local =
      host.toLowerCase() === "localhost" || DOTTED_IPV4.test(host) || /:\d/.test(text) || !host.includes(".");
    full = (local ? "http://" : "https://") + text;
  }
  let url;
  try {
    url = new URL(full);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  return url.origin;
}

/**
 * Relay origins to try, best first: the one the user's scheme names, or, without
 * a scheme, the guessed one and then the other.
 * @param {unknown} input
 * @returns {string[]}
 */
export function serverCandidates(input) {
  const text = textOf(input);
  const first = normalizeServer(text);
  if (!first) return [];
  if (HAS_SCHEME.test(text)) return [first];
  const other = first.startsWith("https:") ? "http:" + first.slice(6) : "https:" + first.slice(5);
  return [first, other];
}

/**
 * This page's relay origin: the chosen server in the desktop shell, the page's
 * own origin in a browser tab.
 * @returns {string | null}
 */
export function serverBase() {
  if (DESKTOP) return normalizeServer(settings.server);
  const origin = globalThis.location?.origin;
  return typeof origin === "string" && origin !== "null" ? origin : null;
}

/** @param {string} base relay origin @returns {string} */
export function wsUrl(base) {
  return base.replace(/^http/, "ws") + "/ws";
}

/**
 * The web invite link: the reference rides in the fragment, which never reaches a server.
 * @param {string} base @param {string} ref
 */
export function inviteUrl(base, ref) {
  return `${base}/#${ref}`;
}

/** @param {string} base @param {string} ref */
export function appLink(base, ref) {
  return `zell-chat://join?s=${encodeURIComponent(base)}#${ref}`;
}

/**
 * Reads a room reference, and the relay it names, from an app link, a web invite
 * link, or a bare room code or legacy secret.
 * @param {unknown} input
 * @returns {Invite | null}
 */
export function parseInvite(input) {
  const text = textOf(input);
  if (text.slice(0, APP_SCHEME.length).toLowerCase() === APP_SCHEME) {
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.protocol !== APP_SCHEME) return null;
    const ref = decodeRef(url.hash.slice(1));
    if (ref === null) return null;
    return { ref, server: normalizeServer(url.searchParams.get("s")) };
  }
  const hash = text.lastIndexOf("#");
  const link = hash > 0 && HAS_SCHEME.test(text);
  const ref = decodeRef(link ? text.slice(hash + 1) : text);
  if (ref === null) return null;
  return { ref, server: link ? normalizeServer(text.slice(0, hash)) : null };
}

/**
 * Whether a relay's configuration says that it answers pings: only then does
 * the page send any.
 * @param {unknown} config
 */
export function answersPing(config) {
  return config !== null && typeof config === "object" && /** @type {any} */ (config).pong === true;
}

/**
 * Fetches the relay's configuration; the time-out covers the whole exchange.
 * @param {string} base relay origin
 * @param {number} [timeoutMs]
 * @returns {Promise<ServerConfig | null>}
 */
export async function fetchConfig(base, timeoutMs = 15000) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(base + "/config.json", { cache: "no-store", signal: ctl.signal });
    if (res.status < 200 || res.status > 299) throw new Error("HTTP " + res.status);
    return await res.json();
  } finally {
    clearTimeout(timer);
  }
}

/** @param {string} origin the address without its leading "http://" or "https://" */
export const withoutScheme = (origin) => origin.replace(/^https?:\/\//, "");

export const IDLE_HINT = "The link from whoever runs your zell server.";
const PROBE_RETRY_MS = 5000;
// Failed checks retry quietly this long after the last check the user asked for.
const PROBE_WINDOW_MS = 300_000;

/**
 * What the server box shows: the status line, and whether the button that
 * opens the last tried relay in the browser is shown.
 * @typedef {object} ProbeView
 * @property {string} text
 * @property {"" | "good" | "wait" | "bad"} kind
 * @property {boolean} testShown
 */

/**
 * @typedef {object} ServerProbe
 * @property {(auto?: boolean) => Promise<boolean>} check checks the relay the
 *   server box names; `auto` is a quiet retry within the window of the last
 *   check asked for; answers whether this check found the relay
 * @property {() => void} invalidate the text changed: no relay answered for it yet
 * @property {() => void} cancel drops a pending retry
 * @property {boolean} ok whether the latest check found the relay
 * @property {string | null} lastTried the first candidate of the latest check
 * @property {string} checkedInput the text of the latest check that had candidates
 * @property {ProbeView} view
 */

/**
 * The landing page's server check without the page: the server box's text,
 * the configuration request, the clock and the page's presence come in, and
 * every change of what the server box shows goes out through `onView`.
 * @param {object} io
 * @param {() => string} io.text the server box's text
 * @param {(base: string) => Promise<unknown>} io.fetchConfig
 * @param {() => number} io.now ms since the epoch
 * @param {(fn: () => void, ms: number) => unknown} io.setTimeout
 * @param {(timer: any) => void} io.clearTimeout
 * @param {() => boolean} io.alive whether the page is still shown
 * @param {(origin: string) => void} io.found a relay answered: the one to save
 * @param {(view: ProbeView) => void} io.onView
 * @returns {ServerProbe}
 */
export function createServerProbe(io) {
  let ok = false;
  let seq = 0;
  /** @type {unknown} */
  let retryTimer;
  let retryUntil = 0;
  /** @type {string | null} */
  let lastTried = null;
  let checkedInput = "";
  /** @type {ProbeView} */
  const view = { text: IDLE_HINT, kind: "", testShown: false };

  /** @param {string} text @param {ProbeView["kind"]} [kind] */
  const setStatus = (text, kind = "") => {
    view.text = text;
    view.kind = kind;
    if (lastTried === null || kind === "good") view.testShown = false;
    else if (kind === "wait" || kind === "bad") view.testShown = true;
    io.onView({ ...view });
  };

  const cancel = () => {
    io.clearTimeout(retryTimer);
    retryTimer = undefined;
  };

  /** @param {boolean} [auto] */
  const check = async (auto = false) => {
    cancel();
    if (!auto) retryUntil = io.now() + PROBE_WINDOW_MS;
    const mine = ++seq;
    // whatever answered before, it answered for the text of an older check
    ok = false;
    const text = io.text();
    const candidates = serverCandidates(text);
    if (candidates.length === 0) {
      if (text.trim() === "") setStatus(IDLE_HINT);
      else setStatus("That doesn’t look like a server address.", "bad");
      return false;
    }
    if (candidates[0] !== lastTried && view.testShown) {
      view.testShown = false;
      io.onView({ ...view });
    }
    lastTried = candidates[0];
    checkedInput = text;
    if (!auto) setStatus("Checking…");

    const found = await firstRelay(candidates, mine);
    if (mine !== seq) return false;
    if (found) {
      ok = true;
      io.found(found);
      setStatus(`Connected to ${withoutScheme(found)}`, "good");
      return true;
    }
    ok = false;
    unreachable(candidates[0], mine);
    return false;
  };

  /**
   * The first address whose configuration names its ICE servers, or null;
   * stops asking once a newer check has begun.
   * @param {string[]} candidates @param {number} mine
   */
  const firstRelay = async (candidates, mine) => {
    for (const candidate of candidates) {
      let answer;
      try {
        answer = await io.fetchConfig(candidate);
      } catch {
        answer = null;
      }
      if (mine !== seq) return null;
      const iceServers = answer !== null && typeof answer === "object" ? /** @type {any} */ (answer).iceServers : null;
      if (Array.isArray(iceServers)) return candidate;
    }
    return null;
  };

  /** Nobody answered: retry quietly within the window, else say so. @param {string} first @param {number} mine */
  const unreachable = (first, mine) => {
    if (io.now() < retryUntil && io.alive()) {
      setStatus(
        `Can't reach ${first} yet. Retrying… Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). A brand-new link can take a few minutes to come online.`,
        "wait",
      );
      retryTimer = io.setTimeout(() => {
        if (mine === seq && io.alive()) check(true);
      }, PROBE_RETRY_MS);
    } else {
      setStatus(
        `Can't reach ${first}. Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). On Windows, running “ipconfig /flushdns” clears a stale lookup.`,
        "bad",
      );
    }
  };

  return {
    check,
    cancel,
    invalidate: () => {
      ok = false;
    },
    get ok() {
      return ok;
    },
    get lastTried() {
      return lastTried;
    },
    get checkedInput() {
      return checkedInput;
    },
    get view() {
      return { ...view };
    },
  };
}

/**
 * Opens a link with the system's handler (desktop shell only).
 * @param {string} url
 * @returns {boolean} whether the shell was asked
 */
export function openExternal(url) {
  if (!DESKTOP) return false;
  try {
    Promise.resolve(globalThis.__DESKTOP_BRIDGE__.invoke("open_external", { url })).catch(
      ignore("the shell's refusal says nothing"),
    );
  } catch {
    // the shell's refusal says nothing
  }
  return true;
}
