// A small room session around the real call: the real channel and key, a
// presence that carries only the call flag, and the routing of the call's
// payloads, so a test drives Voice and the stage without the room screen.

import { openRoom } from "/js/crypto.js";
import { wsUrl } from "/js/endpoint.js";
import { Signal } from "/js/signal.js";
import { Voice } from "/js/voice.js";
import { createStage } from "/js/stage.js";

/** @type {Signal} */
let signal;
/** @type {Voice} */
let voice;
/** @type {ReturnType<typeof createStage>} */
let stage;
/** relay id → in the call */
const members = new Map();
const events = [];
const sent = [];
const warnings = [];
const sdpIn = { offer: 0, answer: 0 };
/** Outgoing payloads by kind ("pv", "sdp:offer", …): counted, and held back or dropped when a test says so. */
const out = { sent: {}, hold: new Set(), drop: {}, held: [] };

/** @param {any} p */
const kindOf = (p) => (p.k === "sdp" && p.d ? `sdp:${p.d.type}` : p.k);

/** @type {(payload: any, to?: string) => Promise<unknown>} */
let rawSend;

/** Puts the test's filter in front of the channel's send, which the call uses too. */
function filterSends() {
  const send = signal.send.bind(signal);
  rawSend = send;
  signal.send = (payload, to) => {
    const kind = kindOf(payload);
    out.sent[kind] = (out.sent[kind] ?? 0) + 1;
    if ((out.drop[kind] ?? 0) > 0) {
      out.drop[kind] -= 1;
      return Promise.resolve(undefined);
    }
    if (out.hold.has(kind)) {
      out.held.push([payload, to]);
      return Promise.resolve(undefined);
    }
    return send(payload, to);
  };
}
/** the `m` of each "mark" payload received, which a test sends after others to know they are in */
const marks = [];

const origWarn = console.warn.bind(console);
console.warn = (...args) => {
  warnings.push(args.map(String).join(" "));
  origWarn(...args);
};

function presence() {
  return { k: "pv", in: voice.active, cam: voice.camOn, screen: voice.screenOn };
}

function drawStage() {
  const people = [{ id: signal.id || "me", name: "Me", self: true, v: { ...presence(), cam: voice.camOn, screen: voice.screenOn }, look: { hue: 10 }, mirror: true }];
  for (const [id, m] of members) if (m.in) people.push({ id, name: `P${id}`, self: false, v: m, look: { hue: 200 }, mirror: false });
  if (!voice.active) stage.clear();
  else stage.render(people);
}

