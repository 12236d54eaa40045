// One room: the session protocol between its members (presence, profiles,
// history for newcomers, the room's name, typing, reconnection), kept apart
// from any document so that it runs under a test, and the room screen that
// draws it, with its controls and shortcuts.
//
// Everything a peer sends is untrusted: it is read through own-key maps,
// cleaned before it is kept, and shown only as escaped text or text nodes.
// Relay ids never go into a selector; elements are found by iterating.

import { canonicalRef, roomHue, roomName } from "./crypto.js";
import { answersPing, DESKTOP, normalizeServer, openExternal, wsUrl } from "./endpoint.js";
import { icon } from "./icons.js";
import { nativeRecorder, revealMedia } from "./native.js";
import { cleanText, MAX_STATUS, myAbout, myLook, myName, myProfile, myProfileVersion, myStatus, profileCard, readProfile } from "./profile.js";
import { refOf, rememberRoom, renameRoom, save, saveVolume, settings, storedVolume } from "./settings.js";
import { Signal } from "./signal.js";
import { createStage } from "./stage.js";
import { play } from "./sounds.js";
import { avatar, clock, closeModal, closePopover, copy, esc, h, hueOf, ignore, initials, modal, popover, prettyCode, toast, trapTab } from "./ui.js";
import { openInvite } from "./invite.js";
import { openRecordPicker } from "./picker.js";
import { Recorder } from "./recorder.js";
import { openSettings } from "./settings-ui.js";
import { cleanName, createVave } from "./vave.js";
import { Voice, missingFeature } from "./voice.js";

/** @typedef {import("./crypto.js").RoomKeys} RoomKeys */
/** @typedef {import("./profile.js").SharedProfile} SharedProfile */
/** @typedef {import("./profile.js").CardPerson} CardPerson */
/** @typedef {import("./profile.js").Look} Look */
/** @typedef {import("./stage.js").StagePerson} StagePerson */
/** @typedef {import("./settings.js").RecentRoom} RecentRoom */

/**
 * Call flags as sent in a presence; `ago` is the time since joining the call.
 * @typedef {object} VoiceFlags
 * @property {boolean} in
 * @property {boolean} muted
 * @property {boolean} deaf
 * @property {boolean} cam
 * @property {boolean} screen
 * @property {boolean} rec
 * @property {number} [ago]
 */

/**
 * One member of the room, from its latest presence.
 * @typedef {object} Peer
 * @property {string} id      relay id
 * @property {string} name    cleaned, never empty
 * @property {VoiceFlags} voice
 * @property {string} st      status
 * @property {string} pv      profile version tag, empty for none
 * @property {number} hue     0 to 360, or -1
 * @property {number} typing  ms until which the peer shows as typing; 0 for not
 * @property {number} since   ms at which the peer joined the call; 0 when not in it
 */

/**
 * The room's shared settings; the record with the greater `ts` wins.
 * @typedef {object} RoomMeta
 * @property {string} name   empty stands for the derived name
 * @property {number} ts
 * @property {string} [by]
 */

export const MAX_ROOM_NAME = 40;
const TYPING_EVERY_MS = 3000;
const TYPING_SHOWS_MS = 4500;
const WIDE_PX = 1180;
// below this width the side panel is a drawer
const DRAWER_PX = 860;
const WEEK_MS = 604_800_000;
// The relay accepts up to 15 minutes of clock difference on live payloads;
// a history's room name may not reach further into the future either.
const FUTURE_MS = 15 * 60_000;
// A newcomer's history arrives at once; one that comes much later is no hand-over.
const HISTORY_WINDOW_MS = 60_000;
// A newcomer hears a rename before the renamer's presence: the newest one of
// each sender waits this long for it. A room holds at most 16 senders.
const EARLY_META_MS = 20_000;
const EARLY_META_MAX = 16;
// While the channel is down, presences and call negotiation still in flight
// describe a room that is being rebuilt; the next welcome asks again.
const STALE_WHEN_DOWN = new Set(["presence", "sdp", "ice", "vis"]);
const TITLE = "zell chat";

// ---- helpers ----

/** @param {unknown} v @returns {v is Record<string, any>} */
function isObject(v) {
  return typeof v === "object" && v !== null;
}

/** The badge text of a room name: the first two characters of its initials. @param {string} name */
function badgeText(name) {
  return Array.from(initials(name)).slice(0, 2).join("");
}

/** @param {unknown} voice @returns {VoiceFlags} */
function cleanVoice(voice) {
  const v = isObject(voice) ? voice : {};
  return {
    in: Boolean(v.in),
    muted: Boolean(v.muted),
    deaf: Boolean(v.deaf),
    cam: Boolean(v.cam),
    screen: Boolean(v.screen),
    rec: Boolean(v.rec),
  };
}

/** @param {unknown} hue @returns {number} */
function cleanHue(hue) {
  return typeof hue === "number" && Number.isFinite(hue) && hue >= 0 && hue < 360 ? Math.round(hue) : -1;
}

/**
 * A media action failed: a declined prompt or cancelled picker says nothing.
 * @param {string} what
 * @param {any} err
 */
function mediaError(what, err) {
  const name = isObject(err) ? err.name : "";
  if (name === "NotAllowedError" || name === "AbortError") return;
  const message = isObject(err) && typeof err.message === "string" ? err.message : "";
  toast(message ? `Couldn't start ${what}: ${message}` : `Couldn't start ${what}`, "bad");
}

/** @param {HTMLElement} root @param {string} cls */
function one(root, cls) {
  return /** @type {HTMLElement} */ (root.querySelector(`.${cls}`));
}

// ---- the screen's markup ----

function screenHtml() {
  /** @param {string} act @param {string} label @param {string} name */
  const btnRail = (act, label, name, cls = "rail-btn") =>
    `<button class="${cls}" type="button" data-act="${act}" title="${esc(label)}" aria-label="${esc(label)}">${icon(name)}</button>`;
  /** @param {string} cls @param {string} act */
  const ctl = (cls, act) => `<button class="${cls}" type="button" data-act="${act}"></button>`;
  return (
    `<div class="room">` +
    `<nav class="rail" aria-label="Rooms">` +
    `<button class="rail-home" type="button" data-act="home" title="Home" aria-label="Home"><span class="logo" aria-hidden="true"></span></button>` +
    `<div class="rail-sep"></div>` +
    `<div class="rail-rooms"></div>` +
    btnRail("home", "Join or create a room", "plus", "rail-btn add") +
    `<div class="grow"></div>` +
    btnRail("settings", "Settings", "settings") +
    `</nav>` +
    `<aside class="side">` +
    `<div class="side-head"><button class="room-title" type="button" data-act="roommenu" title="Room options">` +
    `<span class="room-badge"></span>` +
    `<span class="room-title-text"><span class="room-name"></span><span class="room-sub">${icon("lock")}<span>End-to-end encrypted</span></span></span>` +
    icon("chevron") +
    `</button></div>` +
    `<button class="invite-btn" type="button" data-act="invite">${icon("users")}<span>Invite people</span></button>` +
    `<div class="side-scroll">` +
    `<div class="side-label">Text</div>` +
    `<button class="channel on" type="button" data-act="focuschat">${icon("hash")}<span>vave</span></button>` +
    `<div class="side-label">Voice</div>` +
    `<button class="channel voice-ch" type="button" data-act="join">${icon("volume")}<span>Lounge</span><span class="channel-live"></span></button>` +
    `<div class="voice-list"></div>` +
    `</div>` +
    `<div class="voice-panel" hidden>` +
    `<div class="vp-status"><span class="dot"></span><span class="vp-info"><span class="vp-text">Voice connected</span><span class="vp-timer">0:00</span></span>` +
    `<span class="vp-ping"></span>` +
    `<button class="icon-btn danger" type="button" data-act="leave" title="Disconnect" aria-label="Disconnect from voice">${icon("phoneOff")}</button></div>` +
    `<div class="vp-actions">${ctl("vp-btn", "cam")}${ctl("vp-btn", "screen")}${ctl("vp-btn", "rec")}</div>` +
    `</div>` +
    `<div class="me-bar">` +
    `<button class="me-btn" type="button" data-act="me" title="Your profile"><span class="me-av"></span>` +
    `<span class="me-text"><span class="me-name"></span><span class="me-status"></span></span></button>` +
    ctl("icon-btn", "mute") +
    ctl("icon-btn", "deaf") +
    `<button class="icon-btn" type="button" data-act="settings" title="Settings" aria-label="Settings">${icon("settings")}</button>` +
    `</div>` +
    `</aside>` +
    `<div class="scrim" data-act="menu"></div>` +
    `<main class="main">` +
    `<h1 class="offscreen room-h1"></h1>` +
    `<header class="topbar">` +
    `<button class="icon-btn only-mobile" type="button" data-act="menu" aria-label="Open sidebar">${icon("menu")}</button>` +
    `<span class="t-title">${icon("hash")}<span>vave</span><span class="t-sep">·</span><span class="t-room"></span></span>` +
    `<button class="pill e2e-pill" type="button" data-act="e2e" title="How your privacy is protected">${icon("shield")}<span>Encrypted</span></button>` +
    `<span class="grow"></span>` +
    `<span class="net" hidden><span class="dot"></span><span>Reconnecting</span></span>` +
    ctl("btn ghost sm rec-btn", "rec") +
    `<button class="icon-btn" type="button" data-act="members" title="Members" aria-label="Members">${icon("users")}</button>` +
    `<button class="btn primary sm" type="button" data-act="invite">${icon("link")}<span>Invite</span></button>` +
    `</header>` +
    `<div class="stage" hidden>` +
    `<div class="stage-top"><span class="call-chip"><span class="dot"></span><span class="call-timer">0:00</span></span>` +
    `<span class="call-ping"></span><span class="grow"></span>` +
    `<button class="icon-btn" type="button" data-act="stage" title="Hide the stage" aria-label="Hide the stage">${icon("eyeOff")}</button></div>` +
    `<div class="tiles"></div>` +
    `<div class="callbar" role="toolbar" aria-label="Call controls">` +
    ["mute", "deaf", "cam", "screen", "rec"].map((a) => ctl("cb-btn", a)).join("") +
    `<span class="cb-sep"></span>` +
    `<button class="cb-btn leave" type="button" data-act="leave" title="Leave the call" aria-label="Leave the call">${icon("phoneOff")}</button>` +
    `</div>` +
    `</div>` +
    `<button class="stage-peek" type="button" data-act="stage" hidden>${icon("eye")}<span>Show call</span><span class="peek-timer"></span></button>` +
    `<div class="vave">` +
    `<div class="log" role="log" aria-live="polite"></div>` +
    `<div class="typing" aria-live="polite"></div>` +
    `<form class="composer"><div class="reply-bar" hidden></div><div class="c-row">` +
    `<button class="c-btn" type="button" data-cact="ttl" aria-label="Disappearing messages">${icon("flame")}<span class="ttl-label"></span></button>` +
    `<textarea class="c-input" rows="1" maxlength="4000" aria-label="Message"></textarea>` +
    `<button class="send" type="submit" aria-label="Send">${icon("send")}</button>` +
    `</div></form>` +
    `</div>` +
    `</main>` +
    `<aside class="members" aria-label="Members">` +
    `<div class="members-head">Members <span class="online-count"></span></div>` +
    `<div class="member-list"></div>` +
    `</aside>` +
    `</div>`
  );
}

