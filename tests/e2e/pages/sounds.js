// Counts what the interface sounds do with the audio context.
const log = { contexts: 0, resumes: 0, suspends: 0, oscillators: [] };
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
  createOscillator() {
    const osc = super.createOscillator();
    const made = this.currentTime;
    // Absolute context times; `lead` is how far ahead of its making a tone starts.
    const entry = { f: 0, start: 0, stop: 0, lead: 0 };
    log.oscillators.push(entry);
    const start = osc.start.bind(osc);
    const stop = osc.stop.bind(osc);
    osc.start = (t) => {
      entry.f = osc.frequency.value;
      entry.start = t;
      entry.lead = t - made;
      start(t);
    };
    osc.stop = (t) => {
      entry.stop = t;
      stop(t);
    };
    return osc;
  }
};

const { settings } = await import("/js/settings.js");
const sounds = await import("/js/sounds.js");
window.S = { settings, sounds, log };
document.documentElement.dataset.ready = "1";
