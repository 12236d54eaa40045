// Entry module: applies the user's look, takes invite links from the desktop
// shell, and routes by the URL fragment: no room reference shows the landing
// page, a room reference opens that room. The fragment is the only place the
// room reference lives, and this module is its only reader.

import { CODE_WORDS, canonicalRef, newCode, openRoom, parseCode, resolveWord, roomHue, roomName } from "./crypto.js";
import {
  createServerProbe,
  DESKTOP,
  fetchConfig,
  IDLE_HINT,
  normalizeServer,
  openExternal,
  parseInvite,
  serverBase,
  serverCandidates,
  withoutScheme,
} from "./endpoint.js";
import { icon } from "./icons.js";
import { onInviteLinks } from "./native.js";
import { myLook, myName } from "./profile.js";
import { enterRoom } from "./room.js";
import { forgetRoom, forgetRooms, onSaveFailed, refOf, save, settings } from "./settings.js";
import {
  applyDensity,
  applyMotion,
  applyTheme,
  avatar,
  closeModal,
  closePopover,
  esc,
  h,
  hueOf,
  initials,
  prettyCode,
  toast,
} from "./ui.js";

/** @typedef {import("./crypto.js").RoomRef} RoomRef */
/** @typedef {import("./endpoint.js").ServerProbe} ServerProbe */

/**
 * Used when the relay names no usable list, or cannot be reached from a browser tab.
 * Frozen all the way down, though the engine's type has mutable `urls`.
 * @type {readonly RTCIceServer[]}
 */
export const FALLBACK_ICE = /** @type {any} */ (
  Object.freeze([
    Object.freeze({ urls: Object.freeze(["stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"]) }),
  ])
);

const MAX_NAME = 32;
const TYPING_PAUSE_MS = 450;
const TITLE = "zell chat";
const SAVE_FAILED = "Couldn't save your settings.";

const app = /** @type {HTMLElement} */ (document.getElementById("app"));

/** @type {(() => void) | null} */
let leaveRoom = null;
let routeSeq = 0;

/**
 * The ICE servers a relay configuration names. Only a list is handed to the
 * peer connections; anything else would make every call fail, so it gives the
 * built-in list.
 * @param {unknown} config
 * @returns {readonly RTCIceServer[]}
 */
export function iceServersOf(config) {
  const list = config !== null && typeof config === "object" ? /** @type {any} */ (config).iceServers : undefined;
  return Array.isArray(list) ? list : FALLBACK_ICE;
}

/** The room badge text: at most two characters of the name's initials. @param {string} name */
export function badge(name) {
  return Array.from(initials(name)).slice(0, 2).join("");
}

/**
 * The fragment's room reference, or null.
 * @returns {RoomRef | null}
 */
export function hashRef() {
  const raw = location.hash.slice(1);
  if (!raw) return null;
  let text = raw;
  try {
    text = decodeURIComponent(raw);
  } catch {
    // a malformed percent sequence is read as it stands
  }
  return canonicalRef(text);
}

/** @param {string} url */
function replaceAddress(url) {
  history.replaceState(history.state, "", url);
}

/** @param {Node} view */
function show(view) {
  app.replaceChildren(view);
}

/** The waiting view while a room or an invitation opens. @param {string} text */
export function opening(text) {
  document.title = TITLE;
  show(
    /** @type {HTMLElement} */ (
      h(`<main class="landing"><div class="joining"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></div></main>`)
    ),
  );
}

function gate() {
  document.title = TITLE;
  show(
    /** @type {HTMLElement} */ (
      h(
        `<main class="landing"><div class="card center"><h1>A secure connection is required</h1>` +
          `<p class="sub">zell chat encrypts everything on your device, which browsers only allow over HTTPS (or on localhost). ` +
          `Use the zell chat desktop app, or open this server through an https:// address.</p></div></main>`,
      )
    ),
  );
}

function closeOverlays() {
  closeModal();
  // a dialog that the helper no longer tracks still gets its own close
  for (const wrap of Array.from(document.querySelectorAll(".modal-wrap"))) {
    const close = /** @type {any} */ (wrap).close;
    if (typeof close === "function") close();
    else wrap.remove();
  }
  closePopover();
}