/** @param {string} ref */
function welcomeHtml(ref) {
  const words = prettyCode(ref) ? ref.split("-") : [];
  const code = words.length
    ? `<div class="welcome-code" title="Room code"><div class="welcome-code-title">Room code</div><div class="code-boxes">` +
      words.map((w) => `<span class="code-box">${esc(w)}</span>`).join("") +
      `</div></div>`
    : "";
  return (
    `<div class="welcome"><span class="room-badge lg"></span><h2></h2>` +
    `<p>Everything here is end-to-end encrypted and never stored. Messages vanish when everyone leaves.</p>` +
    code +
    `<div class="welcome-actions">` +
    `<button class="btn primary" type="button" data-act="invite">${icon("users")}<span>Invite people</span></button>` +
    `<button class="btn" type="button" data-act="join">${icon("volume")}<span>Join voice</span></button>` +
    `</div></div>`
  );
}

// ---- the session ----

/**
 * The signalling channel as the session uses it: a `Signal`, or a stand-in.
 * @typedef {EventTarget & {
 *   id: string | null,
 *   ready: boolean,
 *   closed: boolean,
 *   send: (payload: any, to?: string | null) => Promise<Error | undefined>,
 * }} RoomChannel
 */

/**
 * Time and timers, passed in so that a test can drive them.
 * @typedef {object} RoomClock
 * @property {() => number} now  ms since the epoch
 * @property {(fn: () => void, ms: number) => any} setTimeout
 * @property {(handle: any) => void} clearTimeout
 */

/**
 * What the session asks of the chat: the `Vave`, or its model.
 * @typedef {Pick<import("./vave.js").Vave,
 *   "onVave" | "onEdit" | "onDelete" | "onReact" | "onHistory" | "historyPayloads" | "system" | "restyle">} RoomChat
 */

/**
 * What the session asks of the call: the `Voice`, or a stand-in.
 * @typedef {object} RoomCall
 * @property {boolean} active
 * @property {Map<string, unknown>} links   one entry per call link, by relay id
 * @property {(id: string, inCall: boolean) => void} syncPeer
 * @property {(from: string, body: any) => void} handle
 */

/**
 * The user's own state, read afresh for every presence and every list.
 * @typedef {object} OwnState
 * @property {string} name
 * @property {string} st      status
 * @property {string} pv      profile version tag
 * @property {VoiceFlags} voice  with `ago`
 * @property {number} since   ms at which the user joined the call; 0 when not in it
 */

/**
 * One entry of `everyone()`.
 * @typedef {object} Person
 * @property {string} id
 * @property {string} name
 * @property {VoiceFlags} voice
 * @property {string} st
 * @property {boolean} self
 * @property {number} since
 */

/**
 * What the session tells its screen. Every hook is optional.
 * @typedef {object} RoomSessionView
 * @property {() => void} [changed]   members, profiles or the own state changed
 * @property {() => void} [named]     the room's name changed
 * @property {(names: string[]) => void} [typing]  who is typing changed: the peers typing now
 * @property {() => void} [unread]    the unread count changed
 * @property {(name: string) => void} [cue]  a sound cue
 * @property {() => void} [down]      the relay was lost
 * @property {(reconnected: boolean) => void} [welcome]  the relay (again) took the user in
 * @property {(code: unknown) => void} [relayError]
 * @property {(from: string, body: any, peer: Peer) => void} [pointer]  a pointer on a shared screen
 */

/**
 * @typedef {object} RoomSessionOptions
 * @property {RoomChannel} channel
 * @property {RoomClock} clock
 * @property {RoomChat} chat
 * @property {RoomCall} call
 * @property {string} derivedName   the name the room's secret gives
 * @property {RoomMeta | null} [meta]   the name remembered from last time
 * @property {() => OwnState} me
 * @property {() => Look} look        the user's own look
 * @property {() => SharedProfile} profile   what a "profq" is answered with
 * @property {() => boolean} hidden   the page is hidden
 * @property {AbortSignal} signal     ends the session
 * @property {RoomSessionView} [view]
 */

/**
 * @typedef {object} RoomSession
 * @property {Map<string, Peer>} peers            read only: members by relay id
 * @property {Map<string, SharedProfile>} profiles read only
 * @property {() => string} ownId     own relay id; empty before the first welcome
 * @property {() => RoomMeta | null} meta
 * @property {() => string} nameNow
 * @property {() => number} unread
 * @property {() => boolean} down     lost and not yet welcomed again
 * @property {() => Person[]} everyone   the user first, then the peers by name
 * @property {() => string[]} typing  names of the peers typing now, in the map's order
 * @property {(id: string | null | undefined, name?: string) => Look} lookOf
 * @property {(id: string, name?: string) => number} hueFor
 * @property {(text: string) => void} renameTo
 * @property {() => void} announce    broadcasts the own presence
 * @property {() => void} callChanged the own call state changed
 * @property {(message?: unknown) => void} incoming   a live message from someone else arrived
 * @property {() => void} seen        the page became visible
 * @property {() => void} typed       the user types
 * @property {() => void} said        the user sent a message
 */

/**
 * What one session holds between payloads: its parts, as the options give
 * them, and the protocol's state.
 * @typedef {object} SessionState
 * @property {RoomChannel} channel
 * @property {RoomClock} clock
 * @property {RoomChat} chat
 * @property {RoomCall} call
 * @property {string} derivedName
 * @property {() => OwnState} me
 * @property {() => Look} look
 * @property {() => SharedProfile} profile
 * @property {() => boolean} hidden
 * @property {AbortSignal} signal
 * @property {RoomSessionView} view
 * @property {RoomMeta | null} meta
 * @property {Map<string, Peer>} peers
 * @property {Map<string, SharedProfile>} profiles
 * @property {Map<string, string>} asked    the profile tag last asked of each member
 * @property {number} unread
 * @property {boolean} wasDown
 * @property {number} lastTypingSent
 * @property {any} typingTimer
 * @property {Set<string> | null} earlier
 *   who may hand me a history: the members the relay listed in my welcome
 *   (null when it listed none: then any member with a presence)
 * @property {number} historyUntil  until when
 * @property {Map<string, {body: any, at: number}>} early
 *   live renames from senders without a presence yet, the newest of each, oldest first
 */

/**
 * The room's protocol between its members, without a document: the member
 * list, their profiles, the room's name, the history hand-over, typing,
 * unread messages and the welcome/down cycle of the channel.
 * @param {RoomSessionOptions} options
 * @returns {RoomSession}
 */
export function createRoomSession(options) {
  const { channel, clock, chat, call, derivedName, me, look, profile, hidden, signal } = options;
  /** @type {SessionState} */
  const state = {
    channel,
    clock,
    chat,
    call,
    derivedName,
    me,
    look,
    profile,
    hidden,
    signal,
    view: options.view ?? {},
    meta: options.meta ?? null,
    peers: new Map(),
    profiles: new Map(),
    asked: new Map(),
    unread: 0,
    wasDown: false,
    lastTypingSent: 0,
    typingTimer: null,
    earlier: null,
    historyUntil: 0,
    early: new Map(),
  };
  const on = { signal };
  for (const [type, handler] of Object.entries(CHANNEL_EVENTS)) {
    channel.addEventListener(type, (ev) => handler(state, ev), on);
  }
  signal.addEventListener("abort", () => stopTyping(state), { once: true });
  return sessionOf(state);
}

