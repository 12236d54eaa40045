// The room's text chat: the in-memory log (validation, replies, reactions,
// edits, deletes, disappearing messages, history hand-over) and its view with
// the composer. The model below the view touches no document, so it runs and
// is tested in Node; the view only draws what the model tells it to.

import { icon } from "./icons.js";
import { settings } from "./settings.js";
import { UNSURE } from "./signal.js";
import { arrowFocus, asParsed, avatar, copy, day, esc, format, h, jumbo, lookHue, popover, restoreSpots, short, spotsOf, textEl, time, toast } from "./ui.js";

/** @typedef {import("./profile.js").Look} Look */
/** @typedef {import("./room.js").RoomMeta} RoomMeta */

/**
 * The quoted message of a reply.
 * @typedef {object} ReplyQuote
 * @property {string} id    the quoted message's id
 * @property {string} name  its author's display name
 * @property {string} text  a snippet of its text
 */

/**
 * Emoji → relay id → display name, in the order each was first set. Maps, so
 * that no text a peer chooses can reach an object's prototype.
 * @typedef {Map<string, Map<string, string>>} Reactions
 */

/**
 * One entry of the log. A system line has only `id`, `sys`, `text` and `ts`.
 * @typedef {object} VaveMessage
 * @property {string} id
 * @property {string} [from]       the author's relay id
 * @property {string} [name]
 * @property {string} text
 * @property {number} ts           ms since the epoch
 * @property {ReplyQuote | null} [re]
 * @property {number} [ttl]        seconds, 0 for never
 * @property {boolean} [edited]
 * @property {Reactions} [rx]
 * @property {true} [sys]
 * @property {string} [unsent]     what of the user's own sends on this row did not get through
 */

/**
 * A message as it travels in a "history" payload: reactions as plain objects.
 * @typedef {object} HistoryMessage
 * @property {string} id
 * @property {string} from
 * @property {string} name
 * @property {string} text
 * @property {number} ts
 * @property {ReplyQuote | null} re
 * @property {number} ttl
 * @property {true} [edited]
 * @property {Record<string, Record<string, string>>} rx
 */

/**
 * @typedef {object} VaveOptions
 * @property {HTMLElement} log            the log region (role "log")
 * @property {HTMLElement} composer       the composer form
 * @property {HTMLElement} welcome        the welcome panel that heads the log
 * @property {() => {id: string, name: string}} me   own relay id (empty before the first welcome) and name
 * @property {(id: string | null, name: string) => Look} lookOf
 * @property {(payload: {k: string, [key: string]: any}) => unknown} send
 *   a broadcast; a promise it gives resolves with an error when the payload did not get through
 * @property {(message: VaveMessage) => void} [onIncoming]   a live message from someone else was taken in
 * @property {() => void} [onTyping]
 * @property {string} [placeholder]
 */

/**
 * What `createVave` returns.
 * @typedef {object} Vave
 * @property {(from: string, body: any, peerName?: string | null) => void} onVave
 * @property {(from: string, body: any) => void} onEdit
 * @property {(from: string, body: any) => void} onDelete
 * @property {(from: string, body: any, peerName?: string | null) => void} onReact
 * @property {(list: unknown) => void} onHistory
 * @property {() => HistoryMessage[]} history
 * @property {(meta?: RoomMeta | null) => HistoryPayload[]} historyPayloads
 * @property {(text: string) => void} system
 * @property {() => void} renderLog
 * @property {() => void} refresh      the same, keeping the reader's place unless they are at the newest entry
 * @property {(id: string) => void} restyle   the look of one member changed: their rows follow at the next frame
 * @property {() => void} focus
 * @property {(text: string) => void} setPlaceholder
 * @property {() => void} destroy
 */

/**
 * One "history" payload, ready for the channel.
 * @typedef {{k: "history", msgs: HistoryMessage[], meta?: RoomMeta}} HistoryPayload
 */

// ---- limits ----

export const MAX_TEXT = 4000;
export const MAX_MSGS = 400;
export const HISTORY = 100;
export const MAX_NAME = 32;
export const MAX_ID = 64;
export const MAX_SNIPPET = 140;
export const HISTORY_FROM = 16;
// Reactions kept per message, live and from a history alike.
export const MAX_RX_EMOJI = 20;
export const MAX_RX_PEOPLE = 32;
export const MAX_EMOJI_UNITS = 16;
// The channel's own tolerance for a sender's clock; a history entry from
// further ahead would pin itself to the end of the log.
export const MAX_AHEAD_MS = 15 * 60_000;
export const GROUP_MS = 300_000;
// Largest frame the relay accepts from a client.
export const FRAME_MAX = 64 * 1024;

/** @type {ReadonlyArray<readonly [number, string]>} */
export const TTLS = Object.freeze([
  Object.freeze(/** @type {const} */ ([0, "Off"])),
  Object.freeze(/** @type {const} */ ([60, "1 minute"])),
  Object.freeze(/** @type {const} */ ([600, "10 minutes"])),
  Object.freeze(/** @type {const} */ ([3600, "1 hour"])),
  Object.freeze(/** @type {const} */ ([86400, "1 day"])),
]);
export const TTL_OK = Object.freeze(new Set(TTLS.map(([secs]) => secs)));

export const QUICK = Object.freeze(["👍", "❤️", "😂", "😮", "😢", "🔥", "🎉", "👀"]);
export const MORE = Object.freeze([
  "😀", "😁", "🥲", "😊", "😍", "🤔", "🙃", "😴", "😎", "🤯", "😭", "😡", "🥳", "🤝",
  "🙏", "👏", "💯", "✅", "❌", "⭐", "💀", "👋", "🍕", "☕", "🎮", "🎧", "💜", "🚀",
]);

const MAX_DELAY_MS = 2_147_483_647;
const MIN_DELAY_MS = 250;
const PIN_PX = 120;
// Layout reads for scrolling to the newest entry allowed between two frames.
const SYNC_READS = 3;
const BOX_MAX_PX = 220;
// Entries per block of the log. A change lays out and paints again only the
// blocks it touches, and the engine moves the others whole: a log of 400 rows
// is 16 blocks to place, not 400 rows.
const BLOCK_ROWS = 25;
const BLOCK = "log-block";

// ---- cleaning ----

