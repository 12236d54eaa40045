// Counts what the interface sounds do with the audio context.
const log = { contexts: 0, resumes: 0, suspends: 0, tones: [] };

/** The frequency of the wave in `buf`, from its first and last rising zero crossings. @param {AudioBuffer} buf */
function pitch(buf) {
  const d = buf.getChannelData(0);
  const ups = [];
  for (let i = 1; i < d.length; i++) if (d[i - 1] < 0 && d[i] >= 0) ups.push(i - 1 + -d[i - 1] / (d[i] - d[i - 1]));
  return ups.length < 2 ? 0 : ((ups.length - 1) * buf.sampleRate) / (ups[ups.length - 1] - ups[0]);
}

/** The root mean square of the wave in `buf`: 1/√2 for a full-scale sine. @param {AudioBuffer} buf */
function rms(buf) {
  const d = buf.getChannelData(0);
  return Math.sqrt(d.reduce((sum, v) => sum + v * v, 0) / d.length);
}
const Real = window.AudioContext;
window.AudioContext = class extends Real {
  constructor(...args) {
    super(...args);
    log.contexts++;
  }
  resume() {
    log.resumes++;
    return super.resume();
  }
  suspend() {
    log.suspends++;
    return super.suspend();
  }
  createBufferSource() {
    const src = super.createBufferSource();
    const made = this.currentTime;
    // Absolute context times; `lead` is how far ahead of its making a tone starts.
    const entry = { f: 0, rms: 0, start: 0, stop: 0, lead: 0 };
    log.tones.push(entry);
    const start = src.start.bind(src);
    const stop = src.stop.bind(src);
    src.start = (t) => {
      const buf = /** @type {AudioBuffer} */ (src.buffer);
      entry.f = pitch(buf);
      entry.rms = rms(buf);
      entry.start = t;
      entry.lead = t - made;
      start(t);
    };
    src.stop = (t) => {
      entry.stop = t;
      stop(t);
    };
    return src;
  }
};

const { settings } = await import("/js/settings.js");
const sounds = await import("/js/sounds.js");
window.S = { settings, sounds, log };
document.documentElement.dataset.ready = "1";