/** The operations the screen calls. @param {SessionState} state @returns {RoomSession} */
function sessionOf(state) {
  return {
    peers: state.peers,
    profiles: state.profiles,
    ownId: () => ownId(state),
    meta: () => state.meta,
    nameNow: () => nameNow(state),
    unread: () => state.unread,
    down: () => state.wasDown,
    everyone: () => everyone(state),
    typing: () => typingAt(state, state.clock.now()).map((p) => p.name),
    lookOf: (id, name) => lookOf(state, id, name),
    hueFor: (id, name) => hueFor(state, id, name),
    renameTo: (text) => renameTo(state, text),
    announce: () => sendPresence(state, false),
    callChanged() {
      sendPresence(state, false);
      for (const p of state.peers.values()) state.call.syncPeer(p.id, p.voice.in);
    },
    incoming() {
      if (!state.hidden()) return;
      state.unread += 1;
      state.view.unread?.();
      state.view.cue?.("message");
    },
    seen() {
      if (state.unread === 0) return;
      state.unread = 0;
      state.view.unread?.();
    },
    typed() {
      const now = state.clock.now();
      if (now - state.lastTypingSent <= TYPING_EVERY_MS) return;
      state.lastTypingSent = now;
      void broadcast(state, { k: "typing" });
    },
    // The others stop showing me as typing at my message, so the next
    // keystroke says so again at once.
    said() {
      state.lastTypingSent = 0;
    },
  };
}

/** @param {SessionState} state */
const ownId = (state) => state.channel.id ?? "";
/** @param {SessionState} state */
const nameNow = (state) => (state.meta && state.meta.name ? state.meta.name : state.derivedName);
/** @param {SessionState} state @param {any} payload */
const broadcast = (state, payload) => state.channel.send(payload);
/** @param {SessionState} state @param {string} to @param {any} payload */
const sendTo = (state, to, payload) => state.channel.send(payload, to);

/** @param {SessionState} state @param {boolean} r @param {string} [to] */
function sendPresence(state, r, to) {
  const own = state.me();
  const payload = { k: "presence", name: own.name, voice: own.voice, st: own.st, pv: own.pv, hue: state.look().hue, r };
  if (to) void sendTo(state, to, payload);
  else void broadcast(state, payload);
}

/** @param {SessionState} state @returns {Person[]} */
function everyone(state) {
  const own = state.me();
  /** @type {Person} */
  const self = { id: ownId(state), name: own.name, voice: own.voice, st: own.st, self: true, since: own.since };
  const others = [...state.peers.values()]
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((p) => ({ id: p.id, name: p.name, voice: p.voice, st: p.st, self: false, since: p.since }));
  return [self, ...others];
}

/** @param {SessionState} state @param {string} id @param {string} [name] @returns {number} */
function hueFor(state, id, name) {
  if (!id || id === ownId(state)) return /** @type {number} */ (state.look().hue);
  const prof = state.profiles.get(id);
  if (prof && prof.hue >= 0) return prof.hue;
  const peer = state.peers.get(id);
  if (peer && peer.hue >= 0) return peer.hue;
  return hueOf(typeof name === "string" && name ? name : peer ? peer.name : "");
}

// What of a member's look their rows draw from besides their name: a change
// redraws their rows.
/** @param {SessionState} state @param {string} id */
function lookKey(state, id) {
  const prof = state.profiles.get(id);
  const peer = state.peers.get(id);
  const hue = prof && prof.hue >= 0 ? prof.hue : peer && peer.hue >= 0 ? peer.hue : -1;
  return `${hue} ${prof ? prof.pic : ""}`;
}

/**
 * Runs `change`, then has the chat redraw the rows of those of `ids` whose
 * look it changed.
 * @param {SessionState} state @param {Iterable<string>} ids @param {() => void} change
 */
function looksAround(state, ids, change) {
  const before = new Map([...ids].map((id) => [id, lookKey(state, id)]));
  change();
  for (const [id, key] of before) if (lookKey(state, id) !== key) state.chat.restyle(id);
}

/** @param {SessionState} state @param {string | null | undefined} id @param {string} [name] @returns {Look} */
function lookOf(state, id, name) {
  if (id === null || id === undefined || id === ownId(state)) return state.look();
  const prof = state.profiles.get(id);
  return { pic: prof ? prof.pic : "", hue: hueFor(state, id, name) };
}

// ---- typing ----

/** @param {SessionState} state @param {number} now */
const typingAt = (state, now) => [...state.peers.values()].filter((p) => p.typing > now);

/** @param {SessionState} state */
function stopTyping(state) {
  if (state.typingTimer !== null) state.clock.clearTimeout(state.typingTimer);
  state.typingTimer = null;
}

/**
 * Tells the screen, and comes back when the earliest shown typing runs out.
 * @param {SessionState} state
 */
function typingChanged(state) {
  stopTyping(state);
  const now = state.clock.now();
  const shown = typingAt(state, now);
  if (shown.length > 0) {
    const next = Math.min(...shown.map((p) => p.typing));
    state.typingTimer = state.clock.setTimeout(() => typingChanged(state), Math.max(0, next - now) + 50);
  }
  state.view.typing?.(shown.map((p) => p.name));
}

// ---- payloads ----

/**
 * What each payload kind does; `peer` is the sender's entry, when it has one.
 * @type {Record<string, (state: SessionState, from: string, body: Record<string, any>, peer: Peer | undefined) => void>}
 */
const PAYLOADS = {
  presence: (state, from, body) => onPresence(state, from, body),
  vave(state, from, body, peer) {
    if (peer) {
      peer.typing = 0;
      typingChanged(state);
    }
    state.chat.onVave(from, body, peer ? peer.name : undefined);
  },
  edit: (state, from, body) => state.chat.onEdit(from, body),
  del: (state, from, body) => state.chat.onDelete(from, body),
  react: (state, from, body, peer) => state.chat.onReact(from, body, peer ? peer.name : undefined),
  typing(state, _from, _body, peer) {
    if (!peer) return;
    peer.typing = state.clock.now() + TYPING_SHOWS_MS;
    typingChanged(state);
  },
  history(state, from, body, peer) {
    if (state.clock.now() > state.historyUntil || !(state.earlier ? state.earlier.has(from) : peer)) return;
    if (body.meta !== undefined && body.meta !== null) applyMeta(state, body.meta, null, true);
    state.chat.onHistory(body.msgs);
  },
  meta(state, from, body, peer) {
    if (peer) applyMeta(state, body, peer, false);
    else holdMeta(state, from, body);
  },
  profq: (state, from) => void answerProfile(state, from),
  prof(state, from, body, peer) {
    if (!peer) return;
    looksAround(state, [from], () => state.profiles.set(from, readProfile(body)));
    state.view.changed?.();
  },
  ptr(state, from, body, peer) {
    // only someone in the call can see a shared screen to point at
    if (peer && peer.voice.in && state.call.active) state.view.pointer?.(from, body, peer);
  },
  sdp: (state, from, body) => state.call.handle(from, body),
  ice: (state, from, body) => state.call.handle(from, body),
  vis: (state, from, body) => state.call.handle(from, body),
};

/** @param {SessionState} state @param {Event} ev */
function onMessage(state, ev) {
  const { from, body } = /** @type {CustomEvent} */ (ev).detail ?? {};
  if (typeof from !== "string" || !isObject(body)) return;
  const kind = body.k;
  // any other kind is someone else's
  if (typeof kind !== "string" || !Object.hasOwn(PAYLOADS, kind)) return;
  if (!state.channel.ready && STALE_WHEN_DOWN.has(kind)) return;
  PAYLOADS[kind](state, from, body, state.peers.get(from));
}

/**
 * The call join time a presence gives.
 * @param {Record<string, any>} body
 * @param {VoiceFlags} flags
 * @param {Peer | undefined} prev
 * @param {number} now
 */
function sinceOf(body, flags, prev, now) {
  if (!flags.in) return 0;
  const ago = Number(isObject(body.voice) ? body.voice.ago : undefined);
  if (Number.isFinite(ago) && ago >= 0 && ago < WEEK_MS) return now - ago;
  if (prev && prev.since) return prev.since;
  return now;
}

/** @param {SessionState} state @param {string} from @param {Record<string, any>} body */
function onPresence(state, from, body) {
  const prev = state.peers.get(from);
  const flags = cleanVoice(body.voice);
  /** @type {Peer} */
  const peer = {
    id: from,
    name: cleanName(body.name),
    voice: flags,
    st: cleanText(body.st, MAX_STATUS),
    pv: typeof body.pv === "string" ? body.pv.slice(0, 16) : "",
    hue: cleanHue(body.hue),
    typing: prev ? prev.typing : 0,
    since: sinceOf(body, flags, prev, state.clock.now()),
  };
  looksAround(state, [from], () => state.peers.set(from, peer));

  if (body.r) {
    sendPresence(state, false, from);
    state.chat.system(`${peer.name} joined`);
  } else if (prev && prev.name !== peer.name) {
    state.chat.system(`${prev.name} is now ${peer.name}`);
  }
  const held = state.early.get(from);
  if (held) {
    state.early.delete(from);
    if (state.clock.now() - held.at <= EARLY_META_MS) applyMeta(state, held.body, peer, false);
  }

  if (peer.pv && state.profiles.get(from)?.pv !== peer.pv && state.asked.get(from) !== peer.pv) {
    state.asked.set(from, peer.pv);
    void sendTo(state, from, { k: "profq" });
  }

  if (state.call.active && prev && prev.voice.in !== flags.in) state.view.cue?.(flags.in ? "join" : "leave");
  state.call.syncPeer(from, flags.in);
  state.view.changed?.();
}

/**
 * A profile reply whose frame the relay would refuse goes out without the
 * picture, so the asker still gets the rest and the socket stays up.
 * @param {SessionState} state
 * @param {string} to
 */
async function answerProfile(state, to) {
  const own = state.profile();
  const refused = await sendTo(state, to, { k: "prof", ...own });
  if (refused && own.pic && !state.signal.aborted) void sendTo(state, to, { k: "prof", ...own, pic: "" });
}

/**
 * A room-name change from a member ("meta", with its sender) or from a
 * history (quiet). The later change wins; at equal times the held one stays.
 * @param {SessionState} state
 * @param {any} body
 * @param {Peer | null} peer
 * @param {boolean} quiet
 */
