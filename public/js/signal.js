// The room's one connection to the relay: every payload travels sealed with
// the room key, in order, and the socket heals itself with back-off. Chat
// payloads the relay may not have taken when a socket goes are sent again on
// the next one, under the same nonce, so that a copy that did get through
// makes every receiver drop the second as a replay. Where the relay answers
// "ping" with "pong", a socket that stops answering counts as lost.

import { ignore, unexpected } from "./ui.js";

/** @typedef {import("./crypto.js").RoomKeys} RoomKeys */

/**
 * A plain object whose `k` names its kind; the room session owns the kinds.
 * @typedef {{k: string, [key: string]: any}} Payload
 */

/**
 * Set on every sealed body after the payload's own keys.
 * @typedef {object} Envelope
 * @property {string} f the sender's relay id
 * @property {string} n a random UUID, the nonce
 * @property {number} ts send time, milliseconds since the epoch
 */

/**
 * One JSON text frame on the relay socket.
 * @typedef {{t: "join", room: string}
 *   | {t: "msg", to?: string, d: string}
 *   | {t: "msg", from: string, d: string}
 *   | {t: "welcome", id: string, peers: any}
 *   | {t: "join", id: string}
 *   | {t: "leave", id: string}
 *   | {t: "error", code: string}
 *   | {t: "ping"}
 *   | {t: "pong"}} RelayFrame
 */

/**
 * @typedef {object} SignalOptions
 * @property {boolean} [ping] the relay answers {"t":"ping"} with {"t":"pong"}
 */

/**
 * A chat payload on its way, kept until the relay has taken it.
 * @typedef {object} Outgoing
 * @property {Payload} payload
 * @property {string} n        the nonce, the same on every socket it goes on
 * @property {number} ts       when it was first sent
 * @property {WebSocket | null} queued  the socket it waits to be written on
 * @property {WebSocket | null} on      the socket it was last written on
 * @property {number} seq      its place among the payloads written on that socket
 * @property {boolean} written  written on some socket at least once
 * @property {(err: Error | undefined) => void} done
 */

const RETRY_BASE_MS = 500;
const RETRY_MAX_MS = 10_000;
const CLOCK_SKEW_MS = 15 * 60_000;
// The relay closes a socket that sends a larger frame.
export const FRAME_LIMIT = 64 * 1024;
export const TOO_LARGE = "Too large to send through the relay";
// What a chat payload that never got through says, by whether it was written.
export const NOT_SENT = "Not sent";
export const UNSURE = "May not have reached everyone";
// The chat's kinds: a lost one is sent again once the socket is back.
const KEPT = new Set(["vave", "edit", "del", "react"]);
// Receivers drop a body more than 15 minutes from their clock; a minute spare.
const RESEND_WITHIN_MS = CLOCK_SKEW_MS - 60_000;
// A quiet socket asks for a pong this long after the last one, and a ping
// not answered within its wait, with nothing else moving meanwhile, means a
// dead path: a silent one is found within 25 s.
export const PING_AFTER_MS = 15_000;
export const PONG_WAIT_MS = 10_000;
// A ping behind a backlog is given the time a poor mobile link (128 kbit/s)
// needs to send it.
export const SLOW_LINK_BYTES_PER_S = 16_000;
// An attempt that opens no room within this long is given up.
const WELCOME_WAIT_MS = 20_000;
const PING = '{"t":"ping"}';
const PONG = '{"t":"pong"}';
const encoder = new TextEncoder();

/** Bytes of a frame's UTF-8 form; a short text cannot exceed the limit. @param {string} text */
const frameSize = (text) => (text.length * 3 <= FRAME_LIMIT ? text.length : encoder.encode(text).length);

// ---- the nonce memory ----
//
// The nonces of accepted payloads, for the replay check. A nonce is looked up
// among every sender's, since a page sends its unconfirmed chat payloads again
// after a reconnection under a new relay id with the same nonce. The memory is
// bounded without ever letting a replay in: a sender at its cap has its
// payloads refused until its old nonces age out, and past the overall bound
// the oldest nonces go while every payload from their time on is refused.

