// The reader's place in a scrolled list of rows: which rows are in view and
// how far from the top, so that after rows above them come and go, or all of
// them are drawn afresh, the same rows can be put back where they were.

/**
 * A row in view and its distance from the top of the scroller, in px.
 * @typedef {{id: string, off: number}} Spot
 */

// Enough rows to outlast the deletion of the ones the reader looks at.
const SPOTS = 40;

/**
 * The rows in view, top first. `ids` are the rows in their order on screen;
 * `elOf` gives each one's element.
 * @param {HTMLElement} scroller
 * @param {readonly string[]} ids
 * @param {(id: string) => HTMLElement | undefined} elOf
 * @returns {Spot[]}
 */
export function spotsOf(scroller, ids, elOf) {
  const box = scroller.getBoundingClientRect();
  const bottomOf = (/** @type {number} */ i) => elOf(ids[i])?.getBoundingClientRect().bottom ?? -Infinity;
  // the first row that reaches below the top
  let lo = 0;
  let hi = ids.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bottomOf(mid) <= box.top) lo = mid + 1;
    else hi = mid;
  }
  /** @type {Spot[]} */
  const spots = [];
  for (let i = lo; i < ids.length && spots.length < SPOTS; i++) {
    const el = elOf(ids[i]);
    if (!el) continue;
    const off = el.getBoundingClientRect().top - box.top;
    if (off > box.height && spots.length > 0) break;
    spots.push({ id: ids[i], off });
  }
  return spots;
}

/**
 * Scrolls so that the first of `spots` still shown is where it was.
 * @param {HTMLElement} scroller
 * @param {readonly Spot[]} spots
 * @param {(id: string) => HTMLElement | undefined} elOf
 * @returns {boolean} whether one was still shown
 */
export function restoreSpots(scroller, spots, elOf) {
  for (const { id, off } of spots) {
    const el = elOf(id);
    if (!el || !el.isConnected) continue;
    const moved = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - off;
    if (Math.abs(moved) >= 0.5) scroller.scrollTop += moved;
    return true;
  }
  return false;
}