function applyMeta(state, body, peer, quiet) {
  if (!isObject(body)) return;
  const name = cleanText(body.name, MAX_ROOM_NAME);
  const ts = Number(body.ts);
  if (!Number.isFinite(ts)) return;
  // a live change counts only from a member in the list, under the name shown there
  if (!quiet && !peer) return;
  if (state.meta && !(ts > state.meta.ts)) return;
  // A handed-over name stamped far ahead would pin the name for everyone.
  if (quiet && ts > state.clock.now() + FUTURE_MS) return;
  const by = peer ? peer.name : cleanName(body.by);
  state.meta = { name, ts, by };
  if (!quiet) state.chat.system(name ? `${by} renamed the room to “${name}”` : `${by} reset the room name`);
  state.view.named?.();
}

/**
 * Keeps a live rename whose sender has no presence yet, for that presence.
 * @param {SessionState} state
 * @param {string} from
 * @param {any} body
 */
function holdMeta(state, from, body) {
  if (!isObject(body)) return;
  const now = state.clock.now();
  for (const [id, held] of state.early) if (now - held.at > EARLY_META_MS) state.early.delete(id);
  state.early.delete(from);
  state.early.set(from, { body, at: now });
  if (state.early.size > EARLY_META_MAX) state.early.delete(/** @type {string} */ (state.early.keys().next().value));
}

/** @param {SessionState} state @param {string} text */
function renameTo(state, text) {
  const clean = cleanText(text, MAX_ROOM_NAME);
  const own = state.me().name;
  const meta = { name: clean === state.derivedName ? "" : clean, ts: state.clock.now(), by: own };
  state.meta = meta;
  void broadcast(state, { k: "meta", name: meta.name, ts: meta.ts, by: meta.by });
  state.chat.system(clean ? `You renamed the room to “${clean}”` : "You reset the room name");
  state.view.named?.();
}

// ---- the channel ----

/**
 * A newcomer: only the member with the smallest relay id it knows hands the history over.
 * @param {SessionState} state
 * @param {Event} ev
 */
function onPeerJoin(state, ev) {
  const id = /** @type {CustomEvent} */ (ev).detail?.id;
  const mine = ownId(state);
  if (typeof id !== "string" || !id || !mine) return;
  for (const other of state.peers.keys()) if (other < mine) return;
  const meta = state.meta;
  const held = meta !== null && meta.ts !== 0 ? { name: meta.name, ts: meta.ts, by: meta.by } : null;
  // The chat sizes each payload to fit the relay's frame limit.
  for (const payload of state.chat.historyPayloads(held)) void sendTo(state, id, payload);
}

/** @param {SessionState} state @param {Event} ev */
function onPeerLeave(state, ev) {
  const id = /** @type {CustomEvent} */ (ev).detail?.id;
  if (typeof id !== "string") return;
  state.early.delete(id);
  const peer = state.peers.get(id);
  if (!peer) return;
  looksAround(state, [id], () => state.peers.delete(id));
  state.call.syncPeer(id, false);
  if (peer.voice.in && state.call.active) state.view.cue?.("leave");
  state.chat.system(`${peer.name} left`);
  typingChanged(state);
  state.view.changed?.();
}

/** @param {SessionState} state @param {Event} ev */
function onWelcome(state, ev) {
  const listed = /** @type {CustomEvent} */ (ev).detail?.peers;
  state.earlier = Array.isArray(listed) ? new Set(listed.filter((id) => typeof id === "string")) : null;
  state.historyUntil = state.clock.now() + HISTORY_WINDOW_MS;
  looksAround(state, [...state.peers.keys()], () => state.peers.clear());
  sendPresence(state, true);
  const reconnected = state.wasDown;
  state.wasDown = false;
  state.view.welcome?.(reconnected);
  typingChanged(state);
  state.view.changed?.();
}

/** @param {SessionState} state */
function onDown(state) {
  if (state.channel.closed || state.wasDown) return;
  state.wasDown = true;
  state.view.down?.();
  for (const id of [...state.call.links.keys()]) state.call.syncPeer(id, false);
  looksAround(state, [...state.peers.keys()], () => state.peers.clear());
  typingChanged(state);
  state.view.changed?.();
}

/** @param {SessionState} state @param {Event} ev */
function onRelayError(state, ev) {
  state.view.relayError?.(/** @type {CustomEvent} */ (ev).detail?.code);
}

/**
 * The channel's events, in the order the session listens to them.
 * @type {Record<string, (state: SessionState, ev: Event) => void>}
 */
const CHANNEL_EVENTS = {
  welcome: onWelcome,
  down: onDown,
  error: onRelayError,
  "peer-join": onPeerJoin,
  "peer-leave": onPeerLeave,
  message: onMessage,
};

// ---- the room screen ----

/** @typedef {import("./vave.js").Vave} Vave */
/** @typedef {import("./stage.js").Stage} Stage */

/**
 * The elements of the room screen that its views draw into.
 * @param {HTMLElement} root
 * @param {HTMLElement} welcome the welcome panel that heads the chat log
 */
function screenParts(root, welcome) {
  return {
    railRooms: one(root, "rail-rooms"),
    titleBadge: one(root, "side-head").querySelector(".room-badge"),
    roomName: one(root, "room-name"),
    tRoom: one(root, "t-room"),
    h1: one(root, "room-h1"),
    side: one(root, "side"),
    menuBtn: /** @type {HTMLElement} */ (root.querySelector('.topbar [data-act="menu"]')),
    live: one(root, "channel-live"),
    voiceCh: one(root, "voice-ch"),
    voiceList: one(root, "voice-list"),
    panel: one(root, "voice-panel"),
    vpText: one(root, "vp-text"),
    vpTimer: one(root, "vp-timer"),
    vpPing: one(root, "vp-ping"),
    meAv: one(root, "me-av"),
    meName: one(root, "me-name"),
    meStatus: one(root, "me-status"),
    net: one(root, "net"),
    stage: one(root, "stage"),
    callTimer: one(root, "call-timer"),
    callPing: one(root, "call-ping"),
    tiles: one(root, "tiles"),
    peek: one(root, "stage-peek"),
    peekTimer: one(root, "peek-timer"),
    log: one(root, "log"),
    typing: one(root, "typing"),
    composer: one(root, "composer"),
    members: one(root, "members"),
    count: one(root, "online-count"),
    memberList: one(root, "member-list"),
    membersBtn: /** @type {HTMLElement} */ (root.querySelector('.topbar [data-act="members"]')),
    wBadge: one(welcome, "room-badge"),
    wTitle: /** @type {HTMLElement} */ (welcome.querySelector("h2")),
    acts: actButtons(root, welcome),
  };
}

/**
 * The screen's buttons by action. They are drawn once with the screen, and
 * finding them again at every change would walk the whole chat log; the
 * stage draws its tiles' own.
 * @param {HTMLElement[]} parts
 */
function actButtons(...parts) {
  /** @type {Map<string, HTMLElement[]>} */
  const acts = new Map();
  for (const part of parts)
    for (const b of part.querySelectorAll("[data-act]")) {
      if (!(b instanceof HTMLElement)) continue;
      const act = b.dataset.act ?? "";
      const list = acts.get(act) ?? [];
      list.push(b);
      acts.set(act, list);
    }
  return acts;
}

// Texts and states that every change redraws: a write of the same value
// still makes the engine restyle or lay out the node again.
/** @param {Node} node @param {string} text */
function putText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

/** @param {HTMLElement} node @param {boolean} hidden */
function putHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

/** @typedef {ReturnType<typeof screenParts>} ScreenParts */

/**
 * Everything one room screen holds; each of its views and actions takes it.
 * @typedef {object} RoomScreen
 * @property {string} ref          canonical room reference
 * @property {string} base         relay origin
 * @property {string} derivedName  the name the room's secret gives
 * @property {number} hue          the room's colour
 * @property {string} code         the code's words for a room with a code, else empty
 * @property {Signal} signal
 * @property {Voice} voice
 * @property {Recorder} recorder
 * @property {RoomSession} session
 * @property {Vave} vave
 * @property {Stage} stage
 * @property {HTMLElement} root
 * @property {ScreenParts} el
 * @property {AbortController} live  every listener of the screen ends with it
 * @property {{signal: AbortSignal}} on   listener options that end with the screen
 * @property {boolean} stageOpen     the user shows the call stage
 * @property {boolean} membersOpen   the member list is open
 * @property {number} lastWidth      the window's width at the last resize
 * @property {boolean} voiceWasActive  the call state seen by the last "state" event
 * @property {ReturnType<typeof setInterval> | null} clockTimer
 */

/** @type {RoomClock} */
const WALL_CLOCK = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

/**
 * The name remembered from last time, until a member says otherwise.
 * @param {string} ref
 * @param {string} derivedName
 * @returns {RoomMeta | null}
 */
function seedMeta(ref, derivedName) {
  const recent = Array.isArray(settings.recentRooms) ? settings.recentRooms : [];
  const seen = recent.find((e) => refOf(e) === ref);
  if (seen && typeof seen.name === "string" && seen.name !== "" && seen.name !== derivedName) {
    return { name: seen.name, ts: 0 };
  }
  return null;
}

/** @param {Voice} voice @param {Recorder} recorder @returns {VoiceFlags} */
function myVoice(voice, recorder) {
  return {
    in: voice.active,
    muted: voice.muted,
    deaf: voice.deafened,
    cam: voice.camOn,
    screen: voice.screenOn,
    rec: recorder.active,
    ago: voice.active ? Math.max(0, Date.now() - voice.joinedAt) : 0,
  };
}

