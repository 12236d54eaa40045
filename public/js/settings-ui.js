// The settings dialog: six tabs down the side, one pane. Every control saves
// its value at once and, where it must take effect now, tells the module that
// uses it; there is no OK or Cancel.

import { DESKTOP } from "./endpoint.js";
import { icon } from "./icons.js";
import { nativeRecorder } from "./native.js";
import { openLevel } from "./level.js";
import { openRecordPicker } from "./picker.js";
import { cleanText, MAX_ABOUT, MAX_STATUS, myAbout, myLook, myName, myPic, myStatus, pictureFromFile, profileCard } from "./profile.js";
import { applyProfile, forgetRooms, PROFILES, save, setQuality, settings } from "./settings.js";
import { ACCENTS, applyDensity, applyMotion, applyTheme, avatar, esc, h, hueOf, ignore, modal, toast } from "./ui.js";
import { applyCamAdjust, CAM_ADJUST, cameraConstraints, capabilitiesOf, savedAdjust } from "./voice.js";

export { PROFILES };

/**
 * @typedef {object} SettingsOptions
 * @property {any} [voice] the room's call object; every call on it is skipped when absent
 * @property {() => void} [onProfile] runs after every change of the user's profile
 * @property {string} [server] the relay origin the room uses
 */

/** @typedef {[string, string]} Option value and label */

/** @type {readonly {id: string, label: string, icon: string}[]} */
export const TABS = Object.freeze([
  { id: "profile", label: "My profile", icon: "user" },
  { id: "look", label: "Appearance", icon: "palette" },
  { id: "av", label: "Voice & video", icon: "mic" },
  { id: "perf", label: "Performance", icon: "signal" },
  { id: "rec", label: "Recording", icon: "record" },
  { id: "privacy", label: "Privacy & safety", icon: "shield" },
]);

/** The fixed profile colours, in degrees. */
export const HUES = Object.freeze([262, 222, 190, 158, 96, 38, 8, 330, 290]);

const MAX_NAME = 32;

// ---- control builders ----

/** @param {string} tag @param {string} cls @param {string} [text] */
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** @param {string} text */
function heading(text, tag = "h3") {
  return el(tag, "", text);
}

/** @param {string} text @param {string} [cls] */
function hint(text, cls = "hint") {
  return el("p", cls, text);
}

/**
 * @param {string} label
 * @param {string} hintText
 * @param {HTMLElement} control
 * @returns {HTMLElement}
 */
export function field(label, hintText, control) {
  // Only a label around a form control: a label would pass clicks on its text to a button inside.
  const isControl =
    control instanceof HTMLInputElement || control instanceof HTMLSelectElement || control instanceof HTMLTextAreaElement;
  const box = el(isControl ? "label" : "div", "field");
  box.append(el("span", "field-label", label), control);
  if (hintText) box.append(el("span", "field-hint", hintText));
  return box;
}

/** @param {HTMLElement} a @param {HTMLElement} b @returns {HTMLElement} */
export function pair(a, b) {
  const box = el("div", "pair");
  box.append(a, b);
  return box;
}

/**
 * @param {Option[]} options
 * @param {unknown} value
 * @returns {HTMLSelectElement}
 */
export function select(options, value) {
  const sel = /** @type {HTMLSelectElement} */ (el("select", "input"));
  setOptions(sel, options, value);
  return sel;
}

/**
 * Replaces the options; selects `value` when listed, else the first one.
 * The setting itself is left as it is.
 * @param {HTMLSelectElement} sel
 * @param {Option[]} options
 * @param {unknown} value
 */
export function setOptions(sel, options, value) {
  const want = String(value ?? "");
  const opts = options.map(([v, label]) => {
    const o = document.createElement("option");
    o.value = String(v);
    o.textContent = String(label);
    return o;
  });
  sel.replaceChildren(...opts);
  const hit = opts.findIndex((o) => o.value === want);
  sel.selectedIndex = hit >= 0 ? hit : opts.length ? 0 : -1;
}

/**
 * @param {string} label
 * @param {string} hintText
 * @param {string} key a settings key holding a boolean
 * @param {(checked: boolean) => void} [onChange]
 * @returns {HTMLLabelElement}
 */
export function toggle(label, hintText, key, onChange) {
  const row = /** @type {HTMLLabelElement} */ (el("label", "toggle-row"));
  const text = el("span", "toggle-text");
  text.append(el("span", "field-label", label));
  if (hintText) text.append(el("span", "field-hint", hintText));
  const box = /** @type {HTMLInputElement} */ (el("input", "switch"));
  box.type = "checkbox";
  box.setAttribute("role", "switch");
  box.checked = Boolean(/** @type {any} */ (settings)[key]);
  box.addEventListener("change", () => {
    save({ [key]: box.checked });
    if (onChange) onChange(box.checked);
  });
  row.append(text, box);
  return row;
}

/**
 * @param {Option[]} options
 * @param {unknown} value
 * @param {(value: string) => void} onChange
 * @returns {HTMLElement}
 */
export function segmented(options, value, onChange) {
  const group = el("div", "segmented");
  group.setAttribute("role", "radiogroup");
  for (const [v, label] of options) {
    const b = /** @type {HTMLButtonElement} */ (el("button", "", label));
    b.type = "button";
    b.setAttribute("role", "radio");
    b.dataset.value = v;
    b.setAttribute("aria-checked", String(v === value));
    b.addEventListener("click", () => {
      for (const other of group.querySelectorAll("button")) other.setAttribute("aria-checked", String(other === b));
      onChange(v);
    });
    group.append(b);
  }
  return group;
}

