// Small document helpers shared by every view: elements from HTML text, escaping,
// names and colours, formats, chat formatting, toasts, clipboard, dialogs,
// popovers, and the page-wide appearance switches. Nothing here touches the
// document until a function is called, so the pure helpers also run in Node.

import { parseCode } from "./crypto.js";

/** @typedef {import("./profile.js").Look} Look */

/**
 * @typedef {object} ModalHandle
 * @property {HTMLElement} wrap the backdrop
 * @property {HTMLElement} box the dialog box, for the caller to fill
 * @property {() => void} close closes the dialog; runs its close callback once
 */

/**
 * @typedef {object} ToastAction
 * @property {string} label
 * @property {() => void} fn
 */

const ESC_MAP = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** @param {unknown} value @returns {string} */
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ESC_MAP[/** @type {keyof typeof ESC_MAP} */ (c)]);
}

/**
 * The first element that the trimmed HTML text defines, or null.
 * @param {string} html
 * @returns {HTMLElement | null}
 */
export function h(html) {
  const t = document.createElement("template");
  t.innerHTML = String(html).trim();
  return /** @type {HTMLElement | null} */ (t.content.firstElementChild);
}

// The parser drops NUL, turns carriage returns into line feeds, and is not
// trusted here with lone surrogates; any other text it takes in as it is.
const PARSER_CHANGES = /[\0\r]|\p{Cs}/u;

/**
 * Whether an element built with `textEl` from `text` is the one markup with
 * `esc(text)` parses to.
 * @param {string} text
 */
export function asParsed(text) {
  return !PARSER_CHANGES.test(text);
}

/**
 * `<tag class="cls">text</tag>`, built without the parser; see `asParsed`.
 * @param {string} tag @param {string} cls @param {string} text
 * @returns {HTMLElement}
 */
export function textEl(tag, cls, text) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== "") el.textContent = text;
  return el;
}

// ---- failures ----
// The page writes to the console only about calls ("[voice]"): a failure that
// is expected is dropped with its reason written here, and an error nobody
// expected goes the way of a throwing event listener's.

const DROP = () => undefined;

/**
 * A rejection handler for a failure that is expected and changes nothing.
 * @param {string} _why for the reader: why the failure does not matter
 * @returns {(err: unknown) => undefined}
 */
export function ignore(_why) {
  return DROP;
}

/**
 * The one path for an error that escaped a handler: handed to the engine as an
 * uncaught error, so it shows where the engine shows a listener's, and the
 * handler's queue goes on.
 * @param {unknown} err
 */
export function unexpected(err) {
  if (typeof globalThis.reportError === "function") globalThis.reportError(err);
  else
    setTimeout(() => {
      throw err;
    });
}

/**
 * 32-bit FNV-1a over UTF-16 code units, modulo 360.
 * @param {string} text
 * @returns {number}
 */
export function hueOf(text) {
  const s = String(text);
  let x = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    x ^= s.charCodeAt(i);
    x = Math.imul(x, 0x01000193);
  }
  return (x >>> 0) % 360;
}

/**
 * The person's chosen hue, or the one their name gives.
 * @param {{hue?: unknown} | null | undefined} look @param {unknown} name
 * @returns {number}
 */
export function lookHue(look, name) {
  const hue = look?.hue;
  return typeof hue === "number" && Number.isFinite(hue) && hue >= 0 ? hue : hueOf(String(name));
}

/** @param {unknown} name @returns {string} */
export function initials(name) {
  const parts = String(name ?? "").trim().split(/\s+/).filter(Boolean);
  if (parts.length === 0) return "?";
  const out =
    parts.length >= 2
      ? firstCodePoints(parts[0], 1) + firstCodePoints(parts[1], 1)
      : firstCodePoints(parts[0], 2);
  return out.toUpperCase();
}

/** @param {string} s @param {number} n */
function firstCodePoints(s, n) {
  let out = "";
  let k = 0;
  for (const cp of s) {
    if (k++ >= n) break;
    out += cp;
  }
  return out;
}

const PIC_RE = /^data:image\/(?:jpeg|png|webp);base64,[A-Za-z0-9+/=]+$/;

/** @param {unknown} pic @returns {string} */
export function safePic(pic) {
  return typeof pic === "string" && pic.length < 60000 && PIC_RE.test(pic) ? pic : "";
}