const NAME_UNSAFE = /[\u0000-\u001F\u007F\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const PICTOGRAPHIC = /^\p{Extended_Pictographic}/u;

/**
 * A payload's own field; inherited names never count.
 * @param {unknown} o
 * @param {string} key
 * @returns {any}
 */
function field(o, key) {
  return typeof o === "object" && o !== null && Object.hasOwn(o, key) ? /** @type {any} */ (o)[key] : undefined;
}

/** @param {unknown} o @returns {o is Record<string, unknown>} */
function isObject(o) {
  return typeof o === "object" && o !== null;
}

/**
 * @param {unknown} n
 * @returns {string} at most 32 characters, never empty
 */
export function cleanName(n) {
  if (typeof n !== "string") return "Anonymous";
  const s = n.replace(NAME_UNSAFE, "").trim().slice(0, MAX_NAME);
  return s === "" ? "Anonymous" : s;
}

/** @param {unknown} id @returns {string} */
export function cleanId(id) {
  return typeof id === "string" ? id.slice(0, MAX_ID) : "";
}

/** @param {unknown} e @returns {e is string} */
export function okEmoji(e) {
  return typeof e === "string" && e.length > 0 && e.length <= MAX_EMOJI_UNITS && PICTOGRAPHIC.test(e);
}

/** @param {unknown} t @returns {string} */
export function snippet(t) {
  return String(t).replace(/\s+/g, " ").slice(0, MAX_SNIPPET);
}

/** @param {unknown} re @returns {ReplyQuote | null} */
export function cleanReply(re) {
  const id = field(re, "id");
  if (typeof id !== "string") return null;
  const text = field(re, "text");
  return { id: cleanId(id), name: cleanName(field(re, "name")), text: snippet(typeof text === "string" ? text : "") };
}

/** @param {unknown} rx @returns {Reactions} */
export function cleanRx(rx) {
  /** @type {Reactions} */
  const out = new Map();
  if (!isObject(rx)) return out;
  for (const [e, people] of Object.entries(rx).slice(0, MAX_RX_EMOJI)) {
    if (!okEmoji(e) || !isObject(people)) continue;
    /** @type {Map<string, string>} */
    const who = new Map();
    for (const [id, name] of Object.entries(people).slice(0, MAX_RX_PEOPLE)) who.set(cleanId(id), cleanName(name));
    if (who.size > 0) out.set(e, who);
  }
  return out;
}

/** @param {unknown} ttl @returns {number} */
export function cleanTtl(ttl) {
  return typeof ttl === "number" && TTL_OK.has(ttl) ? ttl : 0;
}

/** @param {unknown} t @returns {t is string} */
function visible(t) {
  return typeof t === "string" && /\S/.test(t);
}

/** @param {VaveMessage} m @returns {number} ms since the epoch, Infinity for never */
export function expiresAt(m) {
  return m.ttl ? m.ts + m.ttl * 1000 : Infinity;
}

/** @param {VaveMessage} m @param {number} now */
export function expired(m, now) {
  return expiresAt(m) <= now;
}

/** @param {Reactions | undefined} rx @returns {Record<string, Record<string, string>>} */
function plainRx(rx) {
  // fromEntries defines own properties, so even a key like "__proto__" stays data
  return Object.fromEntries([...(rx ?? new Map())].map(([e, who]) => [e, Object.fromEntries(who)]));
}

/** @param {VaveMessage} m @returns {HistoryMessage} */
function historyRecord(m) {
  /** @type {HistoryMessage} */
  const out = {
    id: m.id,
    from: m.from ?? "",
    name: m.name ?? "",
    text: m.text,
    ts: m.ts,
    re: m.re ? { id: m.re.id, name: m.re.name, text: m.re.text } : null,
    ttl: m.ttl ?? 0,
    rx: plainRx(m.rx),
  };
  if (m.edited) {
    // the field is absent on a message never edited; keep it before `rx` like the sender's record
    const { rx, ...head } = out;
    return { ...head, edited: true, rx };
  }
  return out;
}

// ---- history frames ----

const IV_BYTES = 12;
const TAG_BYTES = 16;
// Relay ids are 16 characters; budget for far longer ones.
const ID_BUDGET = 64;
const ENVELOPE_BYTES = utf8Length(
  JSON.stringify({ f: "x".repeat(ID_BUDGET), n: "00000000-0000-0000-0000-000000000000", ts: Number.MAX_SAFE_INTEGER }),
) - 2; // without its braces: the fields join the payload's own
const FRAME_BYTES = utf8Length(JSON.stringify({ t: "msg", to: "x".repeat(ID_BUDGET), d: "" }));

/**
 * Bytes of the UTF-8 form of a text, as TextEncoder writes it (a lone
 * surrogate becomes U+FFFD).
 * @param {string} s
 * @returns {number}
 */
export function utf8Length(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

/**
 * Size of the relay frame that carries a payload whose JSON text has the given
 * number of UTF-8 bytes: the envelope joins it, the body is sealed (IV and tag
 * added), written as unpadded base64url and wrapped in a "msg" frame to one member.
 * @param {number} payloadBytes
 * @returns {number}
 */
export function frameBytes(payloadBytes) {
  const body = payloadBytes + 1 + ENVELOPE_BYTES; // "," before the envelope's fields
  return FRAME_BYTES + Math.ceil(((IV_BYTES + body + TAG_BYTES) * 4) / 3);
}

/** @param {unknown} value */
const jsonBytes = (value) => utf8Length(JSON.stringify(value));

/**
 * The message with as many of its reactions, in order, as keep its JSON text
 * within `budget` bytes; null when not even the bare message fits.
 * @param {HistoryMessage} m
 * @param {number} budget
 * @returns {HistoryMessage | null}
 */
function cutReactions(m, budget) {
  const bare = { ...m, rx: {} };
  let size = jsonBytes(bare);
  if (size > budget) return null;
  /** @type {Record<string, Record<string, string>>} */
  const rx = {};
  let emojiCount = 0;
  outer: for (const [e, who] of Object.entries(m.rx)) {
    /** @type {Record<string, string>} */
    const kept = {};
    let keptCount = 0;
    const head = jsonBytes(e) + 3 + (emojiCount > 0 ? 1 : 0); // "e":{} and a comma
    for (const [id, name] of Object.entries(who)) {
      const cost = jsonBytes(id) + 1 + jsonBytes(name) + (keptCount > 0 ? 1 : 0) + (keptCount === 0 ? head : 0);
      if (size + cost > budget) {
        if (keptCount > 0) rx[e] = kept;
        break outer;
      }
      size += cost;
      Object.defineProperty(kept, id, { value: name, enumerable: true, writable: true, configurable: true });
      keptCount++;
    }
    if (keptCount > 0) {
      Object.defineProperty(rx, e, { value: kept, enumerable: true, writable: true, configurable: true });
      emojiCount++;
    }
  }
  const out = { ...m, rx };
  // the arithmetic above is exact; the measure is the guard
  if (jsonBytes(out) <= budget) return out;
  return bare;
}

/**
 * Splits a history into "history" payloads whose relay frames each fit the
 * relay's limit, whatever the script: chunks are sized by the bytes of the
 * sealed frame, not by characters. A message too large to share a frame goes
 * alone; one too large even alone goes with as many reactions as fit. `meta`,
 * when given, rides in every payload. Nothing to send gives an empty list;
 * only a `meta` gives one payload with no messages.
 * @param {HistoryMessage[]} msgs
 * @param {RoomMeta | null} [meta]
 * @param {number} [limit] largest frame in bytes
 * @returns {HistoryPayload[]}
 */
export function historyPayloads(msgs, meta = null, limit = FRAME_MAX) {
  /** @param {HistoryMessage[]} list @returns {HistoryPayload} */
  const payload = (list) => (meta ? { k: "history", msgs: list, meta } : { k: "history", msgs: list });
  const base = jsonBytes(payload([]));
  const fits = (/** @type {number} */ bytes) => frameBytes(base + bytes) <= limit;
  // the largest JSON text of the messages that still fits, found once
  let room = 0;
  for (let step = 1 << 20; step > 0; step >>= 1) if (fits(room + step)) room += step;

  /** @type {HistoryPayload[]} */
  const out = [];
  /** @type {HistoryMessage[]} */
  let chunk = [];
  let bytes = 0;
  const flush = () => {
    out.push(payload(chunk));
    chunk = [];
    bytes = 0;
  };
  for (const m of msgs) {
    const size = jsonBytes(m);
    if (chunk.length > 0 && bytes + 1 + size <= room) {
      chunk.push(m);
      bytes += 1 + size;
      continue;
    }
    if (chunk.length > 0) flush();
    if (size <= room) {
      chunk.push(m);
      bytes = size;
      continue;
    }
    const cut = cutReactions(m, room);
    if (cut) {
      chunk.push(cut);
      flush();
    }
  }
  if (chunk.length > 0 || (meta && out.length === 0)) flush();
  return out;
}

// ---- the model ----

/**
 * What the model asks of its view. Every hook is optional.
 * @typedef {object} VaveView
 * @property {(m: VaveMessage, prev: VaveMessage | undefined, own: boolean) => void} [append]
 * @property {(m: VaveMessage) => void} [redraw]
 * @property {(m: VaveMessage) => void} [redrawReactions]
 * @property {() => void} [renderAll]
 * @property {(m: VaveMessage) => void} [removed]   an entry went by a delete: drop it as the composer's target
 * @property {(text: string, kind?: string) => void} [notice]
 */

/**
 * One model's state: the entries in order and by id, and the expiry timer.
 * @typedef {object} ModelState
 * @property {() => {id: string, name: string}} me
 * @property {(payload: any) => unknown} send
 * @property {(m: VaveMessage) => void} onIncoming
 * @property {VaveView} view
 * @property {VaveMessage[]} messages
 * @property {Map<string, VaveMessage>} byId
 * @property {ReturnType<typeof setTimeout> | null} timer
 * @property {boolean} stopped
 */

/** @param {ModelState} st */
function ownId(st) {
  const id = st.me().id;
  return typeof id === "string" ? id : "";
}

/** @param {ModelState} st @param {VaveMessage} m */
function isOwnOf(st, m) {
  const id = ownId(st);
  return !m.sys && id !== "" && m.from === id;
}

/** @param {ModelState} st */
function trimLog(st) {
  if (st.messages.length <= MAX_MSGS) return false;
  for (const m of st.messages.splice(0, st.messages.length - MAX_MSGS)) st.byId.delete(m.id);
  return true;
}

/** @param {ModelState} st @param {VaveMessage} m @param {boolean} own */
function addEntry(st, m, own) {
  if (st.byId.has(m.id) || expired(m, Date.now())) return false;
  st.byId.set(m.id, m);
  st.messages.push(m);
  if (trimLog(st)) st.view.renderAll?.();
  else st.view.append?.(m, st.messages[st.messages.length - 2], own);
  if (m.ttl) scheduleSweep(st);
  return true;
}

/** @param {ModelState} st */
function scheduleSweep(st) {
  if (st.timer !== null) clearTimeout(st.timer);
  st.timer = null;
  if (st.stopped) return;
  let earliest = Infinity;
  for (const m of st.messages) earliest = Math.min(earliest, expiresAt(m));
  if (earliest === Infinity) return;
  const delay = Math.max(MIN_DELAY_MS, Math.min(earliest - Date.now() + 50, MAX_DELAY_MS));
  st.timer = setTimeout(() => sweep(st), delay);
}

/** @param {ModelState} st */
function sweep(st) {
  st.timer = null;
  const now = Date.now();
  const kept = st.messages.filter((m) => !expired(m, now));
  if (kept.length !== st.messages.length) {
    for (const m of st.messages) if (expired(m, now)) st.byId.delete(m.id);
    st.messages = kept;
    st.view.renderAll?.();
  }
  scheduleSweep(st);
}

/** @param {ModelState} st @param {VaveMessage} m */
function removeEntry(st, m) {
  const i = st.messages.indexOf(m);
  if (i >= 0) st.messages.splice(i, 1);
  if (st.byId.get(m.id) === m) st.byId.delete(m.id);
  st.view.removed?.(m);
  st.view.renderAll?.();
}

/**
 * @param {ModelState} st
 * @param {VaveMessage} m
 * @param {string} e
 * @param {boolean} on
 * @param {{id: string, name: string}} who
 * @returns {boolean} whether the reactions changed
 */
function react(st, m, e, on, who) {
  const rx = /** @type {Reactions} */ (m.rx ?? (m.rx = new Map()));
  const held = rx.get(e);
  if (on && !held?.has(who.id)) {
    // one member can coin endless emoji keys: hold what a history can carry
    if (!held && rx.size >= MAX_RX_EMOJI) return false;
    if (held && held.size >= MAX_RX_PEOPLE) return false;
  }
  if (!on && !held?.has(who.id)) return false;
  const next = new Map(held ?? []);
  if (on) next.set(who.id, who.name);
  else next.delete(who.id);
  if (next.size > 0) rx.set(e, next);
  else rx.delete(e);
  st.view.redrawReactions?.(m);
  return true;
}

/** @param {ModelState} st @returns {HistoryMessage[]} */
function historyOf(st) {
  const now = Date.now();
  return st.messages
    .filter((m) => !m.sys && !expired(m, now))
    .slice(-HISTORY)
    .map(historyRecord);
}

/** @param {ModelState} st @param {unknown} id @returns {VaveMessage | undefined} */
const heldEntry = (st, id) => (typeof id === "string" ? st.byId.get(id) : undefined);

/**
 * A quote of a message held here shows that message's author and text;
 * what the reply claims counts only for a message that is not held.
 * @param {ModelState} st
 * @param {ReplyQuote | null} re
 * @returns {ReplyQuote | null}
 */
function trueQuote(st, re) {
  const q = re ? st.byId.get(re.id) : undefined;
  // every message but a system line has its author's name
  return re && q && !q.sys ? { id: re.id, name: /** @type {string} */ (q.name), text: snippet(q.text) } : re;
}

/** @param {ModelState} st @param {string} from @param {any} body @param {string | null} [peerName] */
function takeVave(st, from, body, peerName) {
  const id = field(body, "id");
  const text = field(body, "text");
  if (typeof id !== "string" || !visible(text)) return;
  const name = field(body, "name");
  const ts = field(body, "ts");
  /** @type {VaveMessage} */
  const m = {
    id: cleanId(id),
    from: String(from),
    name: cleanName(name != null ? name : peerName),
    text: text.slice(0, MAX_TEXT),
    ts: typeof ts === "number" && Number.isFinite(ts) ? ts : Date.now(),
    re: trueQuote(st, cleanReply(field(body, "re"))),
    ttl: cleanTtl(field(body, "ttl")),
    rx: new Map(),
  };
  if (addEntry(st, m, false)) st.onIncoming(m);
}

/** @param {ModelState} st @param {string} from @param {any} body */
function takeEdit(st, from, body) {
  const m = heldEntry(st, field(body, "id"));
  const text = field(body, "text");
  if (!m || m.sys || m.from !== from || !visible(text)) return;
  m.text = text.slice(0, MAX_TEXT);
  m.edited = true;
  st.view.redraw?.(m);
}

/** @param {ModelState} st @param {string} from @param {any} body */
function takeDelete(st, from, body) {
  const m = heldEntry(st, field(body, "id"));
  if (!m || m.sys || m.from !== from) return;
  removeEntry(st, m);
}

/** @param {ModelState} st @param {string} from @param {any} body @param {string | null} [peerName] */
function takeReact(st, from, body, peerName) {
  const m = heldEntry(st, field(body, "id"));
  const e = field(body, "e");
  if (!m || m.sys || !okEmoji(e)) return;
  react(st, m, e, Boolean(field(body, "on")), { id: cleanId(String(from)), name: cleanName(peerName) });
}

/**
 * One entry of a received history as the log keeps it, or null when it is
 * refused.
 * @param {ModelState} st @param {unknown} entry @param {number} now @param {string} own
 * @returns {VaveMessage | null}
 */
function historyEntry(st, entry, now, own) {
  const id = field(entry, "id");
  const text = field(entry, "text");
  const ts = field(entry, "ts");
  if (typeof id !== "string" || typeof text !== "string") return null;
  if (typeof ts !== "number" || !Number.isFinite(ts) || ts > now + MAX_AHEAD_MS) return null;
  const key = cleanId(id);
  if (st.byId.has(key)) return null;
  const rawFrom = field(entry, "from");
  const from = rawFrom == null ? "" : String(rawFrom).slice(0, HISTORY_FROM);
  // an entry that claims to be mine would come with my Edit and Delete
  if (own !== "" && (from === own || rawFrom === own)) return null;
  /** @type {VaveMessage} */
  const m = {
    id: key,
    from,
    name: cleanName(field(entry, "name")),
    text: text.slice(0, MAX_TEXT),
    ts,
    re: cleanReply(field(entry, "re")),
    ttl: cleanTtl(field(entry, "ttl")),
    edited: Boolean(field(entry, "edited")),
    rx: cleanRx(field(entry, "rx")),
  };
  return expired(m, now) ? null : m;
}

/** @param {ModelState} st @param {unknown} list */
function takeHistory(st, list) {
  if (!Array.isArray(list)) return;
  const now = Date.now();
  const own = ownId(st);
  let taken = 0;
  for (const entry of list.slice(-HISTORY)) {
    const m = historyEntry(st, entry, now, own);
    if (!m) continue;
    st.byId.set(m.id, m);
    st.messages.push(m);
    taken++;
  }
  if (taken === 0) return;
  // quotes of messages that came with this history, or before it
  for (const m of st.messages) if (m.re) m.re = trueQuote(st, m.re);
  st.messages.sort((a, b) => a.ts - b.ts);
  trimLog(st);
  st.view.renderAll?.();
  scheduleSweep(st);
}

/**
 * The user's new message.
 * @param {ModelState} st
 * @param {string} raw the composer's text
 * @param {{replyTo?: VaveMessage | null, ttl?: number}} opts
 * @returns {"sent" | "empty" | "offline"}
 */
function sendText(st, raw, opts) {
  const text = String(raw).trim().slice(0, MAX_TEXT);
  if (text === "") return "empty";
  const id = ownId(st);
  if (id === "") {
    st.view.notice?.("Still connecting. Try again in a moment.", "bad");
    return "offline";
  }
  const target = opts.replyTo;
  const re = target && !target.sys ? { id: target.id, name: target.name ?? "", text: snippet(target.text) } : null;
  const ttl = cleanTtl(opts.ttl);
  const name = st.me().name;
  /** @type {VaveMessage} */
  const m = { id: crypto.randomUUID(), from: id, name, text, ts: Date.now(), re, ttl, rx: new Map() };
  /** @type {any} */
  const payload = { k: "vave", id: m.id, text, name };
  if (re) payload.re = re;
  if (ttl) payload.ttl = ttl;
  const sent = st.send(payload);
  addEntry(st, m, true);
  whenSent(st, sent, m, "vave");
  return "sent";
}

/**
 * Replaces the text of one of the user's own messages.
 * @param {ModelState} st
 * @param {VaveMessage} m
 * @param {string} raw
 * @returns {"sent" | "same" | "empty" | "offline" | "refused"}
 */
function editOwn(st, m, raw) {
  const text = String(raw).trim().slice(0, MAX_TEXT);
  if (text === "") return "empty";
  if (ownId(st) === "") {
    st.view.notice?.("Still connecting. Try again in a moment.", "bad");
    return "offline";
  }
  if (!isOwnOf(st, m)) return "refused";
  if (text === m.text) return "same";
  const sent = st.send({ k: "edit", id: m.id, text });
  m.text = text;
  m.edited = true;
  st.view.redraw?.(m);
  whenSent(st, sent, m, "edit");
  return "sent";
}

/** @param {ModelState} st @param {VaveMessage} m @param {string} e @returns {boolean} */
function toggleReaction(st, m, e) {
  const id = ownId(st);
  if (id === "" || m.sys || st.byId.get(m.id) !== m || !okEmoji(e)) return false;
  const on = !m.rx?.get(e)?.has(id);
  if (!react(st, m, e, on, { id, name: cleanName(st.me().name) })) return false;
  whenSent(st, st.send({ k: "react", id: m.id, e, on }), m, "react");
  return true;
}

/** @param {string} text */
const lowerFirst = (text) => text.charAt(0).toLowerCase() + text.slice(1);

/**
 * Tells the user when one of their sends did not get through: on its row, or
 * for a delete, whose row is gone, in a toast. An edit or delete taken only
 * under a later relay id than the message's reaches just those who hold the
 * message under that id, so it may not have reached everyone.
 * @param {ModelState} st
 * @param {unknown} sent what the channel gave back for the payload
 * @param {VaveMessage} m
 * @param {"vave" | "edit" | "del" | "react"} kind
 */
function whenSent(st, sent, m, kind) {
  if (!(sent instanceof Promise)) return;
  void sent.then((err) => {
    let why = err instanceof Error ? err.message : "";
    if (!why && (kind === "edit" || kind === "del") && ownId(st) !== m.from) why = UNSURE;
    if (!why || st.stopped) return;
    if (kind === "del") {
      st.view.notice?.(`Delete for everyone ${lowerFirst(why)}`, "bad");
      return;
    }
    m.unsent = kind === "vave" ? why : `${kind === "edit" ? "Edit" : "Reaction"} ${lowerFirst(why)}`;
    if (st.byId.get(m.id) === m) st.view.redraw?.(m);
  });
}

/**
 * The chat log without a document.
 * @param {{me: () => {id: string, name: string}, send: (payload: any) => unknown,
 *   onIncoming?: (m: VaveMessage) => void, view?: VaveView}} options
 */
export function createModel(options) {
  /** @type {ModelState} */
  const st = {
    me: options.me,
    send: options.send,
    onIncoming: options.onIncoming ?? (() => {}),
    view: options.view ?? {},
    messages: [],
    byId: new Map(),
    timer: null,
    stopped: false,
  };
  const history = () => historyOf(st);

  return {
    /** @returns {readonly VaveMessage[]} */
    get messages() {
      return st.messages;
    },
    byId: st.byId,
    /** @param {VaveMessage} m */
    isOwn: (m) => isOwnOf(st, m),
    /** @param {string} from @param {any} body @param {string | null} [peerName] */
    onVave: (from, body, peerName) => takeVave(st, from, body, peerName),
    /** @param {string} from @param {any} body */
    onEdit: (from, body) => takeEdit(st, from, body),
    /** @param {string} from @param {any} body */
    onDelete: (from, body) => takeDelete(st, from, body),
    /** @param {string} from @param {any} body @param {string | null} [peerName] */
    onReact: (from, body, peerName) => takeReact(st, from, body, peerName),
    /** @param {unknown} list */
    onHistory: (list) => takeHistory(st, list),
    history,
    /** @param {RoomMeta | null} [meta] */
    historyPayloads: (meta) => historyPayloads(history(), meta),
    /** @param {string} text */
    system(text) {
      addEntry(st, { id: crypto.randomUUID(), sys: true, text: String(text), ts: Date.now() }, false);
    },
    /**
     * The user's new message.
     * @param {string} raw the composer's text
     * @param {{replyTo?: VaveMessage | null, ttl?: number}} [opts]
     */
    sendText: (raw, opts = {}) => sendText(st, raw, opts),
    /**
     * Replaces the text of one of the user's own messages.
     * @param {VaveMessage} m
     * @param {string} raw
     */
    editOwn: (m, raw) => editOwn(st, m, raw),
    /** @param {VaveMessage} m @returns {boolean} */
    deleteOwn(m) {
      if (!isOwnOf(st, m)) return false;
      const sent = st.send({ k: "del", id: m.id });
      removeEntry(st, m);
      whenSent(st, sent, m, "del");
      return true;
    },
    /** @param {VaveMessage} m @param {string} e */
    toggleReaction: (m, e) => toggleReaction(st, m, e),
    destroy() {
      st.stopped = true;
      if (st.timer !== null) clearTimeout(st.timer);
      st.timer = null;
    },
  };
}

// ---- the view ----

/**
 * Whether a text mentions a name: "@" and the name in any letter case, then a
 * word boundary in the ASCII sense. Only the first 32 characters of the name
 * count, as no peer ever shows a longer one; every character is literal.
 * @param {string} text
 * @param {string} name
 * @returns {boolean}
 */
export function mentions(text, name) {
  if (typeof name !== "string" || name === "" || typeof text !== "string") return false;
  if (name !== mentionOf.name) {
    const literal = name.slice(0, MAX_NAME).replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
    mentionOf.name = name;
    mentionOf.re = new RegExp(`@${literal}\\b`, "i");
  }
  return mentionOf.re.test(text);
}

// The pattern of the last name asked about: every row drawn asks about one name.
const mentionOf = { name: "", re: /$^/ };

/**
 * Whether `m` continues the group of the entry before it.
 * @param {VaveMessage} m
 * @param {VaveMessage | undefined} prev
 */
export function grouped(m, prev) {
  if (!prev || prev.sys || m.sys || m.re) return false;
  const gap = m.ts - prev.ts;
  return prev.from === m.from && prev.name === m.name && gap >= 0 && gap < GROUP_MS && day(prev.ts) === day(m.ts);
}

/**
 * Where the focus was in the log, so that a redraw that takes the focused
 * control away can give the focus to the same control of the new drawing.
 * @typedef {object} HeldFocus
 * @property {HTMLElement} el   the focused control
 * @property {string} id        its row's entry
 * @property {(c: HTMLElement) => boolean} same   picks the same control in a new drawing
 * @property {string[]} near    the entries next to it, to fall back on
 */

/** @typedef {ReturnType<typeof createModel>} VaveModel */

/**
 * One chat view: what it draws into, what it has drawn, how it scrolls, the
 * composer's mode and the log's focus.
 * @typedef {object} VaveState
 * @property {HTMLElement} log
 * @property {HTMLElement} composer
 * @property {HTMLElement} welcome
 * @property {() => {id: string, name: string}} me
 * @property {(id: string | null, name: string) => Look} lookOf
 * @property {() => void} onTyping
 * @property {HTMLTextAreaElement | null} box     the composer's text
 * @property {HTMLElement | null} bar             the reply and edit bar
 * @property {HTMLElement | null} ttlBtn
 * @property {Element | null} ttlLabel
 * @property {AbortController} live               ends every listener
 * @property {VaveModel} model
 * @property {boolean} destroyed
 * @property {Map<string, HTMLElement>} els       entry id → its element, for redraws and jumps: no id ever goes into a selector
 * @property {VaveMessage[]} drawn                the log's entries with elements, in order
 * @property {VaveMessage[]} queued               those taken in during the current task, drawn together when it ends
 * @property {boolean} flushQueued
 * @property {Map<string, HTMLElement>} divs      entry id → the day divider drawn above it
 * @property {Map<VaveMessage, HTMLElement>} tags drawn entries with a disappearing tag → the tag
 * @property {string} drawnFor                    what every row depends on besides its entry and the own name, when the log was drawn
 * @property {string} mentionFor                  the own name the rows' mentions were drawn for
 * @property {Set<string>} looks                  members whose look changed since the last frame
 * @property {import("./ui.js").Spot[] | null} spots  the rows a reader who is not at the newest entry had in view before the current task's changes
 * @property {boolean} localeChanged
 * @property {Map<boolean, HTMLElement>} toolBars a row's tool bar, own or not, parsed once
 * @property {number} boxWidth                    the box's width at the last frame, 0 when unknown
 * @property {{ph: string, w: number, h: string} | null} emptyFit  the empty box's height, for its placeholder and width
 * @property {boolean} pinned                     the log follows the newest entry
 * @property {boolean} follow                     a scroll to the newest entry is due
 * @property {number} reads                       layout reads for scrolling since the last frame
 * @property {number} frame                       the animation frame asked for, 0 for none
 * @property {number} ownTop                      where the last scroll to the newest entry left the log
 * @property {() => void} onFrame                 the frame's callback, made once
 * @property {() => void} onFlush                 the end of task's callback, made once
 * @property {VaveMessage | null} replyTo
 * @property {VaveMessage | null} editing
 * @property {number} ttl
 * @property {HTMLElement | null} tabRow          the one message row that Tab reaches
 * @property {HeldFocus | null} held
 * @property {MutationObserver | null} watch
 * @property {ResizeObserver | null} sizes
 * @property {MutationObserver | null} looksOf   the page's theme and density
 * @property {import("./ui.js").Spot[] | null} seen  the rows in view where the reader last left them, while not at the newest entry
 */

/**
 * The chat of one room screen: the model, its view and the composer.
 * @param {VaveOptions} options
 * @returns {Vave}
 */
export function createVave(options) {
  const v = viewState(options);
  listenLog(v);
  listenComposer(v, options.placeholder);
  drawTtl(v);
  drawBar(v);
  const { model } = v;
  return {
    onVave: model.onVave,
    onEdit: model.onEdit,
    onDelete: model.onDelete,
    onReact: model.onReact,
    onHistory: model.onHistory,
    history: model.history,
    historyPayloads: model.historyPayloads,
    system: model.system,
    renderLog: () => renderLog(v),
    refresh: () => redrawWhole(v),
    restyle: (id) => restyle(v, id),
    focus: () => v.box?.focus(),
    setPlaceholder: (text) => {
      if (v.box) v.box.placeholder = String(text);
    },
    destroy() {
      v.destroyed = true;
      if (v.frame) cancelAnimationFrame(v.frame);
      v.frame = 0;
      model.destroy();
      v.sizes?.disconnect();
      v.watch?.disconnect();
      v.looksOf?.disconnect();
      v.live.abort();
    },
  };
}

/** @param {VaveOptions} options @returns {VaveState} */
function viewState(options) {
  const { composer, me } = options;
  const ttlBtn = /** @type {HTMLElement | null} */ (composer.querySelector("[data-cact='ttl']"));
  /** @type {VaveState} */
  const v = {
    log: options.log,
    composer,
    welcome: options.welcome,
    me,
    lookOf: options.lookOf,
    onTyping: options.onTyping ?? (() => {}),
    box: /** @type {HTMLTextAreaElement | null} */ (
      composer.querySelector("textarea") ?? composer.querySelector("[aria-label='Message']")
    ),
    bar: /** @type {HTMLElement | null} */ (composer.querySelector(".reply-bar")),
    ttlBtn,
    ttlLabel: ttlBtn?.querySelector(".ttl-label") ?? null,
    live: new AbortController(),
    model: createModel({
      me,
      send: options.send,
      onIncoming: options.onIncoming,
      view: {
        append: (m, _prev, own) => appendEntry(v, m, own),
        redraw: (m) => redrawEntry(v, m),
        redrawReactions: (m) => redrawReactions(v, m),
        renderAll: () => sync(v),
        removed(m) {
          if (v.editing === m) endEdit(v);
          if (v.replyTo === m) endReply(v);
        },
        notice: (text, kind) => toast(text, kind),
      },
    }),
    destroyed: false,
    els: new Map(),
    drawn: [],
    queued: [],
    flushQueued: false,
    divs: new Map(),
    tags: new Map(),
    // When what every row depends on moved, the next change redraws all.
    drawnFor: "",
    mentionFor: "",
    looks: new Set(),
    spots: null,
    localeChanged: false,
    toolBars: new Map(),
    boxWidth: 0,
    emptyFit: null,
    pinned: true,
    // Scrolling to the newest entry reads the layout. A few such reads per
    // frame; under a burst the rest wait for the frame.
    follow: false,
    reads: 0,
    frame: 0,
    ownTop: -1,
    onFrame: () => onFrame(v),
    onFlush: () => flush(v),
    replyTo: null,
    editing: null,
    ttl: 0,
    tabRow: null,
    held: null,
    watch: null,
    sizes: null,
    looksOf: null,
    seen: null,
  };
  return v;
}

/** @param {VaveState} v */
const myIdOf = (v) => String(v.me().id ?? "");

// ---- rows ----

/** @param {number} ts */
function divider(ts) {
  const text = day(ts);
  if (!asParsed(text)) return /** @type {HTMLElement} */ (h(`<div class="day-div" role="separator"><span>${esc(text)}</span></div>`));
  const el = textEl("div", "day-div", "");
  el.setAttribute("role", "separator");
  el.append(textEl("span", "", text));
  return el;
}

/** @param {string} e @param {string} [cls] */
const emojiButton = (e, cls = "") =>
  `<button type="button"${cls ? ` class="${cls}" data-mact="react"` : ""} data-e="${esc(e)}" ` +
  `title="${esc(`React ${e}`)}" aria-label="${esc(`React ${e}`)}">${esc(e)}</button>`;

/** @param {string} label */
const closeButton = (label) =>
  `<button type="button" class="icon-btn" data-cact="cancel" title="${label}" aria-label="${label}">${icon("close")}</button>`;

/** @param {VaveMessage} m */
function drawSystem(m) {
  const when = time(m.ts);
  if (!asParsed(m.id) || !asParsed(m.text) || !asParsed(when))
    return /** @type {HTMLElement} */ (
      h(
        `<div class="sys" data-id="${esc(m.id)}"><span class="sys-dot"></span><span>${esc(m.text)}</span>` +
          `<span class="sys-time">${esc(when)}</span></div>`,
      )
    );
  const el = textEl("div", "sys", "");
  el.setAttribute("data-id", m.id);
  el.append(textEl("span", "sys-dot", ""), textEl("span", "", m.text), textEl("span", "sys-time", when));
  return el;
}

/** @param {VaveState} v @param {VaveMessage} m */
function reactionsHtml(v, m) {
  const id = myIdOf(v);
  let out = "";
  for (const [e, who] of m.rx ?? []) {
    const mine = id !== "" && who.has(id);
    const names = [...who.values()].join(", ");
    out +=
      `<button type="button" class="react${mine ? " mine" : ""}" data-mact="react" data-e="${esc(e)}" ` +
      `aria-pressed="${mine}" title="${esc(names)}">${esc(e)} <b>${who.size}</b></button>`;
  }
  return `<div class="reactions">${out}</div>`;
}

/** @param {string} act @param {string} label @param {string} inner @param {string} [cls] @param {string} [aria] */
const tool = (act, label, inner, cls = "", aria = label) =>
  `<button type="button" class="tool${cls ? ` ${cls}` : ""}" data-mact="${act}" title="${esc(label)}" ` +
  `aria-label="${esc(aria)}">${inner}</button>`;

/** @param {boolean} own */
const toolBarHtml = (own) =>
  `<div class="msg-tools" role="toolbar" aria-label="Message actions">` +
  QUICK.slice(0, 3)
    .map((e) => emojiButton(e, "tool"))
    .join("") +
  tool("pick", "Add reaction", icon("smile")) +
  tool("reply", "Reply", icon("reply")) +
  (own
    ? tool("edit", "Edit", icon("pencil")) + tool("delete", "Delete for everyone", icon("trash"), "danger", "Delete")
    : tool("copy", "Copy text", icon("copy"))) +
  `</div>`;

// Every row's tool bar is one of two, parsed once and cloned: parsing its
// icons for each new row cost more than the rest of the row.
/** @param {VaveState} v @param {boolean} own */
function toolBar(v, own) {
  let bar = v.toolBars.get(own);
  if (!bar) {
    bar = /** @type {HTMLElement} */ (h(toolBarHtml(own)));
    v.toolBars.set(own, bar);
  }
  return /** @type {HTMLElement} */ (bar.cloneNode(true));
}

/**
 * A message row gets its tool bar when it is first pointed at or focused,
 * which is when the bar shows: one on every row made most of a full log's
 * nodes, and every garbage collection walked them.
 * @param {VaveState} v @param {Element | null} row
 */
function giveTools(v, row) {
  if (row && row.classList.contains("msg") && !hasTools(row)) row.append(toolBar(v, row.classList.contains("own")));
}

/** @param {Element} row */
const hasTools = (row) => row.querySelector(":scope > .msg-tools") !== null;

/** Puts `next` where `old` stands, with the tool bar `old` had been given. @param {VaveState} v @param {Element} old @param {HTMLElement} next */
function swapRow(v, old, next) {
  const had = hasTools(old);
  old.replaceWith(next);
  if (had) giveTools(v, next);
}

/** @param {VaveState} v @param {VaveMessage} m @param {boolean} own @param {boolean} cont */
function messageClass(v, m, own, cont) {
  const mention = !own && mentions(m.text, String(v.me().name ?? ""));
  return ["msg", cont && "cont", own && "own", mention && "mention"].filter(Boolean).join(" ");
}

/**
 * The row as markup, for texts the parser would change (see `asParsed`).
 * @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev
 */
function messageHtml(v, m, prev) {
  const own = v.model.isOwn(m);
  const cont = grouped(m, prev);
  const name = m.name ?? "";
  const when = esc(time(m.ts));
  return (
    `<div class="${messageClass(v, m, own, cont)}" data-id="${esc(m.id)}" tabindex="-1">` +
    (cont ? `<span class="msg-gutter">${when}</span>` : "") +
    `<div class="msg-main">` +
    (cont
      ? ""
      : `<div class="msg-head"><span class="msg-name">${esc(name)}</span><span class="msg-time">${when}</span></div>`) +
    quoteHtml(m) +
    bodyHtml(m) +
    reactionsHtml(v, m) +
    `</div>` +
    `</div>`
  );
}

/** @param {VaveMessage} m */
const quoteHtml = (m) =>
  m.re
    ? `<button type="button" class="msg-quote" data-mact="quote" data-re="${esc(m.re.id)}">${icon("reply")}` +
      `<b>${esc(m.re.name)}</b><span>${esc(m.re.text || "…")}</span></button>`
    : "";

/** @param {VaveMessage} m */
function tailHtml(m) {
  let tail = m.edited ? `<span class="msg-edited">(edited)</span>` : "";
  if (m.ttl) {
    const left = short(Math.max(0, (expiresAt(m) - Date.now()) / 1000));
    tail += `<span class="msg-ttl" title="${esc(`Disappears in ${left}`)}">${icon("flame")}${esc(left)}</span>`;
  }
  if (m.unsent) tail += `<span class="msg-unsent">${esc(m.unsent)}</span>`;
  return tail;
}

/** @param {VaveMessage} m @param {string} [text] its text formatted */
const bodyHtml = (m, text = format(m.text)) =>
  `<div class="msg-body${jumbo(m.text) ? " jumbo" : ""}">${text}${tailHtml(m)}</div>`;

/**
 * A message row: built element by element with the markup `messageHtml`
 * gives, which stays for texts the parser would change.
 * @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev
 */
function drawMessage(v, m, prev) {
  const own = v.model.isOwn(m);
  const cont = grouped(m, prev);
  const name = m.name ?? "";
  const when = time(m.ts);
  /** @type {HTMLElement} */
  let el;
  if (!asParsed(m.id) || !asParsed(name) || !asParsed(when) || !asParsed(m.text)) {
    el = /** @type {HTMLElement} */ (h(messageHtml(v, m, prev)));
  } else {
    el = document.createElement("div");
    el.className = messageClass(v, m, own, cont);
    el.setAttribute("data-id", m.id);
    el.setAttribute("tabindex", "-1");
    if (cont) el.append(textEl("span", "msg-gutter", when));
    const main = document.createElement("div");
    main.className = "msg-main";
    if (!cont) main.append(messageHead(name, when));
    if (m.re) main.append(/** @type {HTMLElement} */ (h(quoteHtml(m))));
    const text = format(m.text);
    // after escaping, "<" only starts a tag that formatting added
    if (text.includes("<") || m.edited || m.ttl || m.unsent) main.append(/** @type {HTMLElement} */ (h(bodyHtml(m, text))));
    else main.append(textEl("div", jumbo(m.text) ? "msg-body jumbo" : "msg-body", m.text));
    main.append(m.rx?.size ? /** @type {HTMLElement} */ (h(reactionsHtml(v, m))) : textEl("div", "reactions", ""));
    el.append(main);
  }
  if (!cont) {
    const look = v.lookOf(m.from ?? null, name) ?? {};
    el.prepend(avatar(name, "", look));
    /** @type {HTMLElement} */ (el.querySelector(".msg-name")).style.setProperty("--h", String(lookHue(look, name)));
  }
  return el;
}

/** A group head's name and time, built without the parser. @param {string} name @param {string} when */
function messageHead(name, when) {
  const head = textEl("div", "msg-head", "");
  head.append(textEl("span", "msg-name", name), textEl("span", "msg-time", when));
  return head;
}

/**
 * Turns the drawn row of `m`, which continued a group, into the head of one
 * in place, as `drawMessage` would draw it: the avatar for the gutter, the
 * name and time on top. False, and nothing changed, where it cannot.
 * @param {VaveState} v @param {HTMLElement} el @param {VaveMessage} m
 */
function promote(v, el, m) {
  const name = m.name ?? "";
  const when = time(m.ts);
  const gutter = el.firstElementChild;
  const main = gutter?.nextElementSibling;
  // the tab stop and focus go as a replaced row's would
  if (el === v.tabRow || el.contains(document.activeElement)) return false;
  if (!gutter || !main || !gutter.classList.contains("msg-gutter") || !main.classList.contains("msg-main")) return false;
  if (!asParsed(name) || !asParsed(when) || gutter.textContent !== when) return false;
  const head = messageHead(name, when);
  const look = v.lookOf(m.from ?? null, name) ?? {};
  /** @type {HTMLElement} */ (head.firstElementChild).style.setProperty("--h", String(lookHue(look, name)));
  el.className = messageClass(v, m, v.model.isOwn(m), false);
  gutter.replaceWith(avatar(name, "", look));
  main.prepend(head);
  return true;
}

/** @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev */
function draw(v, m, prev) {
  const el = m.sys ? drawSystem(m) : drawMessage(v, m, prev);
  v.els.set(m.id, el);
  return el;
}

/** @param {VaveMessage} m */
const leftOf = (m) => short(Math.max(0, (expiresAt(m) - Date.now()) / 1000));

/** @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev @returns {HTMLElement} */
function row(v, m, prev) {
  const el = draw(v, m, prev);
  const tag = m.ttl && !m.sys ? el.querySelector(".msg-ttl") : null;
  if (tag) v.tags.set(m, /** @type {HTMLElement} */ (tag));
  else v.tags.delete(m);
  return el;
}

/**
 * Adds the day divider `m` needs after `prev` to `into`, or before `m`'s
 * element when `into` is omitted; removes one it no longer needs. True when
 * it kept `spare`, a divider whose entries went.
 * @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev
 * @param {Element[]} [into] @param {HTMLElement | null} [spare]
 */
function placeDivider(v, m, prev, into, spare) {
  const need = !prev || day(prev.ts) !== day(m.ts);
  const has = v.divs.get(m.id);
  if (need && !has && spare && spare.nextElementSibling === v.els.get(m.id) && spare.textContent === day(m.ts)) {
    // the divider of entries just taken out, right above this one: it stays
    v.divs.set(m.id, spare);
    return true;
  }
  if (need && !has) {
    const d = divider(m.ts);
    v.divs.set(m.id, d);
    if (into) into.push(d);
    else v.els.get(m.id)?.before(d);
  } else if (!need && has) {
    takeRow(has);
    v.divs.delete(m.id);
  }
  return false;
}

// The time left on disappearing tags, as a redraw would show it now.
/** @param {VaveState} v */
function retag(v) {
  for (const [m, tag] of v.tags) {
    const left = leftOf(m);
    const title = `Disappears in ${left}`;
    if (tag.getAttribute("title") === title) continue;
    tag.setAttribute("title", title);
    if (tag.lastChild) tag.lastChild.textContent = left;
  }
}

// ---- the log's blocks ----

/** @param {Element | null | undefined} n @returns {n is HTMLElement} */
const isBlock = (n) => !!n?.classList.contains(BLOCK);

/**
 * Appends each entry's elements (its day divider, then its row) to the last
 * block of `into`, opening a new block once one holds BLOCK_ROWS elements, so
 * that a divider always shares its entry's block.
 * @param {ParentNode} into the log, or a fragment that will be its children
 * @param {Element[][]} entries
 */
function appendEntries(into, entries) {
  const last = into.lastElementChild;
  let room = isBlock(last) ? BLOCK_ROWS - last.childElementCount : 0;
  // what goes into the block already there, in one write, then the new blocks
  const tail = document.createDocumentFragment();
  const fresh = document.createDocumentFragment();
  /** @type {ParentNode} */
  let target = tail;
  for (const els of entries) {
    if (room <= 0) {
      const block = document.createElement("div");
      block.className = BLOCK;
      fresh.append(block);
      target = block;
      room = BLOCK_ROWS;
    }
    target.append(...els);
    room -= els.length;
  }
  if (tail.firstChild) last?.append(tail);
  into.append(fresh);
}

/** Takes a row or divider out of the log, and its block with it once empty. @param {Element | null | undefined} el */
function takeRow(el) {
  const block = el?.parentElement;
  el?.remove();
  if (isBlock(block) && !block.firstElementChild) block.remove();
}

/** The element after (or before) `n` in the log's order, from block to block. @param {Element} n @param {boolean} back @returns {Element | null} */
function stepRow(n, back) {
  const next = back ? n.previousElementSibling : n.nextElementSibling;
  if (next) return next;
  const up = n.parentElement;
  return isBlock(up) ? stepRow(up, back) : null;
}

// ---- the log writer ----

/** What every row depends on besides its entry and the own name: own id, today's date (for "Today" and "Yesterday"). @param {VaveState} v */
const context = (v) => `${myIdOf(v)}\n${new Date().toDateString()}`;
/** @param {VaveState} v */
const stale = (v) => v.localeChanged || context(v) !== v.drawnFor;
/** @param {VaveState} v */
const ownName = (v) => String(v.me().name ?? "");

// The own name moves only the mention mark of others' rows: those follow in place.
/** @param {VaveState} v */
function remention(v) {
  if (ownName(v) === v.mentionFor) return;
  v.mentionFor = ownName(v);
  for (const m of v.drawn) {
    const el = v.els.get(m.id);
    if (m.sys || !el) continue;
    const cls = messageClass(v, m, v.model.isOwn(m), el.classList.contains("cont"));
    if (el.className !== cls) el.className = cls;
  }
}

/**
 * The elements of `list` drawn after `prev`: for each entry its day divider,
 * when it needs one, and its row.
 * @param {VaveState} v @param {readonly VaveMessage[]} list @param {VaveMessage | undefined} prev
 */
function entriesOf(v, list, prev) {
  return list.map((m) => {
    /** @type {Element[]} */
    const els = [];
    placeDivider(v, m, prev, els);
    els.push(row(v, m, prev));
    prev = m;
    return els;
  });
}

// Every entry afresh, without scrolling.
/** @param {VaveState} v */
function rebuild(v) {
  const tooled = [...v.els].filter(([, el]) => hasTools(el)).map(([id]) => id);
  v.els.clear();
  v.divs.clear();
  v.tags.clear();
  v.looks.clear();
  v.drawn = [...v.model.messages];
  v.queued = [];
  const frag = document.createDocumentFragment();
  if (v.welcome) frag.append(v.welcome);
  appendEntries(frag, entriesOf(v, v.drawn, undefined));
  v.log.replaceChildren(frag);
  for (const id of tooled) giveTools(v, v.els.get(id) ?? null);
  v.drawnFor = context(v);
  v.mentionFor = ownName(v);
  v.localeChanged = false;
}

// Drawn whole and scrolled to the newest entry.
/** @param {VaveState} v */
function renderLog(v) {
  if (v.destroyed) return;
  v.spots = null;
  rebuild(v);
  v.follow = false;
  toBottom(v);
}

// Drawn whole; a reader who is not at the newest entry keeps their rows.
/** @param {VaveState} v */
function redrawWhole(v) {
  if (v.destroyed) return;
  hold(v);
  rebuild(v);
  if (v.pinned) v.follow = true;
  later(v);
}

// Draws what the current task took in, in one write.
/** @param {VaveState} v */
function flush(v) {
  v.flushQueued = false;
  if (v.destroyed) return;
  if (v.queued.length > 0) {
    if (stale(v)) rebuild(v);
    else {
      remention(v);
      const entries = entriesOf(v, v.queued, v.drawn[v.drawn.length - 1]);
      v.drawn.push(...v.queued);
      v.queued = [];
      appendEntries(v.log, entries);
    }
  }
  retag(v);
  putBack(v);
  settle(v);
}

/** @param {VaveState} v */
function later(v) {
  if (v.flushQueued) return;
  v.flushQueued = true;
  queueMicrotask(v.onFlush);
}

/** @param {VaveState} v @param {VaveMessage} m @param {boolean} own */
function appendEntry(v, m, own) {
  if (v.destroyed) return;
  if (v.pinned || own) v.follow = true;
  v.queued.push(m);
  later(v);
}

/**
 * The log after the model trimmed, deleted, expired or merged: entries
 * gone are taken out and their neighbours regrouped; new ones are put in
 * their places, regrouping the entry after them. Anything reordered is
 * drawn afresh. A reader at the newest entry stays there, any other keeps
 * the rows in view.
 * @param {VaveState} v
 */
function sync(v) {
  if (v.destroyed) return;
  const target = v.model.messages;
  const keep = new Set(target);
  const drawn = v.drawn.filter((m) => keep.has(m));
  const onScreen = new Set(drawn);
  let t = 0;
  for (const m of target) if (onScreen.has(m) && drawn[t++] !== m) return redrawWhole(v);
  if (stale(v)) return redrawWhole(v);
  hold(v);
  remention(v);
  takeOut(v, keep);
  v.queued = putIn(v, target, onScreen);
  if (v.pinned) v.follow = true;
  later(v);
}

/**
 * Draws the entries of `target` that are not on screen before the drawn
 * entry that follows them; those after the last drawn one are left to be
 * appended.
 * @param {VaveState} v @param {readonly VaveMessage[]} target @param {Set<VaveMessage>} onScreen
 * @returns {VaveMessage[]} the entries left to append
 */
function putIn(v, target, onScreen) {
  /** @type {VaveMessage[]} */
  const drawn = [];
  /** @type {VaveMessage[]} */
  let run = [];
  /** @type {VaveMessage | undefined} */
  let prev;
  for (const m of target) {
    if (!onScreen.has(m)) {
      run.push(m);
      continue;
    }
    if (run.length > 0) {
      prev = drawRun(v, run, prev, m);
      drawn.push(...run);
      run = [];
      regroup(v, m, prev);
    }
    drawn.push(m);
    prev = m;
  }
  v.drawn = drawn;
  return run;
}

/**
 * Draws `run` above the drawn entry `next` (and its day divider): in blocks
 * of its own when `next` heads its block, as a history before everything
 * drawn does, else in `next`'s block.
 * @param {VaveState} v @param {VaveMessage[]} run @param {VaveMessage | undefined} prev @param {VaveMessage} next
 * @returns {VaveMessage | undefined} the last entry drawn
 */
function drawRun(v, run, prev, next) {
  const entries = entriesOf(v, run, prev);
  const at = v.divs.get(next.id) ?? v.els.get(next.id);
  const block = at?.parentElement;
  if (isBlock(block) && block.firstElementChild === at) {
    const frag = document.createDocumentFragment();
    appendEntries(frag, entries);
    block.before(frag);
  } else at?.before(...entries.flat());
  return run[run.length - 1] ?? prev;
}

/**
 * Removes the drawn entries not in `keep`, regrouping those after a gap.
 * @param {VaveState} v @param {Set<VaveMessage>} keep
 * @returns {VaveMessage[]} the drawn entries kept
 */
function takeOut(v, keep) {
  /** @type {VaveMessage[]} */
  const kept = [];
  /** @type {VaveMessage | undefined} */
  let prev;
  let gap = false;
  // the last divider of the entries gone, for the next kept entry to keep
  /** @type {HTMLElement | null} */
  let spare = null;
  for (const m of v.drawn) {
    if (!keep.has(m)) {
      takeRow(v.els.get(m.id));
      const d = v.divs.get(m.id);
      if (d) {
        takeRow(spare);
        spare = d;
      }
      v.els.delete(m.id);
      v.divs.delete(m.id);
      v.tags.delete(m);
      gap = true;
      continue;
    }
    if (gap && regroup(v, m, prev, spare)) spare = null;
    takeRow(spare);
    spare = null;
    gap = false;
    kept.push(m);
    prev = m;
  }
  takeRow(spare);
  return kept;
}

/**
 * A drawn entry whose neighbour before it went; true when it kept `spare`.
 * @param {VaveState} v @param {VaveMessage} m @param {VaveMessage | undefined} prev @param {HTMLElement | null} [spare]
 */
function regroup(v, m, prev, spare) {
  const kept = placeDivider(v, m, prev, undefined, spare);
  const el = v.els.get(m.id);
  if (el && !m.sys && grouped(m, prev) !== el.classList.contains("cont") && !(el.classList.contains("cont") && promote(v, el, m)))
    swapRow(v, el, row(v, m, prev));
  return kept;
}

// A row's own redraw finds the rest of the log as the last change left it,
// unless what every row depends on has moved.
/** @param {VaveState} v */
function refreshIfStale(v) {
  hold(v);
  if (!stale(v)) {
    remention(v);
    return false;
  }
  redrawWhole(v);
  return true;
}

/** @param {VaveState} v @param {VaveMessage} m */
function redrawEntry(v, m) {
  const old = v.els.get(m.id);
  if (v.destroyed || !old || !old.isConnected || refreshIfStale(v)) return;
  const i = v.model.messages.indexOf(m);
  if (i < 0) return;
  swapRow(v, old, row(v, m, v.model.messages[i - 1]));
  later(v);
}

/** @param {VaveState} v @param {VaveMessage} m */
function redrawReactions(v, m) {
  const rx = v.els.get(m.id)?.querySelector(".reactions");
  if (v.destroyed || !rx || refreshIfStale(v)) return;
  rx.replaceWith(/** @type {HTMLElement} */ (h(reactionsHtml(v, m))));
  later(v);
}

// ---- scroll keeping ----

/** @param {VaveState} v */
function toBottom(v) {
  v.log.scrollTop = v.log.scrollHeight;
  v.ownTop = v.log.scrollTop;
  v.pinned = true;
}

/** @param {VaveState} v */
function onFrame(v) {
  v.frame = 0;
  v.reads = 0;
  if (v.looks.size > 0 && !v.destroyed) restyleRows(v);
  if (v.follow && !v.destroyed) {
    v.follow = false;
    toBottom(v);
  }
}

/** @param {VaveState} v */
function settle(v) {
  if (!v.follow || v.destroyed) return;
  if (!v.frame) v.frame = requestAnimationFrame(v.onFrame);
  if (v.reads >= SYNC_READS) return;
  v.reads++;
  v.follow = false;
  toBottom(v);
}

// A reader away from the newest entry: the rows in view, read before the
// current task's first change to the log and put back at its end.
/** @param {VaveState} v */
function hold(v) {
  if (v.pinned || v.spots || v.destroyed) return;
  v.spots = spotsOf(v.log, v.drawn.map((m) => m.id), (id) => v.els.get(id));
}

/** @param {VaveState} v */
function putBack(v) {
  const spots = v.spots;
  v.spots = null;
  if (spots && !v.pinned && !v.follow) {
    restoreSpots(v.log, spots, (id) => v.els.get(id));
    v.seen = spots;
  }
}

// The rows in view as the reader leaves them, for a change of the page's
// look or size, which the log cannot see coming.
/** @param {VaveState} v */
function see(v) {
  v.seen = v.pinned ? null : spotsOf(v.log, v.drawn.map((m) => m.id), (id) => v.els.get(id));
}

/** @param {VaveState} v */
function keepSeen(v) {
  if (!v.pinned && v.seen && !v.destroyed) restoreSpots(v.log, v.seen, (id) => v.els.get(id));
}

// ---- looks ----

/** @param {VaveState} v @param {string} id */
function restyle(v, id) {
  if (v.destroyed) return;
  v.looks.add(String(id));
  if (!v.frame) v.frame = requestAnimationFrame(v.onFrame);
}

// The rows of the members whose look changed, as a whole redraw would draw
// them: only a group's head shows the look, in its avatar and name.
/** @param {VaveState} v */
function restyleRows(v) {
  const ids = v.looks;
  v.looks = new Set();
  if (v.queued.length > 0) flush(v);
  if (stale(v)) return redrawWhole(v);
  remention(v);
  for (const m of v.drawn) {
    const el = v.els.get(m.id);
    if (m.sys || !el || !ids.has(m.from ?? "") || el.classList.contains("cont")) continue;
    const name = m.name ?? "";
    const look = v.lookOf(m.from ?? null, name) ?? {};
    const pic = el.firstElementChild;
    if (pic?.classList.contains("avatar")) pic.replaceWith(avatar(name, "", look));
    /** @type {HTMLElement | null} */ (el.querySelector(".msg-name"))?.style.setProperty("--h", String(lookHue(look, name)));
  }
  retag(v);
}

/** @param {VaveState} v */
function onLogScroll(v) {
  // where the last scroll to the newest entry left it: still pinned, also
  // while entries drawn since wait for the frame to scroll to them
  if (v.pinned && v.log.scrollTop === v.ownTop) return;
  v.pinned = v.log.scrollHeight - v.log.scrollTop - v.log.clientHeight < PIN_PX;
  // a place held by a change that drew nothing is the reader's no longer
  v.spots = null;
  see(v);
}

// ---- composer ----

/** @param {VaveState} v */
function fit(v) {
  const { box } = v;
  if (!box) return;
  const empty = box.value === "";
  // Measuring lays out the whole screen; the empty box, which a wrapping
  // placeholder may make taller, is measured once for each placeholder and width.
  const known = v.emptyFit;
  if (empty && known && v.boxWidth > 0 && known.w === v.boxWidth && known.ph === box.placeholder) {
    box.style.height = known.h;
    return;
  }
  box.style.height = "auto";
  box.style.height = `${Math.min(box.scrollHeight, BOX_MAX_PX)}px`;
  if (empty) v.emptyFit = { ph: box.placeholder, w: v.boxWidth, h: box.style.height };
}

/** @param {VaveState} v */
function drawBar(v) {
  const { bar, editing, replyTo } = v;
  if (!bar) return;
  v.composer.classList.toggle("editing", editing !== null);
  if (editing) {
    bar.innerHTML =
      `${icon("pencil")}<span>Editing your message · <kbd>Esc</kbd> to cancel</span>` +
      closeButton("Cancel");
    bar.hidden = false;
  } else if (replyTo) {
    bar.innerHTML =
      `${icon("reply")}<span>Replying to <b>${esc(replyTo.name ?? "")}</b></span>` +
      closeButton("Cancel reply");
    bar.hidden = false;
  } else {
    bar.hidden = true;
    bar.replaceChildren();
  }
}

/** @param {VaveState} v @param {VaveMessage} m */
function startReply(v, m) {
  v.replyTo = m;
  if (v.editing) endEdit(v, true);
  drawBar(v);
  v.box?.focus();
}

/** @param {VaveState} v */
function endReply(v) {
  v.replyTo = null;
  drawBar(v);
}

/** @param {VaveState} v @param {VaveMessage} m */
function startEdit(v, m) {
  if (!v.model.isOwn(m)) return;
  const { box } = v;
  v.editing = m;
  v.replyTo = null;
  if (box) {
    box.value = m.text;
    fit(v);
  }
  drawBar(v);
  if (box) {
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }
}

/** @param {VaveState} v @param {boolean} [keepText] */
function endEdit(v, keepText = false) {
  v.editing = null;
  if (v.box && !keepText) {
    v.box.value = "";
    fit(v);
  }
  drawBar(v);
}

/** @param {VaveState} v */
function submit(v) {
  const { box, model } = v;
  if (!box) return;
  if (v.editing) {
    const result = model.editOwn(v.editing, box.value);
    if (result === "refused") {
      // a reconnection brought a new relay id: the message is no longer the user's
      toast("That message can no longer be edited since you reconnected. Your text is kept.", "bad");
      endEdit(v, true);
    } else if (result !== "empty" && result !== "offline") endEdit(v);
    return;
  }
  if (model.sendText(box.value, { replyTo: v.replyTo, ttl: v.ttl }) !== "sent") return;
  box.value = "";
  endReply(v);
  fit(v);
}

/** @param {VaveState} v */
function drawTtl(v) {
  const { ttlBtn, ttl } = v;
  if (!ttlBtn) return;
  const row = TTLS.find(([secs]) => secs === ttl);
  ttlBtn.classList.toggle("on", ttl > 0);
  ttlBtn.title = ttl > 0 && row ? `Disappearing messages: ${row[1]}` : "Disappearing messages: off";
  if (v.ttlLabel) v.ttlLabel.textContent = ttl > 0 ? short(ttl) : "";
}

// ---- menus ----

/** @param {VaveState} v */
function openTtlMenu(v) {
  const { ttlBtn } = v;
  if (!ttlBtn) return;
  const items = TTLS.map(
    ([secs, label]) =>
      `<button type="button" role="menuitemradio" aria-checked="${secs === v.ttl}" data-ttl="${secs}">` +
      `<span>${esc(label)}</span>${secs === v.ttl ? icon("check") : ""}</button>`,
  ).join("");
  const content = /** @type {HTMLElement} */ (
    h(
      `<div class="menu" role="menu" aria-label="Disappearing messages">` +
        `<div class="menu-title">${icon("flame")}<span>Disappearing messages</span></div>${items}` +
        `<div class="menu-note">New messages you send vanish for everyone after this long.</div></div>`,
    )
  );
  const pop = popover(content, ttlBtn);
  content.addEventListener("click", (e) => {
    const item = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest("[data-ttl]"));
    if (!item) return;
    v.ttl = cleanTtl(Number(item.dataset.ttl));
    drawTtl(v);
    pop.close();
    v.box?.focus();
  });
}

/** @param {VaveState} v @param {VaveMessage} m @param {Element} at */
function openPicker(v, m, at) {
  const buttons = [...QUICK, ...MORE]
    .map((e) => emojiButton(e))
    .join("");
  const content = /** @type {HTMLElement} */ (
    h(`<div class="emoji-grid" role="group" aria-label="Add reaction">${buttons}</div>`)
  );
  const pop = popover(content, at, "emoji-pop");
  // The tool bar shows only while its message has the focus, so the way
  // back leads through the row.
  const backToPick = () => focusIn(v, m.id, (c) => c.dataset.mact === "pick");
  content.addEventListener("click", (e) => {
    const btn = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest("[data-e]"));
    if (!btn) return;
    v.model.toggleReaction(m, String(btn.dataset.e));
    pop.close();
    backToPick();
  });
  content.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      backToPick();
      return;
    }
    const items = /** @type {HTMLElement[]} */ ([...content.querySelectorAll("button")]);
    const cols = items.filter((b) => b.offsetTop === items[0].offsetTop).length;
    arrowFocus(e, items, cols);
  });
}

