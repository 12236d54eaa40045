// The link opener's page script, in every page of the application.
(() => {
  if (window.__fwLinkOpener) return;
  window.__fwLinkOpener = true;
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let scheme;
    try { scheme = new URL(a.href).protocol; } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) return;
    e.preventDefault();
    const bridge = window.__DESKTOP_BRIDGE__;
    if (bridge) bridge.invoke('open_external', { url: a.href }).catch(() => {});
  });
})();
