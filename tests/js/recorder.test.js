// The web recorder inside the desktop shell, with a stand-in bridge, a stand-in
// MediaRecorder that hands out chunks when told, and a fixed clock: what reaches
// "media_write", and which events (and file names) come out.

import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";
import { installBridge, settle } from "./lib/stub-bridge.js";
import { freshImport } from "./lib/stub-storage.js";

process.env.TZ = "UTC";
const bridge = installBridge(); // before the first import: the page decides once
const NOW = Date.UTC(2026, 11, 16, 10, 46, 11);
const NAME = "zell chat 2026-12-16 10-46-11.webm";

class FakeTrack extends EventTarget {
  constructor(kind) {
    super();
    this.kind = kind;
    this.readyState = "live";
  }
  stop() {
    this.readyState = "ended";
  }
}

class FakeStream {
  constructor(tracks = []) {
    this.tracks = tracks;
  }
  getTracks() {
    return this.tracks.slice();
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
}

/** @type {FakeMediaRecorder[]} */
let made = [];

class FakeMediaRecorder extends EventTarget {
  static isTypeSupported(type) {
    return type.startsWith("video/webm");
  }
  constructor(stream, options) {
    super();
    this.stream = stream;
    this.options = options;
    this.state = "inactive";
    made.push(this);
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    queueMicrotask(() => this.dispatchEvent(new Event("stop")));
  }
  /** Hands out one chunk of `size` bytes. */
  chunk(size) {
    const ev = new Event("dataavailable");
    Object.assign(ev, { data: new Blob([new Uint8Array(size)]) });
    this.dispatchEvent(ev);
  }
}

/** getDisplayMedia answers from this queue of deferred captures. */
let pickers = [];
function picker() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  const tracks = [new FakeTrack("video")];
  pickers.push({ promise, tracks, open: () => resolve(new FakeStream(tracks)) });
}

Object.defineProperty(globalThis, "navigator", {
  configurable: true,
  value: {
    mediaDevices: {
      getSupportedConstraints: () => ({}),
      getDisplayMedia: () => {
        const p = pickers.shift();
        if (!p) return Promise.resolve(new FakeStream([new FakeTrack("video")]));
        return p.promise;
      },
    },
  },
});
Object.assign(globalThis, { MediaStream: FakeStream, MediaRecorder: FakeMediaRecorder, window: new EventTarget() });

/** Each write waits for `release(i)` when held, then answers from `answer(i)`. */
let writes = [];
let held = false;
let answer = (_i) => "ok";
bridge.handlers.media_write = (body, options) => {
  const i = writes.length;
  let release;
  const gate = held ? new Promise((r) => (release = r)) : Promise.resolve();
  writes.push({ headers: options.headers, size: body.byteLength, release: () => release?.() });
  return gate.then(() => {
    const a = answer(i);
    if (a !== "ok") throw a;
    return `/Videos/zell chat/${options.headers["x-name"]}`;
  });
};

/** A fresh recorder module (its own names and write queue) and an event log. */
async function fresh() {
  const { Recorder } = await freshImport("../../public/js/recorder.js", import.meta.url);
  const rec = new Recorder();
  /** @type {any[]} */
  const events = [];
  for (const type of ["change", "saved", "error", "note"]) {
    rec.addEventListener(type, (e) => events.push(e.detail ? [type, e.detail] : [type]));
  }
  return { rec, events, Recorder };
}

/** Lets the page's promise chains run until `cond` holds (bounded). */
async function until(cond, what) {
  for (let i = 0; i < 500; i++) {
    if (cond()) return;
    await settle();
  }
  throw new Error(`never happened: ${what}`);
}
/** @param {any[]} events */
const ended = (events) => events.some(([type]) => type === "saved" || type === "error");

const sent = () => writes.map((w) => [w.headers["x-name"], w.headers["x-append"]]);
const last = () => made[made.length - 1];

beforeEach(() => {
  mock.timers.enable({ apis: ["Date"], now: NOW });
  made = [];
  pickers = [];
  writes = [];
  held = false;
  answer = () => "ok";
});
afterEach(() => mock.timers.reset());