/** Explanation rows: icon, bold title, text. @param {[string, string, string][]} rows */
function explain(rows) {
  const box = el("div", "explain");
  for (const [iconName, title, text] of rows) {
    box.append(h(`<div class="explain-row">${icon(iconName)}<b>${esc(title)}</b><p>${esc(text)}</p></div>`) ?? "");
  }
  return box;
}

/**
 * Runs a method of the room's call when there is one; its failures are ignored.
 * @param {any} voice @param {string} name @param {...unknown} args
 */
function callVoice(voice, name, ...args) {
  if (!voice || typeof voice[name] !== "function") return Promise.resolve();
  try {
    return Promise.resolve(voice[name](...args)).catch(ignore("the call keeps its own state"));
  } catch {
    return Promise.resolve();
  }
}

// ---- the dialog ----

/**
 * @typedef {object} Dialog
 * @property {any} voice
 * @property {() => void} onProfile
 * @property {string} server
 * @property {() => void} close
 */

/**
 * @param {SettingsOptions} [options]
 * @param {string} [tab] one of the ids of TABS
 * @returns {() => void} closes the dialog
 */
export function openSettings({ voice, onProfile, server } = {}, tab = "profile") {
  /** @type {(() => void) | null} */
  let cleanup = null;
  const runCleanup = () => {
    const fn = cleanup;
    cleanup = null;
    if (fn) {
      try {
        fn();
      } catch (err) {
        globalThis.reportError?.(err);
      }
    }
  };
  const { box, close } = modal("settings", "Settings", runCleanup);

  const nav = el("nav", "tabs");
  nav.setAttribute("role", "tablist");
  nav.append(el("div", "tabs-title", "Settings"));
  for (const t of TABS) {
    const b = /** @type {HTMLButtonElement} */ (
      h(`<button type="button" class="tab" role="tab" data-tab="${esc(t.id)}">${icon(t.icon)}<span>${esc(t.label)}</span></button>`)
    );
    b.addEventListener("click", () => show(t.id));
    nav.append(b);
  }
  nav.append(el("span", "grow"), el("div", "tabs-foot", "zell chat · end-to-end encrypted"));
  const pane = el("section", "pane");
  const closeBtn = /** @type {HTMLButtonElement} */ (
    h(`<button type="button" class="icon-btn modal-close" aria-label="Close settings">${icon("close")}</button>`)
  );
  closeBtn.addEventListener("click", () => close());
  box.append(nav, pane, closeBtn);

  /** @type {Dialog} */
  const dialog = {
    voice,
    onProfile: () => {
      if (typeof onProfile === "function") onProfile();
    },
    server: typeof server === "string" ? server : "",
    close,
  };

  /** @param {string} id */
  const show = (id) => {
    runCleanup();
    const known = TABS.some((t) => t.id === id) ? id : "profile";
    for (const b of nav.querySelectorAll(".tab")) {
      b.setAttribute("aria-selected", String(/** @type {HTMLElement} */ (b).dataset.tab === known));
    }
    pane.replaceChildren();
    cleanup = BUILDERS[known](pane, dialog, () => show(known)) ?? null;
    pane.scrollTop = 0;
  };

  show(tab);
  /** @type {HTMLElement | null} */ (nav.querySelector('.tab[aria-selected="true"]'))?.focus();
  return close;
}

// ---- tab "My profile" ----

/** @param {HTMLElement} pane @param {Dialog} dialog */
function buildProfile(pane, dialog) {
  pane.append(heading("My profile", "h2"));
  const grid = el("div", "profile-grid");
  const form = el("div", "profile-form");
  const preview = el("div", "profile-preview");

  const drawPreview = () => {
    preview.replaceChildren(
      profileCard({
        id: "",
        name: myName() || "You",
        self: true,
        status: myStatus(),
        about: myAbout(),
        look: myLook(),
        voice: /** @type {any} */ ({}),
      }),
    );
  };
  const changed = () => {
    drawPreview();
    dialog.onProfile();
  };
  const picture = pictureRow(changed);
  const colour = colourSwatches(() => {
    picture.draw();
    changed();
  });
  const status = textInput("input", MAX_STATUS, myStatus(), (value) => save({ status: value }), changed);
  status.placeholder = "e.g. 🎮 playing Minecraft";
  const about = /** @type {HTMLTextAreaElement} */ (
    textInput("textarea", MAX_ABOUT, myAbout(), (value) => save({ about: value }), changed)
  );
  about.rows = 3;
  about.placeholder = "A line or two about you";

  form.append(
    field("Display name", "Shown to everyone in your rooms.", nameInput(changed)),
    field("Picture", "A small copy is shared with people in your rooms, encrypted.", picture.el),
    field("Colour", "", colour),
    field("Status", "Everyone in your rooms sees it next to your name.", status),
    field("About me", "", about),
  );
  grid.append(form, preview);
  pane.append(grid);
  picture.draw();
  drawPreview();
  if (DESKTOP) pane.append(...serverSection(dialog));
  return null;
}

