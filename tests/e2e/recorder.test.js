// The screen recorder and the record picker in real Chromium with a fake screen
// and microphone: downloads in a browser tab, chunked writes through a
// stand-in desktop bridge, the native recorder's commands, and the picker's
// sources and saved recordings.

import { test, describe, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { stat } from "node:fs/promises";
import { chromium } from "playwright-core";
import { CHROMIUM, FLAGS } from "./lib/browser.js";
import { startPages } from "./lib/static-server.js";
import { useFixture } from "../js/lib/fixture.js";
import { enter, freshSecret, startApp, toasts as roomToasts, until } from "./lib/room-helpers.js";

const NAME_RE = /^zell chat \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.(webm|mp4)$/;

const MEDIA = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];
const pages = useFixture(() => startPages({ args: MEDIA }));
/** @type {import("playwright-core").Page | null} */
let page = null;
/** @type {string[]} */
let pageErrors = [];

// A fake clock belongs to a whole context, and the pages above share one:
// tests on a clock get a context of their own in a second browser.
/** @type {Promise<import("playwright-core").Browser> | null} */
let clockBrowser = null;
/** @type {import("playwright-core").BrowserContext | null} */
let clockContext = null;
const launchClockBrowser = () =>
  (clockBrowser ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...MEDIA] }));

afterEach(async () => {
  const errors = pageErrors;
  await page?.close();
  page = null;
  await clockContext?.close();
  clockContext = null;
  assert.deepEqual(errors, []);
});

after(async () => {
  await (await clockBrowser)?.close();
});

// Runs before the page's modules: a stand-in for the shell's bridge that logs
// every call, answers from `__stub.handlers`, and keeps what "media_write"
// receives, and the first bytes of the file the writes make. With
// `holdFirst`, the first write lasts until `__stub.release()`, so overlapping
// writes would show.
function stubBridge() {
  let release = () => {};
  const held = new Promise((r) => (release = r));
  const s = {
    calls: [],
    writes: [],
    head: [],
    handlers: { rec_supported: () => true },
    inFlight: 0,
    maxInFlight: 0,
    holdFirst: false,
    release: () => release(),
  };
  Object.defineProperty(window, "__stub", { value: s });
  window.__DESKTOP_BRIDGE__ = {
    invoke(cmd, args, options) {
      const raw = args instanceof Uint8Array;
      s.calls.push({ cmd, args: raw ? null : (args ?? null) });
      if (cmd === "media_write") {
        const index = s.writes.length;
        const w = { headers: options?.headers ?? null, size: raw ? args.byteLength : -1 };
        s.writes.push(w);
        // a loaded engine may hand out the header's first byte as a piece of its own
        if (raw) s.head.push(...Array.from(args.subarray(0, 8 - s.head.length)));
        s.inFlight++;
        s.maxInFlight = Math.max(s.maxInFlight, s.inFlight);
        return (index === 0 && s.holdFirst ? held : Promise.resolve()).then(() => {
          s.inFlight--;
          return `/media/${options?.headers?.["x-name"]}`;
        });
      }
      const fn = s.handlers[cmd];
      if (!fn) return Promise.reject(`unknown command ${cmd}`);
      return Promise.resolve().then(() => fn(args));
    },
  };
}

/**
 * Opens the test page, with the stand-in bridge when `bridge`; with `clock`,
 * in a context of its own whose page runs on a paused fake clock.
 */
async function open({ bridge = false, clock = false } = {}) {
  if (clock) clockContext = await (await launchClockBrowser()).newContext({ viewport: { width: 1280, height: 800 } });
  page = await (clock ? clockContext : pages.browser).newPage();
  pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") pageErrors.push(`console: ${m.text()}`);
  });
  if (bridge) await page.addInitScript(stubBridge);
  const t0 = Date.parse("2026-03-05T09:00:00Z");
  if (clock) await page.clock.install({ time: t0 });
  await page.goto(`${pages.server.origin}/test/rec-page.html`);
  // polled from here, not with page timers, which a fake clock may hold
  const p = page;
  await until(() => p.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the test page" });
  if (clock) await page.clock.pauseAt(t0 + 60_000);
  return page;
}

const eventTypes = (p) => p.evaluate(() => T.events.map((e) => e.type));
/** Waits until the running web recording has handed out `n` pieces of data. */
// Both polled from here, so that they work on a fake clock too.
const pieces = (p, n = 1) =>
  until(() => p.evaluate((n) => T.pieces.length >= n, n), { timeout: 30_000, what: `${n} pieces of the recording` });
