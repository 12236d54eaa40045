import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { freshImport, installStorage } from "./lib/stub-storage.js";

const KEY = "zell.settings.v1";
const MODULE = "../../public/js/settings.js";

/** Loads a new copy of the module over a storage holding `stored` (a text, or nothing). */
async function loadWith(stored) {
  const store = installStorage(stored === undefined ? {} : { [KEY]: stored });
  const mod = await freshImport(MODULE, import.meta.url);
  return { store, ...mod };
}

const SAVER = { camRes: 360, camFps: 15, screenRes: 720, screenFps: 10, audioKbps: 24 };
const CUSTOM = { camRes: 1080, camFps: 30, screenRes: 1440, screenFps: 30, audioKbps: 64 };
const quality = (s) => ({ camRes: s.camRes, camFps: s.camFps, screenRes: s.screenRes, screenFps: s.screenFps, audioKbps: s.audioKbps });

describe("loading", () => {
  const fallbacks = [
    ["nothing stored", undefined],
    ["an empty text", ""],
    ["the JSON value null", "null"],
    ["text that is not JSON", "{name: 'x'"],
    ["a JSON list", "[1,2]"],
    ["a JSON number", "5"],
    ["a JSON text", '"zell"'],
  ];
  for (const [what, stored] of fallbacks) {
    test(`defaults from ${what}`, async () => {
      const { settings, DEFAULTS, store, save } = await loadWith(stored);
      assert.deepEqual(settings, DEFAULTS);
      assert.equal(Object.keys(settings).length, 37);
      assert.equal(settings.profile, "saver");
      assert.deepEqual(quality(settings), SAVER);
      assert.deepEqual(settings.custom, CUSTOM);
      assert.equal(store.items.get(KEY), stored === undefined ? undefined : stored, "stored text untouched until a save");
      save();
      assert.deepEqual(JSON.parse(store.items.get(KEY)), DEFAULTS);
    });
  }

  test("defaults when the storage is missing or cannot be read", async () => {
    const store = installStorage({ [KEY]: '{"name":"Ann"}' });
    store.failReads = true;
    const unreadable = await freshImport(MODULE, import.meta.url);
    assert.deepEqual(unreadable.settings, unreadable.DEFAULTS);

    delete globalThis.localStorage;
    const none = await freshImport(MODULE, import.meta.url);
    assert.deepEqual(none.settings, none.DEFAULTS);
    none.save({ name: "Bo" }); // nowhere to write: kept in memory
    assert.equal(none.settings.name, "Bo");
  });

  test("an older record is merged over the defaults and keeps unknown keys", async () => {
    const old = {
      name: "Ann",
      camRes: 540,
      sounds: "yes",
      custom: { camRes: 720, camFps: 24, screenRes: 1080, screenFps: 15 },
      recentRooms: [{ secret: "AbCdEfGhIjKlMnOpQrStUv", name: "Old", server: "https://r.example", at: 1 }],
      legacyKey: { keep: [1, 2] },
    };
    const { settings, DEFAULTS, store, save } = await loadWith(JSON.stringify(old));
    assert.equal(settings.camBlur, false, "a key added later gets its default");
    assert.deepEqual(settings.custom, { camRes: 720, camFps: 24, screenRes: 1080, screenFps: 15, audioKbps: 64 });
    assert.equal(settings.name, "Ann");
    assert.equal(settings.camRes, 540);
    assert.equal(settings.sounds, "yes", "stored values are taken as they are");
    assert.deepEqual(settings.recentRooms, old.recentRooms);
    assert.deepEqual(Object.keys(settings), [...Object.keys(DEFAULTS), "legacyKey"]);
    save({ theme: "light" });
    const written = JSON.parse(store.items.get(KEY));
    assert.deepEqual(written.legacyKey, { keep: [1, 2] });
    assert.equal(written.theme, "light");
    assert.equal(written.name, "Ann");
  });

  test("a stored __proto__ key stays an ordinary key", async () => {
    const { settings, store, save } = await loadWith('{"__proto__":{"polluted":true},"name":"Ann","custom":{"__proto__":{"x":1}}}');
    assert.equal(Object.getPrototypeOf(settings), Object.prototype);
    assert.equal(Object.getPrototypeOf(settings.custom), Object.prototype);
    assert.equal(settings.polluted, undefined);
    assert.equal({}.polluted, undefined);
    assert.equal(settings.name, "Ann");
    save();
    assert.deepEqual(JSON.parse(store.items.get(KEY)).__proto__, { polluted: true });
  });
});