/** The display name: an empty one puts the saved name back. @param {() => void} changed */
function nameInput(changed) {
  const name = /** @type {HTMLInputElement} */ (el("input", "input"));
  name.maxLength = MAX_NAME;
  name.autocomplete = /** @type {AutoFill} */ ("nickname");
  name.placeholder = "Your name";
  name.value = myName();
  name.addEventListener("change", () => {
    const value = name.value.trim().slice(0, MAX_NAME);
    if (!value) {
      name.value = myName();
      return;
    }
    save({ name: value });
    changed();
  });
  return name;
}

/**
 * A cleaned free text of the profile, saved when it changes.
 * @param {"input" | "textarea"} tag @param {number} max @param {string} value
 * @param {(value: string) => void} store @param {() => void} changed
 */
function textInput(tag, max, value, store, changed) {
  const box = /** @type {HTMLInputElement | HTMLTextAreaElement} */ (el(tag, tag === "input" ? "input" : "input area"));
  box.maxLength = max;
  box.value = value;
  box.addEventListener("change", () => {
    store(cleanText(box.value, max));
    changed();
  });
  return box;
}

/** The picture now, its upload button and its remove button. @param {() => void} changed */
function pictureRow(changed) {
  const picNow = el("span", "pic-now");
  const upload = /** @type {HTMLLabelElement} */ (h(`<label class="btn sm">${icon("image")}<span>Upload picture</span></label>`));
  const file = /** @type {HTMLInputElement} */ (el("input", ""));
  file.type = "file";
  file.accept = "image/*";
  // out of sight but in the Tab order: the label shows its focus
  file.className = "offscreen";
  upload.append(file);
  const remove = /** @type {HTMLButtonElement} */ (
    h(`<button type="button" class="icon-btn danger" title="Remove picture" aria-label="Remove picture">${icon("trash")}</button>`)
  );
  const draw = () => {
    picNow.replaceChildren(avatar(myName() || "?", "lg", myLook()));
    remove.hidden = !myPic();
  };
  file.addEventListener("change", async () => {
    const chosen = file.files && file.files[0];
    // emptied at once, so the same file can be chosen again
    file.value = "";
    if (!chosen) return;
    try {
      save({ avatar: await pictureFromFile(chosen) });
      draw();
      changed();
    } catch (err) {
      toast(err instanceof Error && err.message ? err.message : String(err), "bad");
    }
  });
  remove.addEventListener("click", () => {
    save({ avatar: "" });
    draw();
    changed();
  });
  const row = el("div", "pic-row");
  row.append(picNow, upload, remove);
  return { el: row, draw };
}

/** The colour's radio group, "pick one for me" first. @param {() => void} picked */
function colourSwatches(picked) {
  const swatches = el("div", "swatches");
  swatches.setAttribute("role", "radiogroup");
  swatches.setAttribute("aria-label", "Profile colour");
  const auto = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="swatch auto" role="radio" title="Pick one for me">${icon("user")}</button>`));
  auto.dataset.hue = "-1";
  auto.style.setProperty("--h", String(hueOf(myName())));
  swatches.append(auto);
  for (const hue of HUES) {
    const s = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="swatch" role="radio" aria-label="Colour"></button>`));
    s.dataset.hue = String(hue);
    s.style.setProperty("--h", String(hue));
    swatches.append(s);
  }
  const mark = () => {
    for (const s of swatches.querySelectorAll(".swatch")) {
      s.setAttribute("aria-checked", String(Number(/** @type {HTMLElement} */ (s).dataset.hue) === settings.hue));
    }
  };
  swatches.addEventListener("click", (e) => {
    const s = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest(".swatch"));
    if (!s || !swatches.contains(s)) return;
    save({ hue: Number(s.dataset.hue) });
    mark();
    picked();
  });
  mark();
  return swatches;
}

/** The desktop's server address and the way back to the landing page's server box. @param {Dialog} dialog */
function serverSection(dialog) {
  const row = el("div", "server-row");
  const change = /** @type {HTMLButtonElement} */ (el("button", "btn sm", "Change server"));
  change.type = "button";
  change.addEventListener("click", () => {
    dialog.close();
    // the router leaves the room and shows the landing page with its server box
    location.hash = "";
  });
  row.append(el("code", "server-addr", dialog.server || settings.server || "Not set"), change);
  return [heading("Server"), row, hint("The server only relays encrypted data. It can’t read your messages or join your calls.")];
}

// ---- tab "Appearance" ----