const waitSaved = (p, timeout = 15_000) =>
  until(() => p.evaluate(() => T.events.some((e) => e.type === "saved" || (e.type === "error" && !T.rec.active))), {
    timeout,
    what: "the recording's end",
  });

describe("web recorder in a browser tab", () => {
  test("stopping downloads the file once, named by date and time, and two stops share one promise", async () => {
    // the length in seconds is read from the page's clock, held still until it is run
    await open({ clock: true });
    const p = page;
    await p.evaluate(() => T.rec.startWeb({ screen: null, screenAudio: null, mic: null }));
    assert.equal(await p.evaluate(() => T.rec.mode), "web");
    assert.match(await p.evaluate(() => T.rec.name), NAME_RE);
    // the first piece comes a time slice after the start, however busy the engine is
    await pieces(p);
    await p.clock.runFor(2500);
    const [download, same] = await Promise.all([
      page.waitForEvent("download", { timeout: 15_000 }),
      page.evaluate(() => {
        const a = T.rec.stop();
        const b = T.rec.stop();
        return a === b && T.rec.mode === null;
      }),
    ]);
    assert.equal(same, true);
    await waitSaved(page);
    assert.match(download.suggestedFilename(), NAME_RE);
    assert.ok((await stat(await download.path())).size > 0);
    const events = await page.evaluate(() => T.events);
    assert.deepEqual(events.map((e) => e.type), ["change", "change", "saved"]);
    const saved = events[2].detail;
    assert.equal(saved.name, download.suggestedFilename());
    assert.equal(saved.kind, "video");
    assert.equal(saved.download, true);
    assert.ok(saved.secs >= 2 && saved.secs <= 5, `secs ${saved.secs}`);
    // the recorder's own capture is stopped with the recording
    assert.equal(await page.evaluate(() => T.rec.video), null);
  });

  test("a refused capture rejects the start and leaves the recorder idle", async () => {
    await open();
    const name = await page.evaluate(async () => {
      navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
      try {
        await T.rec.startWeb({});
        return "started";
      } catch (err) {
        return err.name;
      }
    });
    assert.equal(name, "NotAllowedError");
    assert.equal(await page.evaluate(() => T.rec.active), false);
    assert.deepEqual(await eventTypes(page), []);
  });

  test("a running screen share is recorded without asking again, kept live, and its end stops the recording", async () => {
    await open();
    const out = await page.evaluate(async () => {
      const share = await navigator.mediaDevices.getDisplayMedia({ video: true });
      const screen = share.getVideoTracks()[0];
      let asked = 0;
      const real = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getDisplayMedia = (c) => {
        asked++;
        return real(c);
      };
      await T.rec.startWeb({ screen, screenAudio: null, mic: null });
      const recorded = T.rec.video === screen;
      window.__screen = screen;
      return { asked, recorded };
    });
    assert.deepEqual(out, { asked: 0, recorded: true });
    // a stop before the engine has encoded anything would rightly save nothing
    await pieces(page);
    // the share ending on its own (the user stopped it) fires "ended" on the track
    await page.evaluate(() => __screen.dispatchEvent(new Event("ended")));
    await waitSaved(page);
    assert.equal(await page.evaluate(() => T.rec.active), false);
    assert.equal(await page.evaluate(() => __screen.readyState), "live");
    assert.deepEqual(await eventTypes(page), ["change", "change", "saved"]);
  });

  test("audio: the computer's sound only where it can be kept apart, mixed with the mic when both exist", async () => {
    await open();
    const cases = [
      { apart: false, sound: true, mic: true, want: "mic" },
      { apart: false, sound: true, mic: false, want: "none" },
      { apart: true, sound: true, mic: false, want: "sound" },
      { apart: true, sound: false, mic: true, want: "mic" },
      { apart: true, sound: true, mic: true, want: "mixed" },
    ];
    for (const c of cases) {
      const got = await page.evaluate(async (c) => {
        const md = navigator.mediaDevices;
        if (!window.__orig) window.__orig = md.getSupportedConstraints.bind(md);
        md.getSupportedConstraints = () => ({ ...window.__orig(), restrictOwnAudio: c.apart });
        const share = await md.getDisplayMedia({ video: true });
        const screen = share.getVideoTracks()[0];
        const sound = c.sound ? (await md.getUserMedia({ audio: true })).getAudioTracks()[0] : null;
        const mic = c.mic ? (await md.getUserMedia({ audio: true })).getAudioTracks()[0] : null;
        await T.rec.startWeb({ screen, screenAudio: sound, mic });
        const ids = T.rec.web.rec.stream.getAudioTracks().map((t) => t.id);
        await T.rec.stop();
        share.getTracks().forEach((t) => t.stop());
        if (ids.length === 0) return "none";
        if (ids.length > 1) return "many";
        if (mic && ids[0] === mic.id) return "mic";
        if (sound && ids[0] === sound.id) return "sound";
        return "mixed";
      }, c);
      assert.equal(got, c.want, JSON.stringify(c));
    }
  });

  test("the display capture asks for sound only where it can be kept apart", async () => {
    await open();
    for (const apart of [false, true]) {
      const asked = await page.evaluate(async (apart) => {
        const md = navigator.mediaDevices;
        if (!window.__orig) window.__orig = md.getSupportedConstraints.bind(md);
        md.getSupportedConstraints = () => ({ ...window.__orig(), restrictOwnAudio: apart });
        let seen = null;
        md.getDisplayMedia = (c) => {
          seen = c;
          return Promise.reject(new DOMException("cancelled", "AbortError"));
        };
        await T.rec.startWeb({}).catch(() => {});
        return seen;
      }, apart);
      assert.deepEqual(asked.video, { frameRate: { ideal: 30, max: 30 } });
      assert.equal(asked.selfBrowserSurface, "exclude");
      assert.equal(asked.systemAudio, apart ? "include" : "exclude");
      assert.deepEqual(
        asked.audio,
        apart ? { restrictOwnAudio: true, echoCancellation: false, noiseSuppression: false, autoGainControl: false } : false,
      );
    }
  });
});

