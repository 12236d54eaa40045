// Exposes the recorder and the record picker to the Chromium tests, with a log
// of every event the recorder emits and the sizes of the pieces of data a web
// recording hands out, so that a test waits for bytes rather than for a time.
import { Recorder, stamp } from "/js/recorder.js";
import { openRecordPicker } from "/js/picker.js";
import { settings } from "/js/settings.js";

const rec = new Recorder();
/** @type {{type: string, detail: any}[]} */
const events = [];
for (const type of ["change", "saved", "error", "note"]) {
  rec.addEventListener(type, (e) => events.push({ type, detail: /** @type {CustomEvent} */ (e).detail }));
}

/** @type {number[]} */
const pieces = [];
// "change" comes right after a web recording starts, before its first piece.
rec.addEventListener("change", () => {
  rec.web?.rec.addEventListener("dataavailable", (e) => {
    if (e.data.size > 0) pieces.push(e.data.size);
  });
});

window.T = { rec, events, pieces, Recorder, stamp, openRecordPicker, settings };
document.documentElement.dataset.ready = "1";
