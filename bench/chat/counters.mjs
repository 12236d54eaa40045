// The engine's own main-thread counters of a page, read over the DevTools
// protocol (after `Performance.enable`): what the chat benchmarks measure.

/**
 * Main-thread time of a page so far, by kind, in ms, and the layouts so far.
 * @param {any} cdp a CDP session of the page
 */
export async function taskMs(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const count = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  const ms = (name) => count(name) * 1000;
  return {
    task: ms("TaskDuration"),
    script: ms("ScriptDuration"),
    layout: ms("LayoutDuration"),
    style: ms("RecalcStyleDuration"),
    layouts: count("LayoutCount"),
  };
}