/** @param {Voice} voice @param {Recorder} recorder @returns {OwnState} */
function ownState(voice, recorder) {
  return {
    name: myName(),
    st: myStatus(),
    pv: myProfileVersion(),
    voice: myVoice(voice, recorder),
    since: voice.active ? voice.joinedAt : 0,
  };
}

// ---- the member lists and the own bar ----

/** @param {VoiceFlags} v */
function stateIcons(v) {
  let out = "";
  if (v.deaf) out += icon("headphonesOff", "bad");
  else if (v.muted) out += icon("micOff", "bad");
  if (v.cam) out += icon("video");
  if (v.screen) out += `<span class="live">LIVE</span>`;
  if (v.rec) out += `<span class="rec-dot" title="Recording their screen"></span>`;
  return out;
}

/** A person's row in the call list. @param {RoomScreen} s @param {Person} p */
function voiceRow(s, p) {
  const row = /** @type {HTMLElement} */ (
    h(`<div class="member voice-member" role="button" tabindex="0"><span class="member-name">${esc(p.name)}</span><span class="member-icons">${stateIcons(p.voice)}</span></div>`)
  );
  row.dataset.speak = p.id;
  row.dataset.who = p.id;
  row.prepend(avatar(p.name, "sm", s.session.lookOf(p.self ? null : p.id, p.name)));
  return row;
}

/** A person's row in the member list. @param {RoomScreen} s @param {Person} p */
function memberRow(s, p) {
  let sub = "";
  if (p.voice.in || p.st) {
    sub = `<span class="member-sub">${p.voice.in ? `${icon("volume")}<span>In voice</span>` : ""}` +
      `${p.voice.in && p.st ? "<span> · </span>" : ""}${p.st ? `<span>${esc(p.st)}</span>` : ""}</span>`;
  }
  const row = /** @type {HTMLElement} */ (
    h(
      `<div class="member" role="button" tabindex="0"><span class="member-text"><span class="member-name">${esc(p.name)}` +
        `${p.self ? `<span class="you">you</span>` : ""}</span>${sub}</span></div>`,
    )
  );
  row.dataset.who = p.id;
  row.prepend(avatar(p.name, "online", s.session.lookOf(p.self ? null : p.id, p.name)));
  return row;
}

/** The voice channel's live count, the call list and the member list. @param {RoomScreen} s */
function drawMembers(s) {
  const { el } = s;
  const held = whoFocused(el);
  const all = s.session.everyone();
  const inCall = all.filter((p) => p.voice.in);
  putText(el.live, String(inCall.length));
  el.live.classList.toggle("on", inCall.length > 0);
  el.voiceCh.classList.toggle("joined", s.voice.active);
  const looks = new Map(all.map((p) => [p.id, s.session.lookOf(p.self ? null : p.id, p.name)]));
  // the picture beside the rest, not copied into a text at every redraw
  const hue = (/** @type {Person} */ p) => looks.get(p.id)?.hue;
  const pic = (/** @type {Person} */ p) => looks.get(p.id)?.pic ?? "";
  const voiceKey = (/** @type {Person} */ p) => [JSON.stringify([p.name, p.voice, hue(p)]), pic(p)];
  const memberKey = (/** @type {Person} */ p) => [JSON.stringify([p.name, p.self, p.voice.in, p.st, hue(p)]), pic(p)];
  keepRows(el.voiceList, inCall, voiceKey, (p) => voiceRow(s, p));
  putText(el.count, String(all.length));
  keepRows(el.memberList, all, memberKey, (p) => memberRow(s, p));
  if (held && document.activeElement !== held.row) focusWho(held.list, held.id);
}

// What each drawn person's row, and the own picture, was drawn from.
/** @type {WeakMap<Element, string[]>} */
const ROW_KEYS = new WeakMap();

/** @param {string[] | undefined} a @param {string[]} b */
const sameKey = (a, b) => !!a && a.length === b.length && a.every((x, i) => x === b[i]);

/**
 * Puts the rows of `people` into `list` in order, keeping each drawn row
 * whose person looks the same.
 * @param {HTMLElement} list
 * @param {Person[]} people
 * @param {(p: Person) => string[]} keyOf
 * @param {(p: Person) => HTMLElement} build
 */
function keepRows(list, people, keyOf, build) {
  /** @type {Map<string, HTMLElement>} */
  const drawn = new Map();
  for (const r of list.children) if (r instanceof HTMLElement && r.dataset.who !== undefined) drawn.set(r.dataset.who, r);
  people.forEach((p, i) => {
    const key = keyOf(p);
    let r = drawn.get(p.id);
    if (!r || !sameKey(ROW_KEYS.get(r), key)) {
      r = build(p);
      ROW_KEYS.set(r, key);
    }
    if (list.children[i] !== r) list.insertBefore(r, list.children[i] ?? null);
  });
  while (list.children.length > people.length) list.lastElementChild?.remove();
}

/** The list and person of the row that has the focus, if one has it. @param {ScreenParts} el */
function whoFocused(el) {
  const a = document.activeElement;
  const list = [el.voiceList, el.memberList].find((l) => l.contains(a));
  return list && a instanceof HTMLElement && a.dataset.who !== undefined ? { list, id: a.dataset.who, row: a } : null;
}

/** Focuses the row of person `id` in `list`, which redraws replace. @param {HTMLElement} list @param {string} id */
function focusWho(list, id) {
  const row = [...list.children].find((r) => r instanceof HTMLElement && r.dataset.who === id);
  if (row instanceof HTMLElement) row.focus({ preventScroll: true });
}

/** @param {RoomScreen} s */
function drawMeBar(s) {
  const { el, voice } = s;
  const look = myLook();
  const key = [myName(), String(look.hue), look.pic ?? "", s.session.ownId()];
  if (!sameKey(ROW_KEYS.get(el.meAv), key)) {
    const av = avatar(myName(), "sm online me-av", look);
    av.dataset.speak = s.session.ownId();
    el.meAv.replaceWith(av);
    el.meAv = av;
    ROW_KEYS.set(av, key);
  }
  putText(el.meName, myName());
  let status;
  if (voice.active) status = voice.deafened ? "Deafened" : voice.muted ? "Muted" : "In voice";
  else status = myStatus() || (s.signal.ready ? "Online" : "Connecting…");
  putText(el.meStatus, status);
}

// ---- the call panel, the controls and the clock ----

/** @param {RoomScreen} s */
function drawPanel(s) {
  const { el, voice } = s;
  putHidden(el.panel, !voice.active);
  if (!voice.active) return;
  let connecting = false;
  for (const link of voice.links.values()) if (link?.pc?.connectionState !== "connected") connecting = true;
  el.panel.classList.toggle("connecting", connecting);
  putText(el.vpText, connecting ? "Connecting…" : "Voice connected");
  drawPing(s);
}

/** @param {RoomScreen} s */
function drawPing(s) {
  const { el, voice } = s;
  const ms = typeof voice.ping === "number" && Number.isFinite(voice.ping) ? voice.ping : null;
  const grade = ms === null ? "" : ms < 80 ? "good" : ms < 180 ? "ok" : "bad";
  for (const node of [el.vpPing, el.callPing]) {
    for (const g of ["good", "ok", "bad"]) node.classList.toggle(g, g === grade);
    putText(node, ms === null ? "" : `${ms} ms`);
    if (ms === null) node.removeAttribute("title");
    else node.title = `Round trip to the others in the call: ${ms} ms`;
  }
}

/** Buttons of one action, except those the stage draws inside its tiles. @param {RoomScreen} s @param {string} act */
const buttonsOf = (s, act) => s.el.acts.get(act) ?? [];

/**
 * Draws every button of one action: buttons that show text get `text`
 * beside the icon, the others the icon alone.
 * @param {RoomScreen} s
 * @param {string} act
 * @param {boolean} pressed
 * @param {string} name icon name
 * @param {string} label
 * @param {string} [text]
 */
function drawControl(s, act, pressed, name, label, text = label) {
  for (const btn of buttonsOf(s, act)) {
    const withText = btn.classList.contains("btn") || btn.classList.contains("vp-btn");
    const key = `${name}|${withText ? text : ""}`;
    if (btn.dataset.drawn !== key) {
      btn.innerHTML = icon(name) + (withText ? `<span>${esc(text)}</span>` : "");
      btn.dataset.drawn = key;
    }
    btn.setAttribute("aria-pressed", String(pressed));
    btn.title = label;
    btn.setAttribute("aria-label", label);
    btn.classList.toggle("on", pressed);
  }
}

/** @param {Recorder} recorder */
function recElapsed(recorder) {
  return clock((Date.now() - recorder.startedAt) / 1000);
}

/** @param {RoomScreen} s */
function drawControls(s) {
  const { root, voice, recorder } = s;
  const muted = voice.muted || voice.deafened;
  const deaf = voice.deafened;
  const cam = voice.camOn;
  const screen = voice.screenOn;
  const rec = recorder.active;
  drawControl(s, "mute", muted, muted ? "micOff" : "mic", muted ? "Unmute" : "Mute");
  drawControl(s, "deaf", deaf, deaf ? "headphonesOff" : "headphones", deaf ? "Undeafen" : "Deafen");
  drawControl(s, "cam", cam, cam ? "video" : "videoOff", cam ? "Turn camera off" : "Turn camera on", "Camera");
  drawControl(s, "screen", screen, screen ? "screenOff" : "screen", screen ? "Stop sharing" : "Share your screen", screen ? "Stop" : "Share");
  drawControl(s, "rec", rec, "record", rec ? "Stop recording" : "Record your screen", rec ? recElapsed(recorder) : "Record");
  for (const b of buttonsOf(s, "rec")) b.classList.toggle("recording", rec);
  for (const b of buttonsOf(s, "join")) b.classList.toggle("joined", voice.active);
  s.el.membersBtn.setAttribute("aria-pressed", String(s.membersOpen));
  root.classList.toggle("members-open", s.membersOpen);
}

