// The user's profile (name, picture, colour, status, about), its version tag,
// the cleaning of a peer's profile, and the profile card.

import { icon } from "./icons.js";
import { settings } from "./settings.js";
import { avatar, clock, esc, h, hueOf, lookHue, safePic } from "./ui.js";
import { cleanName } from "./vave.js";

/**
 * An avatar look: `pic` an image data URL or empty; `hue` in degrees, or -1
 * (or absent) for the colour derived from the name.
 * @typedef {object} Look
 * @property {string} [pic]
 * @property {number} [hue]
 */

/**
 * The profile a peer sends on request.
 * @typedef {object} SharedProfile
 * @property {string} pv     version tag of picture, about and colour
 * @property {string} pic
 * @property {string} about
 * @property {number} hue    0 to 360, or -1
 */

/** @typedef {import("./room.js").VoiceFlags} VoiceFlags */

/**
 * A person shown by `profileCard`.
 * @typedef {object} CardPerson
 * @property {string} id       relay id, empty for the user
 * @property {string} name
 * @property {boolean} self
 * @property {string} [status]
 * @property {Look} [look]
 * @property {string} [about]
 * @property {Partial<VoiceFlags>} [voice] empty when not in a call
 * @property {number} [since]  when the person joined the call, ms since the epoch
 */

export const MAX_STATUS = 64;
export const MAX_ABOUT = 190;

const MAX_PV = 16;
const MAX_FILE = 20 * 1024 * 1024;
const PIC_SIDE = 128;
const MAX_PIC = 40000;
const JPEG_QUALITIES = [0.85, 0.7, 0.55];

// Control characters but tab and line feed, and the bidi embeddings, overrides
// and isolates that could reorder the text around them.
const UNSAFE = /[\u0000-\u0008\u000B-\u001F\u007F\u202A-\u202E\u2066-\u2069]/g;

/**
 * @param {unknown} s
 * @param {number} max UTF-16 code units
 * @returns {string}
 */
export function cleanText(s, max) {
  if (typeof s !== "string") return "";
  return s.replace(UNSAFE, "").trim().slice(0, max);
}

/** 32-bit FNV-1a over UTF-16 code units, written in base 36. @param {string} text */
function tag(text) {
  let x = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    x ^= text.charCodeAt(i);
    x = Math.imul(x, 0x01000193);
  }
  return (x >>> 0).toString(36);
}

/** @param {unknown} v @returns {string} */
function str(v) {
  return typeof v === "string" ? v : "";
}

// The stored record may have been edited by hand or written by an older
// build: what is read from it is cut and cleaned as a peer's would be, so an
// oversized value can neither break a pattern nor a frame.

/** @returns {string} the user's display name as peers read it; empty while none is set */
export function myName() {
  const name = settings.name;
  return typeof name === "string" && name !== "" ? cleanName(name) : "";
}

/** @returns {string} */
export function myStatus() {
  return cleanText(settings.status, MAX_STATUS);
}

/** @returns {string} */
export function myAbout() {
  return cleanText(settings.about, MAX_ABOUT);
}

/** @returns {string} the user's picture, or empty when the stored one is none a peer would show */
export function myPic() {
  return safePic(settings.avatar);
}

/** The user's chosen hue, or -1 when it derives from the name. */
function chosenHue() {
  const hue = settings.hue;
  return typeof hue === "number" && Number.isFinite(hue) && hue >= 0 ? Math.round(hue) : -1;
}

/** @returns {string} the version tag of the user's picture, about text and colour */
export function myProfileVersion() {
  return tag(`${myPic()}|${myAbout()}|${chosenHue()}`);
}

/** @returns {Look} with the hue always resolved */
export function myLook() {
  const hue = chosenHue();
  return { pic: myPic(), hue: hue >= 0 ? hue : hueOf(myName()) };
}

/** @returns {SharedProfile} */
export function myProfile() {
  return { pv: myProfileVersion(), pic: myPic(), about: myAbout(), hue: chosenHue() };
}

/**
 * Cleans a peer's "prof" payload field by field; never fails.
 * @param {unknown} body
 * @returns {SharedProfile}
 */
export function readProfile(body) {
  // only the payload's own fields count
  /** @param {string} k @returns {unknown} */
  const field = (k) =>
    typeof body === "object" && body !== null && Object.hasOwn(body, k) ? /** @type {any} */ (body)[k] : undefined;
  const pv = field("pv");
  const hue = field("hue");
  return {
    pv: typeof pv === "string" ? pv.slice(0, MAX_PV) : "",
    pic: safePic(field("pic")),
    about: cleanText(field("about"), MAX_ABOUT),
    hue: typeof hue === "number" && hue >= 0 && hue < 360 ? Math.round(hue) + 0 : -1,
  };
}

