// Run with: node --test --experimental-websocket tests/js/signal.test.js
import { after, afterEach, before, describe, mock, test } from "node:test";
import assert from "node:assert/strict";
import { WebSocketServer } from "ws";
import { openRoom } from "../../public/js/crypto.js";
import {
  FRAME_LIMIT,
  Intake,
  KEEP_MS,
  LANE_BURST,
  LANE_BYTES,
  LANE_FRAMES,
  LANE_RATE,
  MAX_NONCES,
  NOT_SENT,
  Nonces,
  PER_SENDER,
  PING_AFTER_MS,
  PONG_WAIT_MS,
  Signal,
  SLOW_LINK_BYTES_PER_S,
  UNSURE,
} from "../../public/js/signal.js";
import { freePort } from "./lib/ports.js";
import { startProxy } from "./lib/proxy.js";
import { startRelay } from "./lib/relay.js";

if (typeof WebSocket !== "function") {
  throw new Error("global WebSocket missing: run node with --experimental-websocket");
}

const MIN = 60_000;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
/** A legacy secret (no stretching) of its own for each room of the suite. */
const secret = (tag) => tag.padEnd(22, "0");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
/** A nonce of the pages' form standing for a name, the same each time; `tag` reads the name back. */
const nonces = new Map();
const names = new Map();
const nonce = (name) => {
  if (!nonces.has(name)) {
    const n = crypto.randomUUID();
    nonces.set(name, n);
    names.set(n, name);
  }
  return nonces.get(name);
};
const tag = (n) => names.get(n) ?? n;

