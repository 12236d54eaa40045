import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createCipheriv, createDecipheriv, hkdfSync, pbkdf2Sync, randomBytes } from "node:crypto";
import {
  CODE_WORDS,
  canonicalRef,
  fromB64u,
  isSecret,
  newCode,
  openRoom,
  parseCode,
  resolveWord,
  roomHue,
  roomName,
  toB64u,
} from "../../public/js/crypto.js";

const CODE = "orbit-maple-sugar-velvet";
const SECRET = "q3R_x-9ZpLmN0aBcDeFgHA"; // 22 base64url characters
const CODE22 = "orbit-maple-sugar-able"; // a code that also has the legacy shape

// Independent derivation with Node's own primitives.
function reference(ref, legacy) {
  const ikm = legacy ? Buffer.from(ref, "base64url") : pbkdf2Sync(ref, "qebrilom/kyta/v1", 600_000, 32, "sha256");
  const id = Buffer.from(hkdfSync("sha256", ikm, "qebrilom/v1", "room-id", 16));
  const key = Buffer.from(hkdfSync("sha256", ikm, "qebrilom/v1", "aes-gcm-key", 32));
  return { roomId: id.toString("base64url"), id, key };
}

function nodeSeal(ref, plain) {
  const iv = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", ref.key, iv);
  cipher.setAAD(Buffer.from(ref.roomId));
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([iv, body, cipher.getAuthTag()]).toString("base64url");
}

function nodeOpen(ref, text) {
  const bytes = Buffer.from(text, "base64url");
  const decipher = createDecipheriv("aes-256-gcm", ref.key, bytes.subarray(0, 12));
  decipher.setAAD(Buffer.from(ref.roomId));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]).toString("utf8");
}

describe("room codes and references", () => {
  test("resolveWord", () => {
    const cases = [
      ["orbit", "orbit"],
      ["ORBI", "orbit"],
      ["velv", "velvet"],
      ["act", "act"], // a whole word never grows into a longer one
      ["acti", "action"],
      ["actions", null], // runs past the word its prefix names
      ["ac", null],
      ["zzzz", null],
      ["", null],
      [null, null],
    ];
    for (const [input, want] of cases) assert.equal(resolveWord(input), want, String(input));
  });

  test("parseCode", () => {
    const cases = [
      ["Orbit Maple sugar-velvet", CODE],
      ["orbi.mapl.suga.velv", CODE],
      ["  ORBIT,maple_sugar 7velvet\n", CODE],
      ["orbit—maple€sugar·velvet", CODE], // any non-ASCII character separates
      ["act act act act", "act-act-act-act"],
      ["orbit maple sugar", null],
      ["orbit maple sugar velvet zoo", null],
      ["orbit maple sugar actions", null],
      ["orbit maple sugar vel", null],
      ["", null],
      [undefined, null],
      ["ørbit maple sugar velvet", null], // "rbit" is no word
    ];
    for (const [input, want] of cases) assert.equal(parseCode(input), want, String(input));
    assert.equal(CODE_WORDS, 4);
  });

  test("isSecret takes exactly the legacy shape", () => {
    assert.equal(isSecret(SECRET), true);
    assert.equal(isSecret("A".repeat(22)), true);
    for (const bad of [SECRET.slice(1), SECRET + "A", SECRET.slice(1) + "+", SECRET.slice(1) + "/", SECRET.slice(1) + "=", SECRET.slice(1) + " ", SECRET + "\n", 22, null, undefined, [SECRET]]) {
      assert.equal(isSecret(bad), false, JSON.stringify(bad));
    }
  });

  test("canonicalRef", () => {
    const cases = [
      ["Orbit MAPLE sugar velvet", CODE],
      [CODE, CODE],
      [SECRET, SECRET],
      [SECRET.toUpperCase(), SECRET.toUpperCase()], // case is part of a secret
      ["orbit_maple_sugar_velv", CODE], // secret-shaped, but a code wins
      ["orbit maple", null],
      ["not a room at all", null],
      ["", null],
      [undefined, null],
    ];
    for (const [input, want] of cases) {
      assert.equal(canonicalRef(input), want, String(input));
      if (want !== null) assert.equal(canonicalRef(want), want, "stable");
    }
    assert.equal(isSecret("orbit_maple_sugar_velv"), true);
  });

  test("newCode draws canonical four-word codes", () => {
    const seen = new Set();
    for (let i = 0; i < 200; i++) {
      const code = newCode();
      assert.match(code, /^[a-z]{3,8}(-[a-z]{3,8}){3}$/);
      assert.equal(parseCode(code), code);
      seen.add(code);
    }
    assert.ok(seen.size > 190);
  });
});