window.C = {
  sdpIn,
  out,
  /** Holds back every later payload of a kind until `release`. */
  hold: (kind) => void out.hold.add(kind),
  /** Drops the next `n` payloads of a kind. */
  drop: (kind, n) => void (out.drop[kind] = n),
  /** Sends what was held back of a kind, in order, and stops holding it. */
  release(kind) {
    out.hold.delete(kind);
    const now = out.held.filter(([p]) => kindOf(p) === kind);
    out.held = out.held.filter(([p]) => kindOf(p) !== kind);
    for (const [p, to] of now) void rawSend(p, to);
  },
  /** The members whose presence this page holds: relay id → in the call. */
  presences: () => Object.fromEntries([...members].map(([id, m]) => [id, m.in])),
  /** Makes a link report `state` (null: its real one again) and tells the call. */
  fakeState(id, state) {
    const pc = voice.links.get(id).pc;
    if (state === null) delete pc.connectionState;
    else Object.defineProperty(pc, "connectionState", { configurable: true, get: () => state });
    pc.dispatchEvent(new Event("connectionstatechange"));
  },
  events,
  sent,
  warnings,
  marks,
  async join(ref, base) {
    const room = await openRoom(ref);
    signal = new Signal(room, wsUrl(base));
    filterSends();
    voice = new Voice(signal, []);
    window.voice = voice;
    stage = createStage({ tiles: document.getElementById("tiles"), voice, send: (p) => { sent.push(p); signal.send(p); }, lookOf: () => ({ hue: 10 }) });
    for (const type of ["state", "local", "remote", "conn", "speaking", "warn"]) {
      voice.addEventListener(type, (e) => {
        events.push({ type, detail: e.detail });
        if (type === "state") {
          signal.send(presence());
          for (const [id, m] of members) voice.syncPeer(id, m.in);
        }
        drawStage();
      });
    }
    signal.addEventListener("peer-join", (e) => signal.send(presence(), e.detail.id));
    signal.addEventListener("peer-leave", (e) => {
      members.delete(e.detail.id);
      voice.syncPeer(e.detail.id, false);
      drawStage();
    });
    signal.addEventListener("message", (e) => {
      const { from, body } = e.detail;
      if (body.k === "pv") {
        const known = members.has(from);
        members.set(from, { in: Boolean(body.in), cam: Boolean(body.cam), screen: Boolean(body.screen) });
        if (!known) signal.send(presence(), from);
        voice.syncPeer(from, Boolean(body.in));
        drawStage();
      } else if (body.k === "sdp" || body.k === "ice" || body.k === "vis") {
        if (body.k === "sdp" && body.d && (body.d.type === "offer" || body.d.type === "answer")) sdpIn[body.d.type] += 1;
        voice.handle(from, body);
      } else if (body.k === "ptr") {
        stage.onPointer(from, body, `P${from}`, 200);
      } else if (body.k === "mark") {
        marks.push(body.m);
      }
    });
    const welcomed = new Promise((resolve) => signal.addEventListener("welcome", (e) => resolve(e.detail.id), { once: true }));
    signal.connect();
    return welcomed;
  },
  /** Sends a raw payload through the channel. */
  send(payload, to) {
    return signal.send(payload, to || undefined);
  },
  callJoin: () => voice.join(),
  leave: () => voice.leave(),
  camera: (on) => voice.setCamera(on).then(() => "ok", (e) => String(e && e.name)),
  screen: (on) => voice.setScreen(on).then(() => "ok", (e) => String(e && e.name)),
  setWantVideo: (want) => voice.setWantVideo(want),
  /**
   * A call of its own with no room behind it, its microphone refused when
   * `refuse` is set; runs mute and deafen steps and reports what happened.
   */
  async solo(refuse) {
    const quiet = { id: null, send: async () => {} };
    const v = new Voice(/** @type {any} */ (quiet), []);
    const seen = [];
    for (const type of ["state", "warn", "local", "speaking"]) v.addEventListener(type, (e) => seen.push(e.detail && e.detail.message ? `${type}:${e.detail.message}` : type));
    const gum = navigator.mediaDevices.getUserMedia;
    if (refuse) navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
    const steps = [];
    const snap = (what) => steps.push({ what, muted: v.muted, deaf: v.deafened, mic: v.local.mic ? v.local.mic.enabled : null });
    try {
      await v.join();
      snap("joined");
      v.setMuted(false);
      snap("unmute");
      v.setDeafened(true);
      snap("deafen");
      v.setMuted(false);
      snap("unmute while deafened");
      v.setMuted(true);
      v.setDeafened(true);
      v.setDeafened(false);
      snap("undeafen while muted");
      v.leave();
      await v.join();
      snap("joined again");
      v.leave();
    } finally {
      navigator.mediaDevices.getUserMedia = gum;
    }
    return { seen, steps };
  },
  /** What a test checks about the call. */
  async info() {
    const links = [];
    for (const [id, link] of voice.links) {
      const senders = link.tx.map((t) => (t.sender.track ? t.sender.track.kind + ":" + t.sender.track.readyState : null));
      const remote = {};
      for (const role of ["mic", "cam", "screen", "screenAudio"]) {
        const s = voice.remoteStream(id, role);
        const t = s ? s.getTracks()[0] : null;
        remote[role] = t ? { state: t.readyState, muted: t.muted } : null;
      }
      const enc = link.tx.map((t) => {
        const e = t.sender.getParameters().encodings;
        return e && e[0] ? { active: e[0].active, maxBitrate: e[0].maxBitrate ?? null } : null;
      });
      links.push({ id, sid: link.sid, offerer: link.offerer, ready: link.ready, state: link.pc.connectionState, senders, remote, enc, wants: link.wantsOurVideo, tx: link.tx.length });
    }
    return {
      id: signal.id,
      active: voice.active,
      muted: voice.muted,
      cam: voice.camOn,
      screen: voice.screenOn,
      links,
      ping: voice.ping,
    };
  },
  /** The stage's tiles: key, classes, and whether its video shows a picture. */
  tiles() {
    return [...document.querySelectorAll("#tiles > .tile")].map((t) => {
      const v = t.querySelector("video");
      return { key: t.dataset.key, cls: t.className, name: t.querySelector(".tile-name").textContent, playing: Boolean(v.srcObject) && v.videoWidth > 0 };
    });
  },
};
document.getElementById("screen").addEventListener("click", () => {
  window.C.lastScreen = window.C.screen(!voice.screenOn);
});
document.documentElement.dataset.ready = "1";
