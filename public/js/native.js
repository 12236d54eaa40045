// The page's wrappers of the desktop shell's commands. In a browser tab the
// bridge is absent: every wrapper fails or answers in a fixed way.

/** @typedef {"video"|"picture"} MediaKind */

/**
 * @typedef {object} MediaEntry
 * @property {string} name
 * @property {MediaKind} kind
 * @property {number} size      bytes
 * @property {number} modified  ms since the epoch, 0 when unknown
 */

const NOT_HERE = "Only in the desktop app";

/** True when the page runs inside the desktop shell. */
export const DESKTOP = globalThis.__DESKTOP_BRIDGE__ != null;

/** @type {boolean | null} the stored answer of "rec_supported" */
let supported = null;

/**
 * Calls one of the shell's commands.
 * @param {string} cmd
 * @param {object | ArrayBuffer | ArrayBufferView} [args] named arguments, or raw bytes as the body
 * @param {{headers?: Record<string, string>}} [options]
 * @returns {Promise<any>}
 */
export function invoke(cmd, args = {}, options) {
  if (!DESKTOP) return Promise.reject(new Error(NOT_HERE));
  try {
    const answer = globalThis.__DESKTOP_BRIDGE__.invoke(cmd, args, options);
    return typeof answer?.then === "function" ? answer : Promise.resolve(answer);
  } catch (err) {
    return Promise.reject(err);
  }
}

// Bytes go out as a view of the caller's own memory: never a copy, and never an
// element-wise conversion of a wider typed array. Anything else (a Blob, null,
// a number) would become an empty or zero-filled write, so it is refused.
/** @param {ArrayBuffer | ArrayBufferView | number[]} bytes */
function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || Array.isArray(bytes)) return new Uint8Array(bytes);
  throw new TypeError("expected raw bytes");
}

/**
 * Writes raw bytes into a media file, replacing it, or adding to its end when `append`.
 * @param {MediaKind} kind
 * @param {string} name
 * @param {ArrayBuffer | ArrayBufferView | number[]} bytes
 * @param {boolean} [append]
 * @returns {Promise<string>} the file's full path
 */
export function writeMedia(kind, name, bytes, append = false) {
  const headers = { "x-kind": kind, "x-name": name, "x-append": append ? "1" : "0" };
  let body;
  try {
    body = asBytes(bytes);
  } catch (err) {
    return Promise.reject(err);
  }
  return invoke("media_write", body, { headers });
}

/** @returns {Promise<MediaEntry[]>} */
export function listMedia() {
  return invoke("media_list");
}

/** @param {MediaKind} kind @param {string} name */
export function openMedia(kind, name) {
  return invoke("media_open", { kind, name });
}

/** @param {MediaKind} kind @param {string} name */
export function revealMedia(kind, name) {
  return invoke("media_reveal", { kind, name });
}

/** @param {MediaKind} kind @param {string} name */
export function deleteMedia(kind, name) {
  return invoke("media_delete", { kind, name });
}

/** @param {MediaKind} kind */
export function openMediaFolder(kind) {
  return invoke("media_folder", { kind });
}

/**
 * Whether the shell has a native recorder; asked once per page, never rejects.
 * @returns {Promise<boolean>}
 */
export async function nativeRecorder() {
  if (!DESKTOP) return false;
  if (supported === null) {
    let answer = false;
    try {
      answer = (await invoke("rec_supported")) === true;
    } catch {
      answer = false;
    }
    supported = answer;
  }
  return supported;
}

export function recSources() {
  return invoke("rec_sources");
}

/** @param {import("./recorder.js").RecStartArgs} args */
export function recStart(args) {
  return invoke("rec_start", { args });
}

export function recStop() {
  return invoke("rec_stop");
}

export function recStatus() {
  return invoke("rec_status");
}

/** @param {boolean} on @returns {Promise<void>} never rejects */
export function recSetMic(on) {
  return invoke("rec_set_mic", { on }).then(
    () => undefined,
    () => undefined,
  );
}

/**
 * Delivers every invite link the shell queues: those waiting now, and those
 * announced later by the window event "zell-link".
 * @param {(url: string) => void} fn
 */
export function onInviteLinks(fn) {
  if (!DESKTOP) return;
  const drain = () =>
    invoke("take_links").then(
      (links) => {
        if (!Array.isArray(links)) return;
        // the links have already left the shell's queue: one failing handler
        // must not lose the rest of them
        for (const url of links) {
          if (typeof url !== "string") continue;
          try {
            fn(url);
          } catch {
            // swallowed; the next link still gets its turn
          }
        }
      },
      () => {},
    );
  const win = typeof window !== "undefined" ? window : null;
  win?.addEventListener?.("zell-link", drain);
  drain();
}