/**
 * @param {unknown} name
 * @param {string} [cls]
 * @param {Look} [look]
 * @returns {HTMLElement}
 */
export function avatar(name, cls = "", look = {}) {
  const klass = ["avatar", String(cls ?? "").trim()].filter(Boolean).join(" ");
  const letters = initials(name);
  /** @type {HTMLElement} */
  let el;
  if (asParsed(klass) && asParsed(letters)) {
    el = textEl("span", klass, "");
    el.append(textEl("span", "", letters));
  } else el = /** @type {HTMLElement} */ (h(`<span class="${esc(klass)}"><span>${esc(letters)}</span></span>`));
  el.style.setProperty("--h", String(lookHue(look, name)));
  const pic = safePic(look && look.pic);
  if (pic) {
    const img = document.createElement("img");
    img.alt = "";
    img.decoding = "async";
    img.src = pic;
    el.appendChild(img);
    el.classList.add("has-pic");
  }
  return el;
}

// ---- formats ----

// Building a formatter costs far more than using one: the chat log formats
// every entry it draws, so the two are made once and again after the user's
// languages change.
/** @type {{clock: Intl.DateTimeFormat, date: Intl.DateTimeFormat, second: number, text: string} | null} */
let formats = null;
globalThis.addEventListener?.("languagechange", () => {
  formats = null;
});

function dateFormats() {
  formats ??= {
    clock: new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" }),
    date: new Intl.DateTimeFormat([], { weekday: "long", month: "short", day: "numeric" }),
    // the clock text of the last second asked about: rows drawn together share it
    second: NaN,
    text: "",
  };
  return formats;
}

/** @param {Date} d @param {"clock" | "date"} which */
function formatDate(d, which) {
  return Number.isFinite(d.getTime()) ? dateFormats()[which].format(d) : "Invalid Date";
}

/** @param {number} ts @returns {string} */
export function time(ts) {
  // every time zone's offset is whole seconds, so one second is one clock text
  const second = Math.floor(ts / 1000);
  const f = dateFormats();
  if (second !== f.second) {
    f.text = formatDate(new Date(ts), "clock");
    f.second = second;
  }
  return f.text;
}

/** @param {Date} a @param {Date} b */
function sameDate(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** @param {number} ts @returns {string} */
export function day(ts) {
  const d = new Date(ts);
  const now = new Date();
  if (sameDate(d, now)) return "Today";
  const before = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDate(d, before)) return "Yesterday";
  return formatDate(d, "date");
}

/** @param {number} n */
const two = (n) => String(n).padStart(2, "0");

/** @param {number} secs @returns {string} */
export function clock(secs) {
  let s = Math.trunc(Number(secs));
  if (!(s > 0)) s = 0;
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = s % 60;
  return hh > 0 ? `${hh}:${two(mm)}:${two(ss)}` : `${mm}:${two(ss)}`;
}

/** @param {number} n @returns {string} */
export function bytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return "";
  if (n < 1048576) return `${Math.max(1, Math.round(n / 1024))} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(n < 10485760 ? 1 : 0)} MB`;
  return `${(n / 1073741824).toFixed(1)} GB`;
}

/** @param {number} secs @returns {string} */
export function short(secs) {
  const s = Number(secs);
  if (s < 60) return `${Math.max(1, Math.round(s))}s`;
  if (s < 3600) return `${Math.round(s / 60)}m`;
  if (s < 86400) return `${Math.round(s / 3600)}h`;
  return `${Math.round(s / 86400)}d`;
}

// ---- chat formatting ----

// After escaping, "<" only ever starts a tag that formatting inserted, so a
// placeholder that begins with "<" can never be forged by the message itself.
const HOLD_RE = /<\u0001(\d+)\u0001>/g;
const BLOCK_RE = /```([A-Za-z0-9+-]*\n)?([\s\S]*?)```/g;
const LINK_RE = /(?<![A-Za-z0-9_])https?:\/\/[^\s<]+/g;
// Trailing characters that stay outside a link; quotes arrive escaped.
const TAIL_CHARS = ".,:;)]!?";

/**
 * Safe HTML for a message body: the text is escaped first and only fixed tags are added.
 * @param {string} text
 * @returns {string}
 */
