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
  /** A body sealed as it stands: whatever envelope fields the test chose. */
  async sealed(body, to) {
    const d = await room.seal(body);
    signal.ws.send(JSON.stringify(to ? { t: "msg", to, d } : { t: "msg", d }));
  },
};
document.documentElement.dataset.ready = "1";
