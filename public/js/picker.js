// The desktop application's own recording dialog: the native recorder's
// screens and windows with its options, and the saved recordings with play,
// reveal and delete. Offered only where the shell has a native recorder.

import { icon } from "./icons.js";
import { deleteMedia, listMedia, openMedia, openMediaFolder, recSources, revealMedia } from "./native.js";
import { save, settings } from "./settings.js";
import { bytes, day, esc, h, modal, time, toast } from "./ui.js";

/** @typedef {import("./recorder.js").RecStartArgs} RecStartArgs */
/** @typedef {import("./recorder.js").RecSource} RecSource */
/** @typedef {import("./native.js").MediaEntry} MediaEntry */

/**
 * @typedef {object} PickerOptions
 * @property {(args: RecStartArgs) => Promise<unknown>} [onStart] starts the recording
 * @property {boolean} [canRecord] false makes the picker a viewer of recordings
 * @property {"screen" | "window" | "files"} [tab] the tab shown first
 */

const ARM_MS = 3000;
const TABS = ["screen", "window", "files"];

/** @param {any} err */
function messageOf(err) {
  return err && typeof err.message === "string" && err.message ? err.message : String(err);
}

/** @param {string} text */
function waiting(text) {
  return h(`<div class="waiting"><span class="spinner"></span><span>${esc(text)}</span></div>`);
}

/** @param {string} text */
function emptyLine(text) {
  return h(`<div class="empty-line">${esc(text)}</div>`);
}

/** @param {unknown} v @returns {v is Record<string, any>} */
const isObject = (v) => typeof v === "object" && v !== null;

/** @param {unknown} n */
const positive = (n) => typeof n === "number" && Number.isFinite(n) && n > 0;

/** @param {RecSource} s */
function metaOf(s) {
  const parts = [];
  if (typeof s.app === "string" && s.app) parts.push(s.app);
  if (positive(s.width) && positive(s.height)) parts.push(`${s.width}×${s.height}`);
  return parts.join(" · ");
}

/** @param {RecSource} s @param {boolean} pressed */
function sourceHtml(s, pressed) {
  const thumb =
    typeof s.thumb === "string" && s.thumb
      ? `<img src="${esc(s.thumb)}" alt="">`
      : icon(s.kind === "window" ? "window" : "monitor");
  return (
    `<button type="button" class="src" data-id="${esc(s.id)}" aria-pressed="${pressed}">` +
    `<span class="src-thumb">${thumb}</span>` +
    `<span class="src-title">${esc(s.title ?? "")}</span>` +
    `<span class="src-meta">${esc(metaOf(s))}</span>` +
    `</button>`
  );
}

/** @param {string} f @param {string} label @param {string} name @param {string} [cls] */
function actHtml(f, label, name, cls = "") {
  return `<button type="button" class="icon-btn${cls ? ` ${cls}` : ""}" data-f="${f}" title="${esc(label)}" aria-label="${esc(label)}">${icon(name)}</button>`;
}

/** @param {MediaEntry} e */
function fileHtml(e) {
  const meta = `${day(e.modified)} ${time(e.modified)} · ${bytes(e.size)}`;
  return (
    `<div class="file">` +
    `<span class="file-icon">${icon(e.kind === "picture" ? "image" : "film")}</span>` +
    `<span class="file-text"><span class="file-name">${esc(e.name)}</span><span class="file-meta">${esc(meta)}</span></span>` +
    `<span class="file-acts">` +
    actHtml("open", "Play", "play") +
    actHtml("reveal", "Show in folder", "folder") +
    actHtml("delete", "Delete", "trash", "danger") +
    `</span></div>`
  );
}