/**
 * A small square JPEG data URL from an image file.
 * @param {File | Blob | null | undefined} file
 * @returns {Promise<string>} rejects with a message to show the user
 */
export async function pictureFromFile(file) {
  if (!file || typeof file.type !== "string" || !file.type.startsWith("image/")) throw new Error("Pick an image file.");
  if (file.size > MAX_FILE) throw new Error("That image is too big.");
  const bitmap = await createImageBitmap(file);
  const canvas = document.createElement("canvas");
  canvas.width = PIC_SIDE;
  canvas.height = PIC_SIDE;
  try {
    const side = Math.min(bitmap.width, bitmap.height);
    const ctx = /** @type {CanvasRenderingContext2D} */ (canvas.getContext("2d"));
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, PIC_SIDE, PIC_SIDE);
  } finally {
    bitmap.close();
  }
  for (const quality of JPEG_QUALITIES) {
    const url = canvas.toDataURL("image/jpeg", quality);
    if (url.length < MAX_PIC) return url;
  }
  throw new Error("That image is too detailed. Try another.");
}

/** @param {string} iconName @param {string} text @param {boolean} [bad] */
function chip(iconName, text, bad = false) {
  return `<span class="pcard-chip${bad ? " bad" : ""}">${icon(iconName)}<span>${esc(text)}</span></span>`;
}

/** @param {Partial<VoiceFlags>} voice @param {unknown} since */
function chips(voice, since) {
  if (!voice.in) return `<span class="pcard-chip"><span class="dot"></span><span>Online</span></span>`;
  let inVoice = "In voice";
  if (typeof since === "number" && Number.isFinite(since) && since > 0) inVoice += " · " + clock((Date.now() - since) / 1000);
  const out = [chip("volume", inVoice)];
  if (voice.deaf) out.push(chip("headphonesOff", "Deafened", true));
  else if (voice.muted) out.push(chip("micOff", "Muted", true));
  if (voice.cam) out.push(chip("video", "Camera on"));
  if (voice.screen) out.push(chip("screen", "Sharing screen"));
  if (voice.rec) out.push(chip("record", "Recording their screen", true));
  return out.join("");
}

/**
 * A new card element for one person; a snapshot that never updates itself.
 * @param {CardPerson} person
 * @param {{volume?: number, onVolume?: (v: number) => void, onEdit?: () => void}} [options]
 * @returns {HTMLElement}
 */
export function profileCard(person, { volume, onVolume, onEdit } = {}) {
  const p = typeof person === "object" && person !== null ? person : /** @type {CardPerson} */ ({});
  const name = str(p.name);
  const look = typeof p.look === "object" && p.look !== null ? p.look : { pic: "" };
  const voice = typeof p.voice === "object" && p.voice !== null ? p.voice : {};
  const hue = lookHue(look, name);
  const status = str(p.status);
  const about = str(p.about);
  const showVolume = typeof onVolume === "function" && !p.self && Boolean(voice.in);
  const showEdit = Boolean(p.self) && typeof onEdit === "function";
  const percent = Math.round((typeof volume === "number" && volume >= 0 && volume <= 1 ? volume : 1) * 100);

  const volumeRow =
    `<div class="pcard-sec"><div class="pcard-label">Volume</div><div class="pop-row">${icon("volume")}` +
    `<input type="range" min="0" max="100" step="1" value="${percent}" aria-label="${esc("Volume for " + name)}">` +
    `<output>${percent}%</output></div></div>`;
  const body = [
    `<div class="pcard-avatar"></div>`,
    `<div class="pcard-name">${esc(name)}${p.self ? ` <span class="you">you</span>` : ""}</div>`,
    status ? `<div class="pcard-status">${esc(status)}</div>` : "",
    `<div class="pcard-state">${chips(voice, p.since)}</div>`,
    about ? `<div class="pcard-sec"><div class="pcard-label">About</div><div class="pcard-about">${esc(about)}</div></div>` : "",
    showVolume ? volumeRow : "",
    showEdit ? `<button type="button" class="btn sm pcard-edit">${icon("pencil")}<span>Edit profile</span></button>` : "",
  ].join("");
  const card = /** @type {HTMLElement} */ (h(`<div class="pcard"><div class="pcard-banner"></div><div class="pcard-body">${body}</div></div>`));
  card.style.setProperty("--h", String(hue));
  card.querySelector(".pcard-avatar")?.append(avatar(name, "xl", look));

  const slider = /** @type {HTMLInputElement | null} */ (card.querySelector('input[type="range"]'));
  const output = card.querySelector("output");
  if (slider && output && onVolume) {
    slider.addEventListener("input", () => {
      output.textContent = `${slider.value}%`;
      onVolume(Number(slider.value) / 100);
    });
  }
  if (showEdit && onEdit) card.querySelector(".pcard-edit")?.addEventListener("click", () => onEdit());
  return card;
}
