// The call of one room: a full mesh of peer connections, the local media
// that goes into it and how each sender is tuned.

import { openLevel } from "./level.js";
import { settings } from "./settings.js";
import { ignore } from "./ui.js";

/** Picture adjustments the settings dialog offers, in slider order. */
export const CAM_ADJUST = Object.freeze(["brightness", "contrast", "saturation", "sharpness", "exposureCompensation", "zoom"]);

/**
 * Video constraints for opening the camera, from the settings now in force.
 * @param {Record<string, any>} [overrides]
 * @returns {MediaTrackConstraints}
 */
export function cameraConstraints(overrides = {}) {
  const res = Number(settings.camRes) || 360;
  const fps = Number(settings.camFps) || 15;
  /** @type {Record<string, any>} */
  const c = {};
  if (typeof settings.camId === "string" && settings.camId !== "") c.deviceId = { ideal: settings.camId };
  c.width = { ideal: Math.round((res * 16) / 9) };
  c.height = { ideal: res };
  c.aspectRatio = { ideal: 16 / 9 };
  c.frameRate = { ideal: fps, max: fps };
  if (overrides && typeof overrides === "object") {
    for (const key of Object.keys(overrides)) {
      Object.defineProperty(c, key, { value: overrides[key], writable: true, enumerable: true, configurable: true });
    }
  }
  if (settings.camBlur) c.backgroundBlur = true;
  return c;
}

/** What a camera track can be set to; nothing where the engine cannot tell. @param {MediaStreamTrack | null} track @returns {Record<string, any>} */
export function capabilitiesOf(track) {
  try {
    return (track && typeof track.getCapabilities === "function" && track.getCapabilities()) || {};
  } catch {
    return {};
  }
}

/** The saved picture adjustments by control. @returns {Record<string, any>} */
export function savedAdjust() {
  return settings.camAdjust && typeof settings.camAdjust === "object" ? settings.camAdjust : {};
}

/**
 * Applies the saved picture adjustments and background blur to a camera track.
 * @param {MediaStreamTrack} track
 */
export async function applyCamAdjust(track) {
  const caps = capabilitiesOf(track);
  const saved = savedAdjust();
  /** @type {Record<string, any>[]} */
  const advanced = [];
  for (const key of Object.keys(saved)) {
    const value = saved[key];
    if (typeof value !== "number" || !Number.isFinite(value) || !Object.hasOwn(caps, key)) continue;
    const cap = caps[key];
    let v = value;
    if (cap && typeof cap.min === "number") v = Math.max(cap.min, v);
    if (cap && typeof cap.max === "number") v = Math.min(cap.max, v);
    advanced.push({ [key]: v });
  }
  if (Object.hasOwn(caps, "backgroundBlur")) advanced.push({ backgroundBlur: Boolean(settings.camBlur) });
  if (advanced.length === 0) return;
  try {
    await track.applyConstraints({ advanced });
  } catch {
    // the camera keeps its picture as it is
  }
}

/**
 * What this browser lacks for a part of the call, in the words the room
 * shows; empty when it has it. Found by testing for the interface itself.
 * @param {"call" | "cam" | "screen"} what
 * @returns {string}
 */
export function missingFeature(what) {
  const media = typeof navigator === "object" ? navigator.mediaDevices : undefined;
  if (what === "call") return typeof RTCPeerConnection === "function" ? "" : "Calls need a browser with WebRTC.";
  if (what === "cam") return media && typeof media.getUserMedia === "function" ? "" : "This browser can't open your camera.";
  return media && typeof media.getDisplayMedia === "function" ? "" : "This browser can't share your screen.";
}

// ---- quality tables ----

/** Bitrate of the shared screen's sound, kbps. */
export const SCREEN_AUDIO_KBPS = 160;

/** Camera base bitrate by picture height, kbps. */
export const CAM_KBPS = Object.freeze({ 360: 350, 540: 700, 720: 1300, 1080: 2600, 1440: 4200 });

/** Screen base bitrate by picture height, kbps. */
export const SCREEN_KBPS = Object.freeze({ 720: 1200, 1080: 2500, 1440: 4200 });

/**
 * @template T
 * @param {Readonly<Record<string, T>>} table @param {unknown} key @param {T} fallback
 * @returns {T}
 */
function lookup(table, key, fallback) {
  const k = String(key);
  return Object.hasOwn(table, k) ? table[/** @type {any} */ (k)] : fallback;
}

/** @param {number} fps */
export function fpsFactor(fps) {
  if (fps <= 15) return 1;
  if (fps <= 30) return 1.5;
  return 2.2;
}

/** @param {{camRes: number, camFps: number}} s @returns {number} kbps */
export function camKbps(s) {
  return Math.round(lookup(CAM_KBPS, s.camRes, 700) * Math.min(1.8, Number(s.camFps) / 24 + 0.2));
}

/** @param {{screenRes: number, screenFps: number}} s @returns {number} kbps */
export function screenKbps(s) {
  return Math.round(lookup(SCREEN_KBPS, s.screenRes, 2500) * fpsFactor(Number(s.screenFps)));
}

// ---- codecs ----

const CODEC_FIRST = Object.freeze({ auto: "video/H264", h264: "video/H264", vp8: "video/VP8", vp9: "video/VP9", av1: "video/AV1" });

// A candidate from before a restart may no longer fit the link.
const STALE_CANDIDATE = "a candidate of an earlier negotiation";

/**
 * Receiving video codecs sorted for the preferred codec: hardware-friendly
 * H.264 (packetization mode 1) ahead of the other H.264 entries; helpers such
 * as rtx, red and ulpfec stay after the real codecs.
 * @template {{mimeType: string, sdpFmtpLine?: string}} C
 * @param {C[]} codecs
 * @param {string} codec the `codec` setting
 * @returns {C[]}
 */
export function videoCodecOrder(codecs, codec) {
  const first = lookup(CODEC_FIRST, String(codec), "video/H264");
  const order = [first, "video/H264", "video/VP8", "video/VP9", "video/AV1"];
  /** @param {{mimeType: string, sdpFmtpLine?: string}} c */
  const keyOf = (c) => {
    const mime = String(c.mimeType || "").toLowerCase();
    const at = order.findIndex((m) => m.toLowerCase() === mime);
    if (at < 0) return 100;
    const weak = mime === "video/h264" && !String(c.sdpFmtpLine || "").includes("packetization-mode=1");
    return at * 2 + (weak ? 1 : 0);
  };
  return codecs
    .map((c, i) => ({ c, i, key: keyOf(c) }))
    .sort((a, b) => a.key - b.key || a.i - b.i)
    .map((e) => e.c);
}

