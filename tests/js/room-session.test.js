// The room session without a screen: a stand-in channel that records what is
// sent and delivers frames as the relay would, a stand-in call, the real chat
// model, and the node test runner's clock. Who hands the history over, who
// counts as a member, renames and their ordering, the welcome/down cycle and
// the unread count.

import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";
import { createRoomSession } from "../../public/js/room.js";
import { createModel } from "../../public/js/vave.js";

const T0 = Date.parse("2026-12-16T10:00:00Z");
const DERIVED = "Quiet Harbor";

/** The channel as the session sees it; frames arrive through its methods. */
class FakeChannel extends EventTarget {
  constructor() {
    super();
    /** @type {string | null} */
    this.id = null;
    this.ready = false;
    this.closed = false;
    /** @type {{payload: any, to: string | null}[]} */
    this.sent = [];
    /** payloads the relay would refuse as too large */
    this.refuse = (_payload) => false;
  }
  send(payload, to = null) {
    if (!this.ready) return Promise.resolve(undefined);
    this.sent.push({ payload, to });
    return Promise.resolve(this.refuse(payload) ? new Error("Too large to send through the relay") : undefined);
  }
  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
  welcome(id, peers = []) {
    this.id = id;
    this.ready = true;
    this.emit("welcome", { id, peers });
  }
  down() {
    this.ready = false;
    this.emit("down", {});
  }
  /** A payload from `from`, with the envelope's fields as the channel adds them. */
  msg(from, payload, ts = Date.now()) {
    this.emit("message", { from, body: { ...payload, f: from, n: crypto.randomUUID(), ts } });
  }
  /** What went out of one kind, and to whom. */
  of(k) {
    return this.sent.filter((s) => s.payload.k === k);
  }
}

/** A call that records link changes; `links` is what it holds. */
function fakeCall() {
  return {
    active: false,
    /** @type {Map<string, unknown>} */
    links: new Map(),
    /** @type {[string, boolean][]} */
    synced: [],
    /** @type {[string, any][]} */
    handled: [],
    syncPeer(id, inCall) {
      this.synced.push([id, inCall]);
      if (inCall) this.links.set(id, {});
      else this.links.delete(id);
    },
    handle(from, body) {
      this.handled.push([from, body.k]);
    },
  };
}

const presence = (name, extra = {}) => ({
  k: "presence",
  name,
  voice: { in: false, muted: false, deaf: false, cam: false, screen: false, rec: false, ago: 0 },
  st: "",
  pv: "",
  hue: -1,
  r: false,
  ...extra,
});

/**
 * A session with everything around it recorded.
 * @param {{meta?: any, name?: string, pic?: string}} [o]
 */
function make(o = {}) {
  const channel = new FakeChannel();
  const call = fakeCall();
  const live = new AbortController();
  const page = { hidden: false };
  const events = { changed: 0, named: 0, unread: 0, down: 0, cues: /** @type {string[]} */ ([]) };
  /** @type {boolean[]} */
  const welcomes = [];
  /** @type {string[][]} */
  const typing = [];
  /** @type {string[]} */
  const restyled = [];
  const own = { name: o.name ?? "Me", status: "" };
  const model = createModel({ me: () => ({ id: channel.id ?? "", name: own.name }), send: (p) => void channel.send(p) });
  const session = createRoomSession({
    channel,
    clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) },
    chat: { ...model, restyle: (id) => void restyled.push(id) },
    call,
    derivedName: DERIVED,
    meta: o.meta ?? null,
    me: () => ({
      name: own.name,
      st: own.status,
      pv: "pv1",
      voice: { in: call.active, muted: false, deaf: false, cam: false, screen: false, rec: false, ago: 0 },
      since: 0,
    }),
    look: () => ({ pic: "", hue: 200 }),
    profile: () => ({ pv: "pv1", pic: o.pic ?? "", about: "hello", hue: 200 }),
    hidden: () => page.hidden,
    signal: live.signal,
    view: {
      changed: () => void events.changed++,
      named: () => void events.named++,
      typing: (names) => void typing.push(names),
      unread: () => void events.unread++,
      cue: (name) => void events.cues.push(name),
      down: () => void events.down++,
      welcome: (again) => void welcomes.push(again),
    },
  });
  const lines = () => model.messages.filter((m) => m.sys).map((m) => m.text);
  return { channel, call, live, page, events, welcomes, typing, model, session, own, lines, restyled };
}

