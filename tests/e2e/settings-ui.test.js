// The settings dialog in real Chromium with fake media devices and a stand-in call.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { openTestPage } from "./lib/static-server.js";
import { useFixture } from "../js/lib/fixture.js";

const MEDIA = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];

describe("settings dialog", () => {
  const suite = useFixture(() => openTestPage({ args: MEDIA }));
  /** @type {import("playwright-core").Page} */
  let page;

  before(async () => {
    page = suite.page;
    page.setDefaultTimeout(8000);
    await suite.load("settings-ui.html");
  });

  after(() => {
    assert.deepEqual(suite.errors, []);
  });

  beforeEach(async () => {
    await page.evaluate(() => {
      document.querySelectorAll(".modal-wrap").forEach((w) => w.close());
      document.getElementById("toasts").replaceChildren();
    });
  });

  test("every tab renders from its button, selected alone, with browser-tab texts", async () => {
    const seen = await page.evaluate(async () => {
      T.open("nonsense");
      const out = { first: document.querySelector('.tab[aria-selected="true"]').dataset.tab,
                    focused: document.activeElement?.dataset.tab, tabs: [] };
      for (const b of document.querySelectorAll(".modal.settings .tab")) {
        b.click();
        await T.until(() => document.querySelector(".pane .hint:last-child, .pane .toggle-row"), 2000);
        const pane = document.querySelector(".pane");
        out.tabs.push({
          id: b.dataset.tab,
          label: b.textContent.trim(),
          selected: [...document.querySelectorAll('.tab[aria-selected="true"]')].map((t) => t.dataset.tab),
          title: pane.querySelector("h2")?.textContent,
          text: pane.textContent,
        });
      }
      return out;
    });
    assert.equal(seen.first, "profile");
    assert.equal(seen.focused, "profile");
    assert.deepEqual(
      seen.tabs.map((t) => [t.id, t.label, t.title, t.selected.join()]),
      [
        ["profile", "My profile", "My profile", "profile"],
        ["look", "Appearance", "Appearance", "look"],
        ["av", "Voice & video", "Voice & video", "av"],
        ["perf", "Performance", "Performance", "perf"],
        ["rec", "Recording", "Recording", "rec"],
        ["privacy", "Privacy & safety", "Privacy & safety", "privacy"],
      ],
    );
    const text = Object.fromEntries(seen.tabs.map((t) => [t.id, t.text]));
    assert.doesNotMatch(text.profile, /Change server/, "no server row in a browser tab");
    assert.match(text.rec, /In a browser, recordings download when you stop\./);
    assert.match(text.rec, /can’t be hidden from screen capture/);
    assert.doesNotMatch(text.rec + text.privacy, /can’t be captured by any|is hidden from screen recorders/);
    assert.match(text.privacy, /Browsers can’t hide their window/);
    assert.match(text.av, /Shortcuts: Ctrl Shift M mute · Ctrl Shift D deafen · Ctrl Shift E camera/);
  });

  test("profile edits save at once, redraw the preview and tell the room; markup stays text", async () => {
    const r = await page.evaluate(async () => {
      T.save({ name: "Ada", status: "", about: "", hue: -1, avatar: "" });
      T.open("profile");
      const pane = document.querySelector(".pane");
      const [name, status] = pane.querySelectorAll(".profile-form input.input");
      const about = pane.querySelector("textarea");
      const set = (el, v) => {
        el.value = v;
        el.dispatchEvent(new Event("change", { bubbles: true }));
      };
      const autoChecked = pane.querySelector(".swatch.auto").getAttribute("aria-checked");
      set(name, "   ");
      const afterBlank = { input: name.value, saved: T.stored().name };
      set(name, "  <img src=x id=evil>" + "x".repeat(40));
      set(status, " <b>busy</b>\u202e ");
      set(about, "<script>bad()</script>");
      pane.querySelectorAll(".swatch")[3].click();
      const card = pane.querySelector(".profile-preview .pcard");
      return {
        autoChecked,
        afterBlank,
        stored: T.stored(),
        profiles: T.last.profiles.length,
        cardName: card.querySelector(".pcard-name").textContent,
        cardStatus: card.querySelector(".pcard-status").textContent,
        cardAbout: card.querySelector(".pcard-about").textContent,
        injected: document.querySelectorAll("#evil, .pane b:not(.explain-row b), .pane script").length,
        checked: [...pane.querySelectorAll('.swatch[aria-checked="true"]')].map((s) => s.dataset.hue),
        hueOnCard: card.style.getPropertyValue("--h"),
      };
    });
    assert.equal(r.autoChecked, "true");
    assert.deepEqual(r.afterBlank, { input: "Ada", saved: "Ada" });
    const name = "<img src=x id=evil>" + "x".repeat(13);
    assert.equal(r.stored.name, name);
    assert.equal(r.stored.status, "<b>busy</b>");
    assert.equal(r.stored.about, "<script>bad()</script>");
    assert.equal(r.stored.hue, 190);
    assert.equal(r.profiles, 4);
    assert.equal(r.cardName.replace(/\s*you$/, ""), name);
    assert.equal(r.cardStatus, "<b>busy</b>");
    assert.equal(r.cardAbout, "<script>bad()</script>");
    assert.equal(r.injected, 0);
    assert.deepEqual(r.checked, ["190"]);
    assert.equal(r.hueOnCard, "190");
  });

  test("pictures: a text file is refused with the toast, an image is saved, removed and re-chosen", async () => {
    const r = await page.evaluate(async () => {
      T.save({ avatar: "" });
      T.open("profile");
      const input = document.querySelector('.pic-row input[type="file"]');
      const remove = document.querySelector(".pic-row .icon-btn.danger");
      const hiddenAtStart = remove.hidden;
      T.choose(input, new File(["hello"], "notes.txt", { type: "text/plain" }));
      await T.until(() => document.querySelector(".toast.bad"));
      const bad = { toast: document.querySelector(".toast.bad")?.textContent, avatar: T.stored().avatar, value: input.value };
      const img = await T.imageFile();
      T.choose(input, img);
      await T.until(() => T.settings.avatar !== "");
      const good = { avatar: T.stored().avatar.slice(0, 23), hasImg: !!document.querySelector(".pic-now img"), removeHidden: remove.hidden, value: input.value };
      remove.click();
      const removed = { avatar: T.stored().avatar, hasImg: !!document.querySelector(".pic-now img"), removeHidden: remove.hidden };
      T.choose(input, img);
      await T.until(() => T.settings.avatar !== "");
      return { hiddenAtStart, bad, good, removed, again: T.stored().avatar.length > 100 };
    });
    assert.equal(r.hiddenAtStart, true);
    assert.deepEqual(r.bad, { toast: "Pick an image file.", avatar: "", value: "" });
    assert.deepEqual(r.good, { avatar: "data:image/jpeg;base64,", hasImg: true, removeHidden: false, value: "" });
    assert.deepEqual(r.removed, { avatar: "", hasImg: false, removeHidden: true });
    assert.equal(r.again, true);
  });

  test("theme, accent, density and motion apply the moment they change", async () => {
    const r = await page.evaluate(() => {
      T.save({ theme: "dark", accent: "orange", compact: false, reduceMotion: false });
      T.open("look");
      const root = document.documentElement;
      const pane = document.querySelector(".pane");
      pane.querySelector('.segmented [data-value="light"]').click();
      const theme = root.dataset.theme;
      pane.querySelector('.swatch[data-accent="teal"]').click();
      const accent = root.style.getPropertyValue("--accent");
      const [compact, motion] = pane.querySelectorAll("input.switch");
      compact.click();
      motion.click();
      return {
        theme, accent,
        classes: [root.classList.contains("compact"), root.classList.contains("reduce-motion")],
        radios: [...pane.querySelectorAll('[aria-checked="true"]')].map((b) => b.dataset.value ?? b.dataset.accent),
        stored: (({ theme, accent, compact, reduceMotion }) => ({ theme, accent, compact, reduceMotion }))(T.stored()),
      };
    });
    assert.equal(r.theme, "light");
    assert.equal(r.accent, "#2bb8a6");
    assert.deepEqual(r.classes, [true, true]);
    assert.deepEqual(r.radios, ["light", "teal"]);
    assert.deepEqual(r.stored, { theme: "light", accent: "teal", compact: true, reduceMotion: true });
  });

  test("performance profiles switch the quality values; a single value makes the mix custom", async () => {
    const r = await page.evaluate(() => {
      T.save({ profile: "saver", camRes: 360, camFps: 15, screenRes: 720, screenFps: 10, audioKbps: 24,
               custom: { camRes: 1080, camFps: 30, screenRes: 1440, screenFps: 30, audioKbps: 64 } });
      T.open("perf");
      const values = () => [...document.querySelectorAll(".pane select[data-key]")].map((s) => s.value);
      const pressed = () => [...document.querySelectorAll('.profile-card[aria-pressed="true"]')].map((b) => b.dataset.p);
      document.querySelector('.profile-card[data-p="balanced"]').click();
      const balanced = { values: values(), pressed: pressed(), calls: T.last.voice.calls.join() };
      const fps = document.querySelector('.pane select[data-key="screenFps"]');
      fps.value = "60";
      fps.dispatchEvent(new Event("change"));
      const customText = document.querySelector('.profile-card[data-p="custom"]').textContent;
      const s = T.stored();
      const hidden = T.visibility();
      [...document.querySelectorAll(".pane .toggle-row")].find((t) => /Pause video/.test(t.textContent)).querySelector("input").click();
      return { balanced, pressed: pressed(), customText, profile: s.profile, screenFps: s.screenFps, custom: s.custom,
               pause: T.stored().pauseHiddenVideo, visibility: T.visibility() - hidden };
    });
    assert.deepEqual(r.balanced.values, ["540", "24", "1080", "15", "32", "auto"]);
    assert.deepEqual(r.balanced.pressed, ["balanced"]);
    assert.equal(r.balanced.calls, "retune,restartCamera");
    assert.deepEqual(r.pressed, ["custom"]);
    assert.match(r.customText, /Now: 1080p camera, 1440p screen at 30 fps\./, "the card keeps the earlier mix until rebuilt");
    assert.equal(r.profile, "custom");
    assert.equal(r.screenFps, 60);
    assert.deepEqual(r.custom, { camRes: 540, camFps: 24, screenRes: 1080, screenFps: 60, audioKbps: 32 });
    assert.equal(r.pause, false);
    assert.equal(r.visibility, 1);
  });

  test("forget recent rooms empties the list; turning remembering off keeps it", async () => {
    const r = await page.evaluate(() => {
      T.save({ rememberRooms: true, recentRooms: [{ ref: "a-b-c-d", name: "x", server: "", at: 1 }] });
      T.open("privacy");
      const pane = document.querySelector(".pane");
      pane.querySelector("input.switch").click();
      const kept = T.stored().recentRooms.length;
      pane.querySelector(".btn.danger-ghost").click();
      return { kept, remember: T.stored().rememberRooms, rooms: T.stored().recentRooms,
               toast: document.querySelector(".toast")?.textContent };
    });
    assert.deepEqual(r, { kept: 1, remember: false, rooms: [], toast: "Recent rooms cleared." });
  });

  test("voice & video: devices listed, microphone test runs and stops, the dialog's close stops it once", async () => {
    const r = await page.evaluate(async () => {
      T.save({ micId: "gone-device", speakerId: "", camId: "" });
      T.open("av");
      const pane = document.querySelector(".pane");
      const [mic] = pane.querySelectorAll("select");
      await T.until(() => mic.options.length > 1);
      const listed = { options: mic.options.length, value: mic.value, first: mic.options[0].textContent };
      const btn = pane.querySelector(".test-row .btn");
      btn.click();
      await T.until(() => btn.textContent.includes("Stop test"));
      const fill = pane.querySelector(".meter-fill");
      await T.until(() => Number(fill.style.getPropertyValue("--lvl")) > 0, 3000);
      const level = fill.style.getPropertyValue("--lvl");
      const before = T.stops.length;
      // close through the button, then through Escape and the returned function: cleanup runs once
      document.querySelector(".modal-close").click();
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      T.last.close();
      return { listed, level, stopped: T.stops.length - before, open: !!document.querySelector(".modal.settings"),
               micId: T.stored().micId };
    });
    assert.equal(r.listed.value, "", "a saved device that is gone shows System default");
    assert.equal(r.listed.first, "System default");
    assert.ok(r.listed.options > 1);
    assert.match(r.level, /^\d\.\d{3}$/);
    assert.ok(Number(r.level) > 0 && Number(r.level) <= 1);
    assert.equal(r.stopped, 1);
    assert.equal(r.open, false);
    assert.equal(r.micId, "gone-device", "the saved id stays");
  });

  test("camera preview: own camera stopped on another tab, the call's camera never stopped", async () => {
    const r = await page.evaluate(async () => {
      T.save({ mirrorCam: true, camBlur: false, camAdjust: {} });
      T.open("av");
      const camBtn = () => document.querySelector("[data-cam]");
      const box = () => document.querySelector(".cam-box");
      camBtn().click();
      await T.until(() => box().classList.contains("live"));
      const own = {
        classes: box().className,
        label: camBtn().textContent.trim(),
        overlay: document.querySelector(".cam-off").textContent.trim(),
        adjust: document.querySelector(".cam-adjust").textContent,
        blurRow: [...document.querySelectorAll(".toggle-row")].find((t) => /Blur/.test(t.textContent)).className,
      };
      const before = T.stops.length;
      document.querySelector('.tab[data-tab="perf"]').click();
      const ownStops = T.stops.length - before;

      // now the call has a camera of its own: the preview reuses it
      const stream = await navigator.mediaDevices.getUserMedia({ video: true });
      const callCam = stream.getVideoTracks()[0];
      T.last.close();
      T.open("av");
      T.last.voice.local.cam = callCam;
      camBtn().click();
      await T.until(() => box().classList.contains("live"));
      const shown = document.querySelector(".cam-preview video").srcObject.getVideoTracks()[0] === callCam;
      const mark = T.stops.length;
      camBtn().click();
      const afterStop = { live: box().classList.contains("live"), label: camBtn().textContent.trim(),
                          stops: T.stops.length - mark, state: callCam.readyState };
      T.last.close();
      callCam.stop();
      return { own, ownStops, shown, afterStop };
    });
    assert.match(r.own.classes, /\blive\b/);
    assert.match(r.own.classes, /\bmirror\b/);
    assert.equal(r.own.label, "Stop preview");
    assert.match(r.own.overlay, /^\d+×\d+ · \d+ fps$/);
    assert.match(r.own.adjust, /This camera has no picture adjustments\./);
    assert.match(r.own.blurRow, /unsupported/);
    assert.equal(r.ownStops, 1);
    assert.equal(r.shown, true);
    assert.deepEqual(r.afterStop, { live: false, label: "Preview camera", stops: 0, state: "live" });
  });

  test("camera preview: a camera that tells its size only with its first frames gets it shown then", async () => {
    const r = await page.evaluate(async () => {
      T.save({ camAdjust: {} });
      const real = MediaStreamTrack.prototype.getSettings;
      // as an engine that knows the size only once frames arrive
      MediaStreamTrack.prototype.getSettings = function getSettings() {
        const v = /** @type {HTMLVideoElement | null} */ (document.querySelector(".cam-preview video"));
        const s = real.call(this);
        if (v && v.videoWidth > 0) return s;
        const { width, height, ...rest } = s;
        return rest;
      };
      try {
        T.open("av");
        document.querySelector("[data-cam]").click();
        const overlay = () => document.querySelector(".cam-off").textContent.trim();
        await T.until(() => document.querySelector(".cam-box").classList.contains("live"));
        const atStart = overlay();
        await T.until(() => overlay() !== "Camera preview", 5000);
        return { atStart, later: overlay() };
      } finally {
        MediaStreamTrack.prototype.getSettings = real;
        T.last.close();
      }
    });
    assert.equal(r.atStart, "Camera preview");
    assert.match(r.later, /^\d+×\d+ · \d+ fps$/);
  });

  test("camera preview: a camera with picture controls gets sliders that apply, save and reset", async () => {
    const r = await page.evaluate(async () => {
      T.save({ camAdjust: { contrast: 3 } });
      const proto = MediaStreamTrack.prototype;
      const real = { caps: proto.getCapabilities, settings: proto.getSettings, apply: proto.applyConstraints };
      /** @type {any[]} */
      const applied = [];
      // a camera with brightness (reported at 40) and contrast (not reported), and a blur effect
      proto.getCapabilities = function () {
        const extra = { brightness: { min: 0, max: 100, step: 5 }, contrast: { min: 0, max: 10 }, backgroundBlur: [false, true] };
        return { ...real.caps.call(this), ...extra };
      };
      proto.getSettings = function () {
        return { ...real.settings.call(this), brightness: 40 };
      };
      proto.applyConstraints = function (c) {
        applied.push(c);
        return Promise.resolve();
      };
      try {
        T.open("av");
        document.querySelector("[data-cam]").click();
        await T.until(() => document.querySelector(".cam-adjust input"));
        const slider = (name) => /** @type {HTMLInputElement} */ (document.querySelector(`.cam-adjust input[data-adj="${name}"]`));
        const read = (name) => [slider(name).value, slider(name).step];
        const start = { brightness: read("brightness"), contrast: read("contrast") };
        const labels = [...document.querySelectorAll(".cam-adjust .adj span")].map((s) => s.textContent);
        const blurRow = [...document.querySelectorAll(".toggle-row")].find((t) => /Blur/.test(t.textContent)).className;
        slider("brightness").value = "65";
        slider("brightness").dispatchEvent(new Event("input"));
        const afterMove = { saved: T.settings.camAdjust, applied: applied.slice() };
        /** @type {HTMLButtonElement} */ (document.querySelector(".cam-adjust .link-btn")).click();
        return { start, labels, blurRow, afterMove, afterReset: T.settings.camAdjust };
      } finally {
        Object.assign(proto, { getCapabilities: real.caps, getSettings: real.settings, applyConstraints: real.apply });
        T.last.close();
      }
    });
    // the camera's own value first, then the saved one
    assert.deepEqual(r.start, { brightness: ["40", "5"], contrast: ["3", "0.1"] });
    assert.deepEqual(r.labels, ["Brightness", "Contrast"]);
    assert.doesNotMatch(r.blurRow, /unsupported/);
    assert.deepEqual(r.afterMove.saved, { contrast: 3, brightness: 65 });
    assert.deepEqual(r.afterMove.applied.at(-1), { advanced: [{ brightness: 65 }] });
    assert.deepEqual(r.afterReset, {});
  });

  test("leaving the tab while access is still being asked for releases the devices it then gets", async () => {
    const r = await page.evaluate(async () => {
      const before = T.stops.length;
      const live = [];
      const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      let leave = () => {};
      const left = new Promise((done) => (leave = done));
      // access is granted only once the tab has been left
      navigator.mediaDevices.getUserMedia = async (c) => {
        const s = await real(c);
        live.push(...s.getTracks());
        await left;
        return s;
      };
      try {
        T.open("av");
        document.querySelector(".test-row .btn").click();
        document.querySelector("[data-cam]").click();
        document.querySelector('.tab[data-tab="look"]').click();
        leave();
        await T.until(() => live.length === 2 && live.every((t) => t.readyState === "ended"), 3000);
        return { states: live.map((t) => t.readyState), stops: T.stops.length - before };
      } finally {
        navigator.mediaDevices.getUserMedia = real;
        T.last.close();
      }
    });
    assert.deepEqual(r, { states: ["ended", "ended"], stops: 2 });
  });

  test("a refused microphone and camera show their toasts and stay idle", async () => {
    const r = await page.evaluate(async () => {
      const real = navigator.mediaDevices.getUserMedia;
      navigator.mediaDevices.getUserMedia = async () => {
        throw new DOMException("Permission denied", "NotAllowedError");
      };
      try {
        T.open("av");
        const btn = document.querySelector(".test-row .btn");
        btn.click();
        document.querySelector("[data-cam]").click();
        await T.until(() => document.querySelectorAll(".toast.bad").length >= 2);
        return {
          toasts: [...document.querySelectorAll(".toast.bad")].map((t) => t.textContent).sort(),
          test: btn.textContent.trim(),
          live: document.querySelector(".cam-box").classList.contains("live"),
        };
      } finally {
        navigator.mediaDevices.getUserMedia = real;
      }
    });
    assert.deepEqual(r.toasts, ["Couldn't open the camera: Permission denied", "Microphone access was blocked."]);
    assert.equal(r.test, "Test microphone");
    assert.equal(r.live, false);
  });
});