// ---- session description ----

/**
 * Merges wanted format parameters into an "a=fmtp" parameter text.
 * @param {string} existing
 * @param {[string, string | number][]} wanted
 */
export function mergeFmtp(existing, wanted) {
  /** @type {Map<string, string | null>} */
  const params = new Map();
  for (const part of String(existing).split(";")) {
    const item = part.trim();
    if (!item) continue;
    const bits = item.split("=");
    const key = bits[0].trim();
    if (!key) continue;
    params.set(key, bits.length > 1 ? bits[1].trim() : null);
  }
  for (const [key, value] of wanted) params.set(key, String(value));
  return [...params].map(([k, v]) => (v === null ? k : `${k}=${v}`)).join(";");
}

/**
 * Writes the Opus settings into a local description: voice in mono with FEC
 * and DTX at the voice bitrate, screen sound in stereo at a music bitrate.
 * @param {string} sdp
 * @returns {string}
 */
export function mungeSdp(sdp) {
  const text = String(sdp);
  const sections = text.split(/(?=\r\nm=)/);
  let audio = 0;
  return sections
    .map((sec, i) => {
      if (i === 0 && !sec.startsWith("\r\nm=")) return sec;
      if (!sec.startsWith("\r\nm=audio")) return sec;
      const n = audio++;
      const wanted = n === 0
        ? [["useinbandfec", 1], ["usedtx", 1], ["stereo", 0], ["maxaveragebitrate", Number(settings.audioKbps) * 1000]]
        : [["useinbandfec", 1], ["usedtx", 0], ["stereo", 1], ["sprop-stereo", 1], ["cbr", 0], ["maxplaybackrate", 48000], ["maxaveragebitrate", SCREEN_AUDIO_KBPS * 1000]];
      return mungeSection(sec, /** @type {[string, number][]} */ (wanted));
    })
    .join("");
}

// Dynamic payload types, in the order a free one is taken.
const DYNAMIC_PT = [...Array.from({ length: 32 }, (_, i) => 96 + i), ...Array.from({ length: 29 }, (_, i) => 35 + i)];

/** @param {string} sec @returns {RegExpExecArray | null} */
const opusMap = (sec) => /\r\na=rtpmap:(\d+) opus\/48000[^\r\n]*/i.exec(sec);

/**
 * Gives the Opus of the screen sound a payload type of its own in a local
 * offer. One bundle carries both audio sections, and an engine keeps one set
 * of parameters per payload type across a bundle, so the same number with
 * stereo music parameters beside mono voice parameters is a collision.
 * Redundancy entries, which name the Opus payload type, leave that section.
 * Answers keep the offer's numbers; a peer answers whatever numbers it is offered.
 * @param {string} sdp
 * @returns {string}
 */
export function splitOpusTypes(sdp) {
  const sections = String(sdp).split(/(?=\r\nm=)/);
  const audio = sections.filter((sec) => sec.startsWith("\r\nm=audio"));
  const voicePt = audio.length > 1 ? opusMap(audio[0])?.[1] : undefined;
  if (voicePt === undefined) return String(sdp);
  /** @type {Set<string>} */
  const used = new Set();
  for (const sec of sections) {
    const m = /^\r\nm=\S+ \S+ \S+ ([^\r\n]*)/.exec(sec);
    if (m) for (const pt of m[1].split(" ")) used.add(pt);
  }
  return sections
    .map((sec) => {
      if (sec === audio[0] || !sec.startsWith("\r\nm=audio") || opusMap(sec)?.[1] !== voicePt) return sec;
      const free = DYNAMIC_PT.find((pt) => !used.has(String(pt)));
      if (free === undefined) return sec;
      used.add(String(free));
      return renumber(dropRed(sec), voicePt, String(free));
    })
    .join("");
}

/** A media section without its audio redundancy entries. @param {string} sec */
function dropRed(sec) {
  const red = [...sec.matchAll(/\r\na=rtpmap:(\d+) red\/48000[^\r\n]*/gi)].map((m) => m[1]);
  let out = sec;
  for (const pt of red) {
    out = out.replace(new RegExp(`\\r\\na=(?:rtpmap|fmtp|rtcp-fb):${pt} [^\\r\\n]*`, "g"), "");
    out = mLineTypes(out, (types) => types.filter((p) => p !== pt));
  }
  return out;
}

/** @param {string} sec @param {string} from @param {string} to */
function renumber(sec, from, to) {
  return mLineTypes(sec, (types) => types.map((p) => (p === from ? to : p))).replace(
    new RegExp(`(\\r\\na=(?:rtpmap|fmtp|rtcp-fb):)${from} `, "g"),
    `$1${to} `,
  );
}

/**
 * The section with its media line's payload types passed through `change`.
 * @param {string} sec @param {(types: string[]) => string[]} change
 */
function mLineTypes(sec, change) {
  return sec.replace(/^(\r\nm=\S+ \S+ \S+)((?: \S+)*)/, (_all, head, pts) =>
    [head, ...change(pts.split(" ").slice(1))].join(" "),
  );
}

/** @param {string} sec @param {[string, number][]} wanted */
function mungeSection(sec, wanted) {
  const rtpmap = opusMap(sec);
  if (!rtpmap) return sec;
  const pt = rtpmap[1];
  const fmtp = new RegExp(`\\r\\na=fmtp:${pt} ([^\\r\\n]*)`).exec(sec);
  if (fmtp) {
    const line = `\r\na=fmtp:${pt} ${mergeFmtp(fmtp[1], wanted)}`;
    return sec.slice(0, fmtp.index) + line + sec.slice(fmtp.index + fmtp[0].length);
  }
  const end = rtpmap.index + rtpmap[0].length;
  return `${sec.slice(0, end)}\r\na=fmtp:${pt} ${mergeFmtp("", wanted)}${sec.slice(end)}`;
}

// ---- the call ----

/** Transceiver roles, in the fixed order of every link. */
export const ROLES = Object.freeze(["mic", "cam", "screen", "screenAudio"]);
/** Media kind of each role. */
export const KINDS = Object.freeze(["audio", "video", "video", "audio"]);

