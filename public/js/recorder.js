// The screen recorder. Nothing leaves the device: inside the desktop shell a
// web recording streams into the media folder chunk by chunk, in a browser tab
// it is offered as a download when it stops. Where the shell has a recorder of
// its own, that one runs instead and this class only drives and polls it.

import { DESKTOP, recSetMic, recStart, recStatus, recStop, writeMedia } from "./native.js";
import { ignore } from "./ui.js";

/**
 * @typedef {object} RecStartArgs
 * @property {string} id            the chosen source's id
 * @property {30 | 60} fps
 * @property {boolean} systemAudio
 * @property {boolean} mic
 */

/**
 * @typedef {object} RecSource
 * @property {string} id
 * @property {"screen" | "window"} kind
 * @property {string} title
 * @property {string} [app]
 * @property {number} [width]
 * @property {number} [height]
 * @property {string} [thumb] image URL of a small preview
 */

/**
 * @typedef {object} RecStarted
 * @property {string} name the file being written
 */

/**
 * @typedef {object} RecStopped
 * @property {string} name
 * @property {number} secs
 * @property {number} size bytes
 */

/**
 * @typedef {object} RecStatusInfo
 * @property {boolean} [system_sound] false when the computer's sound cannot be kept apart from the call
 * @property {boolean} [ended]        the recording stopped by itself
 * @property {string} [error]
 */

/**
 * @typedef {object} WebRecord
 * @property {MediaRecorder} rec
 * @property {Promise<void>} done       resolved by the recorder's stop event
 * @property {Blob[]} chunks            held only in a browser tab
 * @property {(() => void)[]} cleanup   run in order after stopping
 * @property {string} name
 * @property {string} mimeType          "" when the engine's default was used
 * @property {() => Promise<void>} written the last chunk's write
 * @property {() => {kept: number, failure: string | null}} outcome chunks kept so far, and the first failed write
 * @property {MediaStreamTrack} video
 */

const POLL_MS = 1000;
const SLICE_MS = 2000;
const VIDEO_BPS = 4_000_000;
const REVOKE_MS = 10_000;

const NOTHING_RECORDED = "The recording was empty, so nothing was saved.";

const NO_SYSTEM_SOUND =
  "This version of Windows can't separate the call from your computer's sound, so only your mic is recorded.";

// H.264 first, so a hardware encoder is used where the engine has one.
const TYPES = [
  ["video/mp4;codecs=avc1.64001f,mp4a.40.2", "mp4"],
  ["video/mp4;codecs=avc1,opus", "mp4"],
  ["video/webm;codecs=h264,opus", "webm"],
  ["video/webm;codecs=vp8,opus", "webm"],
  ["video/webm", "webm"],
];

// Names given to this page's recordings: a second recording in the same
// second must not write into the first one's file.
/** @type {Set<string>} */
const usedNames = new Set();
// The last media write of any recording in this page; each write waits for it,
// so a new recording's first write never overtakes the previous one's last.
/** @type {Promise<void>} */
let lastWrite = Promise.resolve();

/** @param {string} base @param {string} ext */
function freshName(base, ext) {
  let name = `${base}.${ext}`;
  for (let n = 2; usedNames.has(name); n++) name = `${base} (${n}).${ext}`;
  usedNames.add(name);
  return name;
}

/** @param {number} n */
const two = (n) => String(n).padStart(2, "0");