/** Runs one route; only the newest route may change the page. */
export async function route() {
  const seq = ++routeSeq;
  if (leaveRoom) {
    const leave = leaveRoom;
    leaveRoom = null;
    try {
      leave();
    } catch (err) {
      // a failing teardown must not keep the page from moving on
      globalThis.reportError?.(err);
    }
  }
  closeOverlays();

  if (!globalThis.crypto?.subtle) {
    gate();
    return;
  }

  const ref = hashRef();
  if (ref === null) {
    if (location.hash.slice(1) !== "") replaceAddress(location.pathname);
    await landing(null, seq);
    return;
  }
  if (location.hash.slice(1) !== ref) replaceAddress("#" + ref);

  const base = serverBase();
  if (!myName() || base === null) {
    await landing(ref, seq);
    return;
  }

  opening("Opening room…");
  let iceServers = FALLBACK_ICE;
  let config = null;
  let failed = false;
  try {
    config = await fetchConfig(base);
    // a relay that answers the JSON value null has no configuration to give
    if (config === null) failed = true;
  } catch {
    failed = true;
  }
  if (failed) {
    if (seq !== routeSeq) return;
    if (DESKTOP) {
      toast(`Can't reach the server at ${base}. Is it running?`, "bad");
      location.hash = "";
      return;
    }
  } else {
    iceServers = iceServersOf(config);
  }

  let room;
  try {
    room = await openRoom(ref);
  } catch {
    if (seq !== routeSeq) return;
    replaceAddress(location.pathname);
    await landing(null, seq);
    return;
  }
  if (seq !== routeSeq) return;
  leaveRoom = enterRoom(app, ref, room, /** @type {any} */ (iceServers), base, failed ? null : config);
}

/**
 * One landing page: what it invites to, its elements, and its server check.
 * It lives as long as its element is in the document.
 * @typedef {object} LandingPage
 * @property {RoomRef | null} invited  the invitation's room, or null for the plain page
 * @property {AbortSignal} signal   ends the page: its listeners, its typing pause and any check still running
 * @property {HTMLElement} root
 * @property {HTMLFormElement} form
 * @property {HTMLInputElement} nameBox
 * @property {HTMLInputElement | null} serverBox   desktop shell only
 * @property {HTMLInputElement | null} codeBox     plain page only
 * @property {HTMLElement | null} status
 * @property {HTMLButtonElement | null} testBtn
 * @property {HTMLElement | null} chips
 * @property {HTMLElement} mePic
 * @property {ServerProbe} probe
 * @property {ReturnType<typeof setTimeout> | undefined} typingTimer  the check after a pause in typing
 */

/**
 * The invited room's name and hue. A reference that does not open gives the
 * plain page; null when a newer route has taken over meanwhile.
 * @param {RoomRef} invited
 * @param {number} seq
 * @returns {Promise<{invited: RoomRef | null, name: string, hue: number} | null>}
 */
async function invitation(invited, seq) {
  opening("Opening invite…");
  let room;
  try {
    room = await openRoom(invited);
  } catch {
    return seq === routeSeq ? { invited: null, name: "", hue: 0 } : null;
  }
  if (seq !== routeSeq) return null;
  const saved = recentRooms().find((e) => canonicalRef(refOf(e)) === invited);
  const name = saved && typeof saved.name === "string" && saved.name ? saved.name : roomName(room.fingerprint);
  return { invited, name, hue: roomHue(room.fingerprint) };
}

/**
 * The landing page: the plain one for `invited` null, else the invitation to that room.
 * @param {RoomRef | null} [invited]
 * @param {number} [seq] the route it belongs to
 */
export async function landing(invited = null, seq = routeSeq) {
  document.title = TITLE;
  const shown = invited ? await invitation(invited, seq) : { invited: null, name: "", hue: 0 };
  if (!shown || seq !== routeSeq) return;

  // One signal ends the screen: its listeners, its typing pause and any check
  // still running when the next route starts.
  const screen = new AbortController();
  leaveRoom = () => screen.abort();
  const page = buildLanding(shown.invited, shown.name, screen.signal);
  if (shown.invited) {
    /** @type {HTMLElement} */ (page.root.querySelector(".invite-hero .room-badge")).style.setProperty(
      "--room-h",
      String(shown.hue),
    );
  }
  listenToName(page);
  listenToForm(page);
  listenToServerBox(page);
  listRecentRooms(page);

  if (seq !== routeSeq) return;
  show(page.root);

  const { nameBox, serverBox, codeBox } = page;
  if (DESKTOP && serverBox && !settings.server) serverBox.focus();
  else if (!myName() || page.invited || !codeBox) nameBox.focus();
  else codeBox.focus();

  if (serverBox && settings.server) checkServer(page);
}