describe("chunk writes and the result", () => {
  test("every write failing: one write, then the recording ends with the error and no saved", async () => {
    const { rec, events } = await fresh();
    answer = () => "disk full";
    await rec.startWeb({});
    last().chunk(10);
    last().chunk(20); // queued behind the failing one, never written
    await until(() => ended(events), "the result");
    assert.equal(rec.active, false);
    assert.deepEqual(sent(), [[NAME, "0"]]);
    last().chunk(30);
    await settle();
    assert.equal(writes.length, 1);
    assert.deepEqual(events, [["change"], ["change"], ["error", { message: "Couldn't save the recording: disk full" }]]);
  });

  test("the second write failing: the first stays, nothing more is written, error and no saved", async () => {
    const { rec, events } = await fresh();
    answer = (i) => (i === 1 ? "No space left on device (os error 28)" : "ok");
    await rec.startWeb({});
    last().chunk(10);
    await until(() => writes.length === 1, "the first write");
    last().chunk(20);
    await until(() => ended(events), "the result");
    last().chunk(30);
    await settle();
    assert.deepEqual(sent(), [
      [NAME, "0"],
      [NAME, "1"],
    ]);
    assert.deepEqual(events, [
      ["change"],
      ["change"],
      ["error", { message: "Couldn't save the recording: No space left on device (os error 28)" }],
    ]);
  });

  test("a recording stopped before any chunk says so and is not saved", async () => {
    const { rec, events } = await fresh();
    await rec.startWeb({});
    await rec.stop();
    assert.deepEqual(writes, []);
    assert.deepEqual(events, [["change"], ["change"], ["error", { message: "The recording was empty, so nothing was saved." }]]);
  });
});

describe("file names and the order of writes", () => {
  test("two recordings within one second get two files", async () => {
    const { rec, events, Recorder } = await fresh();
    for (let i = 0; i < 2; i++) {
      await rec.startWeb({});
      last().chunk(10);
      mock.timers.tick(400);
      await rec.stop();
    }
    // another room's recorder in the same page counts too
    const other = new Recorder();
    await other.startWeb({});
    last().chunk(10);
    await other.stop();
    const second = "zell chat 2026-12-16 10-46-11 (2).webm";
    const third = "zell chat 2026-12-16 10-46-11 (3).webm";
    assert.deepEqual(sent(), [
      [NAME, "0"],
      [second, "0"],
      [third, "0"],
    ]);
    assert.deepEqual(events, [
      ["change"],
      ["change"],
      ["saved", { name: NAME, kind: "video", secs: 0 }],
      ["change"],
      ["change"],
      ["saved", { name: second, kind: "video", secs: 0 }],
    ]);
  });

  test("a start while the previous stop still writes: the new writes wait for the old one's answer", async () => {
    const { rec, events } = await fresh();
    held = true;
    await rec.startWeb({});
    const a = last();
    a.chunk(10);
    await until(() => writes.length === 1, "the first write");
    mock.timers.tick(3000);
    const stopA = rec.stop();
    await settle();
    await rec.startWeb({}); // mode is already null: starts at once
    const b = last();
    assert.notEqual(a, b);
    b.chunk(20);
    await settle();
    assert.equal(writes.length, 1, "the new recording's write waits");
    assert.deepEqual(events, [["change"], ["change"], ["change"]]);
    writes[0].release();
    await stopA;
    await until(() => writes.length === 2, "the new recording's first write");
    writes[1].release();
    await rec.stop();
    const second = "zell chat 2026-12-16 10-46-14.webm";
    assert.deepEqual(sent(), [
      [NAME, "0"],
      [second, "0"],
    ]);
    assert.deepEqual(events, [
      ["change"],
      ["change"],
      ["change"],
      ["saved", { name: NAME, kind: "video", secs: 3 }],
      ["change"],
      ["saved", { name: second, kind: "video", secs: 0 }],
    ]);
  });
});

describe("a start overtaken while the screen picker is open", () => {
  test("a stop, or a newer start, stops the capture that comes back late, and nothing records", async () => {
    const { rec, events } = await fresh();
    picker();
    const [gone] = pickers;
    const first = rec.startWeb({});
    await rec.stop(); // the room is left while the picker is open
    gone.open();
    const err = await first.then(
      () => null,
      (e) => e,
    );
    assert.equal(err?.name, "AbortError");
    assert.deepEqual(
      gone.tracks.map((t) => t.readyState),
      ["ended"],
    );
    assert.equal(rec.active, false);
    assert.deepEqual(made, []);

    picker();
    picker();
    const [older, newer] = pickers.slice();
    const a = rec.startWeb({});
    const b = rec.startWeb({});
    older.open();
    newer.open();
    const errA = await a.then(
      () => null,
      (e) => e,
    );
    await b;
    assert.equal(errA?.name, "AbortError");
    assert.equal(older.tracks[0].readyState, "ended");
    assert.equal(newer.tracks[0].readyState, "live");
    assert.equal(rec.video, newer.tracks[0]);
    assert.deepEqual(events, [["change"]]);
    await rec.stop();
  });
});