/** A session welcomed as `id` with members that have sent their presences. */
function joined(id, members = {}, o = {}) {
  const r = make(o);
  r.channel.welcome(id, Object.keys(members));
  for (const [peer, name] of Object.entries(members)) r.channel.msg(peer, presence(name));
  r.channel.sent.length = 0;
  return r;
}

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"], now: T0 }));
afterEach(() => mock.timers.reset());

describe("history hand-over", () => {
  test("only the member with the smallest relay id among those it holds hands the history over", () => {
    const cases = [
      { me: "m", others: {}, newcomer: "n", sends: true }, // alone: always
      { me: "a", others: { b: "Bea", c: "Cy" }, newcomer: "n", sends: true },
      { me: "b", others: { a: "Al", c: "Cy" }, newcomer: "n", sends: false },
      { me: "c", others: { a: "Al", b: "Bea" }, newcomer: "n", sends: false },
      // the newcomer is not among the members yet, however small its id
      { me: "a", others: { b: "Bea", c: "Cy" }, newcomer: "0", sends: true },
    ];
    for (const c of cases) {
      const { channel, model } = joined(c.me, c.others);
      assert.equal(model.sendText("before you came"), "sent");
      channel.sent.length = 0;
      channel.emit("peer-join", { id: c.newcomer });
      const sent = channel.of("history");
      assert.equal(sent.length, c.sends ? 1 : 0, JSON.stringify(c));
      if (!c.sends) continue;
      assert.equal(sent[0].to, c.newcomer);
      assert.deepEqual(
        sent[0].payload.msgs.map((m) => m.text),
        ["before you came"],
      );
      assert.equal("meta" in sent[0].payload, false, "no room name was ever set");
    }
  });

  test("a room whose only past is its name hands over one empty history; a remembered name is never handed over", () => {
    const renamed = joined("a");
    renamed.session.renameTo("Loft");
    renamed.channel.sent.length = 0;
    renamed.channel.emit("peer-join", { id: "n" });
    const sent = renamed.channel.of("history");
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].payload.msgs, []);
    assert.deepEqual(sent[0].payload.meta, { name: "Loft", ts: T0, by: "Me" });

    const remembered = joined("a", {}, { meta: { name: "Old name", ts: 0 } });
    assert.equal(remembered.session.nameNow(), "Old name");
    remembered.channel.emit("peer-join", { id: "n" });
    assert.deepEqual(remembered.channel.of("history"), []);
  });

  test("a history counts only from a member the welcome listed, within a minute of it", () => {
    const history = (text) => ({
      k: "history",
      msgs: [{ id: `id-${text}`, from: "a", name: "Al", text, ts: T0 - 1000, ttl: 0, rx: {} }],
      meta: { name: "Loft", ts: T0 - 500, by: "Al" },
    });
    const r = make();
    r.channel.welcome("n", ["a"]);
    r.channel.msg("x", presence("Xi")); // a member, but not one that was here before
    r.channel.msg("x", history("from a later member"));
    r.channel.msg("a", history("handed over"));
    assert.deepEqual(
      r.model.messages.filter((m) => !m.sys).map((m) => m.text),
      ["handed over"],
    );
    // the name comes quietly: no chat line
    assert.equal(r.session.nameNow(), "Loft");
    assert.equal(r.lines().some((l) => l.includes("renamed")), false);

    mock.timers.tick(60_001);
    r.channel.msg("a", history("too late"));
    assert.equal(r.model.messages.some((m) => m.text === "too late"), false);

    // a welcome without a list: any member with a presence, and only such
    const open = make();
    open.channel.id = "n";
    open.channel.ready = true;
    open.channel.emit("welcome", { id: "n" });
    open.channel.msg("s", history("from a stranger"));
    open.channel.msg("a", presence("Al"));
    open.channel.msg("a", history("from a member"));
    assert.deepEqual(
      open.model.messages.filter((m) => !m.sys).map((m) => m.text),
      ["from a member"],
    );
  });
});

