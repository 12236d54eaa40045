// The room's one connection to the relay: every payload travels sealed with
// the room key, in order, and the socket heals itself with back-off.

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
 *   | {t: "error", code: string}} RelayFrame
 */

const RETRY_BASE_MS = 500;
const RETRY_MAX_MS = 10_000;
const CLOCK_SKEW_MS = 15 * 60_000;
const SEEN_KEEP_MS = 30 * 60_000;
const SEEN_PRUNE_ABOVE = 4000;
// The relay closes a socket that sends a larger frame.
export const FRAME_LIMIT = 64 * 1024;
export const TOO_LARGE = "Too large to send through the relay";
const encoder = new TextEncoder();

/** Bytes of a frame's UTF-8 form; a short text cannot exceed the limit. @param {string} text */
const frameSize = (text) => (text.length * 3 <= FRAME_LIMIT ? text.length : encoder.encode(text).length);

export class Signal extends EventTarget {
  /** @type {WebSocket | null} */
  #live = null; // the socket whose frames still count: cleared when its close is handled
  /** @type {ReturnType<typeof setTimeout> | null} */
  #timer = null;

  /**
   * @param {RoomKeys} room
   * @param {string} url the relay's WebSocket URL
   */
  constructor(room, url) {
    super();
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
      this.inQ = this.inQ.then(() => this.#handle(ws, data)).catch(unexpected);
    });
    let ended = false;
    const end = () => {
      if (ended || ws !== this.ws) return;
      ended = true;
      this.#live = null;
      this.#lost();
    };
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
    this.ws?.close();
  }

  /**
   * Resolves once the payload is written or dropped; never rejects. A payload
   * whose frame would exceed the relay's limit is not written: the promise
   * then resolves with an error, and the socket stays up.
   * @param {Payload} payload
   * @param {string | null} [to] one member's relay id; omitted for everyone else
   * @returns {Promise<Error | undefined>}
   */
  send(payload, to) {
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
        this.#emit("welcome", { id: frame.id, peers: frame.peers });
        return;
      case "join":
        this.#emit("peer-join", { id: frame.id });
        return;
      case "leave":
        this.#emit("peer-leave", { id: frame.id });
        return;
      case "error":
        this.#emit("error", { code: frame.code });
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