/**
 * The page's elements and its server check, not yet listening.
 * @param {RoomRef | null} invited
 * @param {string} invitedName
 * @param {AbortSignal} signal
 * @returns {LandingPage}
 */
function buildLanding(invited, invitedName, signal) {
  const root = /** @type {HTMLElement} */ (h(pageHtml(invited, invitedName)));
  const form = /** @type {HTMLFormElement} */ (root.querySelector("form"));
  const serverBox = /** @type {HTMLInputElement | null} */ (form.elements.namedItem("server"));
  const status = /** @type {HTMLElement | null} */ (root.querySelector(".server-status"));
  const testBtn = /** @type {HTMLButtonElement | null} */ (root.querySelector(".server-test"));
  /** @type {LandingPage} */
  const page = {
    invited,
    signal,
    root,
    form,
    nameBox: /** @type {HTMLInputElement} */ (form.elements.namedItem("name")),
    serverBox,
    codeBox: /** @type {HTMLInputElement | null} */ (form.elements.namedItem("code")),
    status,
    testBtn,
    chips: /** @type {HTMLElement | null} */ (root.querySelector(".code-chips")),
    mePic: /** @type {HTMLElement} */ (root.querySelector(".me-pic")),
    probe: serverProbe(serverBox, status, testBtn, signal),
    typingTimer: undefined,
  };
  signal.addEventListener("abort", () => clearTimeout(page.typingTimer));
  return page;
}

/**
 * @param {HTMLInputElement | null} serverBox
 * @param {HTMLElement | null} status
 * @param {HTMLButtonElement | null} testBtn
 * @param {AbortSignal} signal
 */
function serverProbe(serverBox, status, testBtn, signal) {
  return createServerProbe({
    text: () => serverBox?.value ?? "",
    fetchConfig: (base) => fetchConfig(base),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (timer) => clearTimeout(timer),
    alive: () => !signal.aborted,
    found: (server) => save({ server }),
    onView: (view) => {
      if (!status || !testBtn) return;
      status.textContent = view.text;
      status.className = view.kind ? `server-status field-hint ${view.kind}` : "server-status field-hint";
      testBtn.hidden = !view.testShown;
    },
  });
}

/** @param {LandingPage} page */
const alive = (page) => !page.signal.aborted;

/** The avatar preview follows the name box. @param {LandingPage} page */
function listenToName(page) {
  const { nameBox, mePic } = page;
  // the box shows the record as stored; what is submitted is cut to the limit
  nameBox.value = typeof settings.name === "string" ? settings.name : "";
  const drawMe = () => {
    const name = nameBox.value.trim();
    const look = myLook();
    const hue = typeof settings.hue === "number" && settings.hue >= 0 ? settings.hue : hueOf(name);
    mePic.replaceChildren(avatar(name || "?", "lg", { ...look, hue }));
  };
  drawMe();
  nameBox.addEventListener("input", drawMe, { signal: page.signal });
}

/** Whether the relay in the server box answered, and is the one saved. @param {LandingPage} page */
function verified(page) {
  const { probe, serverBox } = page;
  return !DESKTOP || (probe.ok && serverBox !== null && serverCandidates(serverBox.value).includes(String(settings.server)));
}

/**
 * Checks the relay in the server box.
 * @param {LandingPage} page
 * @param {boolean} [auto] a quiet retry within the window of the last manual check
 * @returns {Promise<boolean>} whether this check found the relay
 */
async function checkServer(page, auto = false) {
  return page.serverBox && page.testBtn ? page.probe.check(auto) : false;
}