describe("presence and leave", () => {
  test("a newcomer's presence: a chat line, an answer to it alone, one profile request per tag, a call link", () => {
    const { channel, call, lines, session } = joined("m");
    channel.msg("n", presence("  Nia ", { r: true, pv: "tag1", voice: { in: true, ago: 5000 } }));
    assert.deepEqual(lines().slice(-1), ["Nia joined"]);
    const answers = channel.of("presence");
    assert.equal(answers.length, 1);
    assert.equal(answers[0].to, "n");
    assert.equal(answers[0].payload.r, false);
    assert.equal(answers[0].payload.name, "Me");
    assert.deepEqual(channel.of("profq"), [{ payload: { k: "profq" }, to: "n" }]);
    assert.deepEqual(call.synced, [["n", true]]);
    assert.equal(session.peers.get("n")?.since, T0 - 5000);

    // the same tag again is not asked for again, a new one is
    channel.msg("n", presence("Nia", { pv: "tag1" }));
    channel.msg("n", presence("Nia", { pv: "tag2" }));
    assert.equal(channel.of("profq").length, 2);
  });

  test("presence fields are cleaned as they are kept", () => {
    const cases = [
      [{ hue: 359.6 }, "hue", 360],
      [{ hue: 360 }, "hue", -1],
      [{ hue: -1 }, "hue", -1],
      [{ hue: "12" }, "hue", -1],
      [{ hue: undefined }, "hue", -1],
      [{ pv: "x".repeat(40) }, "pv", "x".repeat(16)],
      [{ pv: 7 }, "pv", ""],
      [{ name: "" }, "name", "Anonymous"],
      [{ st: "s".repeat(100) }, "st", "s".repeat(64)],
      [{ voice: { in: true, ago: 7 * 86_400_000 } }, "since", T0],
      [{ voice: { in: true, ago: -5 } }, "since", T0],
      [{ voice: { in: true, ago: "soon" } }, "since", T0],
      [{ voice: { in: false, ago: 100 } }, "since", 0],
      [{ voice: "yes" }, "voice", { in: false, muted: false, deaf: false, cam: false, screen: false, rec: false }],
    ];
    for (const [fields, key, want] of cases) {
      const { channel, session } = joined("m");
      channel.msg("p", presence("Pat", fields));
      assert.deepEqual(session.peers.get("p")?.[key], want, JSON.stringify(fields));
    }
  });

  test("everyone lists the user first, then the members by name; a leave takes a member out", () => {
    const { channel, call, lines, session, events } = joined("m", { z: "Zoe", a: "Ann" });
    call.active = true;
    channel.msg("z", presence("Zoe", { voice: { in: true } }));
    assert.deepEqual(events.cues, ["join"]);
    assert.deepEqual(
      session.everyone().map((p) => [p.name, p.self]),
      [
        ["Me", true],
        ["Ann", false],
        ["Zoe", false],
      ],
    );
    channel.emit("peer-leave", { id: "z" });
    assert.deepEqual(lines().slice(-1), ["Zoe left"]);
    assert.deepEqual(events.cues, ["join", "leave"]);
    assert.deepEqual(call.synced.slice(-1), [["z", false]]);
    assert.equal(session.peers.has("z"), false);

    // someone who never sent a presence leaves without a word
    const before = lines().length;
    channel.emit("peer-leave", { id: "ghost" });
    assert.equal(lines().length, before);
  });

  test("profiles and typing count only from members; a profile request is answered to anyone", async () => {
    const { channel, session, typing, restyled } = joined("m", { a: "Ann" });
    const looks = restyled.length;
    channel.msg("s", { k: "prof", pv: "t", pic: "", about: "stranger", hue: 10 });
    channel.msg("s", { k: "typing" });
    assert.equal(session.profiles.has("s"), false);
    assert.deepEqual(session.typing(), []);

    channel.msg("a", { k: "prof", pv: "t", pic: "", about: "hi", hue: 10 });
    assert.equal(session.profiles.get("a")?.about, "hi");
    assert.equal(session.hueFor("a"), 10);
    // the member's rows follow their new colour
    assert.deepEqual(restyled.slice(looks), ["a"]);

    channel.msg("s", { k: "profq" });
    await Promise.resolve();
    assert.deepEqual(channel.of("prof").map((s) => s.to), ["s"]);

    // typing shows for 4.5 s after the last "typing", and ends with a message
    channel.msg("a", { k: "typing" });
    assert.deepEqual(typing.at(-1), ["Ann"]);
    channel.msg("a", presence("Ann", { st: "busy" }));
    assert.deepEqual(session.typing(), ["Ann"], "a fresh presence keeps the typing mark");
    mock.timers.tick(4600);
    assert.deepEqual(typing.at(-1), []);
    channel.msg("a", { k: "typing" });
    channel.msg("a", { k: "vave", id: "v1", text: "done", name: "Ann" });
    assert.deepEqual(typing.at(-1), []);
    assert.deepEqual(session.typing(), []);
  });

  test("a profile reply the relay would refuse goes again without its picture", async () => {
    const { channel } = joined("m", { a: "Ann" }, { pic: "data:image/png;base64,AAAA" });
    channel.refuse = (p) => p.k === "prof" && p.pic !== "";
    channel.msg("a", { k: "profq" });
    for (let i = 0; i < 3; i++) await Promise.resolve();
    assert.deepEqual(
      channel.of("prof").map((s) => [s.to, s.payload.pic, s.payload.about]),
      [
        ["a", "data:image/png;base64,AAAA", "hello"],
        ["a", "", "hello"],
      ],
    );
  });

  test("the user's typing goes out at most once every 3 s", () => {
    const { channel, session } = joined("m");
    session.typed();
    mock.timers.tick(1000);
    session.typed();
    mock.timers.tick(2000);
    session.typed();
    mock.timers.tick(1);
    session.typed();
    assert.equal(channel.of("typing").length, 2);
  });

  test("after a message of mine the next keystroke says typing again at once", () => {
    const { channel, session } = joined("m", { a: "Ann" });
    session.typed();
    mock.timers.tick(500);
    session.typed();
    assert.equal(channel.of("typing").length, 1, "still within the 3 s");
    // the others clear my typing line at the message
    session.said();
    session.typed();
    assert.equal(channel.of("typing").length, 2);
    mock.timers.tick(1000);
    session.typed();
    assert.equal(channel.of("typing").length, 2, "and then again at most once every 3 s");
  });
});

