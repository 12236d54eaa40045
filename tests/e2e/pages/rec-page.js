// Exposes the recorder and the record picker to the Chromium tests, with a log
// of every event the recorder emits.
import { Recorder, stamp } from "/js/recorder.js";
import { openRecordPicker } from "/js/picker.js";
import { settings } from "/js/settings.js";

const rec = new Recorder();
/** @type {{type: string, detail: any}[]} */
const events = [];
for (const type of ["change", "saved", "error", "note"]) {
  rec.addEventListener(type, (e) => events.push({ type, detail: /** @type {CustomEvent} */ (e).detail }));
}

window.T = { rec, events, Recorder, stamp, openRecordPicker, settings };
document.documentElement.dataset.ready = "1";