// ---- keyboard ----

// Tab reaches one message row, the newest unless the focus is in the log;
// arrow keys walk the rows and the row's tool bar. When a redraw takes away
// the focused control, the focus goes to the same control of the new drawing.

/** @param {VaveState} v @param {Element | null | undefined} el @returns {HTMLElement | null} */
const rowOf = (v, el) => {
  const row = el?.closest?.(".msg");
  const block = row?.parentElement;
  return row instanceof HTMLElement && isBlock(block) && block.parentElement === v.log ? row : null;
};

/** The first message row from `n` on, going back or forth, into and out of blocks. @param {Element | null} n @param {boolean} back */
const rowFrom = (n, back) => {
  while (n && !n.classList.contains("msg")) {
    const inner = isBlock(n) ? (back ? n.lastElementChild : n.firstElementChild) : null;
    n = inner ?? stepRow(n, back);
  }
  return /** @type {HTMLElement | null} */ (n);
};

/** @param {VaveState} v @param {HTMLElement | null} row */
function setTabRow(v, row) {
  if (row === v.tabRow) return;
  if (v.tabRow) v.tabRow.tabIndex = -1;
  if (row) row.tabIndex = 0;
  v.tabRow = row;
}

/**
 * Focuses a control of the row of `id` that `same` picks, else the row.
 * @param {VaveState} v
 * @param {string} id
 * @param {(c: HTMLElement) => boolean} same
 */
