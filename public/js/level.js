// A microphone's loudness: the peak of its latest samples, read through an
// analyser. The settings meter and my own speaking ring both use it.

import { ignore } from "./ui.js";

const SAMPLES = 512;

/**
 * @typedef {object} Level
 * @property {() => number} peak the loudest of the latest samples, 0 to 1; wakes a suspended context
 * @property {() => void} close
 */

/**
 * Throws where the engine cannot analyse the stream.
 * @param {MediaStream} stream
 * @returns {Level}
 */
export function openLevel(stream) {
  const ctx = new AudioContext();
  /** @type {AnalyserNode} */
  let node;
  try {
    node = ctx.createAnalyser();
    node.fftSize = SAMPLES;
    ctx.createMediaStreamSource(stream).connect(node);
  } catch (err) {
    ctx.close().catch(ignore("the context is gone either way"));
    throw err;
  }
  const buf = new Float32Array(SAMPLES);
  return {
    peak() {
      if (ctx.state === "suspended") ctx.resume().catch(ignore("measured once the page may play sound"));
      node.getFloatTimeDomainData(buf);
      let peak = 0;
      for (const v of buf) peak = Math.max(peak, Math.abs(v));
      return peak;
    },
    close: () => void ctx.close().catch(ignore("the context is gone either way")),
  };
}