// What pages send: `crypto.randomUUID()`, a version 4 UUID in lower case.
export const NONCE_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
// A nonce is kept this long past its time; a payload is accepted only within
// 15 minutes of it, so a forgotten one could not come back.
export const KEEP_MS = 30 * 60_000;
// Below this many the memory is never walked.
export const PRUNE_ABOVE = 4000;
// Per sender: 22 a second for the whole 30 minutes, far above a page's pace.
export const PER_SENDER = 40_000;
// A full room's worth of senders.
export const MAX_NONCES = 16 * PER_SENDER;

export class Nonces {
  /** @type {Map<string, Map<string, number>>} sender → nonce → ts, each in arrival order */
  #by = new Map();
  #size = 0;
  // A payload from this time or before may repeat a nonce already forgotten.
  #floor = -Infinity;

  /** Nonces kept, of every sender. */
  get size() {
    return this.#size;
  }

  /** @param {string} n */
  has(n) {
    for (const kept of this.#by.values()) if (kept.has(n)) return true;
    return false;
  }

  /**
   * Keeps `n` as `from`'s when it may be accepted: of the pages' form, new,
   * and within the bounds. The caller has checked `ts` against its clock.
   * @param {string} from the sender's relay id
   * @param {string} n
   * @param {number} ts
   * @param {number} now
   * @returns {boolean} false: drop the payload
   */
  admit(from, n, ts, now) {
    if (!NONCE_FORM.test(n) || ts <= this.#floor || this.has(n)) return false;
    let mine = this.#by.get(from);
    if (mine && mine.size >= PER_SENDER) {
      this.#prune(from, mine, now - KEEP_MS);
      if (mine.size >= PER_SENDER) return false;
    }
    if (this.#size >= MAX_NONCES) this.#forgetOldest();
    if (!mine || !this.#by.has(from)) {
      mine = new Map();
      this.#by.set(from, mine);
    }
    mine.set(n, ts);
    this.#size += 1;
    if (this.#size > PRUNE_ABOVE) for (const [sender, kept] of this.#by) this.#prune(sender, kept, now - KEEP_MS);
    return true;
  }

  /**
   * Drops old nonces from the oldest kept on, stopping at the first young one,
   * so that a large memory is not walked on every payload. Later entries that
   * are old already stay a while longer, which only keeps replays out longer.
   * @param {string} sender @param {Map<string, number>} kept @param {number} cutoff
   */
  #prune(sender, kept, cutoff) {
    for (const [n, ts] of kept) {
      if (ts >= cutoff) break;
      kept.delete(n);
      this.#size -= 1;
    }
    if (kept.size === 0) this.#by.delete(sender);
  }

  /** Makes room: the earliest kept nonce goes, and its time becomes the floor. */
  #forgetOldest() {
    /** @type {[string, Map<string, number>] | null} */
    let oldest = null;
    let at = Infinity;
    for (const entry of this.#by) {
      const first = entry[1].entries().next().value;
      if (first && first[1] < at) {
        at = first[1];
        oldest = entry;
      }
    }
    if (!oldest) return;
    const [sender, kept] = oldest;
    const [n] = /** @type {[string, number]} */ (kept.entries().next().value);
    kept.delete(n);
    this.#size -= 1;
    if (kept.size === 0) this.#by.delete(sender);
    this.#floor = Math.max(this.#floor, at);
  }
}

// ---- the intake ----
//
// Incoming frames wait in one lane per sender and are handled in turns, each
// sender's payloads within a budget, so that one member's flood cannot hold
// up the others'. The relay's "join" and "leave" of a member wait in that
// member's lane, in order with its payloads; the relay's other frames go
// before any payload that came after them.

// Payloads of one sender opened a second, and at once.
export const LANE_RATE = 50;
export const LANE_BURST = 100;
// Frames of one sender that may wait, and their size; what comes past either
// is dropped.
export const LANE_FRAMES = 256;
export const LANE_BYTES = 2 * 1024 * 1024;
// Senders with frames waiting at once: a full room, and as many who just left.
const LANES = 32;
// How the relay writes a payload: the sender is read without parsing it all.
const MSG_HEAD = /^\{"t":"msg","from":"([^"\\]{1,64})","d":/;

/**
 * A frame waiting, parsed already when that was needed to know its lane.
 * @typedef {{ws: WebSocket, data: string, frame: any, paid: boolean, seq: number}} Waiting
 */

/**
 * One sender's frames in arrival order, from `head` on, and its budget.
 * @typedef {{items: Waiting[], head: number, bytes: number, tokens: number, at: number}} Lane
 */

/** @returns {Lane} */
const newLane = (/** @type {number} */ tokens, /** @type {number} */ at) => ({ items: [], head: 0, bytes: 0, tokens, at });

/** @param {Lane} lane */
function shift(lane) {
  const item = lane.items[lane.head];
  lane.bytes -= item.data.length;
  lane.head += 1;
  if (lane.head === lane.items.length) {
    lane.items = [];
    lane.head = 0;
  } else if (lane.head >= 64 && lane.head * 2 > lane.items.length) {
    lane.items = lane.items.slice(lane.head);
    lane.head = 0;
  }
  return item;
}

export class Intake {
  /** @type {Map<string, Lane>} the senders' lanes, in the order of their turns */
  #lanes = new Map();
  /** the relay's frames about no member */
  #relay = newLane(0, 0);
  #seq = 0;
  #now;