/** The earliest join time among the people in the call, or 0. @param {RoomScreen} s */
function callStart(s) {
  let start = 0;
  /** @param {number} t */
  const consider = (t) => {
    if (t > 0 && (start === 0 || t < start)) start = t;
  };
  if (s.voice.active) consider(s.voice.joinedAt);
  for (const p of s.session.peers.values()) if (p.voice.in) consider(p.since);
  return start;
}

/** The call's and the recording's time; ticks only while one of them runs. @param {RoomScreen} s */
function drawClock(s) {
  const { el, recorder } = s;
  const start = callStart(s);
  const text = start ? clock((Date.now() - start) / 1000) : "";
  for (const node of [el.vpTimer, el.callTimer, el.peekTimer]) putText(node, text);
  // the channel's ::after shows it
  if (el.live.dataset.time !== text) el.live.dataset.time = text;
  if (recorder.active) {
    const t = recElapsed(recorder);
    for (const b of buttonsOf(s, "rec")) {
      if (!b.classList.contains("recording")) continue;
      const span = b.querySelector("span");
      if (span) putText(span, t);
    }
  }
  const needed = start > 0 || recorder.active;
  if (needed && s.clockTimer === null) s.clockTimer = setInterval(() => drawClock(s), 1000);
  else if (!needed && s.clockTimer !== null) {
    clearInterval(s.clockTimer);
    s.clockTimer = null;
  }
}

// ---- the stage ----

/** Whether the video peers send is wanted: not while it cannot be seen. @param {RoomScreen} s */
function wantVideo(s) {
  return !settings.pauseHiddenVideo || (!document.hidden && s.stageOpen);
}

/** The stage and its peek button; in the call, one tile per person in it. @param {RoomScreen} s */
function drawStage(s) {
  const { el, stage } = s;
  if (!s.voice.active) {
    putHidden(el.stage, true);
    putHidden(el.peek, true);
    stage.clear();
    el.stage.classList.remove("has-video");
    return;
  }
  putHidden(el.stage, !s.stageOpen);
  putHidden(el.peek, s.stageOpen);
  const me = s.session.ownId() || "me";
  /** @type {StagePerson[]} */
  const people = s.session
    .everyone()
    .filter((p) => p.voice.in)
    .map((p) => ({
      id: p.self ? me : p.id,
      name: p.name,
      self: p.self,
      v: p.voice,
      look: s.session.lookOf(p.self ? null : p.id, p.name),
      mirror: Boolean(settings.mirrorCam),
    }));
  el.stage.classList.toggle("has-video", Boolean(stage.render(people)));
}

/** @param {RoomScreen} s */
function drawSpeaking(s) {
  // the call list and the own bar; the stage marks its tiles
  for (const node of [...s.el.voiceList.children, s.el.meAv]) {
    if (!(node instanceof HTMLElement)) continue;
    const id = node.dataset.speak;
    node.classList.toggle("speaking", Boolean(id) && s.voice.speaking.has(/** @type {string} */ (id)));
  }
  s.stage.speaking();
}

/** @param {RoomScreen} s */
function toggleStage(s) {
  s.stageOpen = !s.stageOpen;
  s.voice.setWantVideo(wantVideo(s));
  drawStage(s);
}

// ---- the room's name, the window title and the rail ----

/** @param {RoomScreen} s */
function drawTitle(s) {
  const name = s.session.nameNow();
  const unread = s.session.unread();
  document.title = unread > 0 ? `(${unread}) ${name} · ${TITLE}` : `${name} · ${TITLE}`;
}

/** Every place that shows the room's name. @param {RoomScreen} s */
function drawName(s) {
  const { el } = s;
  const name = s.session.nameNow();
  const badge = badgeText(name);
  for (const b of [el.titleBadge, el.wBadge]) if (b) b.textContent = badge;
  el.roomName.textContent = name;
  el.tRoom.textContent = name;
  el.h1.textContent = name;
  el.wTitle.textContent = `Welcome to ${name}`;
  s.vave.setPlaceholder(`Message ${name}`);
  drawTitle(s);
  drawRail(s);
}

/**
 * The recent rooms the rail shows: in a browser tab only those of this relay
 * or of none; this room always, first when it is not among them.
 * @param {RoomScreen} s
 * @returns {RecentRoom[]}
 */
function railRooms(s) {
  const { ref, base } = s;
  let list = Array.isArray(settings.recentRooms) ? settings.recentRooms : [];
  if (!DESKTOP) list = list.filter((e) => isObject(e) && (!e.server || e.server === base));
  if (!list.some((e) => canonicalRef(refOf(e)) === ref)) list = [{ ref, name: s.session.nameNow(), server: base, at: 0 }, ...list];
  return list.slice(0, 10);
}

/**
 * A room's button in the rail; none for an entry without a usable reference.
 * @param {RoomScreen} s
 * @param {RecentRoom} entry
 */
function railButton(s, entry) {
  const canonical = canonicalRef(refOf(entry));
  if (canonical === null) return null;
  const here = canonical === s.ref;
  const saved = typeof entry.name === "string" ? entry.name : "";
  const shown = here ? s.session.nameNow() : saved;
  const btn = /** @type {HTMLElement} */ (
    h(`<button class="rail-room${here ? " on" : ""}" type="button"><span class="room-badge">${esc(badgeText(shown))}</span></button>`)
  );
  btn.title = shown;
  btn.setAttribute("aria-label", saved || shown);
  /** @type {HTMLElement} */ (btn.firstElementChild).style.setProperty("--room-h", String(here ? s.hue : hueOf(canonical)));
  if (!here) {
    btn.addEventListener(
      "click",
      () => {
        const server = DESKTOP ? normalizeServer(entry.server) : null;
        if (server && server !== s.base) save({ server });
        location.hash = canonical;
      },
      s.on,
    );
  }
  return btn;
}

/** @param {RoomScreen} s */
function drawRail(s) {
  const buttons = [];
  for (const entry of railRooms(s)) {
    const btn = railButton(s, entry);
    if (btn) buttons.push(btn);
  }
  s.el.railRooms.replaceChildren(...buttons);
}

// ---- the whole screen ----

/** After every change of the members, the call, the recorder or the own profile. @param {RoomScreen} s */
function drawAll(s) {
  drawMembers(s);
  drawMeBar(s);
  drawPanel(s);
  drawControls(s);
  drawStage(s);
  drawClock(s);
  drawSpeaking(s);
}

/** @param {ScreenParts} el @param {string[]} names the peers typing now */
function drawTyping(el, names) {
  if (names.length === 0) {
    el.typing.replaceChildren();
    el.typing.classList.remove("on");
    return;
  }
  const text =
    names.length === 1
      ? `${names[0]} is typing…`
      : names.length === 2
        ? `${names[0]} and ${names[1]} are typing…`
        : "Several people are typing…";
  const line = /** @type {HTMLElement} */ (h(`<span class="dots"><span></span><span></span><span></span></span>`));
  const label = document.createElement("span");
  label.textContent = text;
  el.typing.replaceChildren(line, label);
  el.typing.classList.add("on");
}

/**
 * What the session's changes draw on the screen.
 * @param {RoomScreen} s
 * @returns {RoomSessionView}
 */
function sessionView(s) {
  return {
    changed: () => drawAll(s),
    named: () => {
      renameRoom(s.ref, s.session.nameNow());
      drawName(s);
    },
    typing: (names) => drawTyping(s.el, names),
    unread: () => drawTitle(s),
    cue: (name) => play(name),
    down: () => {
      s.el.net.hidden = false;
    },
    welcome: (reconnected) => {
      if (reconnected) toast("Reconnected");
      s.el.net.hidden = true;
    },
    relayError: (code) =>
      toast(code === "full" ? "This room is full (16 people max)." : "The server is busy. Try again soon.", "bad"),
    pointer: (from, body, peer) => s.stage.onPointer(from, body, peer.name, s.session.hueFor(from, peer.name)),
  };
}

// ---- the call's and the recorder's events ----

/** @param {RoomScreen} s */
function onVoiceState(s) {
  const { voice, recorder } = s;
  if (voice.active !== s.voiceWasActive) {
    play(voice.active ? "join" : "leave");
    s.voiceWasActive = voice.active;
    if (voice.active) voice.setWantVideo(wantVideo(s));
  }
  s.session.callChanged();
  const video = recorder.video;
  if (recorder.active && video && video.readyState === "ended") void recorder.stop();
  drawAll(s);
}

/** @param {RoomScreen} s */
function onRecorderChange(s) {
  s.session.announce();
  drawAll(s);
}

/** @param {Event} ev */
function onSaved(ev) {
  const d = /** @type {CustomEvent} */ (ev).detail ?? {};
  if (d.download) {
    toast("Recording saved to your downloads.");
    return;
  }
  toast(`Saved “${d.name}” to Videos › zell chat`, "", {
    action: { label: "Show", fn: () => void revealMedia(d.kind, d.name).catch(ignore("the file may be gone")) },
  });
}

/** @param {string} kind @returns {(ev: Event) => void} */
const toastOf = (kind) => (ev) => {
  const message = /** @type {CustomEvent} */ (ev).detail?.message;
  if (typeof message === "string" && message) toast(message, kind);
};

/** The own profile changed in the settings dialog. @param {RoomScreen} s */
function onProfile(s) {
  if (s.live.signal.aborted) return;
  s.session.announce();
  drawAll(s);
  s.vave.restyle(s.session.ownId());
}

// ---- actions ----

