// A small stand-in for the web engine's local storage, installed on globalThis
// before a module that reads it is imported.

export class StubStorage {
  /** @param {Record<string, string>} [items] */
  constructor(items = {}) {
    this.items = new Map(Object.entries(items));
    this.failWrites = false;
    this.failReads = false;
    this.writes = 0;
  }
  getItem(key) {
    if (this.failReads) throw new Error("SecurityError: storage is disabled");
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    if (this.failWrites) throw new Error("QuotaExceededError: storage is full");
    this.writes++;
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

/** Installs a fresh storage as globalThis.localStorage and returns it. */
export function installStorage(items = {}) {
  const store = new StubStorage(items);
  Object.defineProperty(globalThis, "localStorage", { value: store, configurable: true, writable: true });
  return store;
}

let fresh = 0;

/** A new instance of a page module, so its load-time work runs again. */
export function freshImport(relPath, base) {
  return import(new URL(`${relPath}?fresh=${++fresh}`, base).href);
}