describe("base64url", () => {
  test("matches Node's base64url for every length", () => {
    for (let n = 0; n <= 70; n++) {
      const bytes = new Uint8Array(randomBytes(n));
      const text = toB64u(bytes);
      assert.equal(text, Buffer.from(bytes).toString("base64url"));
      assert.equal(text.length, Math.ceil((4 * n) / 3));
      assert.deepEqual(fromB64u(text), bytes);
    }
    const big = new Uint8Array(randomBytes(100_000));
    assert.deepEqual(fromB64u(toB64u(big)), big);
  });

  test("decodes forgivingly and refuses what is not base64", () => {
    const bytes = new Uint8Array([0xfb, 0xff, 0xbf, 0x01]);
    for (const form of ["-_-_AQ", "+/+/AQ==", "+/+/AQ", " -_-_\nAQ= =", "-_-_AR"]) {
      assert.deepEqual(fromB64u(form), bytes, form);
    }
    for (const bad of ["A".repeat(21), "AQ===", "AQ=A", "AQ!A", "AQ.A", "é"]) {
      assert.throws(() => fromB64u(bad), { name: "InvalidCharacterError" }, bad);
    }
    assert.throws(() => fromB64u(null), TypeError);
  });
});

describe("room keys and sealed payloads", () => {
  test("a code and a legacy secret derive what an independent derivation does", async () => {
    assert.equal(isSecret(CODE22), true);
    for (const [ref, legacy] of [[CODE22, false], [SECRET, true]]) {
      const want = reference(ref, legacy);
      const room = await openRoom(ref);
      assert.equal(room.roomId, want.roomId);
      assert.match(room.roomId, /^[A-Za-z0-9_-]{22}$/);
      assert.deepEqual(room.fingerprint, new Uint8Array(want.id));
      // The key agrees both ways, so it is the same key with the same additional data.
      const value = { k: "vave", text: "héllo 👋", n: [1, 2.5, null, true] };
      assert.deepEqual(await room.open(nodeSeal(want, JSON.stringify(value))), value);
      assert.equal(nodeOpen(want, await room.seal(value)), JSON.stringify(value));
    }
  });

  test("every form of one reference shares one derivation and one object", async () => {
    const a = openRoom("Orbit Maple sugar velvet");
    const b = openRoom(CODE);
    const c = openRoom("orbit_maple_sugar_velv"); // stretched as the code, never decoded
    assert.equal(a, b);
    assert.equal(a, c);
    assert.equal(await a, await b);
  });

  test("references that are not rooms reject with the fixed text", async () => {
    for (const bad of ["", "orbit maple", undefined, SECRET.slice(1)]) {
      await assert.rejects(openRoom(bad), { message: "Invalid room code" });
    }
  });

  test("one word apart gives an unrelated room", async () => {
    const a = await openRoom(CODE);
    const b = await openRoom("orbit-maple-sugar-venue");
    assert.notEqual(a.roomId, b.roomId);
    await assert.rejects(b.open(await a.seal({ k: "x" })), { name: "OperationError" });
  });

  test("legacy secrets that differ only in dropped bits open the same room as two references", async () => {
    const a = SECRET.slice(0, 21) + "A";
    const b = SECRET.slice(0, 21) + "P"; // same top two bits, different low four
    const [ra, rb] = await Promise.all([openRoom(a), openRoom(b)]);
    assert.notEqual(canonicalRef(a), canonicalRef(b));
    assert.notEqual(ra, rb);
    assert.equal(ra.roomId, rb.roomId);
    assert.deepEqual(await rb.open(await ra.seal("same")), "same");
  });

  test("a failed derivation is forgotten so the next call starts afresh", async () => {
    const subtle = globalThis.crypto.subtle;
    const ref = "Aa".repeat(11);
    subtle.deriveBits = () => Promise.reject(new Error("engine failure"));
    try {
      const first = openRoom(ref);
      assert.equal(openRoom(ref), first, "shared while pending");
      await assert.rejects(first, { message: "engine failure" });
    } finally {
      delete subtle.deriveBits;
    }
    assert.equal((await openRoom(ref)).roomId, reference(ref, true).roomId);
  });

  test("sealed texts are fresh, sized and open to equal values of any JSON type", async () => {
    const room = await openRoom(SECRET);
    for (const value of [{ a: 1 }, null, "text", 0, [], [{ deep: { x: "\u0000" } }]]) {
      const s1 = await room.seal(value);
      const s2 = await room.seal(value);
      assert.notEqual(s1, s2);
      assert.equal(fromB64u(s1).length, 28 + Buffer.byteLength(JSON.stringify(value)));
      assert.doesNotMatch(s1, /=/);
      assert.deepEqual(await room.open(s1), value);
    }
    await assert.rejects(room.seal(undefined), TypeError);
    const loop = {};
    loop.self = loop;
    await assert.rejects(room.seal(loop), TypeError);
  });

  test("open refuses every tampered, short or foreign text and stays usable", async () => {
    const room = await openRoom(SECRET);
    const ref = reference(SECRET, true);
    const other = await openRoom(CODE);
    const sealed = await room.seal({ k: "vave", text: "hi" });
    const bytes = fromB64u(sealed);
    for (const at of [0, 11, 12, bytes.length - 17, bytes.length - 16, bytes.length - 1]) {
      const changed = bytes.slice();
      changed[at] ^= 1;
      await assert.rejects(room.open(toB64u(changed)), { name: "OperationError" }, `byte ${at}`);
    }
    await assert.rejects(room.open(await other.seal({ k: "vave" })), { name: "OperationError" });
    await assert.rejects(room.open("A".repeat(36)), { message: "Truncated ciphertext" });
    await assert.rejects(room.open("A".repeat(37)), { name: "InvalidCharacterError" });
    await assert.rejects(room.open("%" + sealed.slice(1)), { name: "InvalidCharacterError" });
    await assert.rejects(room.open(42), TypeError);
    await assert.rejects(room.open(nodeSeal(ref, "")), SyntaxError); // exactly 28 bytes
    await assert.rejects(room.open(nodeSeal(ref, "{not json")), SyntaxError);
    assert.deepEqual(await room.open(sealed), { k: "vave", text: "hi" });
  });

  test("open decodes plaintext leniently: no BOM, bad bytes become U+FFFD", async () => {
    const room = await openRoom(SECRET);
    const plain = Buffer.from([0xef, 0xbb, 0xbf, 0x22, 0xff, 0x61, 0x22]); // BOM "\xffa"
    assert.equal(await room.open(nodeSeal(reference(SECRET, true), plain)), "\ufffda");
  });

  test("a changed last character that alters only dropped bits still opens", async () => {
    const room = await openRoom(SECRET);
    const value = "x".repeat(4); // 28 + 6 bytes: the last character carries two bits
    const sealed = await room.seal(value);
    assert.equal(fromB64u(sealed).length % 3, 1);
    const last = sealed.at(-1);
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const twin = alphabet[alphabet.indexOf(last) ^ 0b1111];
    assert.equal(await room.open(sealed.slice(0, -1) + twin), value);
  });
});

