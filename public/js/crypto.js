// Room codes and references, room keys and sealed payloads, derived room
// name and colour. Runs unchanged in the page and under Node (global Web Crypto).

import { WORDS } from "./words.js";

/**
 * A room code in canonical form ("orbit-maple-sugar-velvet") or a legacy
 * secret (22 base64url characters) exactly as written.
 * @typedef {string} RoomRef
 */

/**
 * @typedef {object} RoomKeys
 * @property {string} roomId 22 base64url characters of the 16 room-id bytes; the relay groups sockets by it
 * @property {Uint8Array} fingerprint the 16 room-id bytes (a fresh copy on every read)
 * @property {(value: any) => Promise<string>} seal the sealed base64url text of a JSON value
 * @property {(text: string) => Promise<any>} open the value a sealed text holds; rejects when it cannot be opened
 */

export const CODE_WORDS = 4;

const WORD_INDEX = new Set(WORDS);
// Every list word is unique by its first four letters (three-letter words by all three).
const WORD_PREFIX = new Map(WORDS.map((w) => [w.slice(0, 4), w]));

const SECRET_SHAPE = /^[A-Za-z0-9_-]{22}$/;
const LETTER_RUNS = /[a-z]+/g;

/** @returns {RoomRef} */
export function newCode() {
  const values = crypto.getRandomValues(new Uint16Array(CODE_WORDS));
  // 65536 is a multiple of 2048, so the low 11 bits are uniform.
  return Array.from(values, (v) => WORDS[v & 2047]).join("-");
}

/**
 * @param {string} word
 * @returns {string | null}
 */
export function resolveWord(word) {
  if (typeof word !== "string") return null;
  const text = word.toLowerCase();
  if (WORD_INDEX.has(text)) return text;
  if (text.length < 4) return null;
  const found = WORD_PREFIX.get(text.slice(0, 4));
  return found !== undefined && found.startsWith(text) ? found : null;
}

/**
 * @param {string} [text]
 * @returns {RoomRef | null}
 */
export function parseCode(text) {
  const runs = String(text ?? "").toLowerCase().match(LETTER_RUNS) ?? [];
  if (runs.length !== CODE_WORDS) return null;
  const words = [];
  for (const run of runs) {
    const word = resolveWord(run);
    if (word === null) return null;
    words.push(word);
  }
  return words.join("-");
}

/**
 * @param {unknown} value
 * @returns {boolean}
 */
export function isSecret(value) {
  return typeof value === "string" && SECRET_SHAPE.test(value);
}

/**
 * @param {string} [ref]
 * @returns {RoomRef | null}
 */
export function canonicalRef(ref) {
  const code = parseCode(ref);
  if (code !== null) return code;
  return isSecret(ref) ? /** @type {string} */ (ref) : null;
}

/**
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function toB64u(bytes) {
  let binary = "";
  // Chunked so large buffers do not overflow the argument list.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, /** @type {any} */ (bytes.subarray(i, i + 0x8000)));
  }
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/**
 * Accepts either base64 alphabet, padded or not; throws on anything else.
 * @param {string} text
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function fromB64u(text) {
  if (typeof text !== "string") throw new TypeError("Expected base64url text");
  const binary = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Every device must use the same labels, or the same reference opens different rooms.
const STRETCH_SALT = "qebrilom/kyta/v1";
const HKDF_SALT = "qebrilom/v1";
const INFO_ROOM_ID = "room-id";
const INFO_KEY = "aes-gcm-key";
const STRETCH_ITERATIONS = 600_000;
const IV_BYTES = 12;
const TAG_BYTES = 16;

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

/**
 * @param {string} code canonical room code
 * @returns {Promise<Uint8Array<ArrayBuffer>>}
 */
async function stretch(code) {
  const password = await crypto.subtle.importKey("raw", utf8.encode(code), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt: utf8.encode(STRETCH_SALT), iterations: STRETCH_ITERATIONS },
    password,
    256,
  );
  return new Uint8Array(bits);
}

/**
 * @param {Uint8Array<ArrayBuffer>} ikm
 * @param {string} info
 * @param {number} length bytes
 * @returns {Promise<Uint8Array<ArrayBuffer>>}
 */
async function hkdf(ikm, info, length) {
  const key = await crypto.subtle.importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: utf8.encode(HKDF_SALT), info: utf8.encode(info) },
    key,
    length * 8,
  );
  return new Uint8Array(bits);
}

/**
 * @param {RoomRef} ref canonical reference
 * @returns {Promise<RoomKeys>}
 */