  /** @param {() => number} [now] a clock in milliseconds */
  constructor(now = () => performance.now()) {
    this.#now = now;
  }

  /**
   * Queues a frame in its lane; false when it is dropped.
   * @param {WebSocket} ws @param {string} data
   */
  add(ws, data) {
    const head = MSG_HEAD.exec(data);
    let who = head ? head[1] : undefined;
    let frame;
    if (!head) {
      try {
        frame = JSON.parse(data);
      } catch {
        return false;
      }
      if (typeof frame !== "object" || frame === null) return false;
      who = frame.t === "msg" ? frame.from : frame.t === "join" || frame.t === "leave" ? frame.id : undefined;
    }
    const paid = head !== null || frame.t === "msg";
    let lane = typeof who === "string" && who !== "" ? this.#lanes.get(who) : this.#relay;
    if (!lane) {
      if (this.#lanes.size >= LANES) return false;
      lane = newLane(LANE_BURST, this.#now());
      this.#lanes.set(/** @type {string} */ (who), lane);
    }
    const waiting = lane.items.length - lane.head;
    if (paid ? waiting >= LANE_FRAMES || lane.bytes + data.length > LANE_BYTES : waiting >= 2 * LANE_FRAMES) return false;
    lane.items.push({ ws, data, frame, paid, seq: this.#seq++ });
    lane.bytes += data.length;
    return true;
  }

  /**
   * The next frame in turn; else how long until a lane may go on, or null
   * when nothing waits.
   * @returns {Waiting | number | null}
   */
  next() {
    const now = this.#now();
    let wait = Infinity;
    const relay = this.#relay.items[this.#relay.head];
    for (const [key, lane] of this.#lanes) {
      lane.tokens = Math.min(LANE_BURST, lane.tokens + ((now - lane.at) * LANE_RATE) / 1000);
      lane.at = now;
      const item = lane.items[lane.head];
      if (!item) {
        // an idle lane keeps its spent budget until it has refilled
        if (lane.tokens >= LANE_BURST) this.#lanes.delete(key);
        continue;
      }
      if (item.paid && lane.tokens < 1) {
        wait = Math.min(wait, ((1 - lane.tokens) * 1000) / LANE_RATE);
        continue;
      }
      if (relay && relay.seq < item.seq) break;
      if (item.paid) lane.tokens -= 1;
      // its next turn comes after every other lane's
      this.#lanes.delete(key);
      this.#lanes.set(key, lane);
      return shift(lane);
    }
    if (relay) return shift(this.#relay);
    return wait === Infinity ? null : Math.ceil(wait);
  }
}

export class Signal extends EventTarget {
  /** @type {WebSocket | null} */
  #live = null; // the socket whose frames still count: cleared when its close is handled
  /** @type {ReturnType<typeof setTimeout> | null} */
  #timer = null;
  /** @type {(() => void) | null} ends the live socket at once */
  #endLive = null;
  #ping = false;
  /** @type {ReturnType<typeof setTimeout> | null} the live socket's one liveness timer */
  #beat = null;
  /** @type {Outgoing[]} chat payloads not yet taken, in the order of the sends */
  #pending = [];
  #welcomed = false;
  #seq = 0; // chat payloads written on the live socket
  #pingAt = -1; // of those, how many the ping in flight answers for; -1: none in flight
  #heard = 0; // frames that arrived on the live socket
  #written = 0; // bytes of payloads written on it since its last ping
  #intake = new Intake();
  #draining = false;

  /**
   * @param {RoomKeys} room
   * @param {string} url the relay's WebSocket URL
   * @param {SignalOptions} [options]
   */
  constructor(room, url, options = {}) {
    super();
    this.#ping = options.ping === true;
    this.room = room;
    this.url = url;
    /** @type {string | null} */
    this.id = null;
    /** @type {WebSocket | null} */
    this.ws = null;
    this.closed = false;
    this.retry = 0;
    /** nonces of accepted payloads */
    this.seen = new Nonces();
    /** @type {Promise<void>} */
    this.inQ = Promise.resolve();
    /** @type {Promise<void>} */
    this.outQ = Promise.resolve();
  }

  get ready() {
    const ws = this.ws;
    return ws !== null && ws.readyState === ws.OPEN && this.id !== null;
  }

  connect() {
    if (this.closed) return;
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch {
      // A URL the engine refuses counts as an attempt that never opened.
      this.ws = null;
      this.#live = null;
      this.#lost();
      return;
    }
    this.ws = ws;
    this.#live = ws;
    ws.addEventListener("open", () => {
      ws.send(JSON.stringify({ t: "join", room: this.room.roomId }));
    });
    ws.addEventListener("message", (ev) => {
      if (ws === this.#live) this.#heard++;
      const data = ev.data;
      // not behind the frames still being opened: it is about the way out
      if (data === PONG) return this.#pong(ws);
      // a binary frame never parses
      if (typeof data !== "string" || !this.#intake.add(ws, data)) return;
      if (!this.#draining) this.inQ = this.#drain();
    });
    let ended = false;
    const end = () => {
      if (ended || ws !== this.ws) return;
      ended = true;
      this.#live = null;
      this.#endLive = null;
      this.#stopBeat();
      this.#lost();
    };
    this.#endLive = end;
    if (this.#ping) this.#arm(WELCOME_WAIT_MS, () => this.#dead(ws));
    ws.addEventListener("close", end);
    // An error always ends the socket; Node 20's WebSocket never follows a
    // failed handshake with "close", so the error alone must count.
    ws.addEventListener("error", end);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#stopBeat();
    for (const out of [...this.#pending]) this.#settle(out, new Error(out.written ? UNSURE : NOT_SENT));
    this.ws?.close();
  }

  /**
   * Resolves once the payload is written or dropped; never rejects. A payload
   * whose frame would exceed the relay's limit is not written: the promise
   * then resolves with an error, and the socket stays up.
   *
   * A chat payload to everyone, once the room was joined, resolves only when
   * the relay has taken it: where it answers pings, once a pong came for a
   * ping written after it, else once written on an open socket. Until then it
   * is kept, and written again after each reconnection. One that cannot go
   * resolves with an error: `NOT_SENT` or `UNSURE` (written, not known to
   * have been taken) when the channel closes or it grew too old to be
   * accepted, `TOO_LARGE` when it would not fit a frame.
   * @param {Payload} payload
   * @param {string | null} [to] one member's relay id; omitted for everyone else
   * @returns {Promise<Error | undefined>}
   */
  send(payload, to) {
    if (!to && KEPT.has(payload?.k)) {
      if (this.closed) return Promise.resolve(new Error(NOT_SENT));
      if (this.#welcomed) return this.#keep(payload);
    }
    if (!this.ready) return Promise.resolve(undefined);
    const ws = /** @type {WebSocket} */ (this.ws);
    const body = { ...payload, f: this.id, n: crypto.randomUUID(), ts: Date.now() };
    const step = this.outQ
      .then(async () => {
        const d = await this.room.seal(body);
        const frame = JSON.stringify(to ? { t: "msg", to, d } : { t: "msg", d });
        if (frameSize(frame) > FRAME_LIMIT) return new Error(TOO_LARGE);
        // Never on a later socket: its relay id differs from the body's `f`.
        if (ws !== this.ws || ws.readyState !== ws.OPEN) return undefined;
        ws.send(frame);
        this.#written += frame.length;
        return undefined;
      })
      .catch(ignore("a value with no JSON text is never sent"));
    this.outQ = step.then(() => {});
    return step;
  }

  /** @param {Payload} payload @returns {Promise<Error | undefined>} */
  #keep(payload) {
    return new Promise((done) => {
      /** @type {Outgoing} */
      const out = { payload, n: crypto.randomUUID(), ts: Date.now(), queued: null, on: null, seq: 0, written: false, done };
      const before = this.#pending[this.#pending.length - 1];
      this.#pending.push(out);
      // while a welcome is handled, the older ones go first: they are written right after
      if (this.ready && (!before || before.queued === this.ws)) this.#write(out);
    });
  }

  /**
   * Seals and writes a kept payload on the live socket, in `outQ` order, under
   * the relay id of now and its first nonce and time.
   * @param {Outgoing} out
   */
  #write(out) {
    const ws = /** @type {WebSocket} */ (this.ws);
    out.queued = ws;
    const body = { ...out.payload, f: this.id, n: out.n, ts: out.ts };
    this.outQ = this.outQ
      .then(async () => {
        const d = await this.room.seal(body);
        const frame = JSON.stringify({ t: "msg", d });
        if (frameSize(frame) > FRAME_LIMIT) return this.#settle(out, new Error(TOO_LARGE));
        // a socket lost meanwhile: the next welcome writes it again
        if (ws !== this.#live || ws.readyState !== ws.OPEN || out.on === ws || !this.#pending.includes(out)) return;
        ws.send(frame);
        this.#written += frame.length;
        out.written = true;
        out.on = ws;
        if (!this.#ping) return this.#settle(out, undefined);
        out.seq = ++this.#seq;
        if (this.#pingAt < 0) this.#sendPing(ws);
      })
      .catch(() => this.#settle(out, new Error(NOT_SENT)));
  }

  /** @param {Outgoing} out @param {Error | undefined} err */
  #settle(out, err) {
    const i = this.#pending.indexOf(out);
    if (i < 0) return;
    this.#pending.splice(i, 1);
    out.done(err);
  }

  /** Everything kept goes out on the socket just joined; what is too old says so. */
  #resend() {
    const now = Date.now();
    for (const out of [...this.#pending]) {
      if (out.queued === this.ws) continue;
      if (now - out.ts > RESEND_WITHIN_MS) this.#settle(out, new Error(out.written ? UNSURE : NOT_SENT));
      else this.#write(out);
    }
  }

  /** @param {number} ms @param {() => void} fn */
  #arm(ms, fn) {
    if (this.#beat !== null) clearTimeout(this.#beat);
    this.#beat = setTimeout(() => {
      this.#beat = null;
      fn();
    }, ms);
  }

  #stopBeat() {
    if (this.#beat !== null) clearTimeout(this.#beat);
    this.#beat = null;
    this.#pingAt = -1;
  }

  /** @param {WebSocket} ws */
  #sendPing(ws) {
    if (ws !== this.#live || ws.readyState !== ws.OPEN) return;
    ws.send(PING);
    this.#pingAt = this.#seq;
    const behind = this.#written;
    this.#written = 0;
    this.#awaitPong(ws, behind);
  }

  /**
   * On a slow link the pong queues behind what is on its way either way. It
   * is waited for longer behind a backlog written since the last ping (the
   * wait covers a frame's worth), and again while frames still arrive; a
   * socket where nothing moved for a whole wait is dead.
   * @param {WebSocket} ws
   * @param {number} [behind] bytes written before the ping
   */
  #awaitPong(ws, behind = 0) {
    const heard = this.#heard;
    const extra = (Math.max(0, behind - FRAME_LIMIT) * 1000) / SLOW_LINK_BYTES_PER_S;
    this.#arm(PONG_WAIT_MS + extra, () => {
      if (ws !== this.#live) return;
      if (this.#heard !== heard) this.#awaitPong(ws);
      else this.#dead(ws);
    });
  }

  /**
   * The relay has read everything written before the ping: those payloads are
   * taken. Any written since wait for the next ping, sent at once.
   * @param {WebSocket} ws
   */
  #pong(ws) {
    if (ws !== this.#live || this.#pingAt < 0) return;
    const upTo = this.#pingAt;
    this.#pingAt = -1;
    for (const out of [...this.#pending]) if (out.on === ws && out.seq <= upTo) this.#settle(out, undefined);
    if (this.#pending.some((out) => out.on === ws)) this.#sendPing(ws);
    else this.#arm(PING_AFTER_MS, () => this.#sendPing(ws));
  }

  /**
   * No answer in time: the path is gone without a word. The socket is closed
   * and counts as lost now; its close may take long to come through.
   * @param {WebSocket} ws
   */
  #dead(ws) {
    if (ws !== this.#live) return;
    const end = this.#endLive;
    try {
      ws.close();
    } catch {
      // already closing
    }
    end?.();
  }

  #lost() {
    this.id = null;
    this.#emit("down", null);
    if (this.closed) return;
    const delay = Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** this.retry);
    this.retry += 1;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (!this.closed) this.connect();
    }, delay);
  }

  /** Handles the waiting frames in turn, one at a time, until none is left. */
  async #drain() {
    this.#draining = true;
    try {
      for (let next = this.#intake.next(); next !== null; next = this.#intake.next()) {
        if (typeof next === "number") {
          await new Promise((resolve) => setTimeout(resolve, next));
          continue;
        }
        try {
          await this.#handle(next.ws, next.frame ?? next.data);
        } catch (err) {
          unexpected(err);
        }
      }
    } finally {
      this.#draining = false;
    }
  }

  /**
   * @param {WebSocket} ws the socket the frame came on
   * @param {any} data its text, or the frame parsed already
   */
  async #handle(ws, data) {
    let frame = data;
    if (typeof data === "string") {
      try {
        frame = JSON.parse(data);
      } catch {
        return;
      }
    }
    if (typeof frame !== "object" || frame === null) return;
    // A payload that arrived before its socket closed still counts; the relay's
    // own frames about that socket are stale once it is gone.
    if (ws !== this.#live && frame.t !== "msg") return;
    switch (frame.t) {
      case "welcome":
        if (typeof frame.id !== "string" || frame.id === "") return;
        this.id = frame.id;
        this.retry = 0;
        this.#welcomed = true;
        this.#seq = 0;
        this.#pingAt = -1;
        this.#written = 0;
        if (this.#ping) this.#arm(PING_AFTER_MS, () => this.#sendPing(ws));
        this.#emit("welcome", { id: frame.id, peers: frame.peers });
        // after the presence that the welcome sets off, so that names are known
        if (this.ready) this.#resend();
        return;
      case "join":
        this.#emit("peer-join", { id: frame.id });
        return;
      case "leave":
        this.#emit("peer-leave", { id: frame.id });
        return;
      case "error":
        // the relay answered, so the path lives; a refused join waits as before
        if (this.id === null) this.#stopBeat();
        this.#emit("error", { code: frame.code });
        return;
      case "pong":
        this.#pong(ws);
        return;
      case "msg":
        return this.#message(frame);
    }
  }

  /** @param {any} frame */
  async #message(frame) {
    const from = frame.from;
    if (typeof from !== "string" || from === "" || from === this.id) return;
    let body;
    try {
      body = await this.room.open(frame.d);
    } catch {
      return; // sealed with another key, or broken on the way
    }
    if (typeof body !== "object" || body === null || body.f !== from || typeof body.n !== "string") return;
    const ts = body.ts;
    const now = Date.now();
    if (typeof ts !== "number" || !(Math.abs(now - ts) <= CLOCK_SKEW_MS)) return;
    if (!this.seen.admit(from, body.n, ts, now)) return;
    this.#emit("message", { from, body });
  }

  /**
   * @param {string} type
   * @param {any} detail
   */
  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