/** @param {RoomScreen} s */
function inviteNow(s) {
  const name = s.session.nameNow();
  openInvite({ roomName: name, badge: badgeText(name), hue: s.hue, ref: s.ref, base: s.base, code: s.code });
}

/** @param {RoomScreen} s @param {string} tab */
function settingsNow(s, tab) {
  openSettings({ voice: s.voice, server: s.base, onProfile: () => onProfile(s) }, tab);
}

/**
 * The two kinds of video the user sends, for `toggleMedia`.
 * @type {Record<"cam" | "screen", {what: string, isOn: (voice: Voice) => boolean, set: (voice: Voice, on: boolean) => Promise<unknown>}>}
 */
const MEDIA = {
  cam: { what: "your camera", isOn: (voice) => voice.camOn, set: (voice, on) => voice.setCamera(on) },
  screen: { what: "screen sharing", isOn: (voice) => voice.screenOn, set: (voice, on) => voice.setScreen(on) },
};

/**
 * Turns the camera or the screen share on or off; outside the call it joins first.
 * @param {RoomScreen} s
 * @param {"cam" | "screen"} kind
 */
async function toggleMedia(s, kind) {
  const { voice } = s;
  const media = MEDIA[kind];
  const missing = media.isOn(voice) ? "" : missingFeature(kind);
  if (missing) {
    toast(missing, "bad");
    return;
  }
  try {
    if (!voice.active) await voice.join();
    // a call this browser cannot make has said so
    if (!voice.active) return;
    await media.set(voice, !media.isOn(voice));
  } catch (err) {
    mediaError(media.what, err);
  }
}

/** @param {RoomScreen} s */
async function toggleRecording(s) {
  const { voice, recorder, live } = s;
  if (recorder.active) {
    void recorder.stop();
    return;
  }
  try {
    const native = await nativeRecorder();
    if (live.signal.aborted) return;
    if (native) {
      openRecordPicker({ onStart: (options) => recorder.startNative(options) });
      return;
    }
    const { screen, screenAudio, mic } = voice.local;
    await recorder.startWeb({ screen, screenAudio, mic });
    if (live.signal.aborted) return;
    toast("Recording. Only your screen and your own sound are recorded.");
  } catch (err) {
    mediaError("recording", err);
  }
}

/** @param {RoomScreen} s */
function toggleMute(s) {
  const next = !(s.voice.muted || s.voice.deafened);
  s.voice.setMuted(next);
  play(next ? "mute" : "unmute");
}

/** @param {RoomScreen} s */
function toggleDeaf(s) {
  s.voice.setDeafened(!s.voice.deafened);
  play(s.voice.deafened ? "mute" : "unmute");
}

/**
 * The room's actions by name, as buttons carry them in `data-act` and as
 * shortcuts run them; `at` is the button, or the screen for a key.
 * @type {Record<string, (s: RoomScreen, at: HTMLElement) => void>}
 */
const ACTIONS = {
  home: () => {
    location.hash = "";
  },
  settings: (s) => settingsNow(s, "profile"),
  e2e: (s) => settingsNow(s, "privacy"),
  invite: (s) => inviteNow(s),
  roommenu: (s, at) => roomMenu(s, at),
  focuschat: (s) => s.vave.focus(),
  join: (s) => {
    if (!s.voice.active) void s.voice.join();
  },
  leave: (s) => s.voice.leave(),
  mute: (s) => toggleMute(s),
  deaf: (s) => toggleDeaf(s),
  cam: (s) => void toggleMedia(s, "cam"),
  screen: (s) => void toggleMedia(s, "screen"),
  rec: (s) => void toggleRecording(s),
  me: (s, at) => showCard(s, "", at),
  menu: (s) => setSide(s, !s.root.classList.contains("side-open")),
  members: (s) => {
    s.membersOpen = !s.membersOpen;
    drawControls(s);
  },
  stage: (s) => toggleStage(s),
};

/**
 * Shortcuts with Ctrl or Meta and Shift held, by key: the action each runs,
 * and whether it runs only in the call.
 * @type {Record<string, {act: string, inCall: boolean}>}
 */
const SHORTCUTS = {
  m: { act: "mute", inCall: false },
  d: { act: "deaf", inCall: false },
  e: { act: "cam", inCall: true },
};

const narrow = () => window.matchMedia?.(`(max-width: ${DRAWER_PX}px)`).matches ?? false;

/**
 * Slides the side panel in or out. Opened, it takes the focus; closed, it
 * hands the focus it held to the sidebar button.
 * @param {RoomScreen} s
 * @param {boolean} open
 */
function setSide(s, open) {
  const { el } = s;
  s.root.classList.toggle("side-open", open);
  if (open && narrow()) el.side.querySelector("button")?.focus();
  else if (!open && el.side.contains(document.activeElement)) el.menuBtn.focus();
}

// ---- the room menu, the rename dialog and the profile card ----

/** @param {string} name @param {string} code */
function roomMenuHtml(name, code) {
  return (
    `<div class="menu" role="menu">` +
    `<div class="menu-title"><span class="room-badge sm">${esc(badgeText(name))}</span><span>${esc(name)}</span></div>` +
    `<button type="button" role="menuitem" data-m="rename">${icon("pencil")}<span>Rename room</span></button>` +
    `<button type="button" role="menuitem" data-m="invite">${icon("users")}<span>Invite people</span></button>` +
    (code ? `<button type="button" role="menuitem" data-m="copy">${icon("copy")}<span>Copy room code</span></button>` : "") +
    `<div class="menu-sep"></div>` +
    `<button type="button" role="menuitem" class="danger" data-m="leave">${icon("arrow")}<span>Leave room</span></button>` +
    `</div>`
  );
}

/** @type {Record<string, (s: RoomScreen) => void>} */
const MENU_ITEMS = {
  rename: (s) => renameDialog(s),
  invite: (s) => inviteNow(s),
  copy: (s) =>
    void copy(s.ref.split("-").join(" ")).then((ok) => {
      if (ok) toast("Room code copied");
    }),
  leave: () => {
    location.hash = "";
  },
};

/** @param {RoomScreen} s @param {HTMLElement} at */
function roomMenu(s, at) {
  const menu = /** @type {HTMLElement} */ (h(roomMenuHtml(s.session.nameNow(), s.code)));
  /** @type {HTMLElement} */ (menu.querySelector(".room-badge")).style.setProperty("--room-h", String(s.hue));
  const pop = popover(menu, at);
  menu.addEventListener(
    "click",
    (e) => {
      const item = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest("[data-m]"));
      if (!item) return;
      pop.close();
      const m = item.dataset.m ?? "";
      if (Object.hasOwn(MENU_ITEMS, m)) MENU_ITEMS[m](s);
    },
    s.on,
  );
}

/** @param {RoomScreen} s */
function renameDialog(s) {
  const { box, close } = modal("small", "Rename room");
  const form = /** @type {HTMLFormElement} */ (
    h(
      `<form><h2>Rename room</h2><p>Everyone in the room sees the new name. It's encrypted like everything else.</p>` +
        `<input class="input" type="text" maxlength="${MAX_ROOM_NAME}" aria-label="Room name">` +
        `<div class="modal-actions"><button type="button" class="btn ghost" data-cancel>Cancel</button>` +
        `<button type="submit" class="btn primary">Save</button></div></form>`,
    )
  );
  const input = /** @type {HTMLInputElement} */ (form.querySelector("input"));
  input.placeholder = s.derivedName;
  const meta = s.session.meta();
  input.value = meta ? meta.name : "";
  form.querySelector("[data-cancel]")?.addEventListener("click", () => close(), s.on);
  form.addEventListener(
    "submit",
    (e) => {
      e.preventDefault();
      if (!s.signal.ready) {
        toast("Still connecting. Try again in a moment.", "bad");
        return;
      }
      s.session.renameTo(input.value);
      close();
    },
    s.on,
  );
  box.appendChild(form);
  input.focus();
  input.select();
}

/**
 * The person a profile card shows: the user (empty or own id) or a peer still here.
 * @param {RoomScreen} s
 * @param {string} id
 * @returns {CardPerson | null}
 */
function cardPerson(s, id) {
  const { session, voice } = s;
  const own = session.ownId();
  if (!id || id === own) {
    return {
      id: own,
      name: myName(),
      self: true,
      status: myStatus(),
      about: myAbout(),
      look: myLook(),
      voice: myVoice(voice, s.recorder),
      since: voice.joinedAt,
    };
  }
  const peer = session.peers.get(id);
  if (!peer) return null;
  return {
    id,
    name: peer.name,
    self: false,
    status: peer.st,
    about: session.profiles.get(id)?.about ?? "",
    look: session.lookOf(id, peer.name),
    voice: peer.voice,
    since: peer.since,
  };
}

/**
 * The profile card of the user or of a peer still here, at an element or the pointer.
 * @param {RoomScreen} s
 * @param {string} id
 * @param {Element | {x: number, y: number}} at
 */
function showCard(s, id, at) {
  const person = cardPerson(s, id);
  if (!person) return;
  const card = profileCard(person, {
    volume: storedVolume(person.name),
    onVolume: (v) => {
      s.voice.setVolume(person.id, v);
      saveVolume(person.name, v);
    },
    onEdit: () => {
      closePopover();
      settingsNow(s, "profile");
    },
  });
  card.setAttribute("aria-label", person.name);
  const pop = popover(card, at, "pcard-pop");
  // Escape leads back to the person's row, which may have been redrawn meanwhile;
  // the popover itself may hold the focus, so it listens rather than the card.
  const who = at instanceof HTMLElement ? at.dataset.who : undefined;
  const list = [s.el.voiceList, s.el.memberList].find((l) => at instanceof Node && l.contains(at));
  if (list && who !== undefined) {
    pop.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "Escape") focusWho(list, who);
      },
      s.on,
    );
  }
}