/**
 * One open picker: its parts, the sources listed, the one chosen and the
 * tab shown.
 * @typedef {object} PickerState
 * @property {PickerOptions["onStart"]} onStart
 * @property {boolean} canRecord
 * @property {() => void} close
 * @property {HTMLElement} tabs
 * @property {HTMLElement} body
 * @property {HTMLElement} foot
 * @property {HTMLSelectElement} fps
 * @property {HTMLInputElement} sys
 * @property {HTMLInputElement} mic
 * @property {HTMLButtonElement} startBtn
 * @property {RecSource[] | null} sources   null until loaded
 * @property {any} chosen                   the chosen source's id
 * @property {string} current               the tab shown
 * @property {boolean} starting
 * @property {number} listing               counts listings, so that only the latest is shown
 */

/**
 * Opens the record picker (closing any other dialog).
 * @param {PickerOptions} [options]
 * @returns {() => void} closes the picker
 */
export function openRecordPicker({ onStart, canRecord = true, tab = "screen" } = {}) {
  const current = TABS.includes(tab) ? tab : "screen";
  const { box, close } = modal("picker", "Record your screen");
  const st = buildPicker(box, close, onStart, canRecord, current);
  const { fps, sys, mic, body } = st;

  // the recorder takes only 30 or 60; anything else stored falls back to 30
  fps.value = Number(settings.recFps) === 60 ? "60" : "30";
  sys.checked = settings.recSystemAudio !== false;
  mic.checked = settings.recMic !== false;
  fps.addEventListener("change", () => save({ recFps: Number(fps.value) }));
  sys.addEventListener("change", () => save({ recSystemAudio: sys.checked }));
  mic.addEventListener("change", () => save({ recMic: mic.checked }));

  /** @type {HTMLElement} */ (box.querySelector(".modal-close")).addEventListener("click", () => close());
  body.addEventListener("click", (e) => {
    const s = sourceAt(st, e);
    if (s) choose(st, s);
  });
  body.addEventListener("dblclick", (e) => {
    const s = sourceAt(st, e);
    if (!s) return;
    choose(st, s);
    void start(st);
  });
  st.startBtn.addEventListener("click", () => void start(st));
  st.tabs.addEventListener("click", (e) => {
    const b = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest("[data-tab]"));
    if (b && b.dataset.tab) show(st, b.dataset.tab);
  });

  show(st, st.current);
  if (st.current !== "files") void loadSources(st).then(() => firstSources(st));
  return close;
}

/**
 * The picker's parts, put into the modal's box.
 * @param {HTMLElement} box @param {() => void} close @param {PickerOptions["onStart"]} onStart
 * @param {boolean} canRecord @param {string} current
 * @returns {PickerState}
 */
function buildPicker(box, close, onStart, canRecord, current) {
  box.appendChild(
    /** @type {HTMLElement} */ (
      h(`<button type="button" class="icon-btn modal-close" aria-label="Close">${icon("close")}</button>`)
    ),
  );
  box.appendChild(
    /** @type {HTMLElement} */ (
      h(
        `<div class="picker-head">${icon("record")}<div>` +
          `<h2>Record</h2>` +
          `<p>Saved to <b>Videos › zell chat</b>. Other people in your calls are never recorded.</p>` +
          `</div></div>`,
      )
    ),
  );
  const tabs = /** @type {HTMLElement} */ (
    h(
      `<div class="seg-tabs" role="tablist">` +
        `<button type="button" role="tab" data-tab="screen">${icon("monitor")}<span>Screens</span></button>` +
        `<button type="button" role="tab" data-tab="window">${icon("window")}<span>Windows</span></button>` +
        `<button type="button" role="tab" data-tab="files">${icon("film")}<span>Recordings</span></button>` +
        `</div>`,
    )
  );
  const body = /** @type {HTMLElement} */ (h(`<div class="picker-body"></div>`));
  const foot = /** @type {HTMLElement} */ (
    h(
      `<div class="picker-foot">` +
        `<label>Frame rate <select class="input" data-o="fps">` +
        `<option value="30">30 fps</option><option value="60">60 fps</option></select></label>` +
        `<label><input type="checkbox" class="switch" data-o="sys"> Computer sound</label>` +
        `<label><input type="checkbox" class="switch" data-o="mic"> My microphone</label>` +
        `<span class="grow"></span>` +
        `<button type="button" class="btn primary" data-act="start" disabled>${icon("record")}<span>Start recording</span></button>` +
        `</div>`,
    )
  );
  box.append(tabs, body, foot);
  return {
    onStart,
    canRecord,
    close,
    tabs,
    body,
    foot,
    fps: /** @type {HTMLSelectElement} */ (foot.querySelector('[data-o="fps"]')),
    sys: /** @type {HTMLInputElement} */ (foot.querySelector('[data-o="sys"]')),
    mic: /** @type {HTMLInputElement} */ (foot.querySelector('[data-o="mic"]')),
    startBtn: /** @type {HTMLButtonElement} */ (foot.querySelector('[data-act="start"]')),
    sources: null,
    chosen: null,
    current,
    starting: false,
    listing: 0,
  };
}

