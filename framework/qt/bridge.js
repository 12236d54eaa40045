// __DESKTOP_BRIDGE__ over QWebChannel, only in the application's own pages.
(() => {
  if (location.protocol !== 'zell:' || location.host !== 'localhost') return;
  if (window.__DESKTOP_BRIDGE__) return;
  const Channel = window.QWebChannel;
  let native = null;
  const waiting = [];
  const pending = new Map();
  let next = 1;

  const send = (c) => native.invoke(c.id, c.cmd, c.payload, c.headers, c.raw);

  const settle = (id, ok, text) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    if (ok) p.resolve(value); else p.reject(value);
  };

  let tries = 0;
  const connect = () => {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      // The transport can arrive just after document creation.
      if (++tries < 500) setTimeout(connect, 10);
      return;
    }
    new Channel(transport, (channel) => {
      native = channel.objects.bridge;
      native.settled.connect(settle);
      for (const c of waiting.splice(0)) send(c);
    });
  };
  connect();

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };

  const invoke = (cmd, args = {}, options = {}) => new Promise((resolve, reject) => {
    const id = String(next++);
    let raw = false;
    let payload;
    if (args instanceof ArrayBuffer) {
      raw = true;
      payload = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      raw = true;
      payload = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      payload = JSON.stringify(args === undefined ? {} : args);
    }
    const headers = JSON.stringify((options && options.headers) || {});
    pending.set(id, { resolve, reject });
    const call = { id, cmd: String(cmd), payload, headers, raw };
    if (native) send(call); else waiting.push(call);
  });

  Object.defineProperty(window, '__DESKTOP_BRIDGE__', {
    value: Object.freeze({ invoke }),
    configurable: false,
    writable: false,
  });
})();