// ---- the screen's listeners ----

/**
 * In the desktop app a web link opens in the system browser, not in the window.
 * @param {RoomScreen} s
 * @param {MouseEvent} e
 * @param {Element} target
 * @returns {boolean} whether the click was a link taken outside
 */
function openedOutside(s, e, target) {
  if (!DESKTOP) return false;
  const a = target.closest("a[href]");
  const href = a ? a.getAttribute("href") ?? "" : "";
  if (!a || !s.root.contains(a) || !href.startsWith("http")) return false;
  e.preventDefault();
  openExternal(href);
  return true;
}

/** @param {RoomScreen} s @param {MouseEvent} e */
function onClick(s, e) {
  const { root } = s;
  const target = /** @type {Element} */ (e.target);
  if (!(target instanceof Element)) return;
  if (openedOutside(s, e, target)) return;
  const btn = /** @type {HTMLElement | null} */ (target.closest("[data-act]"));
  if (btn && root.contains(btn)) {
    const act = btn.dataset.act ?? "";
    if (act !== "menu" && root.classList.contains("side-open") && !btn.closest(".stage")) setSide(s, false);
    if (Object.hasOwn(ACTIONS, act)) ACTIONS[act](s, btn);
    return;
  }
  const who = /** @type {HTMLElement | null} */ (target.closest("[data-who]"));
  if (who && root.contains(who) && !who.closest(".tile")) showCard(s, who.dataset.who ?? "", who);
}

/** Enter or Space on a person's row opens the card, as a click does. @param {RoomScreen} s @param {KeyboardEvent} e */
function onRowKey(s, e) {
  if (e.key !== "Enter" && e.key !== " ") return;
  const row = /** @type {HTMLElement} */ (e.target);
  if (!(row instanceof HTMLElement) || row.getAttribute("role") !== "button" || row.dataset.who === undefined) return;
  e.preventDefault();
  showCard(s, row.dataset.who, row);
}

/** @param {RoomScreen} s @param {MouseEvent} e */
function onContextMenu(s, e) {
  const target = /** @type {Element} */ (e.target);
  const who = target instanceof Element ? /** @type {HTMLElement | null} */ (target.closest("[data-who]")) : null;
  if (!who || !s.root.contains(who)) return;
  e.preventDefault();
  showCard(s, who.dataset.who ?? "", { x: e.clientX, y: e.clientY });
}

/** A press outside the floating member list closes it. @param {RoomScreen} s @param {PointerEvent} e */
function onPointerDown(s, e) {
  if (!s.membersOpen || window.innerWidth >= WIDE_PX) return;
  const target = /** @type {Node} */ (e.target);
  if (s.el.members.contains(target) || s.el.membersBtn.contains(target)) return;
  if (target instanceof Element && target.closest(".popover")) return;
  s.membersOpen = false;
  drawControls(s);
}

/** @param {RoomScreen} s */
function onResize(s) {
  const w = window.innerWidth;
  if (s.lastWidth >= WIDE_PX && w < WIDE_PX && s.membersOpen) {
    s.membersOpen = false;
    drawControls(s);
  }
  s.lastWidth = w;
}

/** The slid-in side panel keeps the focus; then the shortcuts. @param {RoomScreen} s @param {KeyboardEvent} e */
function onKey(s, e) {
  if (s.root.classList.contains("side-open") && narrow() && !e.defaultPrevented) {
    const target = /** @type {Element} */ (e.target);
    if (e.key === "Tab") trapTab(e, s.el.side);
    else if (e.key === "Escape" && !(target instanceof Element && target.closest(".popover"))) setSide(s, false);
  }
  if (!(e.ctrlKey || e.metaKey) || !e.shiftKey) return;
  const key = typeof e.key === "string" ? e.key.toLowerCase() : "";
  const shortcut = Object.hasOwn(SHORTCUTS, key) ? SHORTCUTS[key] : null;
  if (!shortcut || (shortcut.inCall && !s.voice.active)) return;
  ACTIONS[shortcut.act](s, s.root);
  e.preventDefault();
}

/** @param {RoomScreen} s */
function onVisibility(s) {
  if (!document.hidden) s.session.seen();
  s.voice.setWantVideo(wantVideo(s));
}

/** @param {RoomScreen} s */
function onPageHide(s) {
  void s.recorder.stop();
  s.voice.leave();
  s.signal.close();
}

/** @param {RoomScreen} s */
function listenToCall(s) {
  const { voice, recorder, on } = s;
  voice.addEventListener("state", () => onVoiceState(s), on);
  voice.addEventListener("local", () => drawStage(s), on);
  voice.addEventListener(
    "remote",
    () => {
      drawStage(s);
      drawPanel(s);
    },
    on,
  );
  voice.addEventListener(
    "conn",
    () => {
      drawStage(s);
      drawPanel(s);
    },
    on,
  );
  voice.addEventListener("speaking", () => drawSpeaking(s), on);
  voice.addEventListener("ping", () => drawPing(s), on);
  voice.addEventListener("warn", toastOf("bad"), on);
  recorder.addEventListener("change", () => onRecorderChange(s), on);
  // A recording stopped by the teardown still reports how it ended.
  recorder.addEventListener("saved", onSaved);
  recorder.addEventListener("error", toastOf("bad"));
  recorder.addEventListener("note", toastOf(""));
}

/** @param {RoomScreen} s */
function listenToScreen(s) {
  const { root, on } = s;
  root.addEventListener("click", (e) => onClick(s, e), on);
  root.addEventListener("contextmenu", (e) => onContextMenu(s, e), on);
  root.addEventListener("keydown", (e) => onRowKey(s, e), on);
  root.addEventListener("pointerdown", (e) => onPointerDown(s, e), on);
  window.addEventListener("resize", () => onResize(s), { passive: true, signal: s.live.signal });
  document.addEventListener("keydown", (e) => onKey(s, e), on);
  document.addEventListener("visibilitychange", () => onVisibility(s), on);
  window.addEventListener("pagehide", () => onPageHide(s), on);
}

/** @param {RoomScreen} s */
function teardown(s) {
  if (s.live.signal.aborted) return;
  // first, so that nothing the teardown sets off below is drawn or answered
  s.live.abort();
  s.vave.destroy();
  void s.recorder.stop();
  if (s.clockTimer !== null) clearInterval(s.clockTimer);
  s.clockTimer = null;
  s.voice.leave();
  s.signal.close();
  closePopover();
  closeModal();
  document.title = TITLE;
}

/**
 * Builds the room session and its screen into `app` and connects.
 * @param {HTMLElement} app the page's container; its children are replaced
 * @param {string} ref canonical room reference
 * @param {RoomKeys} room
 * @param {RTCIceServer[]} iceServers handed unchanged to the call
 * @param {string} base relay origin
 * @param {unknown} [config] the relay's configuration, when it gave one
 * @returns {() => void} the teardown
 */
export function enterRoom(app, ref, room, iceServers, base, config = null) {
  const derivedName = roomName(room.fingerprint);
  const seeded = seedMeta(ref, derivedName);
  const startName = seeded && seeded.name ? seeded.name : derivedName;
  rememberRoom(ref, startName, base);

  const signal = new Signal(room, wsUrl(base), { ping: answersPing(config) });
  const voice = new Voice(signal, iceServers);
  const recorder = new Recorder();
  const live = new AbortController();
  const width = window.innerWidth;

  const hue = roomHue(room.fingerprint);
  const root = /** @type {HTMLElement} */ (h(screenHtml()));
  root.style.setProperty("--room-h", String(hue));
  const welcome = /** @type {HTMLElement} */ (h(welcomeHtml(ref)));
  const el = screenParts(root, welcome);
  app.replaceChildren(root);

  // filled in below, once the screen's state exists and before anything arrives
  /** @type {RoomSessionView} */
  const view = {};
  /** @param {any} payload */
  const send = (payload) => signal.send(payload);
  const vave = createVave({
    log: el.log,
    composer: el.composer,
    welcome,
    me: () => ({ id: session.ownId(), name: myName() }),
    lookOf: (id, name) => session.lookOf(id, name),
    send: (payload) => {
      if (payload && payload.k === "vave") session.said();
      return send(payload);
    },
    onIncoming: (message) => session.incoming(message),
    onTyping: () => session.typed(),
    placeholder: `Message ${startName}`,
  });
  const session = createRoomSession({
    channel: signal,
    clock: WALL_CLOCK,
    chat: vave,
    call: voice,
    derivedName,
    meta: seeded,
    me: () => ownState(voice, recorder),
    look: myLook,
    profile: myProfile,
    hidden: () => document.hidden,
    signal: live.signal,
    view,
  });
  vave.renderLog();
  voice.volumeOf = (id) => {
    const p = session.peers.get(id);
    return p ? storedVolume(p.name) : 1;
  };
  const stage = createStage({ tiles: el.tiles, voice, send, lookOf: session.lookOf });

  /** @type {RoomScreen} */
  const s = {
    ref,
    base,
    derivedName,
    hue,
    code: prettyCode(ref),
    signal,
    voice,
    recorder,
    session,
    vave,
    stage,
    root,
    el,
    live,
    on: { signal: live.signal },
    stageOpen: true,
    membersOpen: width >= WIDE_PX,
    lastWidth: width,
    voiceWasActive: false,
    clockTimer: null,
  };
  Object.assign(view, sessionView(s));

  listenToCall(s);
  listenToScreen(s);

  drawName(s);
  drawAll(s);
  drawTyping(el, session.typing());
  signal.connect();
  vave.focus();

  return () => teardown(s);
}