// ---- sources ----

/** @param {PickerState} st */
async function loadSources(st) {
  try {
    const list = await recSources();
    st.sources = Array.isArray(list) ? list.filter((s) => isObject(s) && s.id != null) : [];
  } catch (err) {
    st.sources = [];
    toast(`Couldn't list screens: ${String(err)}`, "bad");
  }
}

// The first listing: shown if a source tab still is, and on the screens tab
// the first screen chosen, so that one click on "Start recording" starts.
/** @param {PickerState} st */
function firstSources(st) {
  if (st.current === "files") return;
  renderSources(st, /** @type {"screen" | "window"} */ (st.current));
  if (st.chosen === null && st.current === "screen") {
    const first = ofKind(st, "screen")[0];
    if (first) choose(st, first);
  }
}

/** @param {PickerState} st @param {string} kind */
const ofKind = (st, kind) => (st.sources ?? []).filter((s) => s.kind === kind);

/** @param {PickerState} st @param {"screen" | "window"} kind */
function renderSources(st, kind) {
  const { body } = st;
  if (st.sources === null) {
    body.replaceChildren(/** @type {HTMLElement} */ (waiting("Finding screens and windows…")));
    return;
  }
  const list = ofKind(st, kind);
  if (list.length === 0) {
    const text = kind === "screen" ? "No screens found." : "No open windows to record.";
    body.replaceChildren(/** @type {HTMLElement} */ (emptyLine(text)));
    return;
  }
  const grid = /** @type {HTMLElement} */ (
    h(`<div class="src-grid">${list.map((s) => sourceHtml(s, s.id === st.chosen)).join("")}</div>`)
  );
  body.replaceChildren(grid);
}

/** The source whose button an event falls in. @param {PickerState} st @param {Event} e */
function sourceAt(st, e) {
  const btn = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest(".src"));
  if (!btn) return null;
  const id = btn.dataset.id;
  return (st.sources ?? []).find((s) => String(s.id) === id) ?? null;
}

/** @param {PickerState} st @param {RecSource} s */
function choose(st, s) {
  st.chosen = s.id;
  for (const b of st.body.querySelectorAll(".src")) {
    const el = /** @type {HTMLElement} */ (b);
    el.setAttribute("aria-pressed", String(el.dataset.id === String(s.id)));
  }
  st.startBtn.disabled = !st.canRecord || st.starting;
}

