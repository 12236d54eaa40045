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
const SEEN_KEEP_MS = 30 * 60_000;
const SEEN_PRUNE_ABOVE = 4000;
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
// not answered within its wait means a dead path: found within 25 s.
export const PING_AFTER_MS = 15_000;
export const PONG_WAIT_MS = 10_000;
// An attempt that opens no room within this long is given up.
const WELCOME_WAIT_MS = 20_000;
const PING = '{"t":"ping"}';
const PONG = '{"t":"pong"}';
const encoder = new TextEncoder();

/** Bytes of a frame's UTF-8 form; a short text cannot exceed the limit. @param {string} text */
const frameSize = (text) => (text.length * 3 <= FRAME_LIMIT ? text.length : encoder.encode(text).length);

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
    /** @type {Map<string, number>} nonce → ts, in insertion order */
    this.seen = new Map();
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
      const data = ev.data;
      // not behind the frames still being opened: it is about the way out
      if (data === PONG) return this.#pong(ws);
      this.inQ = this.inQ.then(() => this.#handle(ws, data)).catch(unexpected);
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
    this.#arm(PONG_WAIT_MS, () => this.#dead(ws));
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

  /**
   * @param {WebSocket} ws the socket the frame came on
   * @param {unknown} data
   */
  async #handle(ws, data) {
    if (typeof data !== "string") return;
    let frame;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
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
    if (this.seen.has(body.n) || typeof ts !== "number" || !(Math.abs(now - ts) <= CLOCK_SKEW_MS)) return;
    this.seen.set(body.n, ts);
    if (this.seen.size > SEEN_PRUNE_ABOVE) this.#prune(now - SEEN_KEEP_MS);
    this.#emit("message", { from, body });
  }

  /**
   * Drops old nonces from the oldest inserted on, stopping at the first young
   * one, so a large memory is not walked on every payload. Later entries that
   * are old already stay a while longer, which only keeps replays out longer.
   * @param {number} cutoff
   */
  #prune(cutoff) {
    for (const [n, ts] of this.seen) {
      if (ts >= cutoff) break;
      this.seen.delete(n);
    }
  }

  /**
   * @param {string} type
   * @param {any} detail
   */
  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