/**
 * Makes the relay `server` the one in the box and checks it, unless the box
 * already names it. Joining waits for this, so a room is never entered on
 * the relay of an earlier check.
 * @param {LandingPage} page
 * @param {string} server
 * @returns {Promise<boolean>} false when that relay did not answer
 */
async function switchServer(page, server) {
  const { serverBox } = page;
  if (!DESKTOP || !serverBox) return true;
  const wanted = normalizeServer(server);
  if (wanted !== null && wanted === normalizeServer(serverBox.value)) return true;
  clearTimeout(page.typingTimer);
  serverBox.value = server;
  const ok = await checkServer(page);
  if (!ok && alive(page)) serverBox.focus();
  return ok && alive(page);
}

/** The name and, in the desktop shell, the relay are in place. @param {LandingPage} page */
async function ready(page) {
  if (DESKTOP && !verified(page)) {
    clearTimeout(page.typingTimer);
    await checkServer(page);
    if (!alive(page)) return false;
    if (!verified(page)) {
      page.serverBox?.focus();
      return false;
    }
  }
  if (!alive(page)) return false;
  const name = page.nameBox.value.trim().slice(0, MAX_NAME);
  if (!name) {
    page.nameBox.focus();
    toast("Type your name first.");
    return false;
  }
  save({ name });
  return true;
}

/** @param {string} cls @param {string} html */
const chip = (cls, html) => `<span class="${cls ? `chip ${cls}` : "chip"}">${html}</span>`;

/**
 * The chips for a room code or invite link as typed so far (not blank).
 * @param {string} value the code box's trimmed text
 */
function chipsHtml(value) {
  const inv = parseInvite(value);
  if (inv && parseCode(inv.ref) !== inv.ref) {
    const where = inv.server ? ` for ${esc(withoutScheme(inv.server))}` : "";
    return chip("ok", `${icon("link")}Invite link${where}`);
  }
  const out = [];
  const hash = value.lastIndexOf("#");
  const tail = hash >= 0 ? value.slice(hash + 1) : value;
  const parts = tail.toLowerCase().split(/[^a-z]+/).filter(Boolean);
  const stillTyping = /[A-Za-z]$/.test(tail);
  parts.slice(0, CODE_WORDS).forEach((part, i) => {
    const word = resolveWord(part);
    const cls = word ? "ok" : i === parts.length - 1 && stillTyping ? "" : "bad";
    out.push(chip(cls, esc(word ?? part)));
  });
  for (let i = parts.length; i < CODE_WORDS; i++) out.push(chip("empty", "word"));
  if (parts.length > CODE_WORDS) out.push(chip("bad", "4 words only"));
  if (inv && inv.server) out.unshift(chip("ok", `${icon("link")}${esc(withoutScheme(inv.server))}`));
  return out.join("");
}

/** @param {LandingPage} page */
function renderChips(page) {
  const { chips, codeBox } = page;
  if (!chips || !codeBox) return;
  const value = codeBox.value.trim();
  if (!value) chips.replaceChildren();
  else chips.innerHTML = chipsHtml(value);
}

/** @param {LandingPage} page */
async function join(page) {
  const { codeBox } = page;
  if (!codeBox) return;
  const inv = parseInvite(codeBox.value);
  if (!inv) {
    codeBox.focus();
    if (codeBox.value.trim() !== "")
      toast("That code isn’t right. It should be 4 words, like “orbit maple sugar velvet”.", "bad");
    else toast("Type a room code, or create a new room.", "bad");
    return;
  }
  if (inv.server && !(await switchServer(page, inv.server))) return;
  if (!(await ready(page))) return;
  location.hash = inv.ref;
}

/** @param {LandingPage} page */
async function create(page) {
  if (await ready(page)) location.hash = newCode();
}

/** Submitting, creating, and the chips of the code box. @param {LandingPage} page */
function listenToForm(page) {
  const { form, codeBox, signal } = page;
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (page.invited) {
      ready(page).then((ok) => {
        if (ok) run();
      });
    } else if (codeBox && codeBox.value.trim() !== "") join(page);
    else create(page);
  }, { signal });
  page.root.querySelector("[data-create]")?.addEventListener("click", () => {
    create(page);
  }, { signal });

  codeBox?.addEventListener("input", () => renderChips(page), { signal });
}