export function format(text) {
  /** @type {string[]} */
  const blocks = [];
  let s = esc(text).replace(BLOCK_RE, (_m, _tag, body) => {
    let code = /** @type {string} */ (body);
    if (code.startsWith("\n")) code = code.slice(1);
    if (code.endsWith("\n")) code = code.slice(0, -1);
    blocks.push(`<pre><code>${code}</code></pre>`);
    return `<\u0001${blocks.length - 1}\u0001>`;
  });
  s = s
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*\n]+)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^*])\*([^*\n]+)\*/g, "$1<em>$2</em>")
    .replace(/~~([^~\n]+)~~/g, "<s>$1</s>")
    .replace(/\|\|([^|\n]+)\|\|/g, '<span class="spoiler" tabindex="0" title="Spoiler: click to show">$1</span>')
    .replace(LINK_RE, linkify);
  return s.replace(HOLD_RE, (_m, i) => blocks[Number(i)]);
}

/** @param {string} match */
function linkify(match) {
  let end = match.length;
  for (;;) {
    // An escaped character is one unit: "&amp;" must keep its ";".
    if (match.endsWith("&quot;", end)) end -= 6;
    else if (match.endsWith("&#39;", end)) end -= 5;
    else if (match.endsWith("&amp;", end) || match.endsWith("&lt;", end) || match.endsWith("&gt;", end)) break;
    else if (TAIL_CHARS.includes(match.charAt(end - 1)) && end > 0) end -= 1;
    else break;
  }
  const url = match.slice(0, end);
  if (unitCount(url.slice(url.indexOf("//") + 2)) < 2) return match;
  return `<a href="${url}" target="_blank" rel="noopener noreferrer nofollow">${url}</a>${match.slice(end)}`;
}

/** Characters of escaped text, counting each entity as one. @param {string} s */
function unitCount(s) {
  return s.replace(/&(?:amp|lt|gt|quot|#39);/g, "&").length;
}

const JUMBO_RE =
  /^(?:\p{Extended_Pictographic}(?:\uFE0F|\u200D\p{Extended_Pictographic}|\p{Emoji_Modifier})*\s*){1,3}$/u;

/** @param {string} text @returns {boolean} */
export function jumbo(text) {
  return JUMBO_RE.test(String(text ?? "").trim());
}

/** @param {string} ref @returns {string} */
export function prettyCode(ref) {
  return typeof ref === "string" && parseCode(ref) === ref ? ref.split("-").join(" · ") : "";
}

// ---- toasts ----

export const TOAST_MS = 3400;
export const TOAST_ACTION_MS = 6000;
export const TOAST_FADE_MS = 400;

/** @type {HTMLElement | null} */
let toastRegion = null;

/**
 * @param {string} message
 * @param {string} [kind] "" or "bad"
 * @param {{action?: ToastAction}} [options]
 */
export function toast(message, kind = "", options = {}) {
  if (!toastRegion || !toastRegion.isConnected) {
    toastRegion = document.getElementById("toasts");
    if (!toastRegion) {
      // The page always has the region; keep toasts working if it is missing.
      toastRegion = document.createElement("div");
      toastRegion.id = "toasts";
      toastRegion.setAttribute("aria-live", "polite");
      document.body.appendChild(toastRegion);
    }
  }
  const el = document.createElement("div");
  el.className = kind ? `toast ${kind}` : "toast";
  el.setAttribute("role", "status");
  const text = document.createElement("span");
  text.className = "toast-text";
  text.textContent = String(message);
  el.appendChild(text);

  /** @type {ReturnType<typeof setTimeout>[]} */
  const timers = [];
  const action = options && options.action;
  if (action && typeof action.fn === "function") {
    const btn = document.createElement("button");
    btn.type = "button";
    btn.className = "toast-action";
    btn.textContent = String(action.label);
    btn.addEventListener("click", () => {
      timers.forEach(clearTimeout);
      try {
        action.fn();
      } finally {
        el.remove();
      }
    });
    el.appendChild(btn);
  }
  toastRegion.appendChild(el);
  const life = action && typeof action.fn === "function" ? TOAST_ACTION_MS : TOAST_MS;
  timers.push(
    setTimeout(() => {
      el.classList.add("out");
      timers.push(setTimeout(() => el.remove(), TOAST_FADE_MS));
    }, life),
  );
}

// ---- clipboard ----

/** @param {string} text @returns {Promise<boolean>} */
export async function copy(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch {
    try {
      const ta = document.createElement("textarea");
      ta.className = "offscreen";
      ta.value = String(text);
      ta.setAttribute("readonly", "");
      document.body.appendChild(ta);
      ta.select();
      let ok = false;
      try {
        ok = document.execCommand("copy");
      } finally {
        ta.remove();
      }
      return Boolean(ok);
    } catch {
      return false;
    }
  }
}

// ---- focus ----

const FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]";

/**
 * The elements inside `root` that Tab reaches, in document order.
 * @param {Element} root
 * @returns {HTMLElement[]}
 */
export function tabbables(root) {
  return /** @type {HTMLElement[]} */ ([...root.querySelectorAll(FOCUSABLE)]).filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden",
  );
}

