// Exposes the toolkit modules to the Chromium tests.
import * as ui from "/js/ui.js";
import { icon, ICONS } from "/js/icons.js";

/** Keys that reached the composer's text box, to prove that a modal's Escape stops there. */
const boxKeys = [];
document.getElementById("box").addEventListener("keydown", (e) => boxKeys.push(e.key));

// Opening a popover from a click must not be closed by that same click.
document.getElementById("opener").addEventListener("click", (e) => {
  const content = document.createElement("div");
  content.className = "menu";
  content.textContent = "menu";
  ui.popover(content, /** @type {Element} */ (e.currentTarget));
});

window.T = { ui, icon, ICONS, boxKeys };
document.documentElement.dataset.ready = "1";