function focusIn(v, id, same) {
  const row = v.els.get(id);
  if (!row || !row.isConnected) return false;
  // focusing the row gives it its tools, which may hold the control
  row.focus({ preventScroll: true });
  const ctl = /** @type {HTMLElement[]} */ ([...row.querySelectorAll("button, a[href], [tabindex]")]).find(same);
  ctl?.focus({ preventScroll: true });
  return true;
}

/** @param {VaveState} v */
function keepFocus(v) {
  const { log } = v;
  if (v.destroyed) return;
  if (!log.contains(document.activeElement) || !v.tabRow?.isConnected) setTabRow(v, rowFrom(log.lastElementChild, true));
  if (!v.held || v.held.el.isConnected) return;
  const a = document.activeElement;
  if (a && a !== document.body) return;
  const { id, same, near } = v.held;
  v.held = null;
  if (focusIn(v, id, same)) return;
  for (const other of near) if (focusIn(v, other, () => false)) return;
  v.box?.focus();
}

/** @param {VaveState} v @param {string} id */
function jumpTo(v, id) {
  if (v.queued.length > 0) flush(v);
  v.follow = false;
  const el = v.els.get(id);
  if (!el || !el.isConnected) {
    toast("That message is no longer here.");
    return;
  }
  const still = settings.reduceMotion || globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
  el.scrollIntoView({ block: "center", behavior: still ? "auto" : "smooth" });
  el.classList.remove("flash");
  void el.offsetWidth; // restart the animation
  el.classList.add("flash");
}