/** @param {HTMLElement} pane */
function buildLook(pane) {
  pane.append(heading("Appearance", "h2"));
  const theme = segmented(
    [
      ["dark", "Dark"],
      ["light", "Light"],
      ["system", "System"],
    ],
    settings.theme,
    (value) => {
      save({ theme: value });
      applyTheme(value, settings.accent);
    },
  );

  const swatches = el("div", "swatches");
  swatches.setAttribute("role", "radiogroup");
  swatches.setAttribute("aria-label", "Accent colour");
  for (const [name, row] of Object.entries(ACCENTS)) {
    const s = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="swatch" role="radio" title="${esc(name)}" aria-label="${esc(name)}"></button>`));
    s.dataset.accent = name;
    s.style.setProperty("--c", row.accent);
    swatches.append(s);
  }
  const mark = () => {
    for (const s of swatches.querySelectorAll(".swatch")) {
      s.setAttribute("aria-checked", String(/** @type {HTMLElement} */ (s).dataset.accent === settings.accent));
    }
  };
  swatches.addEventListener("click", (e) => {
    const s = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest(".swatch"));
    if (!s || !swatches.contains(s)) return;
    save({ accent: s.dataset.accent });
    applyTheme(settings.theme, settings.accent);
    mark();
  });
  mark();

  pane.append(
    field("Theme", "", theme),
    field("Accent colour", "Buttons and highlights.", swatches),
    toggle("Compact mode", "Tighter spacing to fit more messages on screen.", "compact", applyDensity),
    toggle("Reduce motion", "Turn off transitions and animations.", "reduceMotion", applyMotion),
  );
  return null;
}

// ---- tab "Recording" ----

// This shell cannot keep its window out of other programs' screen capture, so
// the texts say so instead of promising it.
const RECORDING_TEXT =
  "Recordings contain your screen, your microphone and your computer’s sound; other people’s voices from the call are always left out. On Linux, zell chat’s window can’t be hidden from screen capture: if it is on the screen you record, it is in the recording, with the cameras and screens it shows.";

/** @param {HTMLElement} pane @param {Dialog} dialog */
function buildRec(pane, dialog) {
  pane.append(heading("Recording", "h2"), explain([["shield", "Only you are recorded", RECORDING_TEXT]]));
  // one per showing of the tab: an answer after its end draws nothing
  const live = new AbortController();
  nativeRecorder()
    .catch(() => false)
    .then((native) => {
      if (live.signal.aborted) return;
      if (!native) {
        pane.append(
          hint(DESKTOP ? "Recordings are saved to your Videos folder, in “zell chat”." : "In a browser, recordings download when you stop."),
        );
        return;
      }
      const fps = select(
        [
          ["30", "30 fps"],
          ["60", "60 fps"],
        ],
        settings.recFps,
      );
      fps.addEventListener("change", () => save({ recFps: Number(fps.value) }));
      const view = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="btn">${icon("film")}<span>View my recordings</span></button>`));
      view.addEventListener("click", () => {
        dialog.close();
        openRecordPicker({ onStart: async () => {}, canRecord: false, tab: "files" });
      });
      pane.append(
        heading("Defaults"),
        field("Frame rate", "Recording uses your graphics card’s video encoder, so even 60 fps is light on the CPU.", fps),
        toggle("Record my computer’s sound", "Games, videos and music. The call is left out.", "recSystemAudio"),
        toggle("Record my microphone", "", "recMic"),
        heading("Files"),
        hint("Saved as MP4 in your Videos folder, in “zell chat”.", "hint flush"),
        view,
      );
    });
  return () => live.abort();
}

// ---- tab "Privacy & safety" ----