/** Desktop shell: the server box checks what is typed or pasted into it. @param {LandingPage} page */
function listenToServerBox(page) {
  const { serverBox, testBtn, codeBox, probe, signal } = page;
  if (!serverBox || !testBtn) return;
  serverBox.value = typeof settings.server === "string" ? settings.server : "";
  serverBox.addEventListener("input", () => {
    const inv = parseInvite(serverBox.value);
    if (inv && inv.server) {
      serverBox.value = inv.server;
      if (codeBox) {
        codeBox.value = inv.ref;
        renderChips(page);
      }
    }
    // the box no longer shows the relay that answered
    probe.invalidate();
    clearTimeout(page.typingTimer);
    page.typingTimer = setTimeout(() => {
      if (alive(page)) checkServer(page);
    }, TYPING_PAUSE_MS);
  }, { signal });
  serverBox.addEventListener("change", () => {
    if (serverBox.value === probe.checkedInput) return;
    clearTimeout(page.typingTimer);
    checkServer(page);
  }, { signal });
  testBtn.addEventListener("click", () => {
    if (probe.lastTried) openExternal(probe.lastTried);
  }, { signal });
}

/** Plain page: one item per recent room, and "Clear". @param {LandingPage} page */
function listRecentRooms(page) {
  const { root, signal } = page;
  const list = root.querySelector(".recent-list");
  if (!list) return;
  for (const entry of recentRooms()) {
    const item = recentItem(page, entry);
    if (item) list.appendChild(item);
  }
  root.querySelector("[data-forget]")?.addEventListener("click", () => {
    forgetRooms();
    root.querySelector(".recent")?.remove();
  }, { signal });
}

/**
 * A recent room's item: opens the room, or forgets it from its close button.
 * @param {LandingPage} page
 * @param {import("./settings.js").RecentRoom} entry
 * @returns {HTMLElement | null} none for an entry without a usable reference
 */
function recentItem(page, entry) {
  const ref = canonicalRef(refOf(entry));
  if (ref === null) return null;
  const item = /** @type {HTMLElement} */ (h(recentHtml(entry, ref)));
  /** @type {HTMLElement} */ (item.querySelector(".room-badge")).style.setProperty("--room-h", String(hueOf(ref)));
  const server = typeof entry.server === "string" ? entry.server : "";
  const open = async () => {
    if (DESKTOP && server && !(await switchServer(page, server))) return;
    if (await ready(page)) location.hash = ref;
  };
  item.addEventListener("click", (e) => {
    if (/** @type {Element} */ (e.target).closest(".recent-x")) {
      forgetRoom(refOf(entry));
      item.remove();
      return;
    }
    open();
  }, { signal: page.signal });
  return item;
}

/** @returns {import("./settings.js").RecentRoom[]} */
function recentRooms() {
  return Array.isArray(settings.recentRooms) ? settings.recentRooms : [];
}

const FACTS = [
  ["lock", "The room code is the key. It never leaves your devices, so the server can’t read anything."],
  [
    // The Linux shell cannot keep its window out of other programs' capture.
    "eye",
    DESKTOP
      ? "On Linux, screen recorders and screen shares can see this window. The built-in recorder never records other people’s voices."
      : "Browsers can’t hide their window from screen recorders and screen shares, and on Linux neither can the desktop app.",
  ],
  ["wave", "Close to 0% CPU while you’re just chatting. In calls your graphics card handles the video."],
];

/**
 * @param {RoomRef | null} invited
 * @param {string} invitedName
 */
