// The call stage: one tile per person in the call and one per shared
// screen, with zoom, pan and shared pointers on screen tiles.

import { avatar, esc, h, hueOf, ignore } from "./ui.js";
import { icon } from "./icons.js";

/** @typedef {import("./room.js").VoiceFlags} VoiceFlags */
/** @typedef {import("./profile.js").Look} Look */

/**
 * @typedef {object} StagePerson
 * @property {string} id relay id; "me" for me while I have none
 * @property {string} name
 * @property {boolean} self
 * @property {VoiceFlags} v
 * @property {Look} look
 * @property {boolean} mirror
 */

/**
 * @typedef {object} Stage
 * @property {(people: StagePerson[]) => boolean} render
 * @property {() => void} speaking
 * @property {(from: string, body: any, name: string, hue: number) => void} onPointer
 * @property {() => void} clear
 */

/** Least time between two pointer-move updates sent, ms. */
export const PTR_EVERY = 50;
/** How long a received pointer stays after its last update, ms. */
export const PTR_LINGER = 3000;
const RIPPLE_MS = 700;
const ZOOM_STEP = 1.18;
const ZOOM_MAX = 6;
const DRAG_SLOP = 3;
const MAX_COUNT = 9;

/**
 * @typedef {object} Tile
 * @property {string} key
 * @property {"user" | "screen"} kind
 * @property {string} id
 * @property {boolean} self
 * @property {HTMLElement} el
 * @property {HTMLElement} zoomer
 * @property {HTMLVideoElement} video
 * @property {HTMLElement} layer
 * @property {HTMLElement} face
 * @property {HTMLElement} icons
 * @property {HTMLElement} name
 * @property {HTMLElement | null} point
 * @property {MediaStream | null} stream
 * @property {string} faceSig
 * @property {string} iconSig
 * @property {boolean} dragged
 * @property {Map<string, {el: HTMLElement, timer: ReturnType<typeof setTimeout> | null}>} ptrs
 */

/**
 * Picture box of a video fitted whole into its element and centred.
 * @param {{width: number, height: number}} box
 * @param {number} vw natural width, 0 when unknown
 * @param {number} vh natural height, 0 when unknown
 */