/** @param {PickerState} st */
async function start(st) {
  const { onStart, startBtn } = st;
  if (st.chosen === null || !st.canRecord || st.starting || typeof onStart !== "function") return;
  st.starting = true;
  startBtn.disabled = true;
  /** @type {RecStartArgs} */
  const args = {
    id: st.chosen,
    fps: /** @type {30 | 60} */ (Number(st.fps.value)),
    systemAudio: st.sys.checked,
    mic: st.mic.checked,
  };
  try {
    await onStart(args);
    st.starting = false;
    st.close();
  } catch (err) {
    st.starting = false;
    startBtn.disabled = false;
    toast(messageOf(err), "bad");
    // the chosen window may have closed meanwhile
    await loadSources(st);
    if (st.chosen !== null && !(st.sources ?? []).some((s) => s.id === st.chosen)) {
      st.chosen = null;
      startBtn.disabled = true;
    }
    if (st.current !== "files") renderSources(st, /** @type {"screen" | "window"} */ (st.current));
  }
}

// ---- saved recordings ----

/** @param {PickerState} st */
async function renderFiles(st) {
  const { body } = st;
  const mine = ++st.listing;
  body.replaceChildren(/** @type {HTMLElement} */ (waiting("Loading…")));
  /** @type {MediaEntry[]} */
  let files = [];
  try {
    const list = await listMedia();
    files = Array.isArray(list) ? list.filter((e) => isObject(e) && typeof e.name === "string") : [];
  } catch {
    files = [];
  }
  if (st.current !== "files" || mine !== st.listing) return;
  const n = files.length;
  const count = n === 0 ? "" : `${n} file${n === 1 ? "" : "s"}`;
  const head = /** @type {HTMLElement} */ (
    h(
      `<div class="files-head"><span>${esc(count)}</span>` +
        `<button type="button" class="btn sm" data-act="folder">${icon("folder")}<span>Open folder</span></button></div>`,
    )
  );
  /** @type {HTMLElement} */ (head.querySelector('[data-act="folder"]')).addEventListener("click", () => {
    openMediaFolder("video").catch((err) => toast(String(err), "bad"));
  });
  if (n === 0) {
    body.replaceChildren(head, /** @type {HTMLElement} */ (emptyLine("No recordings yet. Pick a screen or window to make one.")));
    return;
  }
  const list = /** @type {HTMLElement} */ (h(`<div class="file-list"></div>`));
  for (const e of files) {
    const row = /** @type {HTMLElement} */ (h(fileHtml(e)));
    wireRow(row, e);
    list.appendChild(row);
  }
  body.replaceChildren(head, list);
}

/** @param {HTMLElement} row @param {MediaEntry} e */
function wireRow(row, e) {
  /** @type {ReturnType<typeof setTimeout> | null} */
  let armed = null;
  const del = /** @type {HTMLElement} */ (row.querySelector('[data-f="delete"]'));
  const disarm = () => {
    if (armed !== null) clearTimeout(armed);
    armed = null;
    del.classList.remove("armed");
    delete del.dataset.armed;
    del.title = "Delete";
  };
  /** @param {any} err */
  const fail = (err) => toast(String(err), "bad");
  row.addEventListener("click", (ev) => {
    const btn = /** @type {HTMLElement | null} */ (/** @type {Element} */ (ev.target).closest("[data-f]"));
    if (!btn) return;
    const f = btn.dataset.f;
    if (f === "open") openMedia(e.kind, e.name).catch(fail);
    else if (f === "reveal") revealMedia(e.kind, e.name).catch(fail);
    else if (f === "delete") {
      if (armed === null) {
        del.classList.add("armed");
        del.dataset.armed = "1";
        del.title = "Click again to delete";
        armed = setTimeout(disarm, ARM_MS);
        return;
      }
      disarm();
      deleteMedia(e.kind, e.name).then(() => row.remove(), fail);
    }
  });
}

// ---- tabs ----

/** @param {PickerState} st @param {string} t */
function show(st, t) {
  st.current = t;
  for (const b of st.tabs.querySelectorAll("[data-tab]")) {
    b.setAttribute("aria-selected", String(/** @type {HTMLElement} */ (b).dataset.tab === t));
  }
  st.foot.hidden = t === "files";
  if (t === "files") void renderFiles(st);
  else renderSources(st, /** @type {"screen" | "window"} */ (t));
}
