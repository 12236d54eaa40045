// Interface cues, synthesised with Web Audio: no sound files. The one audio
// context is suspended shortly after each cue so no audio thread idles.
// Each tone is a sine written into a buffer of its own: an oscillator's sine
// would keep the engine's wave tables (over 1 MiB) for the page's lifetime.

import { settings } from "./settings.js";
import { ignore } from "./ui.js";

/** @typedef {{f: number, at: number}} Tone */

/** @type {Readonly<Record<string, readonly Tone[]>>} */
export const CUES = Object.freeze({
  join: [{ f: 523, at: 0 }, { f: 784, at: 0.08 }],
  leave: [{ f: 659, at: 0 }, { f: 440, at: 0.08 }],
  mute: [{ f: 440, at: 0 }],
  unmute: [{ f: 660, at: 0 }],
  message: [{ f: 880, at: 0 }],
});

const SUSPEND_MS = 600;
const TONE_S = 0.18;

/** @type {AudioContext | null} */
let ctx = null;
/** @type {ReturnType<typeof setTimeout> | null} */
let suspendTimer = null;

/**
 * One tone's length of a sine at `f` Hz, at the context's rate.
 * @param {BaseAudioContext} ac @param {number} f
 */
function sine(ac, f) {
  const n = Math.ceil(ac.sampleRate * TONE_S);
  const buf = ac.createBuffer(1, n, ac.sampleRate);
  const data = buf.getChannelData(0);
  const step = (2 * Math.PI * f) / ac.sampleRate;
  for (let i = 0; i < n; i++) data[i] = Math.sin(step * i);
  return buf;
}

/**
 * Plays one cue and returns at once; failures are ignored.
 * @param {string} name
 */
export function play(name) {
  if (!settings.sounds || !Object.prototype.hasOwnProperty.call(CUES, name)) return;
  try {
    if (!ctx) ctx = new AudioContext();
    const ac = ctx;
    ac.resume().catch(ignore("without a user gesture the cue stays silent"));
    const t0 = ac.currentTime + 0.01;
    for (const { f, at } of CUES[name]) {
      const t = t0 + at;
      const src = ac.createBufferSource();
      src.buffer = sine(ac, f);
      const gain = ac.createGain();
      gain.gain.setValueAtTime(0, t);
      gain.gain.linearRampToValueAtTime(0.06, t + 0.012);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.16);
      src.connect(gain).connect(ac.destination);
      src.start(t);
      src.stop(t + TONE_S);
    }
    if (suspendTimer) clearTimeout(suspendTimer);
    suspendTimer = setTimeout(() => {
      suspendTimer = null;
      ac.suspend().catch(ignore("already closed"));
    }, SUSPEND_MS);
  } catch {
    // No audio output: cues are optional.
  }
}
