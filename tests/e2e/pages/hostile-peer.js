// A member that holds the room key but follows no rules: it joins with the
// real channel and sends whatever the test hands it, sealed with the key.

import { openRoom } from "/js/crypto.js";
import { wsUrl } from "/js/endpoint.js";
import { Signal } from "/js/signal.js";

/** @type {Signal | null} */
let signal = null;
/** @type {import("/js/crypto.js").RoomKeys | null} */
let room = null;
/** @type {{from: string, body: any}[]} */
const inbox = [];

window.H = {
  inbox,
  /** Joins the room at the relay `base`; resolves with the relay id. */
  async join(ref, base) {
    room = await openRoom(ref);
    signal = new Signal(room, wsUrl(base));
    signal.addEventListener("message", (e) => inbox.push(e.detail));
    const welcomed = new Promise((resolve) => signal.addEventListener("welcome", (e) => resolve(e.detail.id), { once: true }));
    signal.connect();
    return welcomed;
  },
  /** A payload with the channel's envelope. */
  send(payload, to) {
    return signal.send(payload, to || undefined);
  },
  /**
   * A flood as fast as the relay takes it: `count` rounds of a "typing", a
   * tiny payload of no kind the room knows and, every tenth round, a message,
   * each properly sealed, all written on the socket at once. Resolves with
   * how many frames went.
   */
  async flood(count) {
    const frames = [];
    const seal = async (payload) =>
      frames.push(JSON.stringify({ t: "msg", d: await room.seal({ ...payload, f: signal.id, n: crypto.randomUUID(), ts: Date.now() }) }));
    for (let i = 0; i < count; i++) {
      await seal({ k: "typing" });
      await seal({ k: "x" });
      if (i % 10 === 0) await seal({ k: "vave", id: `flood-${i}`, text: `flood ${i}` });
    }
    for (const frame of frames) signal.ws.send(frame);
    return frames.length;
  },
  /** A body sealed as it stands: whatever envelope fields the test chose. */
  async sealed(body, to) {
    const d = await room.seal(body);
    signal.ws.send(JSON.stringify(to ? { t: "msg", to, d } : { t: "msg", d }));
  },
};
document.documentElement.dataset.ready = "1";