/** Local date and time as "2026-03-05 09-07-02": safe inside a media file name. */
export function stamp(date = new Date()) {
  const d = date;
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}`
  );
}

/** @param {any} err */
function messageOf(err) {
  return err && typeof err.message === "string" && err.message ? err.message : String(err);
}

/** The engine can leave its own sound, and with it the call, out of a capture. */
function canKeepSoundApart() {
  try {
    return Boolean(navigator.mediaDevices.getSupportedConstraints().restrictOwnAudio);
  } catch {
    return false;
  }
}

/** @param {MediaStreamTrack | null | undefined} t */
const live = (t) => (t && t.readyState === "live" ? t : null);

/** @returns {[string, string]} the chosen type ("" for the engine's default) and its extension */
function chooseType() {
  for (const [type, ext] of TYPES) {
    try {
      if (MediaRecorder.isTypeSupported(type)) return [type, ext];
    } catch {
      // an engine that cannot judge a type simply does not get it
    }
  }
  return ["", "webm"];
}

/** @param {(() => void)[]} fns */
function runAll(fns) {
  for (const fn of fns) {
    try {
      fn();
    } catch {
      // one failing clean-up must not keep the others from running
    }
  }
}

/** The user's choice of screen for a recording without a screen share. @param {boolean} apart */
function askDisplay(apart) {
  const audio = apart
    ? { restrictOwnAudio: true, echoCancellation: false, noiseSuppression: false, autoGainControl: false }
    : false;
  return navigator.mediaDevices.getDisplayMedia(
    /** @type {any} */ ({
      video: { frameRate: { ideal: 30, max: 30 } },
      audio,
      selfBrowserSurface: "exclude",
      systemAudio: apart ? "include" : "exclude",
    }),
  );
}

/**
 * A MediaRecorder of the picture with the live sounds mixed into one track.
 * A failure runs `cleanup` first, so a capture of our own stops with it.
 * @param {MediaStreamTrack} video
 * @param {(MediaStreamTrack | null)[]} sounds
 * @param {(() => void)[]} cleanup
 */
function newRecorder(video, sounds, cleanup) {
  try {
    const sources = sounds.filter((t) => t !== null);
    /** @type {MediaStreamTrack | null} */
    let audio = sources.length === 1 ? sources[0] : null;
    if (sources.length === 2) {
      const ctx = new AudioContext();
      cleanup.push(() => void ctx.close().catch(ignore("already closed")));
      const dest = ctx.createMediaStreamDestination();
      for (const t of sources) ctx.createMediaStreamSource(new MediaStream([t])).connect(dest);
      audio = dest.stream.getAudioTracks()[0] ?? null;
    }
    const [type, ext] = chooseType();
    const stream = new MediaStream(audio ? [video, audio] : [video]);
    /** @type {MediaRecorderOptions} */
    const options = { videoBitsPerSecond: VIDEO_BPS };
    if (type) options.mimeType = type;
    return { rec: new MediaRecorder(stream, options), type, ext };
  } catch (err) {
    runAll(cleanup);
    throw err;
  }
}

/**
 * Where the recorder's chunks go: kept in memory in a tab, appended to the
 * file `name` in the desktop shell; `failed` runs once a write fails.
 * @param {MediaRecorder} rec @param {string} name @param {() => void} failed
 * @returns {Pick<WebRecord, "done" | "chunks" | "written" | "outcome">}
 */
function collect(rec, name, failed) {
  /** @type {Blob[]} */
  const chunks = [];
  /** @type {Promise<void>} */
  let chain = Promise.resolve();
  let first = true;
  let kept = 0;
  /** @type {string | null} */
  let failure = null;
  rec.addEventListener("dataavailable", (ev) => {
    const blob = /** @type {BlobEvent} */ (ev).data;
    if (!blob || blob.size === 0) return;
    if (!DESKTOP) {
      chunks.push(blob);
      kept++;
      return;
    }
    // after a failed write the file is incomplete: nothing more goes into it
    if (failure !== null) return;
    const append = !first;
    first = false;
    // bytes are read only when the previous write is done, so one chunk at a time is in memory
    chain = lastWrite = lastWrite.then(async () => {
      if (failure !== null) return;
      try {
        await writeMedia("video", name, await blob.arrayBuffer(), append);
        kept++;
      } catch (err) {
        failure = String(err);
        failed();
      }
    });
  });
  /** @type {Promise<void>} */
  const done = new Promise((resolve) => rec.addEventListener("stop", () => resolve(undefined), { once: true }));
  return { done, chunks, written: () => chain, outcome: () => ({ kept, failure }) };
}

/** Asks before the page unloads while `busy()`; returns the function that stops asking. @param {() => boolean} busy */
function guardUnload(busy) {
  /** @param {BeforeUnloadEvent} ev */
  const guard = (ev) => {
    if (!busy()) return;
    ev.preventDefault();
    ev.returnValue = "";
  };
  window.addEventListener("beforeunload", guard);
  return () => window.removeEventListener("beforeunload", guard);
}

export class Recorder extends EventTarget {
  constructor() {
    super();
    /** @type {null | "native" | "web"} */
    this.mode = null;
    this.startedAt = 0;
    this.name = "";
    /** @type {WebRecord | null} */
    this.web = null;
    /** @type {ReturnType<typeof setInterval> | null} */
    this.poll = null;
    this.noted = false;
    /** @type {Promise<void> | null} */
    this.stopping = null;
    // counts web starts and stops: a capture that comes back to an older count is stale
    this.starts = 0;
  }

  get active() {
    return this.mode !== null;
  }

  /** @returns {MediaStreamTrack | null} */
  get video() {
    return this.web ? this.web.video : null;
  }

  /** @param {string} type @param {any} [detail] */
  emit(type, detail = null) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /** @param {RecStartArgs} args */
  async startNative(args) {
    if (this.active) return;
    /** @type {RecStarted} */
    const started = await recStart(args);
    this.mode = "native";
    this.name = started && typeof started.name === "string" ? started.name : "";
    this.startedAt = Date.now();
    this.noted = false;
    const poll = setInterval(() => void this.pollNative(poll), POLL_MS);
    this.poll = poll;
    this.emit("change");
  }

  /** @param {ReturnType<typeof setInterval>} poll */
  async pollNative(poll) {
    if (this.mode !== "native" || this.poll !== poll) return;
    /** @type {RecStatusInfo | null} */
    let info = null;
    try {
      info = await recStatus();
    } catch {
      info = null;
    }
    // a stop (or another recording) may have begun while the answer travelled
    if (this.mode !== "native" || this.poll !== poll) return;
    if (!info || typeof info !== "object") return;
    if (info.system_sound !== true && !this.noted) {
      this.noted = true;
      this.emit("note", { message: NO_SYSTEM_SOUND });
    }
    const error = typeof info.error === "string" ? info.error : "";
    if (info.ended === true || error) {
      if (error) this.emit("error", { message: error });
      void this.stop();
    }
  }

  /**
   * @param {{screen?: MediaStreamTrack | null, screenAudio?: MediaStreamTrack | null, mic?: MediaStreamTrack | null}} tracks
   */
  async startWeb({ screen = null, screenAudio = null, mic = null } = {}) {
    if (this.active) return;
    const start = ++this.starts;
    const apart = canKeepSoundApart();
    /** @type {(() => void)[]} */
    const cleanup = [];
    let video = screen;
    let sound = screenAudio;
    if (!video) {
      const capture = await askDisplay(apart);
      cleanup.push(() => capture.getTracks().forEach((t) => t.stop()));
      video = capture.getVideoTracks()[0] ?? null;
      sound = capture.getAudioTracks()[0] ?? null;
      // A stop (the room was left) or a newer start came while the picker was open.
      if (start !== this.starts) {
        runAll(cleanup);
        throw new DOMException("The recording was cancelled", "AbortError");
      }
      if (this.active || !video) {
        runAll(cleanup);
        if (this.active) return;
        throw new Error("The screen capture has no picture");
      }
    }
    const { rec, type, ext } = newRecorder(video, [apart ? live(sound) : null, live(mic)], cleanup);
    const name = freshName(`zell chat ${stamp()}`, ext);
    const sink = collect(rec, name, () => {
      if (this.web && this.web.rec === rec) void this.stop();
    });
    const track = video;
    const onEnded = () => {
      if (this.web && this.web.video === track) void this.stop();
    };
    track.addEventListener("ended", onEnded, { once: true });
    cleanup.push(() => track.removeEventListener("ended", onEnded));
    // a tab's recording lives only in memory until it stops: closing the tab would lose it
    if (!DESKTOP) cleanup.push(guardUnload(() => this.web !== null && this.web.rec === rec));

    try {
      rec.start(SLICE_MS);
    } catch (err) {
      runAll(cleanup);
      throw err;
    }
    this.web = { rec, cleanup, name, mimeType: type, video: track, ...sink };
    this.mode = "web";
    this.name = name;
    this.startedAt = Date.now();
    this.emit("change");
  }

  /** Native only: the microphone on or off while recording. @param {boolean} on */
  setMic(on) {
    if (this.mode === "native") void recSetMic(Boolean(on));
  }

  /** @returns {Promise<void>} the stop in progress; never rejects */
  stop() {
    // a web start still waiting for the user's choice of screen is off
    this.starts++;
    if (this.stopping) return this.stopping;
    const p = this.stopNow().finally(() => {
      if (this.stopping === p) this.stopping = null;
    });
    this.stopping = p;
    return p;
  }

  async stopNow() {
    if (!this.active) return;
    const secs = Math.round((Date.now() - this.startedAt) / 1000);
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;

    if (this.mode === "native") {
      this.mode = null;
      this.emit("change");
      try {
        /** @type {RecStopped} */
        const out = await recStop();
        this.emit("saved", { name: out?.name, kind: "video", secs: out?.secs, size: out?.size });
      } catch (err) {
        this.emit("error", { message: messageOf(err) });
      }
      return;
    }

    const web = /** @type {WebRecord} */ (this.web);
    this.web = null;
    this.mode = null;
    this.emit("change");
    try {
      if (web.rec.state !== "inactive") web.rec.stop();
    } catch {
      // already stopping on its own; its stop event still comes
    }
    await web.done;
    await web.written();
    runAll(web.cleanup);

    // only a file that holds the whole recording counts as saved
    const { kept, failure } = web.outcome();
    if (failure !== null) {
      this.emit("error", { message: `Couldn't save the recording: ${failure}` });
      return;
    }
    if (kept === 0) {
      this.emit("error", { message: NOTHING_RECORDED });
      return;
    }
    if (DESKTOP) {
      this.emit("saved", { name: web.name, kind: "video", secs });
      return;
    }
    const type = web.mimeType ? web.mimeType.split(";")[0] : "video/webm";
    const url = URL.createObjectURL(new Blob(web.chunks, { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = web.name;
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
    this.emit("saved", { name: web.name, kind: "video", secs, download: true });
  }
}