/** @param {HTMLElement} pane */
function buildPrivacy(pane) {
  const capture = DESKTOP
    ? "On Linux, the zell chat window can’t be hidden from screen recorders, clipping tools and screen shares, so whatever it shows can be captured. The built-in recorder never records other people’s voices."
    : "Browsers can’t hide their window from screen recorders, clipping tools and screen shares, and on Linux neither can the desktop app. The built-in recorder never records other people’s voices.";
  pane.append(
    heading("Privacy & safety", "h2"),
    explain([
      [
        "lock",
        "End-to-end encrypted",
        "Every message, name and call setup is sealed with AES-256-GCM using a key made from your room code. The code never leaves your devices, so the server only relays scrambled bytes it can’t read.",
      ],
      ["eye", "Visible to screen capture", capture],
      [
        "shield",
        "Peer-to-peer calls",
        "Voice, video and screen share go directly between you over DTLS-SRTP. The keys travel inside the encrypted channel, so the server can’t listen in.",
      ],
      [
        "clock",
        "Nothing stored",
        "No accounts, no message history on the server, no logs. When everyone leaves, the room is gone. Disappearing messages vanish sooner, for everyone.",
      ],
    ]),
  );
  const forget = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="btn danger-ghost">${icon("trash")}<span>Forget recent rooms</span></button>`));
  forget.addEventListener("click", () => {
    forgetRooms();
    toast("Recent rooms cleared.");
  });
  pane.append(
    heading("On this device"),
    toggle("Remember recent rooms", "Keeps room codes on this device for one-click rejoining.", "rememberRooms"),
    forget,
    hint(
      "Good to know: in a peer-to-peer call, the people you talk to can see your IP address, as with any direct connection. And no app can stop someone pointing a phone at their screen.",
    ),
  );
  return null;
}

// ---- tab "Voice & video" ----

const ADJUST_LABELS = Object.freeze({
  brightness: "Brightness",
  contrast: "Contrast",
  saturation: "Saturation",
  sharpness: "Sharpness",
  exposureCompensation: "Exposure",
  zoom: "Zoom",
});

/** @param {unknown} v @returns {v is number} */
function isNum(v) {
  return typeof v === "number" && Number.isFinite(v);
}

/**
 * The microphone, speaker and camera selects. `fill` lists the devices again:
 * the engine names them only once access was granted, so it runs after each start.
 * @param {AbortSignal} signal the tab's: once aborted, nothing changes any more
 */
function deviceLists(signal) {
  const media = navigator.mediaDevices;

  const micSel = select([], "");
  const spkSel = select([], "");
  const camSel = select([], "");
  if (!("setSinkId" in HTMLMediaElement.prototype)) spkSel.disabled = true;

  const fillDevices = async () => {
    /** @type {MediaDeviceInfo[]} */
    let list = [];
    try {
      list = Array.from(await media.enumerateDevices());
    } catch {
      list = [];
    }
    if (signal.aborted) return;
    for (const [kind, sel, key, word] of /** @type {const} */ ([
      ["audioinput", micSel, "micId", "Microphone"],
      ["audiooutput", spkSel, "speakerId", "Speaker"],
      ["videoinput", camSel, "camId", "Camera"],
    ])) {
      /** @type {Option[]} */
      const opts = [["", "System default"]];
      for (const d of list) {
        if (d.kind !== kind || !d.deviceId || d.deviceId === "default") continue;
        opts.push([d.deviceId, d.label || `${word} ${opts.length}`]);
      }
      setOptions(sel, opts, settings[key]);
    }
  };

  return { el: { mic: micSel, speaker: spkSel, camera: camSel }, fill: fillDevices };
}

/** The microphone as the settings ask for it, for the test. @returns {MediaTrackConstraints} */
function testConstraints() {
  /** @type {MediaTrackConstraints} */
  const audio = {
    noiseSuppression: Boolean(settings.noiseSuppression),
    echoCancellation: Boolean(settings.echoCancellation),
    autoGainControl: Boolean(settings.autoGain),
  };
  if (settings.micId) audio.deviceId = { ideal: settings.micId };
  return audio;
}

/**
 * The microphone's level for the test, with what closes both, or null when
 * access was refused (said in a toast) or the tab went away meanwhile.
 * @param {AbortSignal} signal
 * @returns {Promise<{level: import("./level.js").Level, close: () => void} | null>}
 */
async function openTestMic(signal) {
  /** @type {MediaStream} */
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: testConstraints() });
  } catch {
    if (!signal.aborted) toast("Microphone access was blocked.", "bad");
    return null;
  }
  const stop = () => stream.getTracks().forEach((t) => t.stop());
  // the tab went away while access was being asked for
  if (signal.aborted) {
    stop();
    return null;
  }
  try {
    const level = openLevel(stream);
    return {
      level,
      close: () => {
        stop();
        level.close();
      },
    };
  } catch {
    stop();
    toast("Microphone access was blocked.", "bad");
    return null;
  }
}

/**
 * Draws the level into the meter at every frame; the returned function stops it.
 * @param {HTMLElement} fill @param {import("./level.js").Level} level
 */
function drawLevel(fill, level) {
  let raf = 0;
  const frame = () => {
    fill.style.setProperty("--lvl", Math.min(1, level.peak() * 1.6).toFixed(3));
    raf = requestAnimationFrame(frame);
  };
  raf = requestAnimationFrame(frame);
  return () => {
    cancelAnimationFrame(raf);
    fill.style.setProperty("--lvl", "0");
  };
}

/**
 * The test button with its level meter; `restart` runs a running test again
 * with the current settings.
 * @param {() => void} fillDevices
 * @param {AbortSignal} signal the tab's: aborting it stops the test for good
 */
function microphoneTest(fillDevices, signal) {
  const testBtn = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="btn">${icon("wave")}<span>Test microphone</span></button>`));
  const testLabel = /** @type {HTMLElement} */ (testBtn.querySelector("span"));
  const meter = el("div", "meter");
  const fill = el("div", "meter-fill");
  meter.append(fill);
  /** @type {(() => void) | null} */
  let stopMic = null;
  let micStarting = false;

  const startTest = async () => {
    if (stopMic || micStarting) return;
    micStarting = true;
    const mic = await openTestMic(signal);
    micStarting = false;
    if (!mic) return;
    fillDevices();
    const stopDrawing = drawLevel(fill, mic.level);
    testLabel.textContent = "Stop test";
    stopMic = () => {
      stopMic = null;
      stopDrawing();
      mic.close();
      testLabel.textContent = "Test microphone";
    };
  };
  const stopTest = () => {
    if (stopMic) stopMic();
  };
  testBtn.addEventListener("click", () => {
    if (stopMic) stopTest();
    else startTest();
  });

  const testRow = el("div", "row test-row");
  testRow.append(testBtn, meter);
  signal.addEventListener("abort", stopTest);
  return {
    el: testRow,
    restart: () => {
      if (stopMic) {
        stopTest();
        startTest();
      }
    },
    stop: stopTest,
  };
}

/** @param {MediaStreamTrack} track @returns {Record<string, any>} */
function settingsOf(track) {
  try {
    return track.getSettings() || {};
  } catch {
    return {};
  }
}

/**
 * A slider for each picture control the camera has, applied to `tracks()` as
 * it moves and saved; or the line that it has none.
 * @param {MediaStreamTrack} track @param {() => MediaStreamTrack[]} tracks
 */