const METER_MS = 250;
const PING_EVERY = 12;
const LOUD = 0.03;
const SPEAK_HOLD_MS = 450;
// Reads of my sender without an audio level before the engine counts as one
// that does not report it (and my own microphone is measured here instead).
const NO_LEVEL_READS = 3;
const RESTART_DISCONNECTED_MS = 4000;
const MAX_SID = 100;
// An offer still unanswered, or a link still without a path, after this long
// is made again on a new link, at most MAX_OFFERS times in a row.
const OFFER_RETRY_MS = 5000;
const MAX_OFFERS = 3;
// After those, the last link is left to its late answer for this long; a
// path that was down (a TURN server that stalled) may work again by then.
const GIVEN_UP_MS = 30_000;
// Offers that came before their sender's in-call presence, or while my own
// microphone was still being opened: one per member, for a room of 16.
const MAX_HELD = 15;
const MAX_HELD_ICE = 64;
// A connected link that has received nothing, not even the engine's own
// consent checks, for this long belongs to a peer that stopped.
const SILENT_MS = 10_000;
// A microphone that ends sooner than this after it was opened is not opened again.
const MIC_SHORTEST_MS = 5000;

/**
 * @typedef {object} LocalTracks
 * @property {MediaStreamTrack | null} mic
 * @property {MediaStreamTrack | null} cam
 * @property {MediaStreamTrack | null} screen
 * @property {MediaStreamTrack | null} screenAudio
 */

/**
 * @typedef {object} PeerLink
 * @property {string} id the peer's relay id
 * @property {string} sid link id, drawn by the offering side
 * @property {RTCPeerConnection} pc
 * @property {boolean} offerer
 * @property {RTCRtpTransceiver[]} tx the four transceivers in role order
 * @property {Map<string, MediaStream>} streams role → received stream
 * @property {Map<string, HTMLAudioElement>} audio role → playing element
 * @property {RTCIceCandidateInit[]} pendingIce
 * @property {boolean} wantsOurVideo
 * @property {boolean} ready
 * @property {ReturnType<typeof setTimeout> | null} restart
 * @property {ReturnType<typeof setTimeout> | null} retry  the check that the last offer got somewhere
 * @property {number} rx  bytes received on the link's transport when last read, -1 before
 * @property {number} heard  page-clock time at which that count last grew
 * @property {Set<() => void>} waits  each ends one wait on the connection, when the link is dropped
 */

// What a wait on a dropped link's connection gives: the step that waited stops.
const GONE = Symbol("the link was dropped");

/**
 * An operation on a link's connection, or the link's end. An engine never
 * settles an operation that was under way when its connection closed, and
 * every link's steps wait in one queue; one that fails because the link was
 * dropped meanwhile is no fault either. Each wait leaves the link when it
 * ends: racing one promise that lasts as long as the link would keep them all.
 * @template T
 * @param {PeerLink} link @param {Promise<T>} op
 * @returns {Promise<T>}
 */
function whileLinked(link, op) {
  return new Promise((resolve, reject) => {
    // dropped already, while the operation was being started
    if (link.pc.signalingState === "closed") {
      op.catch(ignore("the link is gone"));
      return reject(GONE);
    }
    const stop = () => reject(GONE);
    link.waits.add(stop);
    op.then(
      (value) => {
        link.waits.delete(stop);
        resolve(value);
      },
      (err) => {
        link.waits.delete(stop);
        reject(link.pc.signalingState === "closed" ? GONE : err);
      },
    );
  });
}

/**
 * An offer kept until its sender shows in the call and my microphone is open.
 * @typedef {object} HeldOffer
 * @property {string} sid
 * @property {string} sdp
 * @property {RTCIceCandidateInit[]} ice  candidates for it, in the order received
 */

