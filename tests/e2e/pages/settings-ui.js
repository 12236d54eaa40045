// Opens the settings dialog for the Chromium tests with a stand-in call that
// counts what the dialog asks of it, and counts every track stop.
import * as ui from "/js/settings-ui.js";
import { settings, save, STORAGE_KEY } from "/js/settings.js";

/** The call object the room would hand over; `local.cam` may be set by a test. */
function stubVoice() {
  const calls = [];
  const voice = new EventTarget();
  Object.assign(voice, {
    calls,
    local: { mic: null, cam: null, screen: null, screenAudio: null },
    restartMic: async () => void calls.push("restartMic"),
    setSpeaker: async (id) => void calls.push(`setSpeaker:${id}`),
    restartCamera: async () => {
      calls.push("restartCamera");
      throw new Error("no call camera");
    },
    retune: () => void calls.push("retune"),
  });
  return voice;
}

const stops = [];
const realStop = MediaStreamTrack.prototype.stop;
MediaStreamTrack.prototype.stop = function stop() {
  stops.push(this.id);
  return realStop.call(this);
};

let visibility = 0;
document.addEventListener("visibilitychange", () => visibility++);

/** Opens the dialog on a tab with a fresh stand-in call. */
function open(tab, options = {}) {
  const voice = stubVoice();
  const profiles = [];
  const close = ui.openSettings({ voice, server: "https://relay.test", onProfile: () => profiles.push(settings.name), ...options }, tab);
  window.T.last = { voice, profiles, close };
  return close;
}

/** The stored record as the next page load would read it. */
function stored() {
  return JSON.parse(localStorage.getItem(STORAGE_KEY) || "{}");
}

/** An image file, or a text file posing as a picture. */
async function imageFile() {
  const canvas = document.createElement("canvas");
  canvas.width = 200;
  canvas.height = 100;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#4d8ef7";
  ctx.fillRect(0, 0, 200, 100);
  const blob = await new Promise((done) => canvas.toBlob(done, "image/png"));
  return new File([blob], "pic.png", { type: "image/png" });
}

/** Puts files into a file input the way a user's choice does. */
function choose(input, file) {
  const dt = new DataTransfer();
  dt.items.add(file);
  input.files = dt.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Waits for a condition, at most `ms`. */
async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fn()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
}

window.T = { ui, settings, save, open, stored, imageFile, choose, until, stops, visibility: () => visibility };
document.documentElement.dataset.ready = "1";