function pageHtml(invited, invitedName) {
  const code = invited ? prettyCode(invited) : "";
  const hero = invited
    ? `<div class="invite-hero"><span class="room-badge xl">${esc(badge(invitedName))}</span>` +
      `<p class="eyebrow">You've been invited to</p><h1>${esc(invitedName)}</h1>` +
      (code ? `<p class="code-line">${esc(code)}</p>` : "") +
      `</div>`
    : `<h1 class="hero">Vave and call with your friends.</h1>` +
      `<p class="sub">Messages, voice, video and screen sharing, encrypted on your own device. No accounts, nothing stored, and it barely touches your PC.</p>`;
  const facts = FACTS.map(([name, text]) => `<li>${icon(name)}<span>${esc(text)}</span></li>`).join("");

  const server = DESKTOP
    ? `<div class="field"><label class="field-label" for="server-box">Server</label>` +
      `<input class="input" id="server-box" name="server" spellcheck="false" autocapitalize="off" autocorrect="off" placeholder="https://zell.tail1234.ts.net">` +
      `<span class="server-status field-hint" aria-live="polite">${esc(IDLE_HINT)}</span>` +
      `<button class="link-btn server-test" type="button" hidden>Open this link in your browser to test it</button></div>`
    : "";
  const action = invited
    ? `<button class="btn primary lg" type="submit">${icon("arrow")}<span>Join ${esc(invitedName)}</span></button>`
    : `<div class="field join-block"><label class="field-label" for="code-box">Join a room</label>` +
      `<div class="code-row"><input class="input code-input" id="code-box" name="code" placeholder="4-word code or invite link" spellcheck="false" autocapitalize="off" autocorrect="off">` +
      `<button class="btn primary" type="submit" data-join>${icon("arrow")}<span>Join</span></button></div>` +
      `<div class="code-chips" aria-live="polite"></div></div>` +
      `<div class="or">or</div>` +
      `<button class="btn lg create-btn" type="button" data-create>${icon("plus")}<span>Create a new room</span></button>`;
  const recent =
    !invited && recentRooms().some((e) => canonicalRef(refOf(e)) !== null)
      ? `<section class="recent"><div class="recent-head"><span>Your rooms</span>` +
        `<button class="link-btn" type="button" data-forget>Clear</button></div><div class="recent-list"></div></section>`
      : "";

  return (
    `<main class="landing"><div class="landing-inner">` +
    `<section class="hero-side"><div class="brand"><span class="logo" aria-hidden="true"></span><span class="wordmark">zell chat</span></div>` +
    `${hero}<ul class="facts">${facts}</ul></section>` +
    `<section class="form-side"><form class="card start" autocomplete="off" novalidate>` +
    `<div class="me-row"><span class="me-pic"></span><label class="field grow"><span class="field-label">Your name</span>` +
    `<input class="input" name="name" maxlength="${MAX_NAME}" placeholder="What should people call you?" autocomplete="nickname"></label></div>` +
    `${server}${action}</form>${recent}</section>` +
    `</div></main>`
  );
}

/**
 * @param {import("./settings.js").RecentRoom} entry
 * @param {RoomRef} ref
 */
function recentHtml(entry, ref) {
  const name = typeof entry.name === "string" ? entry.name : "";
  const server = DESKTOP && typeof entry.server === "string" ? withoutScheme(entry.server) : "";
  const meta = [prettyCode(ref), server].filter(Boolean).join("  ·  ");
  return (
    `<div class="recent-item"><button class="recent-open" type="button"><span class="room-badge">${esc(badge(name))}</span>` +
    `<span class="recent-text"><span class="recent-name">${esc(name)}</span>` +
    (meta ? `<span class="recent-meta">${esc(meta)}</span>` : "") +
    `</span></button><button class="icon-btn subtle recent-x" type="button" title="Forget this room" aria-label="Forget this room">${icon("close")}</button>` +
    `<span class="recent-go">${icon("chevron")}</span></div>`
  );
}

/** @param {string} url */
function takeLink(url) {
  const inv = parseInvite(url);
  if (!inv) return;
  if (inv.server) save({ server: inv.server });
  if (location.hash.slice(1) === inv.ref) run();
  else location.hash = inv.ref;
}

function run() {
  route().catch((err) => globalThis.reportError?.(err));
}

applyTheme(settings.theme, settings.accent);
applyMotion(settings.reduceMotion);
applyDensity(settings.compact);
window.matchMedia?.("(prefers-color-scheme: light)").addEventListener?.("change", () => {
  applyTheme(settings.theme, settings.accent);
});
document.documentElement.classList.toggle("desktop", DESKTOP);
// what was saved before stays stored; the change lives on until the page closes
onSaveFailed(() => toast(SAVE_FAILED, "bad"));
onInviteLinks(takeLink);
window.addEventListener("hashchange", run);
run();