function adjustControls(track, tracks) {
  const caps = capabilitiesOf(track);
  const current = settingsOf(track);
  const saved = savedAdjust();
  /** @type {HTMLElement[]} */
  const rows = [];
  for (const name of CAM_ADJUST) {
    const cap = caps[name];
    if (!cap || !isNum(cap.min) || !isNum(cap.max) || !(cap.max > cap.min)) continue;
    const start = isNum(current[name]) ? current[name] : isNum(saved[name]) ? saved[name] : cap.min;
    const range = /** @type {HTMLInputElement} */ (el("input", ""));
    range.type = "range";
    range.min = String(cap.min);
    range.max = String(cap.max);
    range.step = String(isNum(cap.step) && cap.step > 0 ? cap.step : (cap.max - cap.min) / 100);
    range.value = String(start);
    range.dataset.adj = name;
    range.addEventListener("input", () => {
      const value = Number(range.value);
      save({ camAdjust: { ...savedAdjust(), [name]: value } });
      for (const t of tracks()) {
        t.applyConstraints(/** @type {any} */ ({ advanced: [{ [name]: value }] })).catch(
          ignore("a camera without the control keeps its picture"),
        );
      }
    });
    const row = el("label", "adj");
    row.append(el("span", "", ADJUST_LABELS[/** @type {keyof typeof ADJUST_LABELS} */ (name)] ?? name), range);
    rows.push(row);
  }
  if (rows.length === 0) return [hint("This camera has no picture adjustments.")];
  const reset = /** @type {HTMLButtonElement} */ (el("button", "link-btn", "Reset adjustments"));
  reset.type = "button";
  reset.addEventListener("click", () => {
    save({ camAdjust: {} });
    toast("Reset. Turn the camera off and on to apply.");
  });
  return [...rows, reset];
}

/** The camera box's parts, empty: the preview, its overlay text, the button and the sliders' place. */
function previewBox() {
  const camBox = el("div", "cam-box");
  const video = /** @type {HTMLVideoElement} */ (el("video", ""));
  video.playsInline = true;
  video.autoplay = true;
  video.muted = true;
  const camOff = /** @type {HTMLElement} */ (h(`<div class="cam-off">${icon("videoOff")}<span>Camera preview</span></div>`));
  const camPreview = el("div", "cam-preview");
  camPreview.append(video, camOff);
  const camBtn = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="btn sm" data-cam>${icon("video")}<span>Preview camera</span></button>`));
  const adjust = el("div", "cam-adjust");
  const camSide = el("div", "cam-side");
  camSide.append(camBtn, adjust);
  camBox.append(camPreview, camSide);
  camBox.classList.toggle("mirror", Boolean(settings.mirrorCam));
  return {
    camBox,
    video,
    camOffText: /** @type {HTMLElement} */ (camOff.querySelector("span")),
    camBtn,
    camLabel: /** @type {HTMLElement} */ (camBtn.querySelector("span")),
    adjust,
  };
}

/**
 * The blur toggle: applied at once to every camera track the preview and the call hold.
 * @param {() => MediaStreamTrack[]} camTracks
 */
function blurToggle(camTracks) {
  return toggle(
    "Blur my background",
    "Uses your PC’s built-in camera effects (Windows Studio Effects) when available, so it costs nothing extra.",
    "camBlur",
    async (on) => {
      for (const t of camTracks()) {
        try {
          await t.applyConstraints(/** @type {any} */ ({ advanced: [{ backgroundBlur: on }] }));
        } catch {
          // a camera without the effect refuses; nothing to do
        }
      }
    },
  );
}

/**
 * The track to preview: the call's running camera, or one opened for the
 * preview alone (`own`) with the saved adjustments. Throws what opening threw.
 * @param {any} voice
 * @returns {Promise<{track: MediaStreamTrack, own: boolean}>}
 */
async function previewTrack(voice) {
  const callCam = voice && voice.local ? voice.local.cam : null;
  if (callCam && callCam.readyState !== "ended") return { track: callCam, own: false };
  const stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints() });
  const track = stream.getVideoTracks()[0] ?? null;
  stream.getTracks().forEach((t) => t !== track && t.stop());
  if (!track) throw new Error("No camera found.");
  try {
    await applyCamAdjust(track);
  } catch (err) {
    track.stop();
    throw err;
  }
  return { track, own: true };
}

/**
 * The camera box and the blur toggle whose state follows the previewed camera;
 * `reopen` shows the newly chosen camera when a preview ran.
 * @param {any} voice the room's call, or none
 * @param {() => void} fillDevices
 * @param {AbortSignal} signal the tab's: aborting it stops the preview for good
 */
function cameraPreview(voice, fillDevices, signal) {
  const { camBox, video, camOffText, camBtn, camLabel, adjust } = previewBox();
  const blurRow = blurToggle(() => camTracks());
  const blurBox = /** @type {HTMLInputElement} */ (blurRow.querySelector("input"));

  /** @type {{track: MediaStreamTrack, own: boolean} | null} */
  let preview = null;
  // bumped by every stop, so a start still waiting for the camera knows it was cancelled
  let camTurn = 0;
  let camStarting = false;

  /** The preview's track and the call's camera track, each once. */
  const camTracks = () => {
    /** @type {MediaStreamTrack[]} */
    const out = [];
    if (preview) out.push(preview.track);
    const callCam = voice && voice.local ? voice.local.cam : null;
    if (callCam && !out.includes(callCam)) out.push(callCam);
    return out;
  };

  /** @param {MediaStreamTrack} track */
  const drawAdjust = (track) => {
    adjust.replaceChildren(...adjustControls(track, camTracks));
    const blur = Object.hasOwn(capabilitiesOf(track), "backgroundBlur");
    blurBox.disabled = !blur;
    blurRow.classList.toggle("unsupported", !blur);
  };

  /** Writes the size the track reports into the overlay; false while it reports none. @param {MediaStreamTrack} track */
  const showSize = (track) => {
    const s = settingsOf(track);
    if (!isNum(s.width) || !(s.width > 0)) return false;
    camOffText.textContent = `${s.width}×${s.height}` + (isNum(s.frameRate) ? ` · ${Math.round(s.frameRate)} fps` : "");
    return true;
  };

  const stopPreview = () => {
    camTurn++;
    if (!preview) return;
    const { track, own } = preview;
    preview = null;
    // the call's own camera keeps running
    if (own) track.stop();
    video.srcObject = null;
    camBox.classList.remove("live");
    camLabel.textContent = "Preview camera";
    camOffText.textContent = "Camera preview";
    adjust.replaceChildren();
  };

  const startPreview = async () => {
    if (preview || camStarting) return;
    const turn = ++camTurn;
    camStarting = true;
    /** @type {{track: MediaStreamTrack, own: boolean}} */
    let opened;
    try {
      opened = await previewTrack(voice);
    } catch (err) {
      camStarting = false;
      if (!signal.aborted && turn === camTurn) {
        const msg = err && typeof err === "object" && "message" in err && err.message ? `: ${err.message}` : "";
        toast(`Couldn't open the camera${msg}`, "bad");
      }
      return;
    }
    camStarting = false;
    const { track, own } = opened;
    if (signal.aborted || turn !== camTurn) {
      if (own) track.stop();
      return;
    }
    preview = { track, own };
    video.srcObject = new MediaStream([track]);
    video.play().catch(ignore("a later preview replaced this one"));
    camBox.classList.add("live");
    camBox.classList.toggle("mirror", Boolean(settings.mirrorCam));
    camLabel.textContent = "Stop preview";
    // Some engines tell a camera's size only once its first frames arrive.
    if (!showSize(track)) {
      const later = () => {
        if (!preview || preview.track !== track || showSize(track)) video.removeEventListener("resize", later);
      };
      video.addEventListener("resize", later, { signal });
    }
    drawAdjust(track);
    fillDevices();
  };
  camBtn.addEventListener("click", () => {
    if (preview || camStarting) stopPreview();
    else startPreview();
  });
  signal.addEventListener("abort", stopPreview);

  return {
    el: camBox,
    blurRow,
    reopen: async () => {
      const ran = preview !== null || camStarting;
      stopPreview();
      camStarting = false;
      await callVoice(voice, "restartCamera");
      if (ran && !signal.aborted) startPreview();
    },
    stop: stopPreview,
  };
}

