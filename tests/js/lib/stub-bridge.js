// A stand-in for the desktop shell's `__DESKTOP_BRIDGE__`: records every call
// and answers from per-command handlers; an unknown command rejects with a text.

export class StubBridge {
  constructor() {
    /** @type {{cmd: string, args: any, options: any}[]} */
    this.calls = [];
    /** @type {Record<string, (args: any, options: any) => any>} */
    this.handlers = {};
  }
  invoke(cmd, args, options) {
    this.calls.push({ cmd, args, options });
    const handler = Object.hasOwn(this.handlers, cmd) ? this.handlers[cmd] : null;
    if (!handler) return Promise.reject(`unknown command ${cmd}`);
    return Promise.resolve().then(() => handler(args, options));
  }
  /** the calls of one command */
  sent(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** Installs a fresh bridge as globalThis.__DESKTOP_BRIDGE__ and returns it. */
export function installBridge() {
  const bridge = new StubBridge();
  Object.defineProperty(globalThis, "__DESKTOP_BRIDGE__", { value: bridge, configurable: true, writable: true });
  return bridge;
}

export function removeBridge() {
  delete globalThis.__DESKTOP_BRIDGE__;
}

/** Lets every queued promise reaction run. */
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}