describe("saving", () => {
  test("writes the whole record and tells listeners in order, after the write", async () => {
    const { settings, store, save, onChange } = await loadWith();
    const heard = [];
    onChange((patch) => heard.push(["a", patch, JSON.parse(store.items.get(KEY)).name]));
    const off = onChange((patch) => heard.push(["b", patch]));
    const patch = { name: "Cy", status: "away" };
    save(patch);
    assert.equal(settings.name, "Cy");
    assert.deepEqual(heard, [["a", patch, "Cy"], ["b", patch]]);
    assert.equal(heard[0][1], patch, "listeners get the patch itself");
    off();
    save({ name: "Di" });
    assert.deepEqual(heard.map((x) => x[0]), ["a", "b", "a"]);
  });

  test("a throwing listener neither breaks the save nor silences the others", async () => {
    const { settings, save, onChange } = await loadWith();
    const heard = [];
    onChange(() => {
      throw new Error("listener bug");
    });
    onChange(() => heard.push("second"));
    assert.doesNotThrow(() => save({ compact: true }));
    assert.equal(settings.compact, true);
    assert.deepEqual(heard, ["second"]);
  });

  test("storage that refuses writes keeps the change in memory only", async () => {
    const { store, settings, save, onChange } = await loadWith('{"name":"Ann"}');
    store.failWrites = true;
    const heard = [];
    onChange((p) => heard.push(p));
    assert.doesNotThrow(() => save({ name: "Bo" }));
    assert.equal(settings.name, "Bo");
    assert.deepEqual(heard, [{ name: "Bo" }]);
    store.failWrites = false;
    const reloaded = await freshImport(MODULE, import.meta.url);
    assert.equal(reloaded.settings.name, "Ann", "gone after a reload");
  });

  test("a run of failed writes is told once, and a write that succeeds ends the run", async () => {
    const { store, settings, save, onSaveFailed } = await loadWith('{"name":"Ann","sounds":false}');
    let told = 0;
    onSaveFailed(() => told++);
    save({ compact: true });
    assert.equal(told, 0, "a write that succeeds is no failure");
    const before = store.items.get(KEY);
    store.failWrites = true;
    for (const patch of [{ name: "Bo" }, { theme: "light" }, { avatar: "data:image/jpeg;base64,AAAA" }]) save(patch);
    assert.equal(told, 1, "one failure streak, one report");
    assert.equal(store.items.get(KEY), before, "what was stored stays as it was");
    assert.equal(settings.theme, "light", "the change lives on in memory");
    store.failWrites = false;
    save({ accent: "blue" });
    assert.equal(told, 1);
    assert.deepEqual(
      { ...JSON.parse(store.items.get(KEY)) },
      { ...JSON.parse(before), name: "Bo", theme: "light", avatar: "data:image/jpeg;base64,AAAA", accent: "blue" },
      "the next good write holds the changes made meanwhile",
    );
    store.failWrites = true;
    save({ accent: "green" });
    assert.equal(told, 2, "a new streak is told again");
  });

  test("no storage at all is a failed write; a failure listener can be removed", async () => {
    const { save, onSaveFailed } = await loadWith();
    delete globalThis.localStorage;
    const told = [];
    const off = onSaveFailed(() => told.push("first"));
    onSaveFailed(() => {
      throw new Error("listener bug");
    });
    onSaveFailed(() => told.push("third"));
    save({ name: "Bo" });
    assert.deepEqual(told, ["first", "third"]);
    off();
    installStorage();
    save();
    delete globalThis.localStorage;
    save();
    assert.deepEqual(told, ["first", "third", "third"]);
  });

  test("the defaults' own nested values are never altered", async () => {
    const { DEFAULTS, settings, setQuality, rememberRoom, saveVolume } = await loadWith();
    assert.ok(Object.isFrozen(DEFAULTS.custom) && Object.isFrozen(DEFAULTS.recentRooms));
    assert.notEqual(settings.custom, DEFAULTS.custom);
    setQuality("camRes", 540);
    rememberRoom("orbit-maple-sugar-velvet", "Room", "https://r.example");
    saveVolume("Ann", 0.5);
    assert.deepEqual(DEFAULTS.custom, CUSTOM);
    assert.deepEqual(DEFAULTS.recentRooms, []);
    assert.deepEqual(DEFAULTS.volumes, {});
  });
});

