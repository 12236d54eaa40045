// The invite dialog: the room's code words and ready-to-paste invite texts.
// The reference rides only in the link's fragment, never to the relay.

import { inviteUrl } from "./endpoint.js";
import { icon } from "./icons.js";
import { copy, esc, h, modal, toast } from "./ui.js";

const DONE_MS = 1600;

/**
 * @typedef {object} InviteArgs
 * @property {string} roomName the room's current name
 * @property {string} [badge]  the room badge's text
 * @property {number} [hue]    the room's colour
 * @property {string} ref      canonical room reference
 * @property {string} base     relay origin
 * @property {string} code     non-empty for a room with a code; only its truth counts
 */

/** @param {string} base */
function hostOf(base) {
  return String(base).replace(/^https?:\/\//i, "");
}

/** @param {string} ref */
function wordsOf(ref) {
  return String(ref).split("-");
}

/** @param {Pick<InviteArgs, "roomName" | "ref" | "base" | "code">} args */
function texts({ roomName, ref, base, code }) {
  const link = inviteUrl(base, ref);
  const invitation = `Join me in "${roomName}" on zell chat`;
  const words = code ? wordsOf(ref).join(" ") : "";
  const all = code
    ? [invitation, "", `Room code: ${words}`, `Server: ${hostOf(base)}`, "", `Or open: ${link}`].join("\n")
    : `${invitation}\n${link}`;
  return { all, code: words, link };
}

/**
 * The invite message: the invitation, the code and server for a room with a
 * code, and the web link.
 * @param {Pick<InviteArgs, "roomName" | "ref" | "base" | "code">} args
 * @returns {string}
 */
export function inviteText(args) {
  return texts(args).all;
}

/**
 * Opens the invite dialog (closing any other dialog).
 * @param {InviteArgs} args
 * @returns {() => void} closes the dialog
 */
export function openInvite({ roomName, badge = "", hue = 250, ref, base, code }) {
  const t = texts({ roomName, ref, base, code });
  const { box, close } = modal("invite", "Invite people");
  const words = code
    ? `<p class="invite-lead">Friends type these words under <b>Join a room</b>:</p>` +
      `<div class="code-big">${wordsOf(ref)
        .map((w, i) => `<div class="code-word"><span class="n">${i + 1}</span>${esc(w)}</div>`)
        .join("")}</div>`
    : "";
  const content = h(
    `<div class="invite-body">` +
      `<button type="button" class="icon-btn modal-close" aria-label="Close">${icon("close")}</button>` +
      `<span class="room-badge lg">${esc(badge)}</span>` +
      `<h2>Invite people to ${esc(roomName)}</h2>` +
      words +
      `<button type="button" class="btn primary lg" data-copy="all">${icon("copy")}<span>Copy invite</span></button>` +
      `<p class="hint">Copies a message with the code, the server and a link. Paste it anywhere.</p>` +
      `<div class="invite-row">` +
      (code ? `<button type="button" class="btn sm" data-copy="code">${icon("hash")}<span>Just the code</span></button>` : "") +
      `<button type="button" class="btn sm" data-copy="link">${icon("link")}<span>Just the link</span></button>` +
      `</div>` +
      `<div class="invite-server">Server<code>${esc(hostOf(base))}</code></div>` +
      `<div class="invite-warn">${icon("lock")}<span>Anyone with the code can join and read the chat, so share it privately.</span></div>` +
      `</div>`,
  );
  if (!content) return close;
  box.appendChild(content);
  const badgeEl = /** @type {HTMLElement} */ (content.querySelector(".room-badge"));
  badgeEl.style.setProperty("--room-h", String(hue));

  content.querySelector(".modal-close")?.addEventListener("click", () => close());
  for (const btn of /** @type {NodeListOf<HTMLButtonElement>} */ (content.querySelectorAll("[data-copy]"))) {
    const key = /** @type {"all" | "code" | "link"} */ (btn.dataset.copy);
    const text = t[key];
    const label = /** @type {HTMLElement} */ (btn.querySelector("span"));
    const own = label.textContent ?? "";
    /** @type {ReturnType<typeof setTimeout> | null} */
    let timer = null;
    btn.addEventListener("click", async () => {
      if (!(await copy(text))) {
        toast(text);
        return;
      }
      if (!btn.isConnected) return;
      label.textContent = "Copied!";
      btn.classList.add("done");
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (!btn.isConnected) return;
        label.textContent = own;
        btn.classList.remove("done");
      }, DONE_MS);
    });
  }
  /** @type {HTMLElement | null} */ (content.querySelector('[data-copy="all"]'))?.focus();
  return close;
}