/** @param {HTMLElement} pane @param {Dialog} dialog */
function buildAv(pane, dialog) {
  const voice = dialog.voice;
  // one per showing of the tab: its end stops the test and the preview
  const live = new AbortController();
  const devices = deviceLists(live.signal);
  const { mic: micSel, speaker: spkSel, camera: camSel } = devices.el;
  const micTest = microphoneTest(devices.fill, live.signal);
  const camera = cameraPreview(voice, devices.fill, live.signal);
  const camBox = camera.el;

  const restartMic = () => {
    callVoice(voice, "restartMic");
    micTest.restart();
  };

  micSel.addEventListener("change", () => {
    save({ micId: micSel.value });
    restartMic();
  });
  spkSel.addEventListener("change", () => {
    save({ speakerId: spkSel.value });
    callVoice(voice, "setSpeaker", spkSel.value);
  });
  camSel.addEventListener("change", async () => {
    save({ camId: camSel.value });
    await camera.reopen();
  });

  const shortcuts = h(
    `<p class="hint">Shortcuts: <kbd>Ctrl</kbd> <kbd>Shift</kbd> <kbd>M</kbd> mute · ` +
      `<kbd>Ctrl</kbd> <kbd>Shift</kbd> <kbd>D</kbd> deafen · <kbd>Ctrl</kbd> <kbd>Shift</kbd> <kbd>E</kbd> camera</p>`,
  );

  pane.append(
    heading("Voice & video", "h2"),
    heading("Microphone"),
    field("Input device", "", micSel),
    micTest.el,
    toggle("Noise suppression", "Filters keyboard clicks, fans and hum.", "noiseSuppression", restartMic),
    toggle("Echo cancellation", "Stops others hearing themselves through your speakers.", "echoCancellation", restartMic),
    toggle("Automatic gain", "Keeps your volume steady.", "autoGain", restartMic),
    heading("Speaker"),
    field("Output device", "Where voices play.", spkSel),
    heading("Camera"),
    field("Camera", "", camSel),
    camBox,
    toggle(
      "Mirror my camera",
      "Only changes how you see yourself. Others always see you the right way round.",
      "mirrorCam",
      (on) => camBox.classList.toggle("mirror", on),
    ),
    camera.blurRow,
    heading("Screen sharing"),
    toggle(
      "Share sound with my screen",
      "Sends your computer’s sound in stereo. zell chat keeps the call itself out of it where Windows allows, so nobody hears an echo.",
      "screenAudio",
    ),
    shortcuts ?? "",
  );
  devices.fill();

  return () => live.abort();
}

// ---- tab "Performance" ----

/** @type {readonly [string, string, number[], (v: number) => string, boolean][]} */
const QUALITY_FIELDS = Object.freeze([
  ["camRes", "Resolution", [360, 540, 720, 1080, 1440], (v) => `${v}p`, true],
  ["camFps", "Frame rate", [15, 24, 30, 60], (v) => `${v} fps`, true],
  ["screenRes", "Resolution", [720, 1080, 1440], (v) => `${v}p`, false],
  ["screenFps", "Frame rate", [5, 10, 15, 30, 60], (v) => `${v} fps`, false],
  ["audioKbps", "Voice bitrate", [24, 32, 48, 64], (v) => `${v} kbps`, false],
]);

