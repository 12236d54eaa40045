// The one persisted record of the user's choices, kept in local storage.
// Loaded once at module load; other modules read `settings` directly and
// change it only through `save` and the operations below.

/**
 * @typedef {object} QualityValues
 * @property {number} camRes
 * @property {number} camFps
 * @property {number} screenRes
 * @property {number} screenFps
 * @property {number} audioKbps
 */

/**
 * @typedef {object} RecentRoom
 * @property {string} ref     canonical room reference
 * @property {string} name    room name when last written
 * @property {string} server  relay origin the room was used with
 * @property {number} at      last entered, ms since the epoch
 * @property {string} [secret] older entries hold the reference here instead of `ref`
 */

/**
 * @typedef {object} Settings
 * @property {string} name
 * @property {string} server
 * @property {string} avatar
 * @property {number} hue
 * @property {string} status
 * @property {string} about
 * @property {string} profile
 * @property {number} camRes
 * @property {number} camFps
 * @property {number} screenRes
 * @property {number} screenFps
 * @property {number} audioKbps
 * @property {QualityValues} custom
 * @property {string} codec
 * @property {string} micId
 * @property {string} speakerId
 * @property {string} camId
 * @property {boolean} noiseSuppression
 * @property {boolean} echoCancellation
 * @property {boolean} autoGain
 * @property {boolean} mirrorCam
 * @property {boolean} camBlur
 * @property {Record<string, number>} camAdjust
 * @property {boolean} screenAudio
 * @property {number} recFps
 * @property {boolean} recSystemAudio
 * @property {boolean} recMic
 * @property {boolean} pauseHiddenVideo
 * @property {boolean} speakingRings
 * @property {boolean} sounds
 * @property {boolean} reduceMotion
 * @property {boolean} compact
 * @property {string} theme
 * @property {string} accent
 * @property {boolean} rememberRooms
 * @property {RecentRoom[]} recentRooms
 * @property {Record<string, number>} volumes
 */

export const STORAGE_KEY = "zell.settings.v1";
export const MAX_RECENT = 12;

/** @type {readonly (keyof QualityValues)[]} */
export const QUALITY_KEYS = Object.freeze(["camRes", "camFps", "screenRes", "screenFps", "audioKbps"]);

/** @type {Readonly<Record<string, Readonly<QualityValues>>>} */
export const PROFILES = Object.freeze({
  saver: Object.freeze({ camRes: 360, camFps: 15, screenRes: 720, screenFps: 10, audioKbps: 24 }),
  balanced: Object.freeze({ camRes: 540, camFps: 24, screenRes: 1080, screenFps: 15, audioKbps: 32 }),
  quality: Object.freeze({ camRes: 720, camFps: 30, screenRes: 1080, screenFps: 30, audioKbps: 64 }),
});

/** @type {Readonly<Settings>} */
export const DEFAULTS = Object.freeze({
  name: "",
  server: "",
  avatar: "",
  hue: -1,
  status: "",
  about: "",
  profile: "saver",
  ...PROFILES.saver,
  custom: Object.freeze({ camRes: 1080, camFps: 30, screenRes: 1440, screenFps: 30, audioKbps: 64 }),
  codec: "auto",
  micId: "",
  speakerId: "",
  camId: "",
  noiseSuppression: true,
  echoCancellation: true,
  autoGain: true,
  mirrorCam: true,
  camBlur: false,
  camAdjust: Object.freeze({}),
  screenAudio: true,
  recFps: 30,
  recSystemAudio: true,
  recMic: true,
  pauseHiddenVideo: true,
  speakingRings: true,
  sounds: true,
  reduceMotion: false,
  compact: false,
  theme: "dark",
  accent: "orange",
  rememberRooms: true,
  recentRooms: /** @type {RecentRoom[]} */ (Object.freeze(/** @type {RecentRoom[]} */ ([]))),
  volumes: Object.freeze({}),
});