describe("renames", () => {
  test("a live rename counts from a member under its member-list name, and the later one wins", () => {
    const { channel, lines, session, events } = joined("m", { a: "Ann" });
    channel.msg("s", { k: "meta", name: "Hijacked", by: "Ann" }, T0);
    assert.equal(session.nameNow(), DERIVED);

    channel.msg("a", { k: "meta", name: "Loft", by: "Somebody else" }, T0);
    assert.equal(session.nameNow(), "Loft");
    assert.deepEqual(lines().slice(-1), ["Ann renamed the room to “Loft”"]);
    assert.equal(events.named, 1);

    // the same time keeps the held name; an earlier one is too old
    channel.msg("a", { k: "meta", name: "Same time" }, T0);
    channel.msg("a", { k: "meta", name: "Earlier" }, T0 - 1);
    assert.equal(session.nameNow(), "Loft");

    channel.msg("a", { k: "meta", name: "" }, T0 + 1);
    assert.equal(session.nameNow(), DERIVED);
    assert.deepEqual(lines().slice(-1), ["Ann reset the room name"]);
    assert.deepEqual(session.meta(), { name: "", ts: T0 + 1, by: "Ann" });
  });

  test("a rename from a sender without a presence waits for it: the newest one of each, for 20 s", () => {
    const { channel, lines, session } = joined("n");
    channel.msg("a", { k: "meta", name: "Old", by: "Ann" }, T0);
    channel.msg("a", { k: "meta", name: "Loft", by: "Ann" }, T0 + 1);
    assert.equal(session.nameNow(), DERIVED);
    channel.msg("a", presence("Ann"));
    assert.equal(session.nameNow(), "Loft");
    assert.deepEqual(lines(), ["Ann renamed the room to “Loft”"]);
    channel.msg("a", presence("Ann"));
    assert.equal(lines().length, 1, "applied once");

    // too long without a presence, or gone meanwhile: dropped
    channel.msg("b", { k: "meta", name: "Late", by: "Bo" }, T0 + 2);
    mock.timers.tick(20_001);
    channel.msg("b", presence("Bo"));
    channel.msg("c", { k: "meta", name: "Gone", by: "Cy" }, Date.now());
    channel.emit("peer-leave", { id: "c" });
    channel.msg("c", presence("Cy"));
    assert.equal(session.nameNow(), "Loft");

    // one held per sender, at most 16 senders
    for (let i = 0; i < 17; i++) channel.msg(`s${i}`, { k: "meta", name: `N${i}`, by: "S" }, Date.now() + i);
    channel.msg("s0", presence("S0"));
    assert.equal(session.nameNow(), "Loft", "the oldest gave way");
    channel.msg("s16", presence("S16"));
    assert.equal(session.nameNow(), "N16");
  });

  test("renaming back to the derived name stores an empty name and is broadcast", () => {
    const { channel, lines, session } = joined("m");
    session.renameTo(`  ${DERIVED}  `);
    assert.deepEqual(lines().slice(-1), [`You renamed the room to “${DERIVED}”`]);
    assert.deepEqual(channel.of("meta").map((s) => [s.to, s.payload]), [[null, { k: "meta", name: "", ts: T0, by: "Me" }]]);
    session.renameTo("");
    assert.deepEqual(lines().slice(-1), ["You reset the room name"]);
  });

  test("a handed-over name from far ahead is dropped; a remembered name gives way to any real change", () => {
    const hand = (ts) => ({ k: "history", msgs: [], meta: { name: "Pinned", ts, by: "Al" } });
    const r = make({ meta: { name: "Remembered", ts: 0 } });
    r.channel.welcome("n", ["a"]);
    r.channel.msg("a", hand(T0 + 15 * 60_000 + 1));
    assert.equal(r.session.nameNow(), "Remembered");
    r.channel.msg("a", hand(T0 + 15 * 60_000));
    assert.equal(r.session.nameNow(), "Pinned");
  });

  test("a member who changes its display name shows as such", () => {
    const { channel, lines } = joined("m", { a: "Ann" });
    channel.msg("a", presence("Bea"));
    assert.deepEqual(lines().slice(-1), ["Ann is now Bea"]);
  });
});

