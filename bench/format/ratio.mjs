// Wall-clock cost of the chat formatter on its worst inputs: the time for 8
// times the text over the time for a message at the 4,000-character cap.
// Linear work gives about 8, quadratic about 64. Run: node bench/format/ratio.mjs

import { performance } from "node:perf_hooks";
import { format } from "../../public/js/ui.js";
import { WORST_FORMAT_INPUTS } from "../../tests/js/lib/format-worst.js";

const CAP = 4000;

/** Best of five rounds of about 15 ms each, ms per call. @param {string} s */
function cost(s) {
  let best = Infinity;
  for (let trial = 0; trial < 5; trial++) {
    let reps = 0;
    const t0 = performance.now();
    let t = t0;
    while (t - t0 < 15) {
      format(s);
      reps++;
      t = performance.now();
    }
    best = Math.min(best, (t - t0) / reps);
  }
  return best;
}

console.log("case".padEnd(28) + "ms at cap".padStart(11) + "8x ratio".padStart(10));
for (const [name, gen] of Object.entries(WORST_FORMAT_INPUTS)) {
  const atCap = cost(gen(CAP));
  const ratio = cost(gen(8 * CAP)) / atCap;
  console.log(name.padEnd(28) + atCap.toFixed(4).padStart(11) + ratio.toFixed(1).padStart(10));
}
