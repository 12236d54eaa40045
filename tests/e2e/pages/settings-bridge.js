// A stand-in desktop bridge, set before the modules load. "?native=1" makes
// the shell claim a native recorder; every other command answers empty.
(function () {
  const native = new URLSearchParams(location.search).get("native") === "1";
  const calls = [];
  window.__DESKTOP_BRIDGE__ = {
    calls,
    invoke(cmd) {
      calls.push(cmd);
      if (cmd === "rec_supported") return Promise.resolve(native);
      if (cmd === "media_list") return Promise.resolve([]);
      return Promise.resolve(null);
    },
  };
})();