describe("reconnection", () => {
  test("down once, then welcomed again: members are rebuilt, what is stale meanwhile is dropped", () => {
    const { channel, call, session, events, welcomes, model, lines } = joined("m", { a: "Ann", b: "Bo" });
    assert.deepEqual(welcomes, [false]);
    channel.msg("a", { k: "prof", pv: "t", pic: "", about: "hi", hue: 10 });
    call.active = true;
    channel.msg("a", presence("Ann", { voice: { in: true } }));
    channel.msg("a", { k: "vave", id: "v1", text: "still here", name: "Ann" });

    channel.down();
    channel.down();
    assert.equal(events.down, 1);
    assert.equal(session.down(), true);
    assert.equal(session.peers.size, 0);
    assert.equal(call.links.size, 0, "every call link is dropped");

    // presences and negotiation in flight describe the old room
    channel.msg("b", presence("Bo"));
    channel.msg("a", { k: "sdp", sdp: "x" });
    channel.msg("a", { k: "ice" });
    assert.equal(session.peers.size, 0);
    assert.deepEqual(call.handled, []);

    channel.sent.length = 0;
    channel.welcome("m2", ["a", "b"]);
    assert.deepEqual(welcomes, [false, true]);
    assert.equal(session.down(), false);
    assert.equal(session.ownId(), "m2");
    assert.deepEqual(channel.of("presence").map((s) => [s.to, s.payload.r]), [[null, true]]);
    channel.msg("a", presence("Ann"));
    assert.deepEqual([...session.peers.keys()], ["a"]);
    // messages and profiles outlive the reconnection
    assert.equal(session.profiles.get("a")?.about, "hi");
    assert.equal(model.messages.some((m) => m.text === "still here"), true);
    assert.equal(lines().includes("Ann joined"), false);
  });

  test("a channel closed for good is no loss; after the end nothing is taken in", () => {
    const { channel, live, events, session, typing } = joined("m", { a: "Ann" });
    channel.closed = true;
    channel.down();
    assert.equal(events.down, 0);

    channel.msg("a", { k: "typing" });
    const drawn = typing.length;
    live.abort();
    const changed = events.changed;
    channel.msg("b", presence("Bo", { r: true }));
    channel.emit("peer-leave", { id: "a" });
    mock.timers.tick(5000);
    assert.equal(events.changed, changed);
    assert.equal(typing.length, drawn, "the typing line's timer ended with the session");
    assert.equal(session.peers.has("b"), false);
  });
});

describe("unread messages", () => {
  test("only messages that arrive while the page is hidden count, until it shows again", () => {
    const { session, page, events } = joined("m");
    session.incoming();
    assert.equal(session.unread(), 0);
    page.hidden = true;
    for (let i = 0; i < 3; i++) session.incoming();
    assert.equal(session.unread(), 3);
    assert.deepEqual(events.cues, ["message", "message", "message"]);
    page.hidden = false;
    session.seen();
    assert.equal(session.unread(), 0);
    assert.equal(events.unread, 4);
    session.seen();
    assert.equal(events.unread, 4);
  });
});