describe("derived room name and colour", () => {
  const fp = (...bytes) => Uint8Array.from([...bytes, ...new Array(16 - bytes.length).fill(0)]);

  test("names", () => {
    const cases = [
      [fp(0, 31), "Amber Orbit"],
      [fp(25, 20), "Hollow Hollow"],
      [fp(17, 61), "Ember Ember"],
      [fp(64, 65), "Amber Atlas"], // the top two bits play no part
      [fp(0, 1), "Amber Atlas"],
      [fp(63, 47), "Zephyr Grotto"],
      [fp(255, 40), "Zephyr Summit"],
      [fp(42, 62, 9, 9, 9), "Quiet Aurora"],
    ];
    for (const [bytes, want] of cases) assert.equal(roomName(bytes), want);
  });

  test("hues", () => {
    assert.equal(roomHue(fp(0, 0, 0)), 0);
    assert.equal(roomHue(fp(0, 0, 255)), 360);
    assert.equal(roomHue(fp(0, 0, 128)), 181);
    for (let b = 0; b < 256; b++) {
      const hue = roomHue(fp(7, 7, b));
      assert.ok(Number.isInteger(hue) && hue >= 0 && hue <= 360);
      assert.equal(hue, Math.round((b * 24) / 17));
    }
  });

  test("the fingerprint cannot be changed from outside", async () => {
    const room = await openRoom(SECRET);
    const name = roomName(room.fingerprint);
    room.fingerprint.fill(0);
    assert.equal(roomName(room.fingerprint), name);
    assert.ok(Object.isFrozen(room));
  });
});
