// The call stage on its own: a stand-in call whose streams are painted
// canvases, so tests can zoom, focus and point without peer connections.

import { createStage } from "/js/stage.js";

/** @param {number} hue */
function painted(hue) {
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext("2d");
  const paint = () => {
    g.fillStyle = `hsl(${hue} 70% 50%)`;
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = "#fff";
    g.fillRect((Date.now() / 10) % 300, 80, 20, 20);
  };
  paint();
  setInterval(paint, 100);
  return canvas.captureStream(10);
}

const streams = new Map();
const states = new Map();
const voice = {
  local: { cam: null },
  speaking: new Set(),
  remoteStream: (id, role) => streams.get(`${id}/${role}`) ?? null,
  connectionState: (id) => states.get(id) ?? null,
};
const sent = [];
const tiles = document.getElementById("tiles");
const stage = createStage({ tiles, voice, send: (p) => sent.push(p), lookOf: () => ({ hue: 30 }) });

window.S = {
  sent,
  /** Gives a person a painted stream for a role and a connected link. */
  stream(id, role) {
    streams.set(`${id}/${role}`, painted(id.length * 40));
    states.set(id, "connected");
  },
  render: (people) => stage.render(people),
  pointer: (from, body) => stage.onPointer(from, body, `P${from}`, 120),
  clear: () => stage.clear(),
  speaking(ids) {
    voice.speaking = new Set(ids);
    stage.speaking();
  },
  /** Key, classes and a few facts of every tile, in order. */
  tiles() {
    return [...tiles.children].map((t) => ({
      key: t.dataset.key,
      cls: t.className,
      name: t.querySelector(".tile-name").textContent,
      transform: t.querySelector(".zoomer").style.transform,
      point: t.querySelector('[data-tact="point"]') ? !t.querySelector('[data-tact="point"]').hidden : null,
      face: t.querySelector(".tile-face").textContent,
      ptrs: t.querySelectorAll(".ptr").length,
      picture: t.querySelector("video").videoWidth > 0,
    }));
  },
  container: () => ({ cls: tiles.className, count: tiles.dataset.count }),
};
document.documentElement.dataset.ready = "1";