async function deriveRoom(ref) {
  // A text that is both a code and secret-shaped is a code: it is stretched, never decoded.
  const legacy = isSecret(ref) && parseCode(ref) === null;
  const ikm = legacy ? fromB64u(ref) : await stretch(ref);
  const idBytes = await hkdf(ikm, INFO_ROOM_ID, 16);
  const key = await crypto.subtle.importKey("raw", await hkdf(ikm, INFO_KEY, 32), { name: "AES-GCM" }, false, [
    "encrypt",
    "decrypt",
  ]);
  const roomId = toB64u(idBytes);
  const additionalData = utf8.encode(roomId);

  /** @param {any} value */
  async function seal(value) {
    const json = JSON.stringify(value);
    if (json === undefined) throw new TypeError("Value has no JSON text");
    const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
    const sealed = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv, additionalData, tagLength: TAG_BYTES * 8 },
      key,
      utf8.encode(json),
    );
    const out = new Uint8Array(IV_BYTES + sealed.byteLength);
    out.set(iv);
    out.set(new Uint8Array(sealed), IV_BYTES);
    return toB64u(out);
  }

  /** @param {string} text */
  async function open(text) {
    const bytes = fromB64u(text);
    if (bytes.length < IV_BYTES + TAG_BYTES) throw new Error("Truncated ciphertext");
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: bytes.subarray(0, IV_BYTES), additionalData, tagLength: TAG_BYTES * 8 },
      key,
      bytes.subarray(IV_BYTES),
    );
    return JSON.parse(fromUtf8.decode(plain));
  }

  return Object.freeze({
    roomId,
    get fingerprint() {
      return idBytes.slice();
    },
    seal,
    open,
  });
}

/** @type {Map<RoomRef, Promise<RoomKeys>>} */
const opened = new Map();

/**
 * Derives the room of a reference once per page; every form of one
 * reference shares the derivation and its result.
 * @param {string} ref
 * @returns {Promise<RoomKeys>}
 */
export function openRoom(ref) {
  const canonical = canonicalRef(ref);
  if (canonical === null) return Promise.reject(new Error("Invalid room code"));
  const known = opened.get(canonical);
  if (known) return known;
  const pending = deriveRoom(canonical);
  opened.set(canonical, pending);
  pending.catch(() => {
    if (opened.get(canonical) === pending) opened.delete(canonical);
  });
  return pending;
}

const ADJ = [
  "amber", "arctic", "ashen", "azure", "bold", "brisk", "calm", "cedar",
  "cinder", "clear", "cobalt", "coral", "cosmic", "crimson", "dawn", "deep",
  "dusky", "ember", "fern", "frost", "gilded", "glass", "golden", "hazel",
  "hidden", "hollow", "iron", "ivory", "jade", "keen", "lunar", "maple",
  "misty", "mossy", "neon", "noble", "north", "ochre", "onyx", "opal",
  "pale", "pine", "quiet", "rapid", "rustic", "sable", "sage", "silent",
  "silver", "slate", "solar", "still", "stormy", "swift", "teal", "tidal",
  "twilit", "umber", "velvet", "violet", "wild", "winter", "woven", "zephyr",
];

// Not alphabetical from index 40 on; the indices are what every device agrees on.
const NOUN = [
  "arbor", "atlas", "basin", "beacon", "bluff", "brook", "canyon", "cove",
  "crest", "dune", "echo", "field", "fjord", "forge", "garden", "glade",
  "grove", "harbor", "haven", "heath", "hollow", "isle", "lagoon", "lantern",
  "ledge", "marsh", "meadow", "mesa", "moor", "nebula", "oasis", "orbit",
  "outpost", "peak", "pier", "prairie", "quarry", "reef", "ridge", "river",
  "summit", "shore", "signal", "spire", "spring", "station", "strait", "grotto",
  "thicket", "tower", "trail", "tundra", "vale", "vault", "vista", "wharf",
  "willow", "harvest", "canopy", "current", "delta", "ember", "aurora", "zenith",
];

/** @param {string} word */
const title = (word) => word[0].toUpperCase() + word.slice(1);

/**
 * @param {Uint8Array} fingerprint
 * @returns {string}
 */
export function roomName(fingerprint) {
  return `${title(ADJ[fingerprint[0] & 63])} ${title(NOUN[fingerprint[1] & 63])}`;
}

/**
 * @param {Uint8Array} fingerprint
 * @returns {number} 0 to 360
 */
export function roomHue(fingerprint) {
  return Math.round((fingerprint[2] * 360) / 255);
}
