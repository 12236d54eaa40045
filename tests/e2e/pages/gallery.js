// Fills the gallery's icons, hues and message bodies through the toolkit, as views do.
import { icon } from "/js/icons.js";
import { format } from "/js/ui.js";

for (const el of document.querySelectorAll("[data-i]")) {
  el.insertAdjacentHTML("beforeend", icon(el.dataset.i, el.dataset.c || ""));
}
for (const el of document.querySelectorAll("[data-hue]")) {
  el.style.setProperty(el.classList.contains("room") || el.classList.contains("room-badge") ? "--room-h" : "--h", el.dataset.hue);
}
const ptr = document.getElementById("ptr");
if (ptr) ptr.style.transform = "translate(120px, 60px)";
document.getElementById("body1").innerHTML = format(
  "Hello **there**, see https://example.org/page. and `code` with ||a secret||\n```js\nconst a = 1;\n```",
);
document.getElementById("body2").innerHTML = format("@You *nice* ~~old~~ plan");
document.documentElement.dataset.ready = "1";