// ---- listeners ----

/** @param {VaveState} v */
function listenLog(v) {
  const { log } = v;
  const on = { signal: v.live.signal };
  v.watch = typeof MutationObserver === "function" ? new MutationObserver(() => keepFocus(v)) : null;
  v.watch?.observe(log, { childList: true, subtree: true });
  log.addEventListener("click", (e) => onLogClick(v, e), on);
  log.addEventListener("keydown", (e) => onLogKey(v, e), on);
  log.addEventListener("focusin", (e) => onLogFocusIn(v, e), on);
  // a mouse, a pen, a tap, and the moves an engine makes up when rows come
  // or scroll under a pointer that stands still
  log.addEventListener("mouseover", (e) => giveTools(v, rowOf(v, /** @type {Element} */ (e.target))), on);
  log.addEventListener(
    "focusout",
    (e) => {
      // A real move away, not a control that a redraw took out of the page
      // (newer engines blur it just before they remove it).
      const target = /** @type {HTMLElement} */ (e.target);
      if (log.contains(/** @type {Node | null} */ (e.relatedTarget))) return;
      setTimeout(() => {
        if (v.held?.el === target && target.isConnected && !log.contains(document.activeElement)) v.held = null;
      }, 0);
    },
    on,
  );
  log.addEventListener("scroll", () => onLogScroll(v), { passive: true, signal: v.live.signal });
  globalThis.addEventListener(
    "languagechange",
    () => {
      v.localeChanged = true;
    },
    on,
  );
  v.sizes = typeof ResizeObserver === "function" ? new ResizeObserver(() => (v.pinned ? toBottom(v) : keepSeen(v))) : null;
  v.sizes?.observe(log);
  // another theme or density moves every row: the reader's stay in view
  v.looksOf = typeof MutationObserver === "function" ? new MutationObserver(() => keepSeen(v)) : null;
  v.looksOf?.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "data-theme", "style"] });
}