export function contentBox(box, vw, vh) {
  if (!(vw > 0) || !(vh > 0) || !(box.width > 0) || !(box.height > 0)) {
    return { left: 0, top: 0, width: box.width, height: box.height };
  }
  const scale = Math.min(box.width / vw, box.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  return { left: (box.width - width) / 2, top: (box.height - height) / 2, width, height };
}

/**
 * New zoom after one wheel step with the cursor at (px, py), clamped so the
 * picture covers the tile; null means scale 1.
 * @param {{s: number, x: number, y: number} | null} zoom
 * @param {boolean} zoomIn
 * @param {number} px @param {number} py @param {number} w @param {number} h
 */
export function wheelZoom(zoom, zoomIn, px, py, w, h) {
  const old = zoom ?? { s: 1, x: 0, y: 0 };
  const s = Math.min(ZOOM_MAX, Math.max(1, zoomIn ? old.s * ZOOM_STEP : old.s / ZOOM_STEP));
  const x = px - ((px - old.x) / old.s) * s;
  const y = py - ((py - old.y) / old.s) * s;
  const z = clampZoom({ s, x, y }, w, h);
  return z.s === 1 ? null : z;
}

/** @param {{s: number, x: number, y: number}} z @param {number} w @param {number} h */
export function clampZoom(z, w, h) {
  return {
    s: z.s,
    x: Math.min(0, Math.max(w - w * z.s, z.x)),
    y: Math.min(0, Math.max(h - h * z.s, z.y)),
  };
}

/**
 * A received "ptr" payload's position, or null when it fails the checks.
 * @param {any} body
 * @returns {{s: string, x: number, y: number, click: boolean} | null}
 */
export function readPointer(body) {
  if (typeof body !== "object" || body === null || typeof body.s !== "string") return null;
  const x = typeof body.x === "number" || typeof body.x === "string" ? Number(body.x) : NaN;
  const y = typeof body.y === "number" || typeof body.y === "string" ? Number(body.y) : NaN;
  if (typeof body.x === "string" && body.x.trim() === "") return null;
  if (typeof body.y === "string" && body.y.trim() === "") return null;
  if (!Number.isFinite(x) || !Number.isFinite(y) || x > 1 || y < -1 || y > 1) return null;
  const c = body.c;
  const click = c !== undefined && c !== null && c !== 0 && c !== false && c !== "";
  return { s: body.s, x, y, click };
}

/** @typedef {{s: number, x: number, y: number}} Zoom */

/**
 * One stage: what it draws into and reads from, its tiles, and the zoom,
 * focus, pointing and drag that live with them.
 * @typedef {object} StageState
 * @property {HTMLElement} tiles     the container of the tiles
 * @property {any} voice
 * @property {(payload: Record<string, any>) => void} send
 * @property {(id: string | null) => {pic?: string, hue?: number}} lookOf
 * @property {Map<string, Tile>} tileEls   tile key → tile
 * @property {Map<string, Zoom>} zoom      tile key → zoom; absent means scale 1
 * @property {string | null} focusKey
 * @property {string | null} pointing      the key of the screen tile I point at
 * @property {number} lastPtr              when the last pointer-move update went, page clock
 * @property {MediaStream | null} localCam my camera track, wrapped
 * @property {{key: string, x: number, y: number, base: {x: number, y: number}, moved: boolean, id: number} | null} drag
 * @property {string} myName
 */

/**
 * @param {{tiles: HTMLElement, voice: any, send: (payload: Record<string, any>) => void, lookOf: (id: string | null) => {pic?: string, hue?: number}}} options
 * @returns {Stage}
 */
export function createStage({ tiles, voice, send, lookOf }) {
  /** @type {StageState} */
  const st = {
    tiles,
    voice,
    send,
    lookOf,
    tileEls: new Map(),
    zoom: new Map(),
    focusKey: null,
    pointing: null,
    lastPtr: -Infinity,
    localCam: null,
    drag: null,
    myName: "",
  };
  tiles.addEventListener("click", (ev) => onStageClick(st, ev));
  return {
    render: (people) => render(st, people),
    speaking: () => speaking(st),
    onPointer: (from, body, name, hue) => onPointer(st, from, body, name, hue),
    clear: () => clear(st),
  };
}

/** @param {StageState} st */
function myHue(st) {
  const look = st.lookOf(null) || {};
  const hue = look.hue;
  return typeof hue === "number" && Number.isFinite(hue) && hue >= 0 ? hue : hueOf(st.myName);
}

/** @param {string} key */
const idOfKey = (key) => key.slice(2);

/** @param {StageState} st @param {MediaStreamTrack | null} track */
function camStream(st, track) {
  if (!track) {
    st.localCam = null;
    return null;
  }
  if (!st.localCam || st.localCam.getVideoTracks()[0] !== track) st.localCam = new MediaStream([track]);
  return st.localCam;
}

// ---- tiles ----

const CORNERS = ["tl", "tr", "bl", "br"].map((c) => `<i class="tile-corner ${c}" aria-hidden="true"></i>`).join("");

/** @param {StageState} st @param {string} key @param {"user" | "screen"} kind @param {string} id @param {boolean} self */
function newTile(st, key, kind, id, self) {
  const tools =
    (kind === "screen"
      ? `<button type="button" data-tact="point" aria-pressed="false" title="Point at this screen (everyone watching sees it)" aria-label="Point">${icon("pointer")}</button>` +
        `<button type="button" data-tact="reset" title="Reset zoom" aria-label="Reset zoom">${icon("zoomIn")}</button>`
      : "") +
    `<button type="button" data-tact="full" title="Full screen" aria-label="Full screen">${icon("maximize")}</button>`;
  const el = /** @type {HTMLElement} */ (
    h(
      `<div class="tile" data-key="${esc(key)}">` +
        `<div class="tile-clip"><div class="zoomer"><video playsinline autoplay muted></video><div class="ptr-layer"></div></div></div>` +
        `<div class="tile-face"></div>` +
        `<div class="tile-label"><span class="tile-icons"></span><span class="tile-name"></span></div>` +
        `<div class="tile-tools">${tools}</div>` +
        CORNERS +
        `</div>`,
    )
  );
  const video = /** @type {HTMLVideoElement} */ (el.querySelector("video"));
  video.muted = true;
  video.playsInline = true;
  video.autoplay = true;
  /** @type {Tile} */
  const tile = {
    key,
    kind,
    id,
    self,
    el,
    zoomer: /** @type {HTMLElement} */ (el.querySelector(".zoomer")),
    video,
    layer: /** @type {HTMLElement} */ (el.querySelector(".ptr-layer")),
    face: /** @type {HTMLElement} */ (el.querySelector(".tile-face")),
    icons: /** @type {HTMLElement} */ (el.querySelector(".tile-icons")),
    name: /** @type {HTMLElement} */ (el.querySelector(".tile-name")),
    point: el.querySelector('[data-tact="point"]'),
    stream: null,
    faceSig: "",
    iconSig: "",
    dragged: false,
    ptrs: new Map(),
  };
  if (kind === "screen") screenHandlers(st, tile);
  return tile;
}

/** @param {StageState} st @param {Tile} tile @param {StagePerson} p */
function updateTile(st, tile, p) {
  const { voice } = st;
  tile.self = Boolean(p.self);
  const v = p.v || {};
  const stream = tileStream(st, tile, p, v);
  if (tile.video.srcObject !== stream) {
    tile.video.srcObject = stream;
    if (stream) tile.video.play().catch(ignore("a newer stream replaced this one"));
  }
  tile.stream = stream;
  const cl = tile.el.classList;
  cl.toggle("has-stream", stream !== null);
  cl.toggle("screen", tile.kind === "screen");
  cl.toggle("mirror", tile.kind === "user" && tile.self && Boolean(p.mirror));
  cl.toggle("self-screen", tile.kind === "screen" && tile.self);
  cl.toggle("speaking", tile.kind === "user" && voice.speaking.has(p.id));
  cl.toggle("connecting", !tile.self && voice.connectionState(p.id) !== "connected");
  tile.el.dataset.speak = tile.kind === "user" ? p.id : "";
  tile.el.dataset.who = p.id;
  drawFace(tile, p);
  const name = tile.kind === "screen" ? `${p.name}'s screen` : tile.self ? `${p.name} (you)` : p.name;
  if (tile.name.textContent !== name) tile.name.textContent = name;
  drawIcons(tile, v);
  if (tile.point) tile.point.hidden = tile.self || stream === null;
}

/**
 * What a tile's video shows: never my own screen, a camera only while its flag is on.
 * @param {StageState} st @param {Tile} tile @param {StagePerson} p @param {Partial<VoiceFlags>} v
 * @returns {MediaStream | null}
 */
function tileStream(st, tile, p, v) {
  const { voice } = st;
  if (tile.kind === "screen") return tile.self ? null : voice.remoteStream(p.id, "screen");
  if (!v.cam) return null;
  return tile.self ? camStream(st, voice.local ? voice.local.cam : null) : voice.remoteStream(p.id, "cam");
}

/** The face, made again only when what it shows changed. @param {Tile} tile @param {StagePerson} p */
function drawFace(tile, p) {
  const look = p.look || {};
  const pic = typeof look.pic === "string" ? look.pic : "";
  const selfScreen = tile.kind === "screen" && tile.self;
  const sig = JSON.stringify([tile.kind, p.name, selfScreen, pic.length, look.hue]);
  if (sig === tile.faceSig) return;
  tile.faceSig = sig;
  tile.face.textContent = "";
  if (selfScreen) {
    tile.face.appendChild(
      /** @type {HTMLElement} */ (
        h(
          `<div class="self-share">${icon("screen")}<b>You're sharing your screen</b>` +
            `<span>No preview here, to save your PC the work.</span>` +
            `<button type="button" class="btn sm" data-act="screen">Stop sharing</button></div>`,
        )
      ),
    );
  } else {
    tile.face.appendChild(avatar(p.name, "xl", look));
  }
}

/** @param {Tile} tile @param {Partial<VoiceFlags>} v */
function drawIcons(tile, v) {
  let icons = "";
  if (tile.kind === "user") {
    if (v.deaf) icons = icon("headphonesOff");
    else if (v.muted) icons = icon("micOff");
    if (v.rec) icons += `<span class="rec-dot" title="Recording their screen"></span>`;
  } else {
    icons = `<span class="live">LIVE</span>`;
  }
  if (icons !== tile.iconSig) {
    tile.iconSig = icons;
    tile.icons.innerHTML = icons;
  }
}

/** @param {StageState} st @param {StagePerson[]} people */
function render(st, people) {
  const { tiles, tileEls } = st;
  /** @type {{key: string, kind: "user" | "screen", p: StagePerson}[]} */
  const entries = [];
  let hasVideo = false;
  for (const p of Array.isArray(people) ? people : []) {
    if (p.self) st.myName = String(p.name ?? "");
    entries.push({ key: `u:${p.id}`, kind: "user", p });
    if (p.v && p.v.screen) {
      entries.unshift({ key: `s:${p.id}`, kind: "screen", p });
      hasVideo = true;
    }
    if (p.v && p.v.cam) hasVideo = true;
  }
  const keys = new Set(entries.map((e) => e.key));
  if (st.focusKey !== null && !keys.has(st.focusKey)) st.focusKey = null;
  if (st.pointing !== null && !keys.has(st.pointing)) setPointing(st, null);
  tiles.classList.toggle("focus", st.focusKey !== null);
  tiles.classList.toggle("has-video", hasVideo);
  tiles.dataset.count = String(Math.min(MAX_COUNT, entries.length));
  entries.forEach((entry, i) => {
    let tile = tileEls.get(entry.key);
    if (!tile) {
      tile = newTile(st, entry.key, entry.kind, entry.p.id, Boolean(entry.p.self));
      tileEls.set(entry.key, tile);
    }
    updateTile(st, tile, entry.p);
    tile.el.classList.toggle("is-focus", entry.key === st.focusKey);
    if (tiles.children[i] !== tile.el) tiles.insertBefore(tile.el, tiles.children[i] ?? null);
  });
  for (const [key, tile] of tileEls) {
    if (keys.has(key)) continue;
    removeTile(tile);
    tileEls.delete(key);
    st.zoom.delete(key);
  }
  return hasVideo;
}

/** @param {Tile} tile */
function removeTile(tile) {
  tile.video.srcObject = null;
  for (const ptr of tile.ptrs.values()) if (ptr.timer !== null) clearTimeout(ptr.timer);
  tile.ptrs.clear();
  tile.el.remove();
}

/** @param {StageState} st */
function speaking(st) {
  for (const tile of st.tileEls.values()) {
    const id = tile.el.dataset.speak;
    tile.el.classList.toggle("speaking", Boolean(id) && st.voice.speaking.has(id));
  }
}

/** @param {StageState} st */
function clear(st) {
  for (const tile of st.tileEls.values()) removeTile(tile);
  st.tileEls.clear();
  st.zoom.clear();
  st.tiles.textContent = "";
  st.focusKey = null;
  st.pointing = null;
  st.drag = null;
  st.localCam = null;
  st.tiles.classList.remove("focus", "has-video");
}

// ---- focus and tools ----

/** @param {StageState} st */
function drawFocus(st) {
  st.tiles.classList.toggle("focus", st.focusKey !== null);
  for (const tile of st.tileEls.values()) tile.el.classList.toggle("is-focus", tile.key === st.focusKey);
}

/** @param {StageState} st @param {Event} ev */
function tileOf(st, ev) {
  const target = /** @type {Element | null} */ (ev.target instanceof Element ? ev.target : null);
  const el = target ? target.closest(".tile") : null;
  if (!el || !st.tiles.contains(el)) return null;
  const key = /** @type {HTMLElement} */ (el).dataset.key ?? "";
  const tile = st.tileEls.get(key);
  return tile && tile.el === el ? tile : null;
}

/** @param {StageState} st @param {MouseEvent} ev */
function onStageClick(st, ev) {
  const tile = tileOf(st, ev);
  if (!tile) return;
  const target = /** @type {Element} */ (ev.target);
  const tool = target.closest("[data-tact]");
  if (tool && tile.el.contains(tool)) {
    const act = /** @type {HTMLElement} */ (tool).dataset.tact;
    if (act === "full") {
      if (document.fullscreenElement) document.exitFullscreen().catch(ignore("already left"));
      else Promise.resolve(tile.el.requestFullscreen()).catch(ignore("the engine may refuse full screen"));
    } else if (act === "point") {
      setPointing(st, st.pointing === tile.key ? null : tile.key);
    } else if (act === "reset") {
      st.zoom.delete(tile.key);
      applyZoom(st, tile);
    }
    return;
  }
  if (target.closest("[data-act]")) return;
  if (tile.dragged) {
    tile.dragged = false;
    return;
  }
  if (st.pointing === tile.key) return;
  if (!tile.stream) return;
  st.focusKey = st.focusKey === tile.key ? null : tile.key;
  drawFocus(st);
}

// ---- zoom and pan ----

/** @param {StageState} st @param {Tile} tile */
function applyZoom(st, tile) {
  const z = st.zoom.get(tile.key);
  tile.zoomer.style.transform = z && z.s > 1 ? `translate(${z.x}px, ${z.y}px) scale(${z.s})` : "none";
  tile.el.classList.toggle("zoomed", Boolean(z && z.s > 1));
}

/** @param {Tile} tile */
function innerSize(tile) {
  return { w: tile.el.clientWidth, h: tile.el.clientHeight };
}

/** @param {Tile} tile @param {Event} ev */
function inTools(tile, ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  const tools = tile.el.querySelector(".tile-tools");
  return Boolean(t && tools && tools.contains(t));
}

/** @param {StageState} st @param {Tile} tile */
function screenHandlers(st, tile) {
  const el = tile.el;
  el.addEventListener("wheel", (ev) => onWheel(st, tile, ev), { passive: false });
  el.addEventListener("pointerdown", (ev) => onPress(st, tile, ev));
  el.addEventListener("pointermove", (ev) => onMove(st, tile, ev));
  /** @param {PointerEvent} ev */
  const release = (ev) => {
    const { drag } = st;
    if (!drag || drag.key !== tile.key || drag.id !== ev.pointerId) return;
    if (drag.moved) tile.dragged = true;
    st.drag = null;
  };
  el.addEventListener("pointerup", release);
  el.addEventListener("pointercancel", release);
  el.addEventListener("pointerleave", () => {
    if (st.pointing === tile.key) st.send({ k: "ptr", s: idOfKey(tile.key), x: -1, y: 0 });
  });
  el.addEventListener("dblclick", (ev) => {
    if (inTools(tile, ev)) return;
    st.zoom.delete(tile.key);
    applyZoom(st, tile);
  });
}

/** @param {StageState} st @param {Tile} tile @param {WheelEvent} ev */
function onWheel(st, tile, ev) {
  const el = tile.el;
  if (!tile.stream) return;
  ev.preventDefault();
  if (ev.deltaY === 0) return;
  const r = el.getBoundingClientRect();
  const { w, h: hh } = innerSize(tile);
  const z = wheelZoom(st.zoom.get(tile.key) ?? null, ev.deltaY < 0, ev.clientX - r.left - el.clientLeft, ev.clientY - r.top - el.clientTop, w, hh);
  if (z) st.zoom.set(tile.key, z);
  else st.zoom.delete(tile.key);
  applyZoom(st, tile);
}

/** A click while pointing, else the start of a drag. @param {StageState} st @param {Tile} tile @param {PointerEvent} ev */
function onPress(st, tile, ev) {
  if (ev.button !== 0 || inTools(tile, ev)) return;
  if (st.pointing === tile.key) {
    const pos = normalized(tile, ev.clientX, ev.clientY);
    if (!pos) return;
    st.send({ k: "ptr", s: idOfKey(tile.key), x: pos.x, y: pos.y, c: 1 });
    showPointer(tile, "", "You", myHue(st), pos.x, pos.y, true);
    return;
  }
  const z = st.zoom.get(tile.key);
  if (!z || z.s <= 1) return;
  st.drag = { key: tile.key, x: ev.clientX, y: ev.clientY, base: { x: z.x, y: z.y }, moved: false, id: ev.pointerId };
  try {
    tile.el.setPointerCapture(ev.pointerId);
  } catch {
    // capture is a nicety
  }
}

/** A drag's pan, else a pointer-move update while pointing. @param {StageState} st @param {Tile} tile @param {PointerEvent} ev */
function onMove(st, tile, ev) {
  const { drag } = st;
  if (drag && drag.key === tile.key && drag.id === ev.pointerId) {
    const z = st.zoom.get(tile.key);
    if (!z) return;
    const dx = ev.clientX - drag.x;
    const dy = ev.clientY - drag.y;
    if (Math.abs(dx) + Math.abs(dy) > DRAG_SLOP) drag.moved = true;
    const { w, h: hh } = innerSize(tile);
    st.zoom.set(tile.key, clampZoom({ s: z.s, x: drag.base.x + dx, y: drag.base.y + dy }, w, hh));
    applyZoom(st, tile);
    return;
  }
  if (st.pointing !== tile.key) return;
  const now = performance.now();
  if (now - st.lastPtr < PTR_EVERY) return;
  st.lastPtr = now;
  const pos = normalized(tile, ev.clientX, ev.clientY);
  st.send(pos ? { k: "ptr", s: idOfKey(tile.key), x: pos.x, y: pos.y } : { k: "ptr", s: idOfKey(tile.key), x: -1, y: 0 });
}

// ---- pointers ----

/** @param {StageState} st @param {string | null} key */
function setPointing(st, key) {
  if (st.pointing !== null && st.pointing !== key) st.send({ k: "ptr", s: idOfKey(st.pointing), x: -1, y: 0 });
  st.pointing = key;
  for (const tile of st.tileEls.values()) {
    const on = tile.key === st.pointing;
    tile.el.classList.toggle("pointing", on);
    if (tile.point) tile.point.setAttribute("aria-pressed", String(on));
  }
}

/**
 * The pointer's position on the tile's picture, 0 to 1, or null outside it.
 * @param {Tile} tile @param {number} cx @param {number} cy
 */
function normalized(tile, cx, cy) {
  const r = tile.video.getBoundingClientRect();
  const box = contentBox({ width: r.width, height: r.height }, tile.video.videoWidth, tile.video.videoHeight);
  if (!(box.width > 0) || !(box.height > 0)) return null;
  const x = (cx - r.left - box.left) / box.width;
  const y = (cy - r.top - box.top) / box.height;
  return x >= 0 && x <= 1 && y >= 0 && y <= 1 ? { x, y } : null;
}

/**
 * @param {Tile} tile @param {string} from @param {string} name @param {number} hue
 * @param {number} x @param {number} y @param {boolean} click
 */
function showPointer(tile, from, name, hue, x, y, click) {
  if (x < 0) {
    const gone = tile.ptrs.get(from);
    if (gone) {
      if (gone.timer !== null) clearTimeout(gone.timer);
      gone.el.remove();
      tile.ptrs.delete(from);
    }
    return;
  }
  let ptr = tile.ptrs.get(from);
  if (!ptr) {
    const el = /** @type {HTMLElement} */ (h(`<div class="ptr"><span class="ptr-dot"></span><span class="ptr-name">${esc(name)}</span></div>`));
    ptr = { el, timer: null };
    tile.ptrs.set(from, ptr);
    tile.layer.appendChild(el);
  }
  const h0 = Number.isFinite(hue) ? hue : 250;
  ptr.el.style.setProperty("--h", String(h0));
  const nameEl = ptr.el.querySelector(".ptr-name");
  if (nameEl && nameEl.textContent !== name) nameEl.textContent = name;
  const lw = tile.layer.clientWidth;
  const lh = tile.layer.clientHeight;
  const box = tile.self && tile.kind === "screen"
    ? { left: 0, top: 0, width: lw, height: lh }
    : contentBox({ width: lw, height: lh }, tile.video.videoWidth, tile.video.videoHeight);
  ptr.el.style.transform = `translate(${box.left + x * box.width}px, ${box.top + y * box.height}px)`;
  if (ptr.timer !== null) clearTimeout(ptr.timer);
  const held = ptr;
  ptr.timer = setTimeout(() => {
    held.el.remove();
    if (tile.ptrs.get(from) === held) tile.ptrs.delete(from);
  }, PTR_LINGER);
  if (click) {
    const ring = document.createElement("span");
    ring.className = "ptr-ring";
    ptr.el.appendChild(ring);
    setTimeout(() => ring.remove(), RIPPLE_MS);
  }
}

/** @param {StageState} st @param {string} from @param {any} body @param {string} name @param {number} hue */
function onPointer(st, from, body, name, hue) {
  if (typeof from !== "string" || from === "") return;
  const p = readPointer(body);
  if (!p) return;
  const tile = st.tileEls.get(`s:${p.s}`);
  if (!tile || tile.kind !== "screen") return;
  showPointer(tile, from, String(name ?? ""), Number(hue), p.x, p.y, p.click);
}