describe("web recorder in the desktop shell", () => {
  // The shell's engine records only webm, whose chunks follow the time slice;
  // a newer engine's mp4 muxer hands out data only at fragment boundaries.
  const cases = [
    { title: "webm chunks stream into the media folder one write at a time", webmOnly: true, least: 3 },
    { title: "the engine's first choice of type streams the same way", webmOnly: false, least: 2 },
  ];
  for (const { title, webmOnly, least } of cases) {
    test(title, async () => {
      await open({ bridge: true });
      // the first write lasts until `least` chunks are out, so the later ones have to wait their turn
      await page.evaluate(
        ({ webmOnly }) => {
          __stub.holdFirst = true;
          if (webmOnly) {
            const real = MediaRecorder.isTypeSupported.bind(MediaRecorder);
            MediaRecorder.isTypeSupported = (t) => !t.startsWith("video/mp4") && real(t);
          }
        },
        { webmOnly },
      );
      await page.evaluate(() => T.rec.startWeb({}));
      await pieces(page, least);
      await page.evaluate(() => {
        void T.rec.stop();
        __stub.release();
      });
      await waitSaved(page);
      const { writes, head, maxInFlight, events } = await page.evaluate(() => ({
        writes: __stub.writes,
        head: __stub.head,
        maxInFlight: __stub.maxInFlight,
        events: T.events,
      }));
      const saved = events.find((e) => e.type === "saved")?.detail;
      assert.ok(saved, "saved emitted");
      assert.match(saved.name, NAME_RE);
      assert.equal(saved.kind, "video");
      assert.equal(saved.download, undefined);
      assert.ok(writes.length >= least, `${writes.length} writes`);
      if (webmOnly) assert.match(saved.name, /\.webm$/);
      assert.equal(maxInFlight, 1);
      assert.deepEqual(
        writes.map((w) => w.headers["x-append"]),
        ["0", ...writes.slice(1).map(() => "1")],
      );
      for (const w of writes) {
        assert.equal(w.headers["x-kind"], "video");
        assert.equal(w.headers["x-name"], saved.name);
        assert.ok(w.size > 0);
      }
      // the file starts with the container's header: EBML for webm, "ftyp" for mp4
      if (saved.name.endsWith(".webm")) assert.deepEqual(head.slice(0, 4), [0x1a, 0x45, 0xdf, 0xa3]);
      else assert.equal(String.fromCharCode(...head.slice(4, 8)), "ftyp");
      const errors = events.filter((e) => e.type === "error").map((e) => e.detail.message);
      assert.deepEqual(errors, []);
      assert.equal(events.filter((e) => e.type === "saved").length, 1);
    });
  }
});