/**
 * Keeps Tab and Shift+Tab inside `root`: from its last stop to its first and
 * back, and into it when the focus is outside.
 * @param {KeyboardEvent} e
 * @param {HTMLElement} root
 */
export function trapTab(e, root) {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  const stops = tabbables(root);
  const active = document.activeElement;
  const inside = active instanceof Node && root.contains(active);
  if (stops.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (e.shiftKey && (!inside || active === first || active === root)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * Moves the focus among `items` by arrow keys: in a list Up and Down step by
 * one and wrap around; in a grid Left and Right step by one and Up and Down by
 * a row; Home and End go to the ends. Answers true when it used the key.
 * @param {KeyboardEvent} e
 * @param {HTMLElement[]} items
 * @param {number} [cols] items per row; 0 for a vertical list
 * @returns {boolean}
 */
export function arrowFocus(e, items, cols = 0) {
  const i = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  const n = items.length;
  if (n === 0) return false;
  /** @type {Record<string, number>} */
  const steps = cols > 0
    ? { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -cols, ArrowDown: cols }
    : { ArrowUp: -1, ArrowDown: 1 };
  let next;
  if (e.key === "Home") next = 0;
  else if (e.key === "End") next = n - 1;
  else if (Object.hasOwn(steps, e.key)) {
    const step = steps[e.key];
    if (i < 0) next = step > 0 ? 0 : n - 1;
    else if (cols > 0) next = i + step < 0 || i + step >= n ? i : i + step;
    else next = (i + step + n) % n;
  } else return false;
  e.preventDefault();
  items[next].focus();
  return true;
}

/** The element that has the focus now, unless that is nothing or the body. */
function focused() {
  const a = document.activeElement;
  return a instanceof HTMLElement && a !== document.body ? a : null;
}

/**
 * Hands the focus back to `opener` when it was left inside `gone` (an element
 * that is leaving the page) or on nothing.
 * @param {HTMLElement | null} opener
 * @param {Element} gone
 * @param {Element | null} active the focused element just before `gone` left
 */
function giveBack(opener, gone, active) {
  if (active && active !== document.body && !gone.contains(active)) return;
  if (opener && opener.isConnected) opener.focus({ preventScroll: true });
}

// ---- modal dialogs ----

/** @type {(() => void) | null} */
let openModalClose = null;

/** Closes the open dialog, if any, through its own close. */
export function closeModal() {
  if (openModalClose) openModalClose();
}

/**
 * @param {string} cls
 * @param {string} label
 * @param {() => void} [onClose]
 * @returns {ModalHandle}
 */
export function modal(cls, label, onClose) {
  // A close callback may itself open a dialog; close those too, within reason.
  for (let i = 0; openModalClose && i < 8; i++) closeModal();
  const wrap = document.createElement("div");
  wrap.className = "modal-wrap";
  wrap.setAttribute("role", "presentation");
  const box = document.createElement("div");
  box.className = cls ? `modal ${cls}` : "modal";
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-label", String(label));
  box.tabIndex = -1;
  wrap.appendChild(box);
  const opener = focused();

  /** @param {KeyboardEvent} e */
  const onKey = (e) => {
    // Tab goes round the dialog (the backdrop already takes the pointer).
    if (e.key === "Tab") {
      trapTab(e, box);
      return;
    }
    if (e.key !== "Escape") return;
    e.stopImmediatePropagation();
    close();
  };
  let done = false;
  // one signal ends the dialog's page-wide listener
  const ended = new AbortController();
  const close = () => {
    if (done) return;
    done = true;
    const active = document.activeElement;
    wrap.remove();
    ended.abort();
    if (openModalClose === close) openModalClose = null;
    giveBack(opener, wrap, active);
    if (onClose) onClose();
  };
  document.addEventListener("keydown", onKey, { capture: true, signal: ended.signal });
  wrap.addEventListener("mousedown", (e) => {
    if (e.target === wrap) close();
  });
  /** @type {any} */ (wrap).close = close;
  openModalClose = close;
  document.body.appendChild(wrap);
  // The caller fills the box and usually focuses its own first control.
  setTimeout(() => {
    if (!done && !box.contains(document.activeElement)) (tabbables(box)[0] ?? box).focus();
  }, 0);
  return { wrap, box, close };
}

// ---- popovers ----

/** Removes the popover that is in the page, if any. */
export function closePopover() {
  document.querySelectorAll(".popover").forEach((p) => {
    const c = /** @type {any} */ (p).close;
    if (typeof c === "function") c();
    else p.remove();
  });
}

/**
 * @param {Node} content
 * @param {Element | {x: number, y: number}} at
 * @param {string} [cls]
 * @returns {HTMLElement & {close: () => void}}
 */
export function popover(content, at, cls = "") {
  closePopover();
  const pop = /** @type {HTMLElement & {close: () => void}} */ (/** @type {unknown} */ (document.createElement("div")));
  pop.className = cls ? `popover ${cls}` : "popover";
  pop.setAttribute("role", "dialog");
  const label =
    content instanceof Element
      ? content.getAttribute("aria-label") || content.querySelector(".menu-title")?.textContent?.trim()
      : "";
  if (label) pop.setAttribute("aria-label", label);
  pop.tabIndex = -1;
  pop.appendChild(content);
  const opener = focused();
  document.body.appendChild(pop);

  const isEl = typeof (/** @type {any} */ (at).getBoundingClientRect) === "function";
  const r = isEl ? /** @type {Element} */ (at).getBoundingClientRect() : null;
  const ax = r ? r.left : Number(/** @type {any} */ (at).x) || 0;
  const ay = r ? r.bottom + 6 : Number(/** @type {any} */ (at).y) || 0;
  // Layout size: the opening animation's transform must not skew the measure.
  const pw = pop.offsetWidth;
  const ph = pop.offsetHeight;
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const left = Math.max(8, Math.min(ax, vw - pw - 8));
  let top = ay;
  if (top + ph > vh - 8) top = r ? r.top - 6 - ph : ay - ph;
  top = Math.max(8, top);
  pop.style.left = `${Math.round(left)}px`;
  pop.style.top = `${Math.round(top)}px`;

  let closed = false;
  // one signal ends the popover's page-wide listeners
  const ended = new AbortController();
  const stop = () => ended.abort();
  /** @param {MouseEvent} e */
  const onDown = (e) => {
    if (!pop.isConnected) return stop();
    if (!pop.contains(/** @type {Node} */ (e.target))) pop.close();
  };
  /** @param {KeyboardEvent} e */
  const onKey = (e) => {
    if (!pop.isConnected) return stop();
    if (e.key === "Escape") pop.close();
  };
  pop.close = () => {
    closed = true;
    stop();
    const active = document.activeElement;
    pop.remove();
    giveBack(opener, pop, active);
  };
  // Keys inside: Tab stays in the popover, arrows walk a menu's items.
  pop.addEventListener("keydown", (e) => {
    if (e.key === "Tab") trapTab(e, pop);
    else arrowFocus(e, /** @type {HTMLElement[]} */ ([...pop.querySelectorAll("[role^='menuitem']")]));
  });
  const start =
    pop.querySelector("[role='menuitemradio'][aria-checked='true']") ??
    pop.querySelector("[role^='menuitem']") ??
    tabbables(pop)[0] ??
    pop;
  /** @type {HTMLElement} */ (start).focus({ preventScroll: true });
  // Escape works at once: the key that opened the popover has already passed
  // the document. The press that opened it has not always, so outside presses
  // count from the next task.
  document.addEventListener("keydown", onKey, { capture: true, signal: ended.signal });
  setTimeout(() => {
    if (closed || !pop.isConnected) return;
    document.addEventListener("mousedown", onDown, { capture: true, signal: ended.signal });
  }, 0);
  return pop;
}

// ---- appearance ----

/** @type {Readonly<Record<string, {accent: string, ink: string}>>} */
export const ACCENTS = Object.freeze({
  orange: { accent: "#ff6a3d", ink: "#1c0d06" },
  yellow: { accent: "#f2c233", ink: "#1d1600" },
  green: { accent: "#4cc764", ink: "#04170a" },
  teal: { accent: "#2bb8a6", ink: "#021c18" },
  blue: { accent: "#4d8ef7", ink: "#ffffff" },
  violet: { accent: "#8f7cf7", ink: "#ffffff" },
  pink: { accent: "#ec5f9b", ink: "#ffffff" },
  red: { accent: "#f0524f", ink: "#ffffff" },
});

/**
 * @param {string} theme "dark", "light" or "system"
 * @param {string} accent a name of ACCENTS
 */
export function applyTheme(theme, accent) {
  const root = document.documentElement;
  let value = theme;
  if (theme === "system") {
    value = window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
  }
  root.setAttribute("data-theme", String(value));
  const row = Object.prototype.hasOwnProperty.call(ACCENTS, accent) ? ACCENTS[accent] : ACCENTS.orange;
  root.style.setProperty("--accent", row.accent);
  root.style.setProperty("--accent-ink", row.ink);
  // The style sheet mixes the accent from its channels (the engine has no color-mix()).
  const n = parseInt(row.accent.slice(1), 16);
  root.style.setProperty("--accent-r", String((n >> 16) & 255));
  root.style.setProperty("--accent-g", String((n >> 8) & 255));
  root.style.setProperty("--accent-b", String(n & 255));
}

/** @param {unknown} reduce */
export function applyMotion(reduce) {
  document.documentElement.classList.toggle("reduce-motion", Boolean(reduce));
}

/** @param {unknown} compact */
export function applyDensity(compact) {
  document.documentElement.classList.toggle("compact", Boolean(compact));
}

// The reader's place in a scrolled list of rows: which rows are in view and
// how far from the top, so that after rows above them come and go, or all of
// them are drawn afresh, the same rows can be put back where they were.

/**
 * A row in view and its distance from the top of the scroller, in px.
 * @typedef {{id: string, off: number}} Spot
 */

// Enough rows to outlast the deletion of the ones the reader looks at.
const SPOTS = 40;

/**
 * The rows in view, top first. `ids` are the rows in their order on screen;
 * `elOf` gives each one's element.
 * @param {HTMLElement} scroller
 * @param {readonly string[]} ids
 * @param {(id: string) => HTMLElement | undefined} elOf
 * @returns {Spot[]}
 */
export function spotsOf(scroller, ids, elOf) {
  const box = scroller.getBoundingClientRect();
  const bottomOf = (/** @type {number} */ i) => elOf(ids[i])?.getBoundingClientRect().bottom ?? -Infinity;
  // the first row that reaches below the top
  let lo = 0;
  let hi = ids.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bottomOf(mid) <= box.top) lo = mid + 1;
    else hi = mid;
  }
  /** @type {Spot[]} */
  const spots = [];
  for (let i = lo; i < ids.length && spots.length < SPOTS; i++) {
    const el = elOf(ids[i]);
    if (!el) continue;
    const off = el.getBoundingClientRect().top - box.top;
    if (off > box.height && spots.length > 0) break;
    spots.push({ id: ids[i], off });
  }
  return spots;
}

/**
 * Scrolls so that the first of `spots` still shown is where it was.
 * @param {HTMLElement} scroller
 * @param {readonly Spot[]} spots
 * @param {(id: string) => HTMLElement | undefined} elOf
 * @returns {boolean} whether one was still shown
 */
export function restoreSpots(scroller, spots, elOf) {
  for (const { id, off } of spots) {
    const el = elOf(id);
    if (!el || !el.isConnected) continue;
    const moved = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - off;
    if (Math.abs(moved) >= 0.5) scroller.scrollTop += moved;
    return true;
  }
  return false;
}
