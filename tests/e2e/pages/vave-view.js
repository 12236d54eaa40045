// One chat view on a bare page, with a recording channel, for the Chromium tests.
import { createVave } from "/js/vave.js";
import { settings } from "/js/settings.js";
import { hueOf } from "/js/ui.js";

const app = document.getElementById("app");
const chat = document.getElementById("chat");
// The room screen's grid gives the chat its height; here the page does.
app.style.height = "100vh";
chat.style.height = "100%";

const welcome = document.createElement("div");
welcome.className = "welcome";
welcome.innerHTML = '<h2>Welcome to Test Den</h2><button class="btn" type="button" data-act="invite">Invite people</button>';

settings.name = "Me";
const state = { id: "meMeMeMeMeMeMe16" };
const sent = [];
const incoming = [];
let typing = 0;
// members' looks the test sets, by relay id
const looks = new Map();

const vave = createVave({
  log: document.getElementById("log"),
  composer: document.getElementById("composer"),
  welcome,
  me: () => ({ id: state.id, name: settings.name }),
  lookOf: (id, name) => looks.get(id) ?? { pic: "", hue: hueOf(String(name)) },
  send: (payload) => sent.push(JSON.parse(JSON.stringify(payload))),
  onIncoming: (m) => incoming.push(m.id),
  onTyping: () => typing++,
  placeholder: "Message Test Den",
});
vave.renderLog();

window.V = {
  vave,
  state,
  sent,
  incoming,
  settings,
  looks,
  get typing() {
    return typing;
  },
};
document.documentElement.dataset.ready = "1";