describe("performance profiles and quality values", () => {
  test("balanced, then one value changed: the custom row is balanced with that change", async () => {
    const { settings, applyProfile, setQuality, store } = await loadWith();
    applyProfile("balanced");
    assert.equal(settings.profile, "balanced");
    assert.deepEqual(quality(settings), { camRes: 540, camFps: 24, screenRes: 1080, screenFps: 15, audioKbps: 32 });
    const writes = store.writes;
    setQuality("camFps", 30);
    assert.equal(store.writes, writes + 1, "one save");
    const want = { camRes: 540, camFps: 30, screenRes: 1080, screenFps: 15, audioKbps: 32 };
    assert.equal(settings.profile, "custom");
    assert.deepEqual(quality(settings), want);
    assert.deepEqual(settings.custom, want);
  });

  test("custom after quality restores the saved custom row", async () => {
    const { settings, applyProfile } = await loadWith(JSON.stringify({ custom: { camRes: 900, camFps: 20, screenRes: 1200, screenFps: 12, audioKbps: 48 } }));
    applyProfile("quality");
    assert.deepEqual(quality(settings), { camRes: 720, camFps: 30, screenRes: 1080, screenFps: 30, audioKbps: 64 });
    applyProfile("custom");
    assert.equal(settings.profile, "custom");
    assert.deepEqual(quality(settings), { camRes: 900, camFps: 20, screenRes: 1200, screenFps: 12, audioKbps: 48 });
  });

  test("names that are no profile and keys that are no quality value change and write nothing", async () => {
    const { settings, applyProfile, setQuality, onChange, store } = await loadWith();
    let heard = 0;
    onChange(() => heard++);
    for (const name of ["turbo", "toString", "constructor", "__proto__", "", undefined, 3]) applyProfile(name);
    setQuality("name", "x");
    setQuality("__proto__", 1);
    assert.equal(store.writes, 0);
    assert.equal(heard, 0);
    assert.equal(settings.profile, "saver");
    assert.equal(settings.name, "");
  });
});

describe("recent rooms", () => {
  const ref = (i) => `room-${i}`;

  test("newest first, at most 12; entering a listed room moves it to the front", async () => {
    const { settings, rememberRoom } = await loadWith();
    for (let i = 1; i <= 13; i++) rememberRoom(ref(i), `Room ${i}`, "https://a.example");
    assert.equal(settings.recentRooms.length, 12);
    assert.deepEqual(settings.recentRooms.map((e) => e.ref), Array.from({ length: 12 }, (_, i) => ref(13 - i)));
    const before = Date.now();
    rememberRoom(ref(5), "Renamed", "https://b.example");
    assert.equal(settings.recentRooms.length, 12);
    const [first] = settings.recentRooms;
    assert.deepEqual({ ...first, at: 0 }, { ref: ref(5), name: "Renamed", server: "https://b.example", at: 0 });
    assert.ok(first.at >= before);
    assert.equal(settings.recentRooms.filter((e) => e.ref === ref(5)).length, 1);
  });

  test("old-style entries are read through refOf, replaced on entry and forgotten", async () => {
    const secret = "AbCdEfGhIjKlMnOpQrStUv";
    const stored = {
      recentRooms: [
        { ref: "orbit-maple-sugar-velvet", name: "New", server: "https://a.example", at: 2 },
        { secret, name: "Old", server: "https://a.example", at: 1 },
        { secret: "ZyXwVuTsRqPoNmLkJiHgFe", name: "Older", server: "https://a.example", at: 0 },
      ],
    };
    const { settings, refOf, rememberRoom, forgetRoom, forgetRooms } = await loadWith(JSON.stringify(stored));
    assert.equal(refOf(settings.recentRooms[1]), secret);
    rememberRoom(secret, "Old again", "https://c.example");
    assert.deepEqual(settings.recentRooms.map((e) => refOf(e)), [secret, "orbit-maple-sugar-velvet", "ZyXwVuTsRqPoNmLkJiHgFe"]);
    assert.equal(settings.recentRooms[0].ref, secret);
    assert.equal("secret" in settings.recentRooms[0], false);
    forgetRoom("ZyXwVuTsRqPoNmLkJiHgFe");
    assert.deepEqual(settings.recentRooms.map((e) => refOf(e)), [secret, "orbit-maple-sugar-velvet"]);
    forgetRooms();
    assert.deepEqual(settings.recentRooms, []);
  });

  test("refOf", async () => {
    const { refOf } = await loadWith();
    const cases = [
      [{ ref: "a-b-c-d", secret: "s" }, "a-b-c-d"],
      [{ ref: "", secret: "s" }, "s"],
      [{ secret: "s" }, "s"],
      [{ ref: 5 }, ""],
      [null, ""],
      ["a-b-c-d", ""],
    ];
    for (const [entry, want] of cases) assert.equal(refOf(entry), want, JSON.stringify(entry));
  });

  test("with remembering off, entering changes nothing, while renaming still renames", async () => {
    const stored = {
      rememberRooms: false,
      recentRooms: [
        { ref: "orbit-maple-sugar-velvet", name: "A", server: "s1", at: 2 },
        { secret: "AbCdEfGhIjKlMnOpQrStUv", name: "B", server: "s2", at: 1 },
      ],
    };
    const { settings, rememberRoom, renameRoom, store } = await loadWith(JSON.stringify(stored));
    rememberRoom("fresh-room", "C", "s3");
    assert.deepEqual(settings.recentRooms, stored.recentRooms);
    assert.equal(store.writes, 0);
    renameRoom("AbCdEfGhIjKlMnOpQrStUv", "B2");
    assert.deepEqual(settings.recentRooms, [stored.recentRooms[0], { secret: "AbCdEfGhIjKlMnOpQrStUv", name: "B2", server: "s2", at: 1 }]);
    renameRoom("no-such-room", "X");
    assert.equal(store.writes, 2, "a rename saves even when nothing matched");
  });

  test("a stored list of the wrong shape does not break the operations", async () => {
    const { settings, rememberRoom, renameRoom, forgetRoom } = await loadWith('{"recentRooms":{"not":"a list"}}');
    assert.doesNotThrow(() => renameRoom("r", "x"));
    assert.doesNotThrow(() => forgetRoom("r"));
    rememberRoom("r", "R", "s");
    assert.deepEqual(settings.recentRooms.map((e) => e.ref), ["r"]);
  });
});