/** @param {VaveState} v @param {MouseEvent} e */
function onLogClick(v, e) {
  const { log, model } = v;
  const target = /** @type {Element} */ (e.target);
  const spoiler = target.closest(".spoiler");
  if (spoiler && log.contains(spoiler)) {
    spoiler.classList.add("shown");
    return;
  }
  const btn = /** @type {HTMLElement | null} */ (target.closest("[data-mact]"));
  if (!btn || !log.contains(btn)) return;
  const row = /** @type {HTMLElement | null} */ (btn.closest("[data-id]"));
  const m = row ? model.byId.get(String(row.dataset.id)) : undefined;
  if (!m || m.sys || v.els.get(m.id) !== row) return;
  switch (btn.dataset.mact) {
    case "react":
      model.toggleReaction(m, String(btn.dataset.e));
      break;
    case "pick":
      openPicker(v, m, btn);
      break;
    case "reply":
      startReply(v, m);
      break;
    case "edit":
      startEdit(v, m);
      break;
    case "copy":
      copy(m.text).then((ok) => {
        if (ok) toast("Copied");
      });
      break;
    case "delete":
      model.deleteOwn(m);
      break;
    case "quote":
      if (m.re) jumpTo(v, m.re.id);
      break;
  }
}

/** @param {VaveState} v @param {KeyboardEvent} e */
function onLogKey(v, e) {
  const { log } = v;
  const target = /** @type {HTMLElement} */ (e.target);
  const spoiler = target.closest?.(".spoiler");
  if (spoiler && (e.key === "Enter" || e.key === " ")) {
    e.preventDefault();
    spoiler.classList.add("shown");
    return;
  }
  const row = rowOf(v, target);
  if (!row || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  const tools = target.closest(".msg-tools");
  const across = e.key === "ArrowLeft" || e.key === "ArrowRight" || e.key === "Home" || e.key === "End";
  if (tools && across && arrowFocus(e, /** @type {HTMLElement[]} */ ([...tools.querySelectorAll("button")]), 1)) return;
  /** @type {HTMLElement | null} */
  let to = null;
  if (e.key === "ArrowUp") to = rowFrom(stepRow(row, true), true);
  else if (e.key === "ArrowDown") to = rowFrom(stepRow(row, false), false);
  else if (e.key === "Home" && target === row) to = rowFrom(log.firstElementChild, false);
  else if (e.key === "End" && target === row) to = rowFrom(log.lastElementChild, true);
  else if (e.key === "Escape") {
    e.preventDefault();
    v.box?.focus();
    return;
  } else return;
  e.preventDefault();
  if (to) {
    to.focus();
    to.scrollIntoView({ block: "nearest" });
  }
}

/** @param {VaveState} v @param {FocusEvent} e */
function onLogFocusIn(v, e) {
  const target = /** @type {HTMLElement} */ (e.target);
  const row = rowOf(v, target);
  if (!row) return;
  giveTools(v, row);
  setTabRow(v, row);
  // a chip keeps its first class when it turns "mine" or back
  const kind = target.classList[0];
  const { dataset } = target;
  v.held = {
    el: target,
    id: String(row.dataset.id),
    same: (c) => target !== row && c.classList[0] === kind && c.dataset.mact === dataset.mact && c.dataset.e === dataset.e,
    near: [rowFrom(stepRow(row, false), false), rowFrom(stepRow(row, true), true)]
      .map((n) => String(n?.dataset.id ?? ""))
      .filter(Boolean),
  };
}

/** @param {VaveState} v @param {string | undefined} placeholder */
function listenComposer(v, placeholder) {
  const { composer, box } = v;
  const on = { signal: v.live.signal };
  composer.addEventListener(
    "submit",
    (e) => {
      e.preventDefault();
      submit(v);
    },
    on,
  );
  composer.addEventListener("click", (e) => onComposerClick(v, e), on);
  if (!box) return;
  box.maxLength = MAX_TEXT;
  if (placeholder != null) box.placeholder = String(placeholder);
  if (typeof ResizeObserver === "function") {
    const sizes = new ResizeObserver((entries) => {
      for (const e of entries) v.boxWidth = e.contentRect.width;
    });
    sizes.observe(box);
    v.live.signal.addEventListener("abort", () => sizes.disconnect(), { once: true });
  }
  box.addEventListener("keydown", (e) => onBoxKey(v, box, e), on);
  box.addEventListener(
    "input",
    () => {
      fit(v);
      if (box.value !== "" && !v.editing) v.onTyping();
    },
    on,
  );
}

/** @param {VaveState} v @param {MouseEvent} e */
function onComposerClick(v, e) {
  const { composer } = v;
  const target = /** @type {Element} */ (e.target);
  const send = target.closest("button.send");
  if (send && composer.contains(send) && /** @type {HTMLButtonElement} */ (send).type !== "submit") {
    submit(v);
    return;
  }
  const act = /** @type {HTMLElement | null} */ (target.closest("[data-cact]"));
  if (!act || !composer.contains(act)) return;
  // a button without a type would submit the form
  e.preventDefault();
  if (act.dataset.cact === "ttl") openTtlMenu(v);
  else if (act.dataset.cact === "cancel") {
    if (v.editing) endEdit(v);
    else endReply(v);
    v.box?.focus();
  }
}

/** @param {VaveState} v @param {HTMLTextAreaElement} box @param {KeyboardEvent} e */
function onBoxKey(v, box, e) {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    submit(v);
  } else if (e.key === "Escape" && (v.editing || v.replyTo)) {
    e.preventDefault();
    e.stopPropagation();
    if (v.editing) endEdit(v);
    else endReply(v);
  } else if (e.key === "ArrowUp" && box.value === "") {
    const list = v.model.messages;
    for (let i = list.length - 1; i >= 0; i--) {
      if (v.model.isOwn(list[i])) {
        e.preventDefault();
        startEdit(v, list[i]);
        break;
      }
    }
  }
}
