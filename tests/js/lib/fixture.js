// One way for a test file or suite to hold what its tests share: started in
// `before`, closed in `after`, and nothing to close when starting failed.

import { after, before } from "node:test";

// A file's own hooks may run side by side, so fixtures start one after the
// other: a later one may use an earlier one.
/** @type {Promise<void>} */
let lastStart = Promise.resolve();

/**
 * @template {{close: () => unknown}} T
 * @param {() => Promise<T>} start
 * @returns {T} empty until the enclosing suite starts, filled in before its first test
 */
export function useFixture(start) {
  const held = /** @type {T} */ ({});
  let started = false;
  before(async () => {
    const prior = lastStart;
    const mine = prior.then(async () => {
      Object.assign(held, await start());
      started = true;
    });
    // a fixture that fails to start fails its own hook; the next ones still start
    lastStart = mine.then(
      () => undefined,
      () => undefined,
    );
    await mine;
  });
  after(async () => {
    if (started) await held.close();
  });
  return held;
}