/** @param {HTMLElement} pane @param {Dialog} dialog @param {() => void} rebuild */
function buildPerf(pane, dialog, rebuild) {
  const voice = dialog.voice;
  const profiles = profileCards(voice, rebuild);
  const fields = qualityFields(voice, profiles);
  pane.append(
    heading("Performance", "h2"),
    hint(
      "zell chat sits near 0% CPU while you chat. Video is handed to your graphics card, so calls stay light on the CPU. These settings cap what calls cost.",
      "lead",
    ),
    profiles,
    heading("Camera"),
    pair(fields.camRes, fields.camFps),
    heading("Screen share"),
    pair(fields.screenRes, fields.screenFps),
    heading("Audio"),
    fields.audioKbps,
    heading("Video engine"),
    field(
      "Codec",
      "Automatic lets your graphics card do the work. Everyone in a call must support the codec, or it falls back.",
      codecSelect(),
    ),
    heading("Efficiency"),
    toggle(
      "Pause video when hidden",
      "Asks others to stop sending video while this window is hidden or the call view is closed.",
      "pauseHiddenVideo",
      // the room recomputes whether it wants its peers' video
      () => document.dispatchEvent(new Event("visibilitychange")),
    ),
    toggle("Speaking indicators", "Light up whoever is talking. Turn off to save a little more CPU.", "speakingRings"),
    toggle("Interface sounds", "Short cues for joins, leaves and mute.", "sounds"),
  );
  return null;
}

/** The four profile cards; choosing one draws the tab again and retunes the call. @param {any} voice @param {() => void} rebuild */
function profileCards(voice, rebuild) {
  const c = settings.custom && typeof settings.custom === "object" ? settings.custom : /** @type {any} */ ({});
  const cards = [
    ["saver", "Battery saver", "Lowest CPU and data. 360p camera, 720p screen at 10 fps."],
    ["balanced", "Balanced", "540p camera, 1080p screen at 15 fps."],
    ["quality", "Quality", "720p camera, 1080p screen at 30 fps, rich audio."],
    [
      "custom",
      "Custom",
      `Your own mix, up to 1440p and 60 fps. Now: ${c.camRes}p camera, ${c.screenRes}p screen at ${c.screenFps} fps.`,
    ],
  ];
  const profiles = el("div", "profiles");
  for (const [p, name, text] of cards) {
    const b = /** @type {HTMLButtonElement} */ (h(`<button type="button" class="profile-card"><b>${esc(name)}</b><span>${esc(text)}</span></button>`));
    b.dataset.p = p;
    b.setAttribute("aria-pressed", String(settings.profile === p));
    b.addEventListener("click", () => {
      applyProfile(p);
      rebuild();
      callVoice(voice, "retune");
      callVoice(voice, "restartCamera");
    });
    profiles.append(b);
  }
  return profiles;
}

const QUALITY_HINTS = Object.freeze({
  screenRes: "Applies next time you share.",
  screenFps: "Low is fine for slides and code; 60 for games.",
  audioKbps: "Silence costs nothing, whatever this is set to.",
});

/**
 * A field for each quality value; a change makes the mix custom and retunes the call.
 * @param {any} voice @param {HTMLElement} profiles the cards, marked "custom" on a change
 * @returns {Record<string, HTMLElement>}
 */
function qualityFields(voice, profiles) {
  /** @type {Record<string, HTMLElement>} */
  const fields = {};
  for (const [key, label, values, fmt, restartsCamera] of QUALITY_FIELDS) {
    const sel = select(
      values.map((v) => [String(v), fmt(v)]),
      /** @type {any} */ (settings)[key],
    );
    sel.addEventListener("change", () => {
      setQuality(/** @type {any} */ (key), Number(sel.value));
      for (const b of profiles.querySelectorAll(".profile-card")) {
        b.setAttribute("aria-pressed", String(/** @type {HTMLElement} */ (b).dataset.p === "custom"));
      }
      callVoice(voice, "retune");
      if (restartsCamera) callVoice(voice, "restartCamera");
    });
    sel.dataset.key = key;
    fields[key] = field(label, /** @type {any} */ (QUALITY_HINTS)[key] ?? "", sel);
  }
  return fields;
}

/** The codec select: a change applies to calls joined from now on. */
function codecSelect() {
  const codec = select(
    [
      ["auto", "Automatic (graphics card H.264)"],
      ["vp8", "VP8 (most compatible, uses CPU)"],
      ["vp9", "VP9 (sharpest text, uses CPU)"],
      ["av1", "AV1 (newest graphics cards)"],
    ],
    settings.codec,
  );
  codec.dataset.key = "codec";
  codec.addEventListener("change", () => {
    save({ codec: codec.value });
    toast("Applies to calls you join from now on.");
  });
  return codec;
}

/** @type {Record<string, (pane: HTMLElement, dialog: Dialog, rebuild: () => void) => (() => void) | null>} */
const BUILDERS = {
  profile: buildProfile,
  look: buildLook,
  av: buildAv,
  perf: buildPerf,
  rec: buildRec,
  privacy: buildPrivacy,
};