describe("native recorder", () => {
  // Each case: the answers of rec_status in turn (then null), rec_stop's answer
  // (or its failure), and the events expected.
  const cases = [
    {
      title: "a note once, then the recorder's own end saves",
      status: [{ system_sound: false }, { system_sound: false }, { system_sound: false, ended: true }],
      stop: { name: "clip.mp4", secs: 3, size: 1234 },
      want: [
        ["change", null],
        ["note", { message: "This version of Windows can't separate the call from your computer's sound, so only your mic is recorded." }],
        ["change", null],
        ["saved", { name: "clip.mp4", kind: "video", secs: 3, size: 1234 }],
      ],
    },
    {
      title: "a reported error stops; a failing rec_stop reports and saves nothing",
      status: ["throw", { system_sound: true, error: "encoder died" }],
      stop: "throw",
      want: [
        ["change", null],
        ["error", { message: "encoder died" }],
        ["change", null],
        ["error", { message: "no recording" }],
      ],
    },
  ];
  // The status is polled once a second, on the page's fake clock.
  const POLL_MS = 1000;
  for (const c of cases) {
    test(c.title, async () => {
      await open({ bridge: true, clock: true });
      await page.evaluate((c) => {
        const status = [...c.status];
        __stub.handlers.rec_start = (args) => ({ name: "clip.mp4", args });
        __stub.handlers.rec_status = () => {
          const next = status.shift() ?? null;
          if (next === "throw") throw "status failed";
          return next;
        };
        __stub.handlers.rec_stop = () => {
          if (c.stop === "throw") throw "no recording";
          return c.stop;
        };
      }, c);
      const args = { id: "screen:1", fps: 60, systemAudio: true, mic: false };
      await page.evaluate((args) => T.rec.startNative(args), args);
      assert.equal(await page.evaluate(() => T.rec.mode), "native");
      assert.equal(await page.evaluate(() => T.rec.name), "clip.mp4");
      const p = page;
      for (let i = 0; i < c.status.length; i++) await p.clock.runFor(POLL_MS);
      await until(() => p.evaluate(() => !T.rec.active && !T.rec.stopping), { what: "the stop" });
      // the poll must have ended with the stop: later polls would come now
      await p.clock.runFor(3 * POLL_MS);
      const events = await page.evaluate(() => T.events.map((e) => [e.type, e.detail]));
      assert.deepEqual(events, c.want);
      const calls = await page.evaluate(() => __stub.calls);
      assert.deepEqual(calls.find((x) => x.cmd === "rec_start").args, { args });
      assert.equal(calls.filter((x) => x.cmd === "rec_stop").length, 1);
    });
  }

  test("a failing rec_start rejects and changes nothing", async () => {
    await open({ bridge: true });
    const out = await page.evaluate(async () => {
      __stub.handlers.rec_start = () => {
        throw "unsupported";
      };
      try {
        await T.rec.startNative({ id: "x", fps: 30, systemAudio: true, mic: true });
        return "started";
      } catch (err) {
        return err;
      }
    });
    assert.equal(out, "unsupported");
    assert.equal(await page.evaluate(() => T.rec.active), false);
    assert.deepEqual(await eventTypes(page), []);
  });
});

const SOURCES = [
  { id: "s1", kind: "screen", title: "Built-in display", app: "", width: 2560, height: 1600, thumb: "" },
  { id: "s2", kind: "screen", title: "<b>Side</b>", app: "", width: 0, height: 1080, thumb: "" },
  { id: "w1", kind: "window", title: "Notes", app: "Editor", width: 800, height: 600, thumb: "data:image/png;base64,iVBORw0KGgo=" },
  { id: "w2", kind: "window", title: "Bare", thumb: "" },
];

const FILES = [
  { name: "zell chat 2026-03-05 09-07-02.webm", kind: "video", size: 2_500_000, modified: Date.parse("2026-03-05T09:07:40") },
  { name: "shot.png", kind: "picture", size: 2048, modified: Date.parse("2026-03-04T12:00:00") },
];

/**
 * Opens the picker with stubbed commands; `media_list` waits for `__release`
 * when `hold`; `clock` puts the page on a paused fake clock.
 */
