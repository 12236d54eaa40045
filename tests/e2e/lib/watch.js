// What the chat benchmarks and the flood test install in every app page before its scripts.

// Installed in every app page: the drawn time of each message row, taken at
// the first animation frame after the row entered the log, keyed by its text.
export function watchLog() {
  const drawn = new Map();
  const seen = new Set();
  let waiting = [];
  let frame = 0;
  const take = () => {
    frame = 0;
    const now = Date.now();
    for (const text of waiting) if (!drawn.has(text)) drawn.set(text, now);
    waiting = [];
  };
  const watch = (log) =>
    new MutationObserver((records) => {
      for (const r of records)
        for (const node of r.addedNodes) {
          if (!(node instanceof HTMLElement)) continue;
          // a row, or a block of the log with its rows
          const rows = node.classList.contains("msg") ? [node] : node.classList.contains("log-block") ? node.querySelectorAll(":scope > .msg") : [];
          for (const row of rows) {
            const id = row.dataset.id;
            if (seen.has(id)) continue;
            seen.add(id);
            waiting.push(row.querySelector(".msg-body")?.textContent ?? "");
          }
        }
      if (waiting.length && !frame) frame = requestAnimationFrame(take);
    }).observe(log, { childList: true, subtree: true });
  const start = () => {
    const log = document.querySelector(".log");
    if (log) {
      window.__shown = performance.now();
      watch(log);
      return true;
    }
    return false;
  };
  if (!(document instanceof HTMLDocument)) return;
  Object.defineProperty(window, "__drawn", { value: drawn });
  Object.defineProperty(window, "__rows", { value: seen });
  document.addEventListener("DOMContentLoaded", () => {
    if (start()) return;
    const wait = new MutationObserver(() => start() && wait.disconnect());
    wait.observe(document.body, { childList: true, subtree: true });
  });
}

// The page's long main-thread tasks (over 50 ms, the engine's threshold):
// the longest, and how many went over 100 ms.
export function watchTasks() {
  const tasks = { max: 0, at: 0, over100: 0, count: 0 };
  Object.defineProperty(window, "__tasks", { value: tasks });
  if (typeof PerformanceObserver !== "function" || !PerformanceObserver.supportedEntryTypes?.includes("longtask")) return;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      tasks.count++;
      if (e.duration > 100) tasks.over100++;
      if (e.duration > tasks.max) {
        tasks.max = e.duration;
        tasks.at = Date.now();
      }
    }
  }).observe({ type: "longtask", buffered: true });
}