/** Polls until cond() holds; fails after timeoutMs. */
async function until(cond, what, timeoutMs = 5000) {
  for (let waited = 0; !cond(); waited += 10) {
    if (waited >= timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

/** Everything a test opened, closed after it even when it fails. */
const openedByTest = new Set();
afterEach(() => {
  for (const item of openedByTest) item.close();
  openedByTest.clear();
});

const EVENTS = ["welcome", "peer-join", "peer-leave", "error", "message", "down"];

/** A Signal with every event it emits recorded in order. */
function tracked(room, url, options) {
  const s = new Signal(room, url, options);
  openedByTest.add(s);
  /** @type {Record<string, any[]>} */
  const log = Object.fromEntries(EVENTS.map((t) => [t, []]));
  for (const t of EVENTS) s.addEventListener(t, (e) => log[t].push(e.detail));
  const kinds = () => log.message.map((m) => m.body.k);
  return { s, log, kinds };
}

async function member(room, url) {
  const m = tracked(room, url);
  m.s.connect();
  await until(() => m.log.welcome.length > 0, "welcome");
  return m;
}

/**
 * A room object whose seal or open waits first, to shake the queues' order;
 * `sealAfter` holds a seal until the promise it gives has resolved.
 */
function slowed(room, { sealMs = () => 0, openMs = 0, sealAfter = () => undefined }) {
  return {
    roomId: room.roomId,
    fingerprint: room.fingerprint,
    seal: async (v) => (await sleep(sealMs(v)), await sealAfter(v), room.seal(v)),
    open: async (t) => (await sleep(openMs), room.open(t)),
  };
}

/** A bare relay client that speaks the frames by hand. */
async function rawClient(url) {
  const ws = new WebSocket(url);
  openedByTest.add(ws);
  const frames = [];
  ws.addEventListener("message", (e) => frames.push(JSON.parse(e.data)));
  await new Promise((resolve, reject) => {
    ws.addEventListener("open", resolve);
    ws.addEventListener("error", () => reject(new Error("raw client could not connect")));
  });
  return { ws, frames, send: (frame) => ws.send(typeof frame === "string" ? frame : JSON.stringify(frame)) };
}

const close = (...members) => members.forEach((m) => m.s.close());

describe("Signal against zell-relay", () => {
  let relay;
  let roomA;
  let roomB;
  before(async () => {
    relay = await startRelay();
    [roomA, roomB] = await Promise.all([openRoom(secret("SignalA")), openRoom(secret("SignalB"))]);
  });
  after(() => relay?.stop());

  test("members exchange sealed payloads, directed and broadcast, in order", { timeout: 30_000 }, async () => {
    // The first payload seals slowest and must still leave first.
    const a = await member(slowed(roomA, { sealMs: (v) => (v.k === "first" ? 150 : 0) }), relay.wsUrl);
    const b = await member(roomA, relay.wsUrl);
    const c = await member(roomA, relay.wsUrl);
    const x = await member(roomB, relay.wsUrl);
    await until(() => a.log["peer-join"].length === 2 && b.log["peer-join"].length === 1, "peer-join");
    assert.deepEqual(a.log["peer-join"], [{ id: b.s.id }, { id: c.s.id }]);
    assert.deepEqual(new Set(c.log.welcome[0].peers), new Set([a.s.id, b.s.id]));
    const ids = [a, b, c].map((m) => m.s.id);
    assert.equal(new Set(ids).size, 3);
    for (const id of ids) assert.ok(typeof id === "string" && id.length >= 1 && id.length <= 16);
    assert.ok(a.s.ready && b.s.ready && c.s.ready);

    const early = tracked(roomA, relay.wsUrl);
    assert.equal(await early.s.send({ k: "early" }), undefined, "dropped before connect");
    early.s.connect();
    early.s.send({ k: "early" }); // dropped: no welcome yet
    await until(() => early.log.welcome.length === 1, "welcome");

    const before = Date.now();
    a.s.send({ k: "first", f: "forged", n: "fixed", ts: 1 });
    a.s.send({ k: "sdp", sdp: "for b only" }, b.s.id);
    for (let i = 0; i < 10; i++) a.s.send({ k: "seq", i });
    await a.s.send({ k: "end" });
    early.s.send({ k: "end" });
    await until(
      () => b.kinds().filter((k) => k === "end").length === 2 && c.kinds().length === 13 && a.kinds().length === 1,
      "end",
    );

    const seq = Array(10).fill("seq");
    assert.deepEqual(b.kinds(), ["first", "sdp", ...seq, "end", "end"]);
    assert.deepEqual(c.kinds(), ["first", ...seq, "end", "end"]);
    assert.deepEqual(a.kinds(), ["end"], "never back to the sender");
    assert.deepEqual(x.log.message, [], "another room sees nothing");
    assert.deepEqual(x.log["peer-join"], []);

    const first = b.log.message[0];
    assert.equal(first.from, a.s.id);
    assert.equal(first.body.f, a.s.id, "envelope replaces the payload's own fields");
    assert.match(first.body.n, UUID);
    assert.ok(first.body.ts >= before && first.body.ts <= Date.now());
    assert.equal(b.log.message[1].body.sdp, "for b only");
    assert.deepEqual(b.log.message.slice(2, 12).map((m) => m.body.i), [...Array(10).keys()]);
    assert.equal(new Set(b.log.message.map((m) => m.body.n)).size, 14);

    c.s.close();
    await until(() => c.log.down.length === 1 && a.log["peer-leave"].length === 1, "leave");
    assert.deepEqual(a.log["peer-leave"], [{ id: c.log.welcome[0].id }]);
    assert.equal(c.s.id, null);
    assert.equal(c.s.ready, false);
    close(a, b, x, early);
  });

  test("the 17th socket of a room gets full and keeps its socket", { timeout: 30_000 }, async () => {
    const room = await openRoom(secret("Full"));
    const members = await Promise.all(Array.from({ length: 16 }, () => member(room, relay.wsUrl)));
    const extra = tracked(room, relay.wsUrl);
    extra.s.connect();
    await until(() => extra.log.error.length === 1, "error");
    assert.deepEqual(extra.log.error, [{ code: "full" }]);
    assert.equal(extra.s.id, null);
    assert.equal(extra.s.ready, false);
    assert.equal(extra.s.ws.readyState, WebSocket.OPEN);
    await extra.s.send({ k: "vave" }); // dropped: never welcomed

    await members[0].s.send({ k: "hello" });
    await until(() => members[15].log.message.length === 1, "broadcast in a full room");
    assert.deepEqual(extra.log.message, []);
    assert.deepEqual(extra.log.down, []);
    close(...members, extra);
  });

  test("replays, forged senders and stale or broken bodies are dropped", { timeout: 30_000 }, async () => {
    const b = await member(roomA, relay.wsUrl);
    const raw = await rawClient(relay.wsUrl);
    raw.send({ t: "join", room: roomA.roomId });
    await until(() => raw.frames.some((f) => f.t === "welcome"), "raw welcome");
    const rid = raw.frames.find((f) => f.t === "welcome").id;
    await until(() => b.log["peer-join"].length === 1, "peer-join");

    const body = (n, extra = {}) => ({ k: "vave", f: rid, n: typeof n === "string" ? nonce(n) : n, ts: Date.now(), ...extra });
    const sendSealed = async (value, room = roomA) => raw.send({ t: "msg", d: await room.seal(value) });

    const once = await roomA.seal(body("once"));
    raw.send({ t: "msg", d: once });
    raw.send({ t: "msg", d: once }); // replay
    await sendSealed(body("forged", { f: b.s.id }));
    await sendSealed(body("someone", { f: "someone-else" }));
    await sendSealed(body("other room"), roomB);
    await sendSealed(body(42));
    await sendSealed({ k: "vave", f: rid, ts: Date.now() }); // no nonce
    await sendSealed(body("no ts", { ts: undefined }));
    await sendSealed(body("text ts", { ts: String(Date.now()) }));
    await sendSealed(body("old", { ts: Date.now() - 16 * MIN }));
    await sendSealed(body("ahead", { ts: Date.now() + 16 * MIN }));
    await sendSealed(body("recent", { ts: Date.now() - 14 * MIN }));
    await sendSealed(null);
    await sendSealed([rid]);
    for (const d of ["not base64!", "", 42, undefined]) raw.send({ t: "msg", d });
    for (const junk of ["not json", "[1,2]", "null", '"msg"', '{"t":"bogus"}']) raw.send(junk);

    // b's own payload sent back by another socket carries b's f, not the sender's.
    await b.s.send({ k: "mine" });
    await until(() => raw.frames.some((f) => f.t === "msg"), "b's payload at the raw client");
    raw.send({ t: "msg", d: raw.frames.find((f) => f.t === "msg").d });

    await sendSealed(body("end"));
    await until(() => b.log.message.some((m) => tag(m.body.n) === "end"), "end");
    assert.deepEqual(
      b.log.message.map((m) => tag(m.body.n)),
      ["once", "recent", "end"],
    );
    assert.ok(b.log.message.every((m) => m.from === rid));
    assert.ok(b.s.ready, "junk never costs the connection");

    // The clock window is inclusive at exactly fifteen minutes.
    const realNow = Date.now;
    const T = realNow();
    Date.now = () => T;
    try {
      await sendSealed(body("edge past", { ts: T - 15 * MIN }));
      await sendSealed(body("edge ahead", { ts: T + 15 * MIN }));
      await sendSealed(body("past+1", { ts: T - 15 * MIN - 1 }));
      await sendSealed(body("ahead+1", { ts: T + 15 * MIN + 1 }));
      await sendSealed(body("end2", { ts: T }));
      await until(() => b.log.message.some((m) => tag(m.body.n) === "end2"), "end2");
    } finally {
      Date.now = realNow;
    }
    assert.deepEqual(
      b.log.message.slice(3).map((m) => tag(m.body.n)),
      ["edge past", "edge ahead", "end2"],
    );

    // The nonce memory is pruned only above 4,000 entries and only of entries older than 30 minutes.
    const now = Date.now();
    b.s.seen = new Nonces();
    for (let i = 0; i < 4001; i++) b.s.seen.admit("filler", nonce(`young-${i}`), now - 29 * MIN, now);
    await sendSealed(body("young-17")); // still remembered
    await sendSealed(body("p1"));
    await until(() => b.log.message.some((m) => tag(m.body.n) === "p1"), "p1");
    assert.equal(b.s.seen.size, 4002);
    b.s.seen = new Nonces();
    for (let i = 0; i < 3000; i++) b.s.seen.admit("filler", nonce(`old-${i}`), now - 31 * MIN, now);
    for (let i = 0; i < 1000; i++) b.s.seen.admit("filler", nonce(`young-${i}`), now - 29 * MIN, now);
    await sendSealed(body("p2"));
    await until(() => b.log.message.some((m) => tag(m.body.n) === "p2"), "p2");
    assert.equal(b.s.seen.size, 1001);
    assert.ok(!b.s.seen.has(nonce("old-2999")) && b.s.seen.has(nonce("young-0")) && b.s.seen.has(nonce("p2")));
    assert.deepEqual(b.log.message.slice(6).map((m) => tag(m.body.n)), ["p1", "p2"]);

    raw.ws.close();
    await until(() => b.log["peer-leave"].length === 1, "leave");
    close(b);
  });

  test("a payload whose socket is replaced while it seals is never written on the next one", { timeout: 30_000 }, async () => {
    let reconnected = () => {};
    const replaced = new Promise((resolve) => (reconnected = resolve));
    const a = await member(slowed(roomA, { sealAfter: (v) => (v.k === "stale" ? replaced : undefined) }), relay.wsUrl);
    const b = await member(roomA, relay.wsUrl);
    a.s.send({ k: "stale" });
    a.s.ws.close(); // the seal ends only once the next socket is in
    await until(() => a.log.welcome.length === 2, "second welcome", 10_000);
    reconnected();
    await a.s.send({ k: "fresh" });
    await until(() => b.kinds().includes("fresh"), "fresh");
    assert.deepEqual(b.kinds(), ["fresh"]);
    close(a, b);
  });

  test("a frame over the relay's limit is refused with an error and the socket stays up", { timeout: 30_000 }, async () => {
    const a = await member(roomA, relay.wsUrl);
    const b = await member(roomA, relay.wsUrl);
    const sizes = [];
    const realSend = a.s.ws.send.bind(a.s.ws);
    a.s.ws.send = (frame) => (sizes.push(frame.length), realSend(frame));
    // sealed as base64url, 45,000 characters of text become some 60,000: still fits
    const fits = await a.s.send({ k: "big", pic: "x".repeat(45_000) }, b.s.id);
    const over = await a.s.send({ k: "big", pic: "x".repeat(60_000) }, b.s.id);
    const wide = await a.s.send({ k: "big", pic: "é".repeat(30_000) });
    await a.s.send({ k: "after" });
    await until(() => b.kinds().includes("after"), "after");
    assert.equal(fits, undefined);
    assert.ok(over instanceof Error && wide instanceof Error);
    assert.equal(over.message, "Too large to send through the relay");
    assert.deepEqual(b.kinds(), ["big", "after"]);
    assert.equal(sizes.length, 2);
    assert.ok(sizes[0] > 60_000 && sizes[0] <= 64 * 1024, `${sizes[0]}`);
    assert.equal(a.log.down.length, 0);
    assert.deepEqual(a.log.welcome.length, 1);
    close(a, b);
  });

  test("a relay restart heals by back-off and a new welcome", { timeout: 60_000 }, async () => {
    const a = await member(roomA, relay.wsUrl);
    const b = await member(roomA, relay.wsUrl);
    const c = await member(roomA, relay.wsUrl);
    await relay.stop();
    // Two downs each: the lost socket and at least one failed attempt.
    await until(() => [a, b, c].every((m) => m.log.down.length >= 2), "failed reconnection attempts", 10_000);
    assert.ok(a.s.retry >= 2);
    assert.equal(a.s.id, null);
    assert.equal(a.s.ready, false);
    await a.s.send({ k: "while down" }); // dropped, never sent later
    c.s.close(); // while a reconnection is pending
    const cSocket = c.s.ws;

    await relay.restart();
    await until(() => a.log.welcome.length === 2 && b.log.welcome.length === 2, "welcome after restart", 20_000);
    assert.equal(a.s.retry, 0);
    assert.ok(a.s.ready && b.s.ready);
    await a.s.send({ k: "after" });
    await until(() => b.kinds().includes("after"), "after");
    assert.deepEqual(b.kinds(), ["after"]);

    assert.equal(c.s.ws, cSocket, "a closed channel opens nothing");
    assert.equal(c.log.welcome.length, 1);
    close(a, b);
    await until(() => [a, b].every((m) => m.s.ws.readyState === WebSocket.CLOSED), "sockets closed");
  });
});

describe("Signal's back-off on a fake clock", () => {
  test("each lost attempt waits twice as long, from 500 ms up to 10 s", { timeout: 10_000 }, async () => {
    const room = await openRoom(secret("Backoff"));
    const url = `ws://127.0.0.1:${await freePort()}/ws`; // nothing listens
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const m = tracked(room, url);
      // the refusals arrive through the socket, not the clock
      const downs = async (n) => {
        for (let i = 0; i < 2000 && m.log.down.length < n; i++) await new Promise((r) => setImmediate(r));
        assert.equal(m.log.down.length, n);
      };
      m.s.connect();
      await downs(1);
      for (const wait of [500, 1000, 2000, 4000, 8000, 10_000, 10_000]) {
        const lost = m.s.ws;
        mock.timers.tick(wait - 1);
        assert.equal(m.s.ws, lost, `not before ${wait} ms`);
        mock.timers.tick(1);
        assert.notEqual(m.s.ws, lost, `again after ${wait} ms`);
        await downs(m.log.down.length + 1);
      }
      m.s.close();
      mock.timers.tick(10_000);
      assert.equal(m.log.down.length, 8, "a closed channel tries no more");
    } finally {
      mock.timers.reset();
    }
  });
});

// What a sound relay never sends: a scripted server stands in for it.
describe("Signal against frames no sound relay sends", () => {
  let server;
  let url;
  let room;
  /** @type {(ws: import("ws").WebSocket) => void} */
  let script = () => {};
  before(async () => {
    room = await openRoom(secret("Scripted"));
    server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ws" });
    await new Promise((resolve) => server.once("listening", resolve));
    url = `ws://127.0.0.1:${server.address().port}/ws`;
    server.on("connection", (ws) => ws.once("message", () => script(ws)));
  });
  after(() => new Promise((resolve) => server.close(resolve)));

  const msg = async (from, f, n) =>
    JSON.stringify({ t: "msg", from, d: await room.seal({ k: "vave", f, n: nonce(n), ts: Date.now() }) });

  test("payloads from no one or from myself, binary frames and bad welcomes are dropped", { timeout: 10_000 }, async () => {
    const frames = [
      JSON.stringify({ t: "welcome", peers: [] }),
      JSON.stringify({ t: "welcome", id: "", peers: [] }),
      JSON.stringify({ t: "welcome", id: "me", peers: ["peer"] }),
      JSON.stringify({ t: "error", code: "busy" }),
      await msg("me", "me", "echo"),
      await msg("", "", "empty"),
      await msg(7, 7, "number"),
      await msg(null, null, "null"),
      Buffer.from(await msg("peer", "peer", "binary")),
      await msg("peer", "peer", "ok"),
    ];
    script = (ws) => frames.forEach((f) => ws.send(f, { binary: Buffer.isBuffer(f) }));
    const m = tracked(room, url);
    m.s.connect();
    await until(() => m.log.message.length === 1, "ok");
    await m.s.inQ;
    assert.deepEqual(m.log.welcome, [{ id: "me", peers: ["peer"] }]);
    assert.deepEqual(m.log.error, [{ code: "busy" }]);
    assert.ok(m.s.ready, "an error frame leaves the connection as it is");
    assert.deepEqual(m.log.message.map((x) => tag(x.body.n)), ["ok"]);
    close(m);
  });

  test("a fault inside the frame handler goes to the engine's error report, and the next frame is handled", { timeout: 10_000 }, async () => {
    script = async (ws) => {
      ws.send(JSON.stringify({ t: "welcome", id: "me", peers: ["peer"] }));
      ws.send(await msg("peer", "peer", "fault"));
      ws.send(await msg("peer", "peer", "after"));
    };
    // a body that throws when read stands for a fault of the handler itself
    const faulty = {
      ...room,
      open: async (/** @type {string} */ t) => {
        const body = await room.open(t);
        if (tag(body.n) !== "fault") return body;
        return new Proxy(body, {
          get(target, key) {
            if (key === "f") throw new Error("fault in the handler");
            return target[key];
          },
        });
      },
    };
    /** @type {unknown[]} */
    const reported = [];
    const had = Object.getOwnPropertyDescriptor(globalThis, "reportError");
    globalThis.reportError = (err) => reported.push(err);
    try {
      const m = tracked(faulty, url);
      m.s.connect();
      await until(() => m.log.message.length === 1, "the next frame");
      await m.s.inQ;
      assert.deepEqual(m.log.message.map((x) => tag(x.body.n)), ["after"]);
      assert.deepEqual(reported.map((e) => /** @type {Error} */ (e).message), ["fault in the handler"]);
      close(m);
    } finally {
      if (had) Object.defineProperty(globalThis, "reportError", had);
      else delete globalThis.reportError;
    }
  });

  test("a payload received before its socket closed is still delivered; that socket's relay frames are not", { timeout: 10_000 }, async () => {
    script = async (ws) => {
      ws.send(await msg("peer", "peer", "slow"));
      ws.send(JSON.stringify({ t: "welcome", id: "late", peers: [] }));
      ws.send(JSON.stringify({ t: "join", id: "late-join" }));
      ws.send(JSON.stringify({ t: "error", code: "late" }));
      ws.close();
    };
    // Opening the first frame outlasts the socket.
    const m = tracked(slowed(room, { openMs: 300 }), url);
    m.s.connect();
    await until(() => m.log.down.length === 1, "down");
    m.s.close(); // no reconnection
    await m.s.inQ;
    assert.equal(m.s.id, null);
    assert.deepEqual(m.log.welcome, []);
    assert.deepEqual(m.log["peer-join"], []);
    assert.deepEqual(m.log.error, []);
    assert.deepEqual(m.log.message.map((x) => tag(x.body.n)), ["slow"]);
    assert.equal(m.log.down.length, 1);
  });
});

// Real timers for the test's own waits while the channel's are on a fake clock.
const realSetTimeout = globalThis.setTimeout;
const realSleep = (ms) => new Promise((resolve) => realSetTimeout(resolve, ms));
async function settled(cond, what, timeoutMs = 5000) {
  for (let waited = 0; !cond(); waited += 10) {
    if (waited >= timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await realSleep(10);
  }
}

describe("Signal on a path that dies without a word", () => {
  let relay;
  let proxy;
  let room;
  before(async () => {
    relay = await startRelay();
    room = await openRoom(secret("Liveness"));
  });
  after(() => relay?.stop());
  afterEach(async () => {
    mock.timers.reset();
    await proxy?.close();
    proxy = null;
  });

  /** A member through the proxy on the fake clock, and one straight to the relay. */
  async function pair({ ping = true } = {}) {
    proxy = await startProxy({ port: relay.port });
    mock.timers.enable({ apis: ["setTimeout"] });
    const url = `ws://127.0.0.1:${proxy.port}/ws`;
    const a = tracked(room, url, { ping });
    /** @type {string[]} */
    const written = [];
    a.s.connect();
    const spy = (/** @type {WebSocket} */ ws) => {
      const realSend = ws.send.bind(ws);
      ws.send = (frame) => (written.push(String(frame)), realSend(frame));
    };
    spy(a.s.ws);
    await settled(() => a.log.welcome.length === 1, "a's welcome");
    const b = tracked(room, relay.wsUrl);
    b.s.connect();
    await settled(() => b.log.welcome.length === 1 && a.log["peer-join"].length === 1, "b's welcome");
    return { a, b, written, spy };
  }
  const pings = (written) => written.filter((f) => f === '{"t":"ping"}').length;
  const vaves = (m) => m.log.message.filter((x) => x.body.k === "vave");

  test("a quiet socket is found dead 25 s after its last answer; what it sent meanwhile reaches the others once", { timeout: 30_000 }, async () => {
    const { a, b, written, spy } = await pair();
    // a quiet, live socket: one ping after 15 s
    mock.timers.tick(PING_AFTER_MS - 1);
    assert.equal(pings(written), 0);
    mock.timers.tick(1);
    assert.equal(pings(written), 1);
    // a payload resolves once the pong for the ping behind it is in
    assert.equal(await a.s.send({ k: "vave", id: "m0", text: "live" }), undefined);
    assert.equal(pings(written), 2);
    proxy.stall();
    const sent = a.s.send({ k: "vave", id: "m1", text: "into the void" });
    await settled(() => pings(written) === 3, "the ping behind it");
    mock.timers.tick(PONG_WAIT_MS - 1);
    assert.equal(a.log.down.length, 0, "not yet");
    // the pong for the ping after the payload never comes
    mock.timers.tick(1);
    assert.equal(a.log.down.length, 1, "found 10 s after sending into it");
    assert.equal(a.s.ready, false);

    proxy.resume();
    mock.timers.tick(500); // the usual back-off
    spy(a.s.ws);
    await settled(() => a.log.welcome.length === 2, "a's second welcome");
    assert.equal(await sent, undefined, "taken by the relay in the end");
    await settled(() => b.log["peer-leave"].length === 1, "the old socket's leave");
    await b.s.inQ;
    const got = vaves(b);
    assert.deepEqual(got.map((x) => x.body.text), ["live", "into the void"], "once, though both copies may arrive");
    close(a, b);
  });

  test("a payload the relay took while the way back was dead is sent again and dropped as a replay", { timeout: 30_000 }, async () => {
    const { a, b, written } = await pair();
    proxy.stall("down");
    const sent = a.s.send({ k: "vave", id: "m2", text: "taken" });
    await settled(() => vaves(b).length === 1 && pings(written) === 1, "the first copy");
    const first = vaves(b)[0];
    mock.timers.tick(PONG_WAIT_MS);
    assert.equal(a.log.down.length, 1);
    proxy.resume();
    mock.timers.tick(500);
    await settled(() => a.log.welcome.length === 2, "a's second welcome");
    assert.equal(await sent, undefined);
    // a marker behind the resend shows when it would have arrived
    await a.s.send({ k: "vave", id: "m3", text: "after" });
    await settled(() => vaves(b).length === 2, "the next message");
    assert.deepEqual(vaves(b).map((x) => x.body.id), ["m2", "m3"]);
    assert.notEqual(vaves(b)[1].from, first.from, "a new relay id");
    close(a, b);
  });

  test("a ping behind a backlog is waited for as long as a slow link needs for it, and the path is still found dead", { timeout: 30_000 }, async () => {
    const { a, b, written } = await pair();
    proxy.stall();
    // three payloads for one member, of about 54 kB each, go out before the ping
    const big = "x".repeat(40_000);
    await Promise.all([1, 2, 3].map((i) => a.s.send({ k: "history", id: `h${i}`, text: big }, b.s.id)));
    const backlog = written.filter((f) => f.startsWith('{"t":"msg"')).reduce((n, f) => n + f.length, 0);
    assert.ok(backlog > 2 * FRAME_LIMIT, `${backlog} bytes`);
    mock.timers.tick(PING_AFTER_MS);
    assert.equal(pings(written), 1);
    mock.timers.tick(PONG_WAIT_MS);
    assert.equal(a.log.down.length, 0, "not after the usual wait");
    mock.timers.tick(Math.ceil(((backlog - FRAME_LIMIT) * 1000) / SLOW_LINK_BYTES_PER_S));
    assert.equal(a.log.down.length, 1, "once the backlog's time at 128 kbit/s is over too");
    close(a, b);
  });

  test("an attempt that never opens is given up; a relay that did not say it answers pings gets none", { timeout: 30_000 }, async () => {
    const { a, b, written } = await pair({ ping: false });
    mock.timers.tick(5 * 60_000);
    assert.equal(pings(written), 0);
    assert.equal(a.log.down.length, 0);
    close(a, b);
    mock.timers.reset();
    await proxy.close();

    // a live channel whose reconnection lands in a stall
    const c = await pair();
    proxy.stall();
    mock.timers.tick(PING_AFTER_MS);
    mock.timers.tick(PONG_WAIT_MS);
    assert.equal(c.a.log.down.length, 1);
    mock.timers.tick(500);
    mock.timers.tick(20_000 - 1);
    assert.equal(c.a.log.down.length, 1, "the attempt still waits for its welcome");
    mock.timers.tick(1);
    assert.equal(c.a.log.down.length, 2, "given up after 20 s");
    close(c.a, c.b);
  });

  test("closing with payloads still on their way says so; so does a send after the end", { timeout: 30_000 }, async () => {
    const { a, b, written } = await pair();
    proxy.stall();
    const unsure = a.s.send({ k: "vave", id: "m4", text: "unsure" });
    await settled(() => pings(written) === 1, "written into the stall");
    a.s.close();
    assert.equal((await unsure)?.message, UNSURE);
    assert.equal((await a.s.send({ k: "vave", id: "m5", text: "late" }))?.message, NOT_SENT);
    assert.equal(await a.s.send({ k: "typing" }), undefined, "other kinds are dropped as before");
    close(b);
  });
});

describe("the nonce memory", () => {
  const T = 1_700_000_000_000;

  test("keeps only nonces of the pages' form, once among all senders", () => {
    const seen = new Nonces();
    const good = crypto.randomUUID();
    const refused = [
      good.toUpperCase(),
      good.replace(/^(.{14})4/, "$11"), // version 1
      good.replace(/^(.{19})./, "$1c"), // not the RFC variant
      `{${good}}`,
      `${good}\n`,
      good.slice(1),
      "",
      "n".repeat(30_000),
    ];
    for (const n of refused) assert.equal(seen.admit("a", n, T, T), false, JSON.stringify(n.slice(0, 40)));
    assert.equal(seen.size, 0);
    assert.equal(seen.admit("a", good, T, T), true);
    // sent again after a reconnection: a new relay id, the same nonce
    assert.equal(seen.admit("b", good, T, T), false);
    assert.equal(seen.admit("a", good, T, T), false);
    assert.equal(seen.size, 1);
  });

  test("a sender at its cap is refused, never forgotten, until its nonces age out", () => {
    const seen = new Nonces();
    const first = crypto.randomUUID();
    assert.equal(seen.admit("flood", first, T, T), true);
    for (let i = 1; i < PER_SENDER; i++) assert.equal(seen.admit("flood", crypto.randomUUID(), T, T), true);
    assert.equal(seen.admit("flood", crypto.randomUUID(), T, T), false, "past the cap");
    assert.equal(seen.admit("quiet", crypto.randomUUID(), T, T), true, "the others go on");
    assert.equal(seen.admit("other", first, T, T), false, "a replay stays out");
    assert.equal(seen.size, PER_SENDER + 1);
    const later = T + KEEP_MS + 1;
    assert.equal(seen.admit("flood", crypto.randomUUID(), later, later), true, "once its nonces are old");
    assert.ok(seen.size <= 2);
  });

  test("past the overall bound the oldest go and nothing from their time gets in", () => {
    const seen = new Nonces();
    const oldest = crypto.randomUUID();
    seen.admit("s0", oldest, T - 1000, T);
    for (let s = 0; s < MAX_NONCES / PER_SENDER; s++) {
      for (let i = s === 0 ? 1 : 0; i < PER_SENDER; i++) seen.admit(`s${s}`, crypto.randomUUID(), T + i, T);
    }
    assert.equal(seen.size, MAX_NONCES);
    assert.equal(seen.admit("new", crypto.randomUUID(), T + 5, T), true);
    assert.equal(seen.size, MAX_NONCES, "bounded");
    assert.ok(!seen.has(oldest));
    assert.equal(seen.admit("x", oldest, T - 1000, T), false, "the forgotten one is still refused");
    assert.equal(seen.admit("x", crypto.randomUUID(), T - 1000, T), false, "and so is anything as old");
  });
});

describe("the intake", () => {
  const ws = /** @type {any} */ ({});
  const msgFrom = (from, i) => JSON.stringify({ t: "msg", from, d: `payload-${i}` });
  const drain = (intake) => {
    const out = [];
    for (let next = intake.next(); next !== null && typeof next !== "number"; next = intake.next()) out.push(next.data);
    return out;
  };

  test("a quiet sender's frame goes next to a flood, which waits within its budget and its backlog", () => {
    let now = 0;
    const intake = new Intake(() => now);
    let taken = 0;
    for (let i = 0; i < 1000; i++) taken += intake.add(ws, msgFrom("flood", i)) ? 1 : 0;
    assert.equal(taken, LANE_FRAMES, "the rest is dropped");
    assert.equal(intake.add(ws, msgFrom("quiet", 0)), true);
    assert.equal(intake.next().data, msgFrom("flood", 0));
    assert.equal(intake.next().data, msgFrom("quiet", 0));
    const burst = drain(intake);
    assert.equal(burst.length, LANE_BURST - 1);
    const wait = intake.next();
    assert.equal(typeof wait, "number");
    assert.ok(wait > 0 && wait <= 1000 / LANE_RATE);
    now += 1000;
    assert.equal(drain(intake).length, LANE_RATE, "a second's worth");
    // a frame past the bytes of a backlog is dropped too
    const big = JSON.stringify({ t: "msg", from: "big", d: "x".repeat(LANE_BYTES) });
    assert.equal(intake.add(ws, big), false);
  });

  test("a member's join and leave keep their place among its payloads; the relay's own frames do too", () => {
    const intake = new Intake(() => 0);
    const frames = [
      JSON.stringify({ t: "join", id: "p" }),
      msgFrom("p", 1),
      JSON.stringify({ t: "welcome", id: "me", peers: [] }),
      msgFrom("p", 2),
      JSON.stringify({ t: "leave", id: "p" }),
      JSON.stringify({ t: "error", code: "x" }),
    ];
    for (const f of frames) assert.equal(intake.add(ws, f), true);
    assert.equal(intake.add(ws, "not json"), false);
    assert.deepEqual(drain(intake), frames);
  });
});

describe("Signal under a flood of payloads", () => {
  let relay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay?.stop());

  test("1,500 payloads with 30,000-character nonces leave the nonce memory as it was", { timeout: 60_000 }, async () => {
    const room = await openRoom(secret("LongNonces"));
    const b = await member(room, relay.wsUrl);
    const senders = 15;
    const each = 100;
    const raws = [];
    for (let i = 0; i < senders - 1; i++) {
      const raw = await rawClient(relay.wsUrl);
      raw.send({ t: "join", room: room.roomId });
      raws.push(raw);
    }
    await until(() => raws.every((r) => r.frames.some((f) => f.t === "welcome")), "welcomes");
    const ids = raws.map((r) => r.frames.find((f) => f.t === "welcome").id);
    // 14 raw senders and one real channel, 100 payloads each, within every budget
    const sender = await member(room, relay.wsUrl);
    let probe = "";
    for (let s = 0; s < raws.length; s++) {
      for (let i = 0; i < each; i++) {
        const body = { k: "vave", f: ids[s], n: `${s}-${i}-`.padEnd(30_000, "n"), ts: Date.now() };
        raws[s].send({ t: "msg", d: await room.seal(body) });
      }
    }
    for (let i = 0; i < each; i++) {
      const body = { k: "vave", f: sender.s.id, n: `own-${i}-`.padEnd(30_000, "n"), ts: Date.now() };
      sender.s.ws.send(JSON.stringify({ t: "msg", d: await room.seal(body) }));
    }
    // then a sound payload from each sender, again while a full backlog drops it
    const ended = () => new Set(b.log.message.filter((m) => m.body.k === "end").map((m) => m.from));
    for (let round = 0; ended().size < senders; round++) {
      if (round >= 300) throw new Error("the sound payloads never came through");
      for (let s = 0; s < raws.length; s++) {
        if (ended().has(ids[s])) continue;
        raws[s].send({ t: "msg", d: await room.seal({ k: "end", f: ids[s], n: crypto.randomUUID(), ts: Date.now() }) });
      }
      if (!ended().has(sender.s.id)) await sender.s.send({ k: "end" });
      await sleep(100);
    }
    await b.s.inQ;
    assert.deepEqual(new Set(b.kinds()), new Set(["end"]), "no long nonce got in");
    assert.equal(b.s.seen.size, b.kinds().length);
    close(b, sender);
  });
});