async function openPicker(options, { sources = SOURCES, files = FILES, hold = false, clock = false } = {}) {
  await open({ bridge: true, clock });
  await page.evaluate(
    ({ options, sources, files, hold }) => {
      window.__started = [];
      __stub.handlers.rec_sources = () => {
        if (sources === "throw") throw "unsupported";
        return sources;
      };
      __stub.handlers.media_list = () =>
        hold ? new Promise((r) => (window.__release = () => r(files))) : files;
      for (const cmd of ["media_open", "media_reveal", "media_delete", "media_folder"]) {
        __stub.handlers[cmd] = () => null;
      }
      window.__startResult = "ok";
      window.__closePicker = T.openRecordPicker({
        ...options,
        onStart: async (args) => {
          __started.push(args);
          if (window.__startResult !== "ok") throw new Error(window.__startResult);
        },
      });
    },
    { options, sources, files, hold },
  );
}

const pickerOpen = () => page.evaluate(() => document.querySelector(".modal.picker") !== null);
const toasts = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));
const callsOf = (cmd) => page.evaluate((cmd) => __stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);

describe("record picker", () => {
  test("lists screens and windows, picks the first screen, starts with the saved options and closes", async () => {
    await openPicker({});
    const dialog = page.locator(".modal.picker");
    assert.equal(await dialog.getAttribute("aria-label"), "Record your screen");
    await page.waitForSelector('.src[data-id="s1"][aria-pressed="true"]', { timeout: 5000 });
    assert.equal(await page.locator('[data-act="start"]').isDisabled(), false);
    const screens = await page.$$eval(".src", (els) =>
      els.map((e) => [e.querySelector(".src-title").textContent, e.querySelector(".src-meta").textContent, !!e.querySelector("img")]),
    );
    assert.deepEqual(screens, [
      ["Built-in display", "2560×1600", false],
      ["<b>Side</b>", "", false],
    ]);
    await page.click('[data-tab="window"]');
    assert.equal(await page.getAttribute('[data-tab="window"]', "aria-selected"), "true");
    assert.equal(await page.getAttribute('[data-tab="screen"]', "aria-selected"), "false");
    const windows = await page.$$eval(".src", (els) =>
      els.map((e) => [e.dataset.id, e.querySelector(".src-meta").textContent, !!e.querySelector("img"), !!e.querySelector("svg")]),
    );
    assert.deepEqual(windows, [
      ["w1", "Editor · 800×600", true, false],
      ["w2", "", false, true],
    ]);
    // options are saved as soon as they change
    await page.selectOption('[data-o="fps"]', "60");
    await page.click('[data-o="mic"]');
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("zell.settings.v1")));
    assert.equal(saved.recFps, 60);
    assert.equal(saved.recMic, false);
    await page.click('.src[data-id="w1"]');
    assert.deepEqual(await page.$$eval('.src[aria-pressed="true"]', (els) => els.map((e) => e.dataset.id)), ["w1"]);
    await page.click('[data-act="start"]');
    await page.waitForFunction(() => !document.querySelector(".modal.picker"), null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => __started), [{ id: "w1", fps: 60, systemAudio: true, mic: false }]);
  });

  test("a failed start says why, enables the button again and reloads the sources", async () => {
    await openPicker({});
    await page.waitForSelector('.src[data-id="s1"][aria-pressed="true"]', { timeout: 5000 });
    await page.evaluate(() => (window.__startResult = "The window was closed"));
    await page.dblclick('.src[data-id="s2"]');
    await page.waitForFunction(() => document.querySelectorAll(".toast.bad").length > 0, null, { timeout: 5000 });
    assert.deepEqual(await toasts(), ["The window was closed"]);
    assert.equal(await pickerOpen(), true);
    assert.equal(await page.locator('[data-act="start"]').isDisabled(), false);
    await page.waitForFunction(() => __stub.calls.filter((c) => c.cmd === "rec_sources").length === 2, null, { timeout: 5000 });
    assert.deepEqual((await page.evaluate(() => __started)).map((a) => a.id), ["s2"]);
  });

  test("failing to list sources says so and shows the empty lines", async () => {
    await openPicker({}, { sources: "throw" });
    await page.waitForSelector(".empty-line", { timeout: 5000 });
    assert.equal(await page.textContent(".picker-body"), "No screens found.");
    assert.deepEqual(await toasts(), ["Couldn't list screens: unsupported"]);
    await page.click('[data-tab="window"]');
    assert.equal(await page.textContent(".picker-body"), "No open windows to record.");
    assert.equal(await page.locator('[data-act="start"]').isDisabled(), true);
  });

  test("as a viewer on the recordings tab: no foot there, no sources loaded, nothing starts", async () => {
    await openPicker({ canRecord: false, tab: "files" });
    await page.waitForSelector(".file-list", { timeout: 5000 });
    assert.equal(await page.locator(".picker-foot").isHidden(), true);
    await page.click('[data-tab="screen"]');
    assert.equal(await page.locator(".picker-foot").isVisible(), true);
    assert.equal(await page.locator('[data-act="start"]').isDisabled(), true);
    assert.equal((await page.textContent(".picker-body")).trim(), "Finding screens and windows…");
    assert.deepEqual(await callsOf("rec_sources"), []);
  });

  test("a viewer with sources shown starts nothing on a click or a double click", async () => {
    await openPicker({ canRecord: false });
    await page.waitForSelector('.src[data-id="s1"][aria-pressed="true"]', { timeout: 5000 });
    await page.dblclick('.src[data-id="s2"]');
    assert.equal(await page.locator('[data-act="start"]').isDisabled(), true);
    assert.deepEqual(await page.evaluate(() => __started), []);
    assert.equal(await pickerOpen(), true);
  });

  test("saved recordings: count, rows, play, show, open folder and a two-click delete", async () => {
    await openPicker({ tab: "files" });
    await page.waitForSelector(".file-list", { timeout: 5000 });
    assert.equal(await page.textContent(".files-head span"), "2 files");
    const rows = await page.$$eval(".file", (els) => els.map((e) => e.querySelector(".file-name").textContent));
    assert.deepEqual(rows, FILES.map((f) => f.name));
    assert.match(await page.textContent(".file .file-meta"), / · 2\.4 MB$/);
    const first = page.locator(".file").first();
    await first.locator('[data-f="open"]').click();
    await first.locator('[data-f="reveal"]').click();
    await page.click('[data-act="folder"]');
    const del = first.locator('[data-f="delete"]');
    await del.click();
    assert.equal(await del.getAttribute("title"), "Click again to delete");
    assert.match(await del.getAttribute("class"), /\barmed\b/);
    await del.click();
    await page.waitForFunction(() => document.querySelectorAll(".file").length === 1, null, { timeout: 5000 });
    const entry = { kind: "video", name: FILES[0].name };
    assert.deepEqual(await callsOf("media_open"), [entry]);
    assert.deepEqual(await callsOf("media_reveal"), [entry]);
    assert.deepEqual(await callsOf("media_delete"), [entry]);
    assert.deepEqual(await callsOf("media_folder"), [{ kind: "video" }]);
    assert.equal(await page.textContent(".files-head span"), "2 files");
  });

  test("two delete clicks 3 s apart only arm the button again; failures show the shell's text", async () => {
    await openPicker({ tab: "files" }, { clock: true });
    await page.waitForSelector(".file-list", { timeout: 5000 });
    await page.evaluate(() => {
      __stub.handlers.media_reveal = () => {
        throw "No such file or directory (os error 2)";
      };
    });
    const del = page.locator(".file").nth(1).locator('[data-f="delete"]');
    await del.click();
    await page.clock.runFor(3200);
    assert.equal(await del.getAttribute("title"), "Delete");
    assert.doesNotMatch(await del.getAttribute("class"), /\barmed\b/);
    await del.click();
    assert.equal(await del.getAttribute("title"), "Click again to delete");
    assert.deepEqual(await callsOf("media_delete"), []);
    await page.locator(".file").nth(1).locator('[data-f="reveal"]').click();
    await page.waitForSelector(".toast.bad", { timeout: 5000 });
    assert.deepEqual(await toasts(), ["No such file or directory (os error 2)"]);
  });

  test("the count reads 1 file, and none shows the empty line", async () => {
    for (const [files, head, line] of [
      [FILES.slice(0, 1), "1 file", null],
      [[], "", "No recordings yet. Pick a screen or window to make one."],
    ]) {
      await openPicker({ tab: "files" }, { files });
      await page.waitForSelector(".files-head", { timeout: 5000 });
      assert.equal(await page.textContent(".files-head span"), head);
      assert.equal(await page.locator(".empty-line").count(), line ? 1 : 0);
      if (line) assert.equal(await page.textContent(".empty-line"), line);
      assert.deepEqual(pageErrors, []);
      await page.close();
      page = null;
    }
  });

  test("a listing that arrives after switching tabs is dropped; switching back lists again", async () => {
    await openPicker({ tab: "files" }, { hold: true });
    assert.equal((await page.textContent(".picker-body")).trim(), "Loading…");
    await page.click('[data-tab="window"]');
    // the listing's answer is handled in the page's microtasks, done before the next evaluation
    await page.evaluate(() => __release());
    assert.equal(await page.locator(".files-head").count(), 0);
    assert.equal((await page.textContent(".picker-body")).trim(), "Finding screens and windows…");
    await page.click('[data-tab="files"]');
    await page.evaluate(() => __release());
    await page.waitForSelector(".file-list", { timeout: 5000 });
    assert.equal((await callsOf("media_list")).length, 2);
  });

  test("escape closes the picker", async () => {
    await openPicker({});
    await page.keyboard.press("Escape");
    assert.equal(await pickerOpen(), false);
  });
});

