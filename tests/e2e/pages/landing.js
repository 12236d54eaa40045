// Fills the landing gallery; "?m=" opens one of the dialogs over it, as the views build them.
import { icon } from "/js/icons.js";
import { modal, popover, toast, avatar, esc, h } from "/js/ui.js";

const fill = (root) => {
  for (const el of root.querySelectorAll("[data-i]")) el.insertAdjacentHTML("afterbegin", icon(el.dataset.i, el.dataset.c || ""));
  for (const el of root.querySelectorAll("[data-hue]")) {
    el.style.setProperty(el.classList.contains("room-badge") ? "--room-h" : "--h", el.dataset.hue);
  }
};
fill(document);

const which = new URLSearchParams(location.search).get("m");
if (which === "settings") {
  const m = modal("settings", "Settings");
  m.box.innerHTML = `<nav class="tabs" role="tablist"><div class="tabs-title">Settings</div>
    <button class="tab" role="tab" aria-selected="true" data-i="user"><span>My profile</span></button>
    <button class="tab" role="tab" aria-selected="false" data-i="palette"><span>Appearance</span></button>
    <button class="tab" role="tab" aria-selected="false" data-i="mic"><span>Voice &amp; video</span></button>
    <button class="tab" role="tab" aria-selected="false" data-i="signal"><span>Performance</span></button>
    <span class="grow"></span><div class="tabs-foot">zell chat · end-to-end encrypted</div></nav>
    <section class="pane"><h2>My profile</h2><div class="profile-grid"><div class="profile-form">
      <label class="field"><span class="field-label">Display name</span><input class="input" value="River"><span class="field-hint">Shown to everyone in your rooms.</span></label>
      <div class="field"><span class="field-label">Colour</span><div class="swatches" role="radiogroup"><button class="swatch auto" data-hue="30" aria-checked="true" data-i="user"></button><button class="swatch" data-hue="262"></button><button class="swatch" data-hue="190"></button></div></div>
      <div class="pair"><label class="field"><span class="field-label">Resolution</span><select class="input"><option>720p</option></select></label><label class="field"><span class="field-label">Frame rate</span><select class="input"><option>30 fps</option></select></label></div>
      <label class="toggle-row"><span class="toggle-text"><span class="field-label">Compact mode</span><span class="field-hint">Tighter spacing.</span></span><input type="checkbox" class="switch" role="switch" checked></label>
      <label class="toggle-row unsupported"><span class="toggle-text"><span class="field-label">Blur my background</span></span><input type="checkbox" class="switch" role="switch" disabled></label>
      <div class="row test-row"><button class="btn" data-i="wave">Test microphone</button><div class="meter"><div class="meter-fill" id="lvl"></div></div></div>
      <div class="segmented" role="radiogroup"><button role="radio" aria-checked="true">Dark</button><button role="radio" aria-checked="false">Light</button><button role="radio" aria-checked="false">System</button></div>
      <h3>Performance</h3><div class="profiles"><button class="profile-card" aria-pressed="true"><b>Balanced</b>540p camera, 1080p screen at 15 fps.</button><button class="profile-card" aria-pressed="false"><b>Quality</b>720p camera.</button></div>
      <h3>Privacy</h3><div class="explain"><div class="explain-row"><span data-i="lock"></span><b>End-to-end encrypted</b><p>Every message is sealed.</p></div><div class="explain-row"><span data-i="clock"></span><b>Nothing stored</b><p>No accounts.</p></div></div>
      <p class="hint">Shortcuts: <kbd>Ctrl</kbd> <kbd>Shift</kbd> <kbd>M</kbd> mute</p>
    </div><div class="profile-preview" id="preview"></div></div></section>
    <button class="icon-btn modal-close" aria-label="Close settings" data-i="close"></button>`;
  fill(m.box);
  document.getElementById("lvl").style.setProperty("--lvl", "0.6");
  const card = h(`<div class="pcard"><div class="pcard-banner"></div><div class="pcard-body"><div class="pcard-avatar"></div><div class="pcard-name">River<span class="you">you</span></div><div class="pcard-status">🎮 playing</div><div class="pcard-state"><span class="pcard-chip" data-i="volume">In voice · 3:04</span><span class="pcard-chip bad" data-i="micOff">Muted</span></div><div class="pcard-sec"><div class="pcard-label">About</div><div class="pcard-about">${esc("Line one\nline two")}</div></div><button class="btn sm pcard-edit" data-i="pencil">Edit profile</button></div></div>`);
  card.style.setProperty("--h", "30");
  card.querySelector(".pcard-avatar").appendChild(avatar("River", "xl", { hue: 30 }));
  fill(card);
  document.getElementById("preview").appendChild(card);
} else if (which === "invite") {
  const m = modal("invite", "Invite people");
  m.box.innerHTML = `<button class="icon-btn modal-close" aria-label="Close" data-i="close"></button><span class="room-badge lg" data-hue="200">QH</span><h2>Invite people to Quiet Harbor</h2>
    <p class="invite-lead">Friends type these words under <b>Join a room</b>:</p>
    <div class="code-big"><div class="code-word"><small>1</small>orbit</div><div class="code-word"><small>2</small>maple</div><div class="code-word"><small>3</small>sugar</div><div class="code-word"><small>4</small>velvet</div></div>
    <button class="btn primary lg done" data-i="copy">Copied!</button><p class="hint">Copies a message with the code, the server and a link. Paste it anywhere.</p>
    <div class="invite-row"><button class="btn sm" data-i="hash">Just the code</button><button class="btn sm" data-i="link">Just the link</button></div>
    <p class="invite-server">Server<code>relay.example:8443</code></p><p class="invite-warn" data-i="lock">Anyone with the code can join and read the chat, so share it privately.</p>`;
  fill(m.box);
} else if (which === "menu") {
  const menu = h(`<div class="menu" role="menu"><div class="menu-title" data-i="flame">Disappearing messages</div><button role="menuitemradio" aria-checked="false">Off</button><button role="menuitemradio" aria-checked="true">1 hour<span data-i="check"></span></button><div class="menu-sep"></div><button class="danger" data-i="arrow">Leave room</button><p class="menu-note">New messages you send vanish for everyone after this long.</p></div>`);
  fill(menu);
  popover(menu, { x: 900, y: 100 });
  const grid = h(`<div class="emoji-grid">${"😀😁🥲😊😍🤔🙃😴😎🤯😭😡".split(/(?=[\s\S])/u).map((e) => `<button>${e}</button>`).join("")}</div>`);
  toast("Recording saved to your downloads.");
  toast("Couldn't start recording: nope", "bad");
  toast("Saved “rec.webm” to Videos › zell chat", "", { action: { label: "Show", fn() {} } });
  void grid;
} else if (which === "picker") {
  const m = modal("picker", "Record your screen");
  m.box.innerHTML = `<div class="picker-head"><span data-i="record"></span><div><h2>Record</h2><p>Saved to <b>Videos › zell chat</b>. Other people in your calls are never recorded.</p></div></div>
    <button class="icon-btn modal-close" aria-label="Close" data-i="close"></button>
    <div class="seg-tabs" role="tablist"><button aria-selected="true" data-i="monitor">Screens</button><button aria-selected="false" data-i="window">Windows</button><button aria-selected="false" data-i="film">Recordings</button></div>
    <div class="picker-body"><div class="src-grid"><button class="src" aria-pressed="true"><span class="src-thumb" data-i="monitor"></span><span class="src-title">Display 1</span><span class="src-meta">1920×1080</span></button><button class="src"><span class="src-thumb" data-i="window"></span><span class="src-title">Editor</span><span class="src-meta">Code · 1280×720</span></button></div>
    <div class="files-head"><span>2 files</span><button class="btn sm" data-i="folder">Open folder</button></div>
    <div class="file-list"><div class="file"><span class="file-icon" data-i="film"></span><span class="file-text"><span class="file-name">rec.webm</span><span class="file-meta">Today 10:00 · 12 MB</span></span><span class="file-acts"><button class="icon-btn" data-i="play"></button><button class="icon-btn" data-i="folder"></button><button class="icon-btn danger armed" data-i="trash"></button></span></div></div></div>
    <div class="picker-foot"><div class="segmented"><button aria-checked="true">30 fps</button><button aria-checked="false">60 fps</button></div><label><input type="checkbox" class="switch" checked>Computer sound</label><span class="grow"></span><button class="btn primary" data-i="record">Start recording</button></div>`;
  fill(m.box);
}
document.documentElement.dataset.ready = "1";