/** @param {unknown} v @returns {v is Record<string, any>} */
function isObject(v) {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** @param {unknown} v */
function isSid(v) {
  return typeof v === "string" && v.length > 0 && v.length <= MAX_SID;
}

/**
 * A received candidate in its JSON form, or null when its fields are not.
 * @param {unknown} c
 * @returns {RTCIceCandidateInit | null}
 */
function candidateOf(c) {
  if (!isObject(c) || typeof c.candidate !== "string") return null;
  /** @type {RTCIceCandidateInit} */
  const out = { candidate: c.candidate };
  if (typeof c.sdpMid === "string" || c.sdpMid === null) out.sdpMid = c.sdpMid;
  else if (c.sdpMid !== undefined) return null;
  if (Number.isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0 && c.sdpMLineIndex < 65536) out.sdpMLineIndex = c.sdpMLineIndex;
  else if (c.sdpMLineIndex === null) out.sdpMLineIndex = null;
  else if (c.sdpMLineIndex !== undefined) return null;
  if (typeof c.usernameFragment === "string" || c.usernameFragment === null) out.usernameFragment = c.usernameFragment;
  else if (c.usernameFragment !== undefined) return null;
  if (out.sdpMid == null && out.sdpMLineIndex == null) return null;
  return out;
}

/** @param {MediaStreamTrack | null} track */
function stop(track) {
  try {
    track?.stop();
  } catch {
    // already gone
  }
}

/** @param {HTMLMediaElement} el @param {string} deviceId */
function routeTo(el, deviceId) {
  const anyEl = /** @type {any} */ (el);
  if (typeof anyEl.setSinkId !== "function") return;
  try {
    Promise.resolve(anyEl.setSinkId(deviceId)).catch(ignore("the default output plays instead"));
  } catch {
    // engines without a choice of output
  }
}

export class Voice extends EventTarget {
  /** @type {Set<string>} relay ids whose presence says they are in the call */
  #members = new Set();
  /** @type {ReturnType<typeof setInterval> | null} */
  #meterTimer = null;
  /** counts joins and leaves, so a slow open can tell that the call moved on */
  #epoch = 0;
  /** in the call with the microphone's wait over and my presence about to say so */
  #settled = false;
  /** @type {Map<string, HeldOffer>} sender → its newest offer, not yet answerable */
  #held = new Map();
  /** @type {Map<string, number>} member → offers made in a row without a working link */
  #tries = new Map();
  /**
   * member → the link I answered and dropped for its silence. An engine that
   * sat out that silence may offer it again under the same sid, as a restart,
   * and keep its old encryption, which no new connection of mine can take
   * up: such an offer goes unanswered, and the offerer makes a new link.
   * @type {Map<string, string>}
   */
  #recalled = new Map();
  /** reads in a row in which my sender's statistics had no audio level */
  #noLevel = 0;
  /** @type {{track: MediaStreamTrack, level: import("./level.js").Level} | null} */
  #analyser = null;

  /** @param {import("./signal.js").Signal} signal @param {RTCIceServer[]} iceServers */
  constructor(signal, iceServers) {
    super();
    this.signal = signal;
    this.iceServers = iceServers;
    this.active = false;
    this.muted = false;
    this.deafened = false;
    this.wantVideo = true;
    this.joinedAt = 0;
    /** @type {LocalTracks} */
    this.local = { mic: null, cam: null, screen: null, screenAudio: null };
    /** @type {Map<string, PeerLink>} */
    this.links = new Map();
    /** @type {(id: string) => number} */
    this.volumeOf = () => 1;
    /** @type {Map<string, number>} relay id → last loud moment (page clock) */
    this.levels = new Map();
    /** @type {Set<string>} */
    this.speaking = new Set();
    /** @type {ReturnType<typeof setInterval> | null} */
    this.meter = null;
    this.ticks = 0;
    /** @type {number | null} */
    this.ping = null;
    /** @type {Promise<void>} */
    this.q = Promise.resolve();
  }

  get camOn() {
    return this.local.cam !== null;
  }

  get screenOn() {
    return this.local.screen !== null;
  }

  /** @param {string} type @param {any} [detail] */
  #emit(type, detail = null) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /** @param {() => Promise<void> | void} step */
  #enqueue(step) {
    this.q = this.q.then(step).catch((err) => {
      if (err !== GONE) console.warn("[voice]", err);
    });
    return this.q;
  }

  /** @param {string} to @param {import("./signal.js").Payload} payload */
  #send(to, payload) {
    void this.signal.send(payload, to);
  }

  #myId() {
    const id = this.signal ? this.signal.id : null;
    return typeof id === "string" && id !== "" ? id : null;
  }

  // ---- membership and links ----

  /** @param {string} id @param {boolean} inVoice */
  syncPeer(id, inVoice) {
    if (typeof id !== "string" || id === "") return;
    if (inVoice) this.#members.add(id);
    else this.#forget(id);
    if (!this.active || !inVoice) {
      this.#drop(id);
      return;
    }
    // Until my own in-call presence has gone out, an offer of mine would reach
    // someone who cannot yet see me in the call.
    if (!this.#settled) return;
    this.#release(id);
    const me = this.#myId();
    if (!this.links.has(id) && me !== null && me < id) this.#enqueue(() => this.#call(id));
  }

  /** @param {string} id */
  #forget(id) {
    this.#members.delete(id);
    this.#held.delete(id);
    this.#tries.delete(id);
    this.#recalled.delete(id);
  }

  /** @param {string} id */
  async #call(id) {
    const me = this.#myId();
    if (!this.#settled || this.links.has(id) || !this.#members.has(id) || me === null || !(me < id)) return;
    this.#tries.set(id, (this.#tries.get(id) ?? 0) + 1);
    const link = this.#newLink(id, crypto.randomUUID(), true);
    for (const kind of KINDS) link.tx.push(link.pc.addTransceiver(kind, { direction: "sendrecv" }));
    this.#preferCodecs(link);
    await this.#putTracks(link);
    await this.#offer(link, false);
  }

  /** @param {string} id @param {string} sid @param {boolean} offerer @returns {PeerLink} */
  #newLink(id, sid, offerer) {
    const pc = new RTCPeerConnection({ iceServers: this.iceServers, bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
    /** @type {PeerLink} */
    const link = {
      id,
      sid,
      pc,
      offerer,
      tx: [],
      streams: new Map(),
      audio: new Map(),
      pendingIce: [],
      wantsOurVideo: true,
      ready: false,
      restart: null,
      retry: null,
      rx: -1,
      heard: performance.now(),
      waits: new Set(),
    };
    pc.addEventListener("icecandidate", (ev) => {
      if (!ev.candidate || this.links.get(id) !== link) return;
      this.#send(id, { k: "ice", sid, c: ev.candidate.toJSON() });
    });
    pc.addEventListener("track", (ev) => this.#onTrack(link, ev));
    pc.addEventListener("connectionstatechange", () => this.#onConn(link));
    this.links.set(id, link);
    return link;
  }

  /** @param {PeerLink} link */
  async #putTracks(link) {
    for (let i = 0; i < ROLES.length; i++) {
      const track = this.local[/** @type {keyof LocalTracks} */ (ROLES[i])];
      await whileLinked(link, link.tx[i].sender.replaceTrack(track));
    }
  }

  /** @param {PeerLink} link @param {boolean} restart */
  async #offer(link, restart) {
    if (this.links.get(link.id) !== link || link.pc.signalingState !== "stable") return;
    const offer = await whileLinked(link, link.pc.createOffer({ iceRestart: restart }));
    await whileLinked(link, link.pc.setLocalDescription({ type: "offer", sdp: mungeSdp(splitOpusTypes(offer.sdp ?? "")) }));
    const sdp = link.pc.localDescription ? link.pc.localDescription.sdp : "";
    this.#send(link.id, { k: "sdp", sid: link.sid, d: { type: "offer", sdp } });
    this.#checkLater(link);
  }

  /**
   * An offer or its answer can be lost on the way, or dropped by a peer that
   * was not ready for it: a link that has not got anywhere is made again.
   * @param {PeerLink} link
   */
  #checkLater(link) {
    if (link.retry !== null) clearTimeout(link.retry);
    link.retry = setTimeout(() => {
      link.retry = null;
      const stuck = !link.ready || link.pc.signalingState === "have-local-offer" || link.pc.connectionState === "new";
      if (stuck) this.#enqueue(() => this.#recall(link));
    }, OFFER_RETRY_MS);
  }

  /**
   * Replaces a link that stopped working by a new one, when this side offers
   * and has tries left; the answering side only drops it and waits for an offer.
   * @param {PeerLink} link
   */
  async #recall(link) {
    if (this.links.get(link.id) !== link) return;
    if (link.offerer && (this.#tries.get(link.id) ?? 0) >= MAX_OFFERS) {
      console.warn("[voice]", `no working link to ${link.id} after ${MAX_OFFERS} offers`);
      this.#offerAgainLater(link);
      return;
    }
    this.#drop(link.id);
    if (link.offerer) await this.#call(link.id);
    else this.#recalled.set(link.id, link.sid);
  }

  /**
   * A new round of offers, unless the last link has connected meanwhile; one
   * whose path is still being checked may yet connect, and is given longer.
   * @param {PeerLink} link
   */
  #offerAgainLater(link) {
    if (link.retry !== null) clearTimeout(link.retry);
    link.retry = setTimeout(() => {
      link.retry = null;
      const { pc } = link;
      if (this.links.get(link.id) !== link || pc.connectionState === "connected") return;
      if (pc.signalingState === "stable" && pc.iceConnectionState === "checking") return this.#offerAgainLater(link);
      this.#tries.delete(link.id);
      this.#enqueue(() => this.#recall(link));
    }, GIVEN_UP_MS);
  }

  /** @param {string} id */
  #drop(id) {
    const link = this.links.get(id);
    if (!link) return;
    this.links.delete(id);
    if (link.restart !== null) clearTimeout(link.restart);
    link.restart = null;
    if (link.retry !== null) clearTimeout(link.retry);
    link.retry = null;
    for (const el of link.audio.values()) {
      el.pause();
      el.srcObject = null;
    }
    link.audio.clear();
    try {
      link.pc.close();
    } catch {
      // already closed
    }
    for (const stop of link.waits) stop();
    link.waits.clear();
    this.levels.delete(id);
    if (this.speaking.delete(id)) this.#emit("speaking");
    this.#emit("remote", { id });
  }

  /** @param {string} from @param {unknown} body */
  handle(from, body) {
    if (typeof from !== "string" || from === "" || !isObject(body)) return;
    this.#enqueue(() => this.#handle(from, body));
  }

  /** @param {string} from @param {Record<string, any>} body */
  async #handle(from, body) {
    let link = this.links.get(from);
    if (body.k === "vis") {
      if (!link) return;
      link.wantsOurVideo = Boolean(body.v);
      await this.#tune(link);
      return;
    }
    if (!this.active) return;
    if (body.k === "ice") {
      const c = candidateOf(body.c);
      const held = this.#held.get(from);
      if (held && held.sid === body.sid && c !== null && held.ice.length < MAX_HELD_ICE) held.ice.push(c);
      if (!link || link.sid !== body.sid || c === null) return;
      if (link.pc.remoteDescription) await whileLinked(link, link.pc.addIceCandidate(c).catch(ignore(STALE_CANDIDATE)));
      else link.pendingIce.push(c);
      return;
    }
    const d = body.d;
    if (body.k !== "sdp" || !isObject(d) || typeof d.sdp !== "string" || !isSid(body.sid)) return;
    const sid = /** @type {string} */ (body.sid);
    const me = this.#myId();
    if (d.type === "offer") {
      // only the larger relay id answers
      if (me === null || !(from < me)) return;
      if (this.#recalled.get(from) === sid) return;
      // too early: kept until the sender shows in the call and my microphone is open
      if (!this.#members.has(from) || !this.#settled) {
        this.#hold(from, sid, d.sdp);
        return;
      }
      if (link && link.sid !== sid) {
        this.#drop(from);
        link = undefined;
      }
      if (!link) link = this.#newLink(from, sid, false);
      await whileLinked(link, link.pc.setRemoteDescription({ type: "offer", sdp: d.sdp }));
      if (this.links.get(from) !== link) return;
      if (link.tx.length === 0) {
        const all = link.pc.getTransceivers();
        if (all.length < ROLES.length) {
          this.#drop(from);
          return;
        }
        link.tx = all.slice(0, ROLES.length);
        for (const t of link.tx) t.direction = "sendrecv";
        this.#preferCodecs(link);
        await this.#putTracks(link);
      }
      await this.#flushIce(link);
      const answer = await whileLinked(link, link.pc.createAnswer());
      await whileLinked(link, link.pc.setLocalDescription({ type: "answer", sdp: mungeSdp(answer.sdp ?? "") }));
      const sdp = link.pc.localDescription ? link.pc.localDescription.sdp : "";
      this.#send(from, { k: "sdp", sid, d: { type: "answer", sdp } });
      this.#markReady(link);
      return;
    }
    if (d.type === "answer") {
      if (!link || !link.offerer || link.sid !== sid || link.pc.signalingState !== "have-local-offer") return;
      await whileLinked(link, link.pc.setRemoteDescription({ type: "answer", sdp: d.sdp }));
      await this.#flushIce(link);
      this.#markReady(link);
    }
  }

  /** @param {string} from @param {string} sid @param {string} sdp */
  #hold(from, sid, sdp) {
    this.#held.delete(from);
    this.#held.set(from, { sid, sdp, ice: [] });
    for (const id of this.#held.keys()) {
      if (this.#held.size <= MAX_HELD) break;
      this.#held.delete(id);
    }
  }

  /** Answers a kept offer, with its candidates, now that both sides are ready. @param {string} id */
  #release(id) {
    const held = this.#held.get(id);
    if (!held) return;
    this.#held.delete(id);
    const { sid, sdp, ice } = held;
    this.#enqueue(() => this.#handle(id, { k: "sdp", sid, d: { type: "offer", sdp } }));
    for (const c of ice) this.#enqueue(() => this.#handle(id, { k: "ice", sid, c }));
  }

  /** @param {PeerLink} link */
  async #flushIce(link) {
    const pending = link.pendingIce;
    link.pendingIce = [];
    for (const c of pending) await whileLinked(link, link.pc.addIceCandidate(c).catch(ignore(STALE_CANDIDATE)));
  }

  /** @param {PeerLink} link */
  #markReady(link) {
    if (!link.ready) {
      link.ready = true;
      if (!this.wantVideo) this.#send(link.id, { k: "vis", v: false });
    }
    this.#enqueue(() => this.#tune(link));
  }

  /** @param {PeerLink} link @param {RTCTrackEvent} ev */
  #onTrack(link, ev) {
    if (this.links.get(link.id) !== link) return;
    const index = link.pc.getTransceivers().indexOf(ev.transceiver);
    if (index < 0 || index >= ROLES.length) return;
    const role = ROLES[index];
    const stream = new MediaStream([ev.track]);
    link.streams.set(role, stream);
    if (ev.track.kind === "audio") {
      const old = link.audio.get(role);
      if (old) {
        old.pause();
        old.srcObject = null;
      }
      const el = new Audio();
      el.autoplay = true;
      el.srcObject = stream;
      el.muted = this.deafened;
      el.volume = role === "mic" ? this.#volumeFor(link.id) : 1;
      if (settings.speakerId) routeTo(el, settings.speakerId);
      el.play().catch(ignore("a newer track replaced this one"));
      link.audio.set(role, el);
    }
    this.#emit("remote", { id: link.id });
  }

  /** @param {string} id */
  #volumeFor(id) {
    let v = 1;
    try {
      v = Number(this.volumeOf(id));
    } catch {
      v = 1;
    }
    return Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 1;
  }

  /** @param {PeerLink} link */
  #onConn(link) {
    if (this.links.get(link.id) !== link) return;
    if (link.restart !== null) clearTimeout(link.restart);
    link.restart = null;
    const state = link.pc.connectionState;
    if (state === "connected") {
      this.#tries.delete(link.id);
      link.heard = performance.now();
    }
    this.#emit("conn", { id: link.id, state });
    if (!link.offerer || (state !== "failed" && state !== "disconnected")) return;
    link.restart = setTimeout(() => {
      link.restart = null;
      this.#enqueue(() => this.#offer(link, true));
    }, state === "failed" ? 0 : RESTART_DISCONNECTED_MS);
  }

  /** @param {string} id @param {string} role @returns {MediaStream | null} */
  remoteStream(id, role) {
    return this.links.get(id)?.streams.get(role) ?? null;
  }

  /** @param {string} id @returns {string | null} */
  connectionState(id) {
    const link = this.links.get(id);
    return link ? link.pc.connectionState : null;
  }

  /** @param {boolean} want */
  setWantVideo(want) {
    const value = Boolean(want);
    if (value === this.wantVideo) return;
    this.wantVideo = value;
    for (const link of this.links.values()) if (link.ready) this.#send(link.id, { k: "vis", v: value });
  }

  // ---- joining and leaving ----

  async join() {
    if (this.active) return;
    const missing = missingFeature("call");
    if (missing) {
      // never shown in a call that cannot happen
      this.#emit("warn", { message: missing });
      return;
    }
    this.active = true;
    this.joinedAt = Date.now();
    const epoch = ++this.#epoch;
    /** @type {MediaStreamTrack | null} */
    let mic = null;
    try {
      mic = await this.#getMic();
    } catch {
      this.#emit("warn", { message: "No microphone access, so you joined listen-only." });
    }
    if (!this.active || epoch !== this.#epoch) {
      stop(mic);
      return;
    }
    this.local.mic = mic;
    if (!mic) this.muted = true;
    this.#applyMic();
    this.#startMeter();
    this.#settled = true;
    this.#emit("state");
    for (const id of [...this.#held.keys()]) if (this.#members.has(id)) this.#release(id);
  }

  leave() {
    if (!this.active) return;
    this.active = false;
    this.joinedAt = 0;
    this.#epoch++;
    this.#settled = false;
    this.#held.clear();
    this.#tries.clear();
    this.#recalled.clear();
    for (const id of [...this.links.keys()]) this.#drop(id);
    for (const role of ROLES) {
      const key = /** @type {keyof LocalTracks} */ (role);
      stop(this.local[key]);
      this.local[key] = null;
    }
    this.#stopMeter();
    this.#closeAnalyser();
    this.#noLevel = 0;
    this.ping = null;
    this.speaking.clear();
    this.levels.clear();
    this.#emit("local");
    this.#emit("speaking");
    this.#emit("state");
  }

  // ---- local media ----

  /** @returns {Promise<MediaStreamTrack>} */
  async #getMic() {
    /** @type {Record<string, any>} */
    const audio = {};
    if (typeof settings.micId === "string" && settings.micId !== "") audio.deviceId = { ideal: settings.micId };
    audio.echoCancellation = Boolean(settings.echoCancellation);
    audio.noiseSuppression = Boolean(settings.noiseSuppression);
    audio.autoGainControl = Boolean(settings.autoGain);
    audio.channelCount = 1;
    const stream = await navigator.mediaDevices.getUserMedia({ audio });
    const track = stream.getAudioTracks()[0];
    if (!track) {
      for (const t of stream.getTracks()) stop(t);
      throw new Error("no audio track");
    }
    track.contentHint = "speech";
    const opened = performance.now();
    track.addEventListener("ended", () => void this.#micEnded(track, opened));
    return track;
  }

  /**
   * My microphone ended on its own (unplugged, its capture failed, the
   * machine stood still): it is opened again, else the call goes on
   * listen-only, so that nobody talks into a microphone that sends nothing.
   * One that ends again right after opening is not opened once more.
   * @param {MediaStreamTrack} track @param {number} opened
   */
  async #micEnded(track, opened) {
    if (!this.active || this.local.mic !== track) return;
    if (performance.now() - opened >= MIC_SHORTEST_MS) await this.restartMic();
    if (!this.active || this.local.mic !== track) return;
    this.local.mic = null;
    this.muted = true;
    await this.#replace(0, false);
    this.#emit("warn", { message: "No microphone available." });
    this.#emit("state");
  }

  #applyMic() {
    if (this.local.mic) this.local.mic.enabled = !this.muted && !this.deafened;
  }

  /** @param {boolean} muted */
  setMuted(muted) {
    const value = Boolean(muted);
    if (!value && this.active && !this.local.mic) {
      this.#emit("warn", { message: "No microphone available." });
      return;
    }
    this.muted = value;
    if (!value && this.deafened) this.setDeafened(false);
    this.#applyMic();
    this.#emit("state");
  }

  /** @param {boolean} deafened */
  setDeafened(deafened) {
    this.deafened = Boolean(deafened);
    for (const link of this.links.values()) for (const el of link.audio.values()) el.muted = this.deafened;
    this.#applyMic();
    this.#emit("state");
  }

  /** @param {boolean} on */
  async setCamera(on) {
    const want = Boolean(on);
    if (!this.active || want === this.camOn) return;
    if (want) {
      const epoch = this.#epoch;
      const stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints() });
      const track = stream.getVideoTracks()[0] ?? null;
      for (const t of stream.getTracks()) if (t !== track) stop(t);
      if (!track) throw new Error("no camera track");
      // left meanwhile, or another open won the race
      if (!this.active || epoch !== this.#epoch || this.local.cam) {
        stop(track);
        return;
      }
      track.contentHint = "motion";
      track.addEventListener("ended", () => {
        if (this.local.cam === track) void this.setCamera(false).catch(ignore("the camera is off either way"));
      });
      await applyCamAdjust(track);
      if (!this.active || epoch !== this.#epoch || this.local.cam) {
        stop(track);
        return;
      }
      this.local.cam = track;
    } else {
      stop(this.local.cam);
      this.local.cam = null;
    }
    await this.#replace(1);
    this.#emit("local");
    this.#emit("state");
  }

  async restartCamera() {
    if (!this.camOn) return;
    await this.setCamera(false);
    try {
      await this.setCamera(true);
    } catch {
      // the camera stays off
    }
  }

  /** @param {boolean} on */
  async setScreen(on) {
    const want = Boolean(on);
    if (!this.active || want === this.screenOn) return;
    if (want) {
      const epoch = this.#epoch;
      const fps = Number(settings.screenFps) || 10;
      const res = Number(settings.screenRes) || 720;
      const withAudio = Boolean(settings.screenAudio);
      const options = {
        video: { frameRate: { ideal: fps, max: fps }, width: { max: Math.round((res * 16) / 9) }, height: { max: res } },
        audio: withAudio
          ? {
              echoCancellation: false,
              noiseSuppression: false,
              autoGainControl: false,
              channelCount: 2,
              sampleRate: 48000,
              restrictOwnAudio: true,
              suppressLocalAudioPlayback: false,
            }
          : false,
        selfBrowserSurface: "exclude",
        surfaceSwitching: "include",
        monitorTypeSurfaces: "include",
        systemAudio: withAudio ? "include" : "exclude",
        windowAudio: withAudio ? "window" : "exclude",
      };
      const stream = await navigator.mediaDevices.getDisplayMedia(/** @type {any} */ (options));
      const video = stream.getVideoTracks()[0] ?? null;
      const audio = stream.getAudioTracks()[0] ?? null;
      for (const t of stream.getTracks()) if (t !== video && t !== audio) stop(t);
      if (!this.active || epoch !== this.#epoch || this.local.screen || !video) {
        stop(video);
        stop(audio);
        if (!video && this.active) throw new Error("no screen track");
        return;
      }
      video.contentHint = fps >= 24 ? "motion" : "detail";
      video.addEventListener("ended", () => {
        if (this.local.screen === video) void this.setScreen(false).catch(ignore("the share is over either way"));
      });
      if (audio) audio.contentHint = "music";
      this.local.screen = video;
      this.local.screenAudio = audio;
    } else {
      stop(this.local.screen);
      stop(this.local.screenAudio);
      this.local.screen = null;
      this.local.screenAudio = null;
    }
    await Promise.all([this.#replace(2, false), this.#replace(3, false)]);
    this.retune();
    this.#emit("local");
    this.#emit("state");
  }

  async restartMic() {
    if (!this.active) return;
    const epoch = this.#epoch;
    /** @type {MediaStreamTrack} */
    let track;
    try {
      track = await this.#getMic();
    } catch {
      return;
    }
    if (!this.active || epoch !== this.#epoch) {
      stop(track);
      return;
    }
    stop(this.local.mic);
    this.local.mic = track;
    this.#applyMic();
    await this.#replace(0);
  }

  /** @param {number} i @param {boolean} [tune] */
  async #replace(i, tune = true) {
    const track = this.local[/** @type {keyof LocalTracks} */ (ROLES[i])];
    await Promise.all(
      [...this.links.values()]
        .filter((link) => link.tx.length === ROLES.length)
        .map((link) =>
          whileLinked(link, link.tx[i].sender.replaceTrack(track)).catch((err) => err !== GONE && console.warn("[voice] replaceTrack", err)),
        ),
    );
    if (tune) this.retune();
  }

  /** @param {string} deviceId */
  setSpeaker(deviceId) {
    const id = typeof deviceId === "string" ? deviceId : "";
    for (const link of this.links.values()) for (const el of link.audio.values()) routeTo(el, id);
  }

  /** @param {string} id @param {number} volume */
  setVolume(id, volume) {
    const el = this.links.get(id)?.audio.get("mic");
    const v = Number(volume);
    if (el && Number.isFinite(v)) el.volume = Math.max(0, Math.min(1, v));
  }

  // ---- tuning ----

  retune() {
    for (const link of this.links.values()) this.#enqueue(() => this.#tune(link));
  }

  /** @param {PeerLink} link */
  #preferCodecs(link) {
    const caps = typeof RTCRtpReceiver.getCapabilities === "function" ? RTCRtpReceiver.getCapabilities("video") : null;
    if (!caps || !Array.isArray(caps.codecs)) return;
    const order = videoCodecOrder(caps.codecs, settings.codec);
    for (const t of [link.tx[1], link.tx[2]]) {
      try {
        t?.setCodecPreferences(order);
      } catch {
        // the engine keeps its default order
      }
    }
  }

  /** @param {PeerLink} link */
  async #tune(link) {
    if (this.links.get(link.id) !== link || link.tx.length !== ROLES.length) return;
    const q = {
      camRes: Number(settings.camRes),
      camFps: Number(settings.camFps),
      screenRes: Number(settings.screenRes),
      screenFps: Number(settings.screenFps),
    };
    const plans = [
      { enc: { maxBitrate: Number(settings.audioKbps) * 1000 }, extra: true, pref: null },
      {
        enc: { maxBitrate: camKbps(q) * 1000, maxFramerate: q.camFps, active: link.wantsOurVideo && this.local.cam !== null },
        extra: false,
        // "balanced" trades frames for bitrate at this size and sends 8 to 12
        // frames a second whenever the estimate dips; a face wants its motion
        pref: "maintain-framerate",
      },
      {
        enc: { maxBitrate: screenKbps(q) * 1000, maxFramerate: q.screenFps, active: link.wantsOurVideo && this.local.screen !== null },
        extra: false,
        pref: "maintain-resolution",
      },
      { enc: { maxBitrate: SCREEN_AUDIO_KBPS * 1000 }, extra: false, pref: null },
    ];
    for (let i = 0; i < plans.length; i++) {
      const sender = link.tx[i].sender;
      const plan = plans[i];
      const params = sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) continue;
      Object.assign(params.encodings[0], plan.enc);
      if (plan.extra) Object.assign(params.encodings[0], { priority: "high", networkPriority: "high" });
      if (plan.pref) /** @type {any} */ (params).degradationPreference = plan.pref;
      try {
        await whileLinked(link, sender.setParameters(params));
      } catch (err) {
        if (err === GONE) return;
        try {
          const again = sender.getParameters();
          if (!again.encodings || again.encodings.length === 0) continue;
          Object.assign(again.encodings[0], plan.enc);
          await whileLinked(link, sender.setParameters(again));
        } catch {
          // not negotiated yet, or dropped
        }
      }
    }
  }

  // ---- speaking and ping ----

  #startMeter() {
    this.#stopMeter();
    this.ticks = 0;
    this.meter = setInterval(() => void this.#tick(), METER_MS);
    this.#meterTimer = this.meter;
  }

  #stopMeter() {
    if (this.#meterTimer !== null) clearInterval(this.#meterTimer);
    this.#meterTimer = null;
    this.meter = null;
  }

  async #tick() {
    this.ticks += 1;
    if (this.ticks % PING_EVERY === 0) void this.#measurePing();
    if (!settings.speakingRings) {
      if (this.speaking.size > 0) {
        this.speaking.clear();
        this.#emit("speaking");
      }
      return;
    }
    const mono = performance.now();
    const wall = Date.now();
    for (const link of this.links.values()) {
      const receiver = link.tx[0]?.receiver;
      if (!receiver || typeof receiver.getSynchronizationSources !== "function") continue;
      const src = receiver.getSynchronizationSources()[0];
      if (!src) continue;
      const age = Math.min(Math.abs(wall - src.timestamp), Math.abs(mono - src.timestamp));
      if (age < 1000 && typeof src.audioLevel === "number" && src.audioLevel > LOUD) this.levels.set(link.id, mono);
    }
    const me = this.#myId();
    const mic = this.local.mic;
    const first = this.links.values().next().value;
    if (first && first.tx[0] && mic && mic.enabled && me !== null) {
      if ((await this.#ownLevel(first, mic)) > LOUD) this.levels.set(me, performance.now());
    }
    if (!this.active) return;
    const now = performance.now();
    const micLive = Boolean(this.local.mic && this.local.mic.enabled);
    /** @type {Set<string>} */
    const next = new Set();
    for (const [id, at] of this.levels) {
      if (id === me && !micLive) continue;
      if (now - at < SPEAK_HOLD_MS) next.add(id);
    }
    let changed = next.size !== this.speaking.size;
    if (!changed) for (const id of next) if (!this.speaking.has(id)) changed = true;
    if (!changed) return;
    this.speaking.clear();
    for (const id of next) this.speaking.add(id);
    this.#emit("speaking");
  }

  /**
   * My own level: the engine's measure of what my sender sends where it
   * reports one, else an analyser on my microphone.
   * @param {PeerLink} link @param {MediaStreamTrack} mic
   * @returns {Promise<number>}
   */
  async #ownLevel(link, mic) {
    if (this.#noLevel >= NO_LEVEL_READS) return this.#analyserLevel(mic);
    let level = -1;
    try {
      const stats = await link.tx[0].sender.getStats();
      stats.forEach((r) => {
        if (r.type === "media-source" && r.kind === "audio" && typeof r.audioLevel === "number") level = Math.max(level, r.audioLevel);
      });
    } catch {
      return 0;
    }
    this.#noLevel = level < 0 ? this.#noLevel + 1 : 0;
    return Math.max(level, 0);
  }

  /** The peak of the latest samples of my microphone. @param {MediaStreamTrack} mic */
  #analyserLevel(mic) {
    let a = this.#analyser;
    if (!a || a.track !== mic) {
      this.#closeAnalyser();
      if (typeof AudioContext !== "function") return 0;
      try {
        a = { track: mic, level: openLevel(new MediaStream([mic])) };
      } catch {
        return 0;
      }
      this.#analyser = a;
    }
    return a.level.peak();
  }

  #closeAnalyser() {
    const a = this.#analyser;
    this.#analyser = null;
    if (a) a.level.close();
  }

  async #measurePing() {
    /** @type {number[]} */
    const rtts = [];
    for (const link of [...this.links.values()]) {
      const state = link.pc.connectionState;
      if ((state !== "connected" && state !== "disconnected") || !link.tx[0]) continue;
      try {
        const stats = await link.tx[0].sender.getStats();
        stats.forEach((r) => {
          if (state !== "connected") return;
          if (r.type === "candidate-pair" && r.nominated && r.state === "succeeded" && r.currentRoundTripTime) {
            rtts.push(r.currentRoundTripTime * 1000);
          }
        });
        this.#heardFrom(link, receivedBytes(stats));
      } catch {
        // no statistics this time
      }
    }
    if (!this.active) return;
    const value = rtts.length ? Math.round(rtts.reduce((a, b) => a + b, 0) / rtts.length) : null;
    if (value === this.ping) return;
    this.ping = value;
    this.#emit("ping");
  }

  /**
   * A peer whose browser stopped leaves its link "connected" (or
   * "disconnected", on the answering side, which never restarts) for as long
   * as the engine's consent checks take to give up; a link on which nothing
   * at all arrives for SILENT_MS is made again (or, on the answering side,
   * dropped for the peer to offer anew) without waiting for the relay.
   * @param {PeerLink} link @param {number} rx bytes received, -1 when unknown
   */
  #heardFrom(link, rx) {
    if (this.links.get(link.id) !== link) return;
    if (rx < 0) {
      if (link.rx < 0) return;
      // it told its bytes before: with no pair left at all (Firefox, after an
      // ICE restart that found no path) nothing can arrive
      rx = 0;
    }
    const now = performance.now();
    if (rx !== link.rx) {
      link.rx = rx;
      link.heard = now;
      return;
    }
    if (now - link.heard < SILENT_MS) return;
    link.heard = now;
    this.#enqueue(() => this.#recall(link));
  }
}

/**
 * Bytes received on the transports of a statistics report (the candidate
 * pairs where an engine reports no transport), or -1 when it tells neither.
 * @param {RTCStatsReport} stats
 */
function receivedBytes(stats) {
  let transport = -1;
  let pairs = -1;
  stats.forEach((r) => {
    if (typeof r.bytesReceived !== "number") return;
    if (r.type === "transport") transport = Math.max(transport, 0) + r.bytesReceived;
    else if (r.type === "candidate-pair") pairs = Math.max(pairs, 0) + r.bytesReceived;
  });
  return transport >= 0 ? transport : pairs;
}