// Adds the media commands to the suite's stand-in bridge (init script after it);
// with `fail`, every write fails as a full disk would.
function mediaBridge({ fail = false } = {}) {
  const bridge = window.__DESKTOP_BRIDGE__;
  const calls = window.__bridge.calls;
  const real = bridge.invoke.bind(bridge);
  bridge.invoke = (cmd, args, options) => {
    if (cmd === "media_write") {
      calls.push({ cmd, args: { headers: options?.headers ?? null, size: args?.byteLength ?? -1 } });
      if (fail) return Promise.reject("No space left on device (os error 28)");
      return Promise.resolve(`/media/${options?.headers?.["x-name"]}`);
    }
    if (cmd === "media_reveal") {
      calls.push({ cmd, args });
      return Promise.resolve(null);
    }
    return real(cmd, args, options);
  };
}

// Runs before the page's modules: counts the bytes every MediaRecorder hands out.
function countRecorded() {
  const w = /** @type {any} */ (window);
  w.__recorded = 0;
  w.MediaRecorder = class extends MediaRecorder {
    /** @param {MediaStream} stream @param {MediaRecorderOptions} [options] */
    constructor(stream, options) {
      super(stream, options);
      this.addEventListener("dataavailable", (e) => (w.__recorded += /** @type {BlobEvent} */ (e).data.size));
    }
  };
}