describe("per-person volumes", () => {
  test("names are looked up as own keys only; odd names get full volume and reach no prototype", async () => {
    const { settings, storedVolume, saveVolume } = await loadWith();
    for (const name of ["Ann", "constructor", "__proto__", "toString", "hasOwnProperty", "", 7, undefined]) {
      assert.equal(storedVolume(name), 1, String(name));
    }
    saveVolume("__proto__", 0.3);
    saveVolume("constructor", 0.2);
    saveVolume("Ann", 0.4);
    assert.equal(storedVolume("__proto__"), 0.3);
    assert.equal(storedVolume("constructor"), 0.2);
    assert.equal(storedVolume("Ann"), 0.4);
    assert.equal(storedVolume("toString"), 1);
    assert.equal(Object.getPrototypeOf(settings.volumes), Object.prototype);
    assert.deepEqual(Object.keys(settings.volumes), ["__proto__", "constructor", "Ann"]);
    assert.equal({}.constructor, Object);

    const reloaded = await freshImport(MODULE, import.meta.url);
    assert.equal(reloaded.storedVolume("__proto__"), 0.3);
    assert.equal(reloaded.storedVolume("constructor"), 0.2);
    assert.equal(Object.getPrototypeOf(reloaded.settings.volumes), Object.prototype);
  });

  test("a stored volume that is not a number from 0 to 1 reads as 1; saved ones are kept in range", async () => {
    const { storedVolume, saveVolume, settings } = await loadWith(
      JSON.stringify({ volumes: { text: "0.5", high: 2, low: -0.1, none: null, list: [0.5], ok: 0, full: 1 } }),
    );
    const cases = [["text", 1], ["high", 1], ["low", 1], ["none", 1], ["list", 1], ["ok", 0], ["full", 1]];
    for (const [name, want] of cases) assert.equal(storedVolume(name), want, name);
    const saved = [[1.5, 1], [-1, 0], [Number.NaN, 1], [0.25, 0.25]];
    for (const [v, want] of saved) {
      saveVolume("Bo", v);
      assert.equal(settings.volumes.Bo, want, String(v));
    }
    assert.equal(settings.volumes.ok, 0, "other names keep their volumes");
  });

  test("a stored volumes value of the wrong shape gives full volume and is replaced on the next change", async () => {
    const { storedVolume, saveVolume, settings } = await loadWith('{"volumes":"loud"}');
    assert.equal(storedVolume("Ann"), 1);
    saveVolume("Ann", 0.5);
    assert.deepEqual(settings.volumes, { Ann: 0.5 });
  });
});