/** @param {unknown} v @returns {v is Record<string, any>} */
function isRecord(v) {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The record gets its own nested objects, so nothing can reach the frozen defaults.
function copyOfDefaults() {
  return JSON.parse(JSON.stringify(DEFAULTS));
}

// Local storage may be missing, or its getter may throw (storage disabled).
function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Own data property, even for a key such as "__proto__": plain assignment
// would change the record's prototype instead.
/** @param {object} target @param {string} key @param {unknown} value */
function put(target, key, value) {
  Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
}

/** @returns {Settings} */
function load() {
  try {
    const store = storage();
    const text = store ? store.getItem(STORAGE_KEY) : null;
    const saved = text ? JSON.parse(text) : {};
    // null, and anything this page never writes (arrays, numbers, texts), give the defaults
    if (!isRecord(saved)) return copyOfDefaults();
    // spread copies own keys as data properties, unknown keys included
    const record = { ...copyOfDefaults(), ...saved };
    put(record, "custom", { ...DEFAULTS.custom, ...(isRecord(saved.custom) ? saved.custom : {}) });
    return record;
  } catch {
    return copyOfDefaults();
  }
}

/** The live record: one object for the page's whole life. */
export const settings = load();

/** @type {{fn: (patch: object) => void}[]} */
let listeners = [];

/** @type {{fn: () => void}[]} */
let failureListeners = [];
// A run of failed writes is told once; a write that succeeds ends the run.
// `count` numbers the writes, `lastFailed` is the number of the last one that threw.
const writes = { failing: false, count: 0, lastFailed: 0 };

/** @param {boolean} ok */
function wrote(ok) {
  if (ok || writes.failing) {
    writes.failing = !ok;
    return;
  }
  writes.failing = true;
  for (const entry of failureListeners.slice()) {
    try {
      entry.fn();
    } catch (err) {
      globalThis.reportError?.(err);
    }
  }
}

// A storage that throws (full, disabled) keeps what it held before; the
// change lives on in memory.
/** @returns {boolean} */
function write() {
  const store = storage();
  if (!store) return false;
  try {
    store.setItem(STORAGE_KEY, JSON.stringify(settings));
    return true;
  } catch {
    return false;
  }
}

// Chromium keeps local storage in memory alone when its folder cannot be
// written, and setItem succeeds on a full disk too. Its indexed database
// has no such fallback: a write of the record's size there, in the same
// folder, tells whether the engine could keep the record at all.
const CHECK_DB = "zell.settings.check";
const check = { running: false, again: false, filler: "" };

/**
 * Random text of `size` characters: the engine compresses what it stores, and
 * a record holding a picture hardly compresses. Made once and kept, since a
 * slider saves many times a second.
 * @param {number} size
 */
function filler(size) {
  if (check.filler.length < size) {
    const bytes = new Uint8Array(size);
    const step = 8192;
    let text = "";
    for (let i = 0; i < size; i += step) {
      const chunk = bytes.subarray(i, i + step);
      globalThis.crypto.getRandomValues(chunk);
      text += String.fromCharCode(...chunk);
    }
    check.filler = text;
  }
  return check.filler.slice(0, size);
}

/** @returns {IDBFactory | null} */
function database() {
  try {
    return globalThis.indexedDB ?? null;
  } catch {
    return null;
  }
}

/**
 * @param {IDBFactory} idb
 * @param {number} size
 * @returns {Promise<boolean | null>} null when the engine would not say
 */
function diskTakes(idb, size) {
  return new Promise((done) => {
    /** @type {IDBOpenDBRequest} */
    let req;
    try {
      req = idb.open(CHECK_DB, 1);
    } catch {
      return done(null);
    }
    req.onupgradeneeded = () => req.result.createObjectStore("w");
    req.onerror = () => done(false);
    req.onsuccess = () => {
      const db = req.result;
      /** @param {boolean} ok */
      const end = (ok) => {
        db.close();
        done(ok);
      };
      try {
        const tx = db.transaction("w", "readwrite");
        // a filler, not the record: nothing of the user's is kept twice
        tx.objectStore("w").put(filler(size), "record");
        tx.oncomplete = () => end(true);
        tx.onabort = () => end(false);
      } catch {
        end(false);
      }
    };
  });
}

// One check at a time; saves made meanwhile are checked once more after it.
/** @param {IDBFactory} idb */
async function checkDisk(idb) {
  if (check.running) {
    check.again = true;
    return;
  }
  check.running = true;
  check.again = false;
  const upTo = writes.count;
  const ok = await diskTakes(idb, JSON.stringify(settings).length);
  check.running = false;
  // a write that threw meanwhile is newer than this answer
  if (writes.lastFailed <= upTo) wrote(ok !== false);
  if (check.again) void checkDisk(idb);
}

/**
 * Copies the patch into the record, writes the whole record, then tells the listeners.
 * @param {Partial<Settings> & Record<string, unknown>} [patch]
 */
export function save(patch = {}) {
  if (isRecord(patch)) for (const key of Object.keys(patch)) put(settings, key, patch[key]);
  writes.count++;
  const idb = database();
  if (!write()) {
    writes.lastFailed = writes.count;
    wrote(false);
  } else if (idb) {
    void checkDisk(idb);
  } else {
    wrote(true);
  }
  for (const entry of listeners.slice()) {
    // one failing listener must not keep the others from hearing the change
    try {
      entry.fn(patch);
    } catch (err) {
      globalThis.reportError?.(err);
    }
  }
}

/**
 * @param {(patch: object) => void} fn
 * @returns {() => void} unregisters this registration
 */
export function onChange(fn) {
  const entry = { fn };
  listeners.push(entry);
  return () => {
    listeners = listeners.filter((e) => e !== entry);
  };
}

/**
 * Registers `fn` for the first write of each run of writes that fail; a
 * write that succeeds ends the run.
 * @param {() => void} fn
 * @returns {() => void} unregisters this registration
 */
export function onSaveFailed(fn) {
  const entry = { fn };
  failureListeners.push(entry);
  return () => {
    failureListeners = failureListeners.filter((e) => e !== entry);
  };
}

/** @param {unknown} row @returns {QualityValues} */
function qualityRow(row) {
  const src = isRecord(row) ? row : {};
  /** @type {any} */
  const out = {};
  for (const k of QUALITY_KEYS) out[k] = Object.hasOwn(src, k) ? src[k] : DEFAULTS.custom[k];
  return out;
}

/** @param {string} name "saver", "balanced", "quality" or "custom"; anything else does nothing */
export function applyProfile(name) {
  if (name === "custom") save({ profile: "custom", ...qualityRow(settings.custom) });
  else if (typeof name === "string" && Object.hasOwn(PROFILES, name)) save({ profile: name, ...PROFILES[name] });
}

/**
 * Changes one value in force and makes the custom row the values in force.
 * @param {keyof QualityValues} key
 * @param {number} value
 */
export function setQuality(key, value) {
  if (!QUALITY_KEYS.includes(key)) return;
  const row = qualityRow(Object.fromEntries(QUALITY_KEYS.map((k) => [k, settings[k]])));
  row[key] = value;
  save({ profile: "custom", custom: row, ...row });
}

/**
 * The room reference of a recent-room entry; older entries keep it in `secret`.
 * @param {unknown} entry
 * @returns {string}
 */
export function refOf(entry) {
  if (!isRecord(entry)) return "";
  if (typeof entry.ref === "string" && entry.ref !== "") return entry.ref;
  return typeof entry.secret === "string" ? entry.secret : "";
}

/** @returns {RecentRoom[]} */
function recent() {
  return Array.isArray(settings.recentRooms) ? settings.recentRooms : [];
}

/**
 * Puts the room first in the recent rooms (while remembering rooms is on).
 * @param {string} ref canonical room reference
 * @param {string} name
 * @param {string} server
 */
export function rememberRoom(ref, name, server) {
  if (!settings.rememberRooms) return;
  const rest = recent().filter((e) => refOf(e) !== ref);
  save({ recentRooms: [{ ref, name, server, at: Date.now() }, ...rest].slice(0, MAX_RECENT) });
}

/** Renames every entry of the room in place, whatever `rememberRooms` says. @param {string} ref @param {string} name */
export function renameRoom(ref, name) {
  save({ recentRooms: recent().map((e) => (refOf(e) === ref ? { ...e, name } : e)) });
}

/** @param {string} ref */
export function forgetRoom(ref) {
  save({ recentRooms: recent().filter((e) => refOf(e) !== ref) });
}

export function forgetRooms() {
  save({ recentRooms: [] });
}

/** @param {unknown} v */
function okVolume(v) {
  return typeof v === "number" && v >= 0 && v <= 1;
}

/**
 * The stored playback volume for a display name, 1 when there is none.
 * Names come from peers: only the record's own keys count, so "constructor"
 * or "__proto__" find nothing inherited.
 * @param {string} name
 * @returns {number} 0 to 1
 */
export function storedVolume(name) {
  const vols = settings.volumes;
  if (typeof name !== "string" || !isRecord(vols) || !Object.hasOwn(vols, name)) return 1;
  const v = vols[name];
  return okVolume(v) ? v : 1;
}

/**
 * Stores the playback volume for a display name (kept within 0 to 1).
 * @param {string} name
 * @param {number} volume
 */
export function saveVolume(name, volume) {
  if (typeof name !== "string") return;
  const v = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 1;
  const old = isRecord(settings.volumes) ? settings.volumes : {};
  // a computed key in a literal is an own property, also for "__proto__"
  save({ volumes: { ...old, [name]: v } });
}