describe("recording from the room (real relay, stand-in bridge)", { timeout: 120_000 }, () => {
  /** @type {any} */
  const suite = useFixture(() =>
    startApp({ browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"] }),
  );

  test("the record button streams into the media folder, and the toast's Show reveals the file", async () => {
    const ada = await enter(suite, "Ada", freshSecret(), {
      desktop: true,
      settings: { server: suite.relay.url },
      prepare: (context) => context.addInitScript(mediaBridge),
    });
    try {
      const { page } = ada;
      const rec = page.locator('.topbar [data-act="rec"]');
      await rec.click();
      await until(async () => (await rec.getAttribute("class"))?.includes("recording"), { what: "recording" });
      // the first piece is on its way into the media folder
      await until(async () => (await ada.bridgeCalls()).some((c) => c.cmd === "media_write"), {
        what: "the first write",
        timeout: 30_000,
      });
      await rec.click();
      const saved = await until(async () => (await roomToasts(page)).find((t) => t.startsWith("Saved “")), {
        what: "the saved toast",
      });
      const calls = await ada.bridgeCalls();
      const writes = calls.filter((c) => c.cmd === "media_write").map((c) => c.args.headers);
      assert.ok(writes.length >= 1);
      assert.deepEqual(writes.map((w) => w["x-append"]), ["0", ...writes.slice(1).map(() => "1")]);
      const name = writes[0]["x-name"];
      assert.match(name, NAME_RE);
      assert.ok(saved.startsWith(`Saved “${name}” to Videos › zell chat`), saved);
      await page.locator(".toast .toast-action", { hasText: "Show" }).click();
      await until(async () => (await ada.bridgeCalls()).some((c) => c.cmd === "media_reveal"), { what: "media_reveal" });
      const reveal = (await ada.bridgeCalls()).find((c) => c.cmd === "media_reveal");
      assert.deepEqual(reveal.args, { kind: "video", name });
      assert.deepEqual(ada.scriptErrors(), []);
      assert.deepEqual(await ada.violations(), []);
    } finally {
      await ada.close();
    }
  });

  test("a failing write ends the recording with the error toast, never Saved or Show", async () => {
    const ada = await enter(suite, "Ada", freshSecret(), {
      desktop: true,
      settings: { server: suite.relay.url },
      prepare: (context) => context.addInitScript(mediaBridge, { fail: true }),
    });
    try {
      const { page } = ada;
      const rec = page.locator('.topbar [data-act="rec"]');
      await rec.click();
      await until(async () => (await rec.getAttribute("class"))?.includes("recording"), { what: "recording" });
      // the first chunk's write fails and ends the recording by itself
      await until(async () => !(await rec.getAttribute("class"))?.includes("recording"), { what: "the recording to end" });
      // the error toast is the stop's last step: nothing else can follow it
      await until(async () => (await roomToasts(page)).some((t) => t.startsWith("Couldn't save")), { what: "the error toast" });
      const shown = await roomToasts(page);
      assert.deepEqual(
        shown.filter((t) => t.startsWith("Couldn't save")),
        ["Couldn't save the recording: No space left on device (os error 28)"],
      );
      assert.ok(!shown.some((t) => t.startsWith("Saved")), JSON.stringify(shown));
      assert.equal(await page.locator(".toast .toast-action").count(), 0);
      const writes = (await ada.bridgeCalls()).filter((c) => c.cmd === "media_write");
      assert.equal(writes.length, 1);
      assert.deepEqual(ada.scriptErrors(), []);
    } finally {
      await ada.close();
    }
  });

  test("in a browser tab, closing the page while recording asks first", async () => {
    const ada = await enter(suite, "Ada", freshSecret(), { prepare: (context) => context.addInitScript(countRecorded) });
    try {
      const { page } = ada;
      const rec = page.locator('.topbar [data-act="rec"]');
      await rec.click();
      await until(async () => (await rec.getAttribute("class"))?.includes("recording"), { what: "recording" });
      const asked = new Promise((resolve) =>
        page.once("dialog", (d) => {
          const type = d.type();
          void d.dismiss().then(() => resolve(type));
        }),
      );
      await page.close({ runBeforeUnload: true });
      assert.equal(await asked, "beforeunload");
      // staying keeps the recording; once it stops, leaving asks nothing
      assert.equal(page.isClosed(), false);
      assert.ok((await rec.getAttribute("class"))?.includes("recording"));
      // a recording stopped before its first frame is empty and not saved
      await until(() => page.evaluate(() => /** @type {any} */ (window).__recorded > 0), { what: "the first recorded piece" });
      await rec.click();
      await until(async () => (await roomToasts(page)).includes("Recording saved to your downloads."), { what: "the download" });
      let again = false;
      page.once("dialog", (d) => {
        again = true;
        void d.dismiss();
      });
      await page.close({ runBeforeUnload: true });
      await until(async () => page.isClosed(), { what: "the page to close" });
      assert.equal(again, false);
    } finally {
      await ada.close();
    }
  });

  test("leaving the room while the screen picker is open stops the capture when it comes", async () => {
    const ada = await enter(suite, "Ada", freshSecret(), {
      prepare: (context) =>
        context.addInitScript(() => {
          const md = navigator.mediaDevices;
          const real = md.getDisplayMedia.bind(md);
          /** @type {any} */ (window).__captured = [];
          md.getDisplayMedia = (c) =>
            new Promise((resolve, reject) => {
              /** @type {any} */ (window).__openPicker = () =>
                real(c).then((stream) => {
                  /** @type {any} */ (window).__captured.push(...stream.getTracks());
                  resolve(stream);
                }, reject);
            });
        }),
    });
    try {
      const { page } = ada;
      await page.locator('.topbar [data-act="rec"]').click();
      await until(() => page.evaluate(() => typeof (/** @type {any} */ (window).__openPicker) === "function"), { what: "the picker" });
      await page.evaluate(() => (location.hash = ""));
      await until(async () => (await page.locator(".room").count()) === 0, { what: "the landing page" });
      await page.evaluate(() => /** @type {any} */ (window).__openPicker());
      // the cancelled start stops what it got, then rejects quietly in the same task
      await until(
        () => page.evaluate(() => /** @type {any} */ (window).__captured.some((t) => t.readyState === "ended")),
        { what: "the capture to stop" },
      );
      const states = await page.evaluate(() => /** @type {any} */ (window).__captured.map((t) => t.readyState));
      assert.deepEqual([...new Set(states)], ["ended"]);
      assert.ok(!(await roomToasts(page)).some((t) => t.startsWith("Recording")));
      assert.deepEqual(ada.scriptErrors(), []);
    } finally {
      await ada.close();
    }
  });
});