describe("settings dialog in the desktop shell", () => {
  const suite = useFixture(() => openTestPage());
  /** @type {import("playwright-core").Page} */
  let page;

  before(async () => {
    page = suite.page;
    page.setDefaultTimeout(8000);
  });

  after(() => {
    assert.deepEqual(suite.errors, []);
  });

  /** @param {string} query */
  const load = (query) => suite.load(`settings-desktop.html${query}#some-room`);

  test("without a native recorder: server row, folder hint, and honest capture texts", async () => {
    await load("?native=0");
    const r = await page.evaluate(async () => {
      T.open("rec");
      await T.until(() => document.querySelectorAll(".pane > .hint").length === 1);
      const rec = document.querySelector(".pane").textContent;
      document.querySelector('.tab[data-tab="privacy"]').click();
      const privacy = document.querySelector(".pane").textContent;
      document.querySelector('.tab[data-tab="profile"]').click();
      const addr = document.querySelector(".server-addr").textContent;
      [...document.querySelectorAll(".server-row .btn")].find((b) => b.textContent === "Change server").click();
      return { rec, privacy, addr, open: !!document.querySelector(".modal.settings"), hash: location.hash };
    });
    assert.match(r.rec, /Recordings are saved to your Videos folder, in “zell chat”\./);
    assert.doesNotMatch(r.rec, /Defaults/);
    assert.match(r.privacy, /On Linux, the zell chat window can’t be hidden from screen recorders/);
    assert.doesNotMatch(r.privacy, /What’s said here stays here/);
    assert.equal(r.addr, "https://relay.test");
    assert.equal(r.open, false);
    assert.equal(r.hash, "");
  });

  test("with a native recorder: the picker's defaults, and its saved recordings", async () => {
    await load("?native=1");
    const r = await page.evaluate(async () => {
      T.open("rec");
      await T.until(() => document.querySelector(".pane select"));
      const fps = document.querySelector(".pane select");
      fps.value = "60";
      fps.dispatchEvent(new Event("change"));
      const toggles = document.querySelectorAll(".pane input.switch").length;
      [...document.querySelectorAll(".pane .btn")].find((b) => /View my recordings/.test(b.textContent)).click();
      return { recFps: T.stored().recFps, toggles, settings: !!document.querySelector(".modal.settings"),
               picker: !!document.querySelector(".modal.picker") };
    });
    assert.deepEqual(r, { recFps: 60, toggles: 2, settings: false, picker: true });
  });
});
