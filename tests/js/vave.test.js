// The chat model without a document: cleaning of every payload field, author
// checks on edits and deletes, reactions and their limits, the log's bound,
// disappearing messages on a fake clock, history export and merge, and the
// history frames measured by really sealing them.

import { describe, test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { openRoom } from "../../public/js/crypto.js";
import {
  FRAME_MAX,
  HISTORY,
  MAX_MSGS,
  MAX_TEXT,
  QUICK,
  MORE,
  TTLS,
  cleanId,
  cleanName,
  cleanReply,
  cleanRx,
  createModel,
  frameBytes,
  grouped,
  historyPayloads,
  mentions,
  okEmoji,
  snippet,
  utf8Length,
} from "../../public/js/vave.js";

const T0 = Date.parse("2024-05-01T10:00:00Z");
const ME = "meMeMeMeMeMeMe16";
const BOB = "bobBobBobBobBob1";
const EVE = "eveEveEveEveEve1";

/**
 * A model with a recording view and a recording channel.
 * @param {{id?: string, name?: string}} [who]
 */
function make(who = {}) {
  const self = { id: who.id ?? ME, name: who.name ?? "Me" };
  const sent = [];
  const incoming = [];
  const calls = [];
  const view = {
    append: (m, prev, own) => calls.push(["append", m.id, prev?.id, own]),
    redraw: (m) => calls.push(["redraw", m.id]),
    redrawReactions: (m) => calls.push(["reactions", m.id]),
    renderAll: () => calls.push(["all"]),
    removed: (m) => calls.push(["removed", m.id]),
    notice: (text, kind) => calls.push(["notice", text, kind]),
  };
  const model = createModel({ me: () => self, send: (p) => sent.push(p), onIncoming: (m) => incoming.push(m), view });
  return { model, self, sent, incoming, calls };
}

const ids = (model) => model.messages.map((m) => m.id);

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"], now: T0 }));
afterEach(() => mock.timers.reset());

describe("cleaning", () => {
  test("cleanName removes controls and bidi marks, trims, keeps 32, never empty", () => {
    const cases = [
      ["Ada", "Ada"],
      ["  Ada  ", "Ada"],
      ["A\u0000d\u001Fa\u007F", "Ada"],
      ["\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069  ", "Anonymous"],
      ["x".repeat(40), "x".repeat(32)],
      ["", "Anonymous"],
      [null, "Anonymous"],
      [42, "Anonymous"],
      [{ toString: () => "Ada" }, "Anonymous"],
      ["<b>Ada</b>", "<b>Ada</b>"], // escaped when drawn, never stripped here
    ];
    for (const [input, want] of cases) assert.equal(cleanName(input), want, JSON.stringify(input));
  });

  test("cleanId, okEmoji, snippet and cleanReply", () => {
    assert.equal(cleanId("a".repeat(70)), "a".repeat(64));
    assert.equal(cleanId(7), "");
    const emoji = [
      ["👍", true],
      ["❤️", true],
      ["👍".repeat(8), true], // 16 code units
      ["👍".repeat(9), false], // 18
      ["©x", true], // any text that starts with a pictograph
      ["x👍", false],
      ["", false],
      [128077, false],
      ["__proto__", false],
    ];
    for (const [e, want] of emoji) assert.equal(okEmoji(e), want, String(e));
    assert.equal(snippet("  a \n\t b  "), " a b ");
    assert.equal(snippet("y".repeat(200)).length, 140);
    assert.equal(cleanReply(null), null);
    assert.equal(cleanReply({ id: 5, name: "x" }), null);
    assert.deepEqual(cleanReply({ id: "q".repeat(80), name: "\u202Eevil", text: "a\n\nb" }), {
      id: "q".repeat(64),
      name: "evil",
      text: "a b",
    });
    assert.deepEqual(cleanReply({ id: "r1", text: 3 }), { id: "r1", name: "Anonymous", text: "" });
  });

  test("cleanRx takes 20 emoji and 32 people each, drops bad keys and empty maps, keeps odd ids as data", () => {
    const people = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`p${i}`, `Name ${i}`]));
    const rx = {};
    for (let i = 0; i < 25; i++) rx[`${QUICK[0]}${i}`] = people;
    const out = cleanRx(rx);
    assert.equal(out.size, 20);
    assert.equal(out.get(`${QUICK[0]}0`).size, 32);

    const mixed = JSON.parse('{"no":{"a":"A"},"👍":{"__proto__":"Proto","x":"\\u202eX"},"❤️":{},"🔥":"str","😂":null}');
    const m = cleanRx(mixed);
    assert.deepEqual([...m.keys()], ["👍"]);
    assert.deepEqual([...m.get("👍")], [["__proto__", "Proto"], ["x", "X"]]);
    assert.equal(cleanRx("x").size, 0);
    assert.equal(cleanRx(null).size, 0);
  });
});

describe("live messages", () => {
  test("a vave needs a text id and visible text", () => {
    const { model, incoming } = make();
    for (const body of [{}, { id: 1, text: "hi" }, { id: "a", text: "   \n" }, { id: "b", text: 5 }, { id: "c" }, null]) {
      model.onVave(BOB, body, "Bob");
    }
    assert.equal(model.messages.length, 0);
    assert.equal(incoming.length, 0);
  });

  test("fields are cleaned one by one", () => {
    const { model, incoming, calls } = make();
    const long = ` ${"z".repeat(MAX_TEXT + 10)}`;
    const cases = [
      [{ id: "t1", text: "a", ttl: 30 }, { ttl: 0 }],
      [{ id: "t2", text: "a", ttl: "60" }, { ttl: 0 }],
      [{ id: "t3", text: "a" }, { ttl: 0 }],
      [{ id: "t4", text: "a", ttl: 600 }, { ttl: 600 }],
      [{ id: "n1", text: "a", name: " Robert\u202E " }, { name: "Robert" }],
      [{ id: "n2", text: "a", name: null }, { name: "Bob" }],
      [{ id: "n3", text: "a" }, { name: "Bob" }],
      [{ id: "x".repeat(90), text: long }, { id: "x".repeat(64), text: long.slice(0, MAX_TEXT) }],
      [{ id: "s1", text: "a", ts: "soon" }, { ts: T0 }],
      [{ id: "s2", text: "a", ts: T0 - 5000 }, { ts: T0 - 5000 }],
      [{ id: "r1", text: "a", re: { id: "q", name: "", text: "x\ny" } }, { re: { id: "q", name: "Anonymous", text: "x y" } }],
      [{ id: "r2", text: "a", re: "nope" }, { re: null }],
      [{ id: "h1", text: "<img src=x onerror=alert(1)>" }, { text: "<img src=x onerror=alert(1)>" }],
    ];
    for (const [body, want] of cases) {
      model.onVave(BOB, body, "Bob");
      const m = model.messages.at(-1);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(m[k], v, `${body.id.slice(0, 8)}.${k}`);
      assert.equal(m.from, BOB);
      assert.equal(m.rx.size, 0);
    }
    assert.equal(incoming.length, cases.length);
    assert.equal(calls.filter((c) => c[0] === "append").length, cases.length);

    // no member-list name and no name field: Anonymous
    model.onVave(EVE, { id: "e1", text: "hi" }, undefined);
    assert.equal(model.messages.at(-1).name, "Anonymous");
  });

  test("a held id, or a message already expired on arrival, is refused and raises nothing", () => {
    const { model, incoming } = make();
    model.onVave(BOB, { id: "m", text: "first" }, "Bob");
    model.onVave(EVE, { id: "m", text: "second" }, "Eve");
    // sender's clock two minutes behind, one-minute message: gone before it came
    model.onVave(BOB, { id: "late", text: "x", ttl: 60, ts: T0 - 120_000 }, "Bob");
    assert.deepEqual(ids(model), ["m"]);
    assert.equal(model.messages[0].text, "first");
    assert.equal(incoming.length, 1);
  });

  test("the 401st entry pushes the first out, message or system line, and redraws the whole log", () => {
    const { model, calls } = make();
    model.system("first line");
    for (let i = 1; i < MAX_MSGS; i++) model.onVave(BOB, { id: `m${i}`, text: "x" }, "Bob");
    assert.equal(model.messages.length, MAX_MSGS);
    assert.ok(!calls.some((c) => c[0] === "all"));
    const firstId = model.messages[0].id;
    model.onVave(BOB, { id: "m400", text: "x" }, "Bob");
    assert.equal(model.messages.length, MAX_MSGS);
    assert.equal(model.byId.has(firstId), false);
    assert.equal(model.messages[0].id, "m1");
    assert.deepEqual(calls.at(-1), ["all"]);
    model.system("another");
    assert.equal(model.messages[0].id, "m2");
  });
});

describe("reply quotes", () => {
  test("a quote of a held message shows its author and text; the claimed ones only for one not held", () => {
    const { model } = make();
    model.onVave(BOB, { id: "b1", text: "the real\n words", name: "Bob" }, "Bob");
    model.system("a line");
    const sysId = model.messages[1].id;
    const claim = (id) => ({ id, name: "Mallory", text: "words put in a mouth" });
    model.onVave(EVE, { id: "e1", text: "re held", re: claim("b1") }, "Eve");
    model.onVave(EVE, { id: "e2", text: "re gone", re: claim("gone") }, "Eve");
    model.onVave(EVE, { id: "e3", text: "re line", re: claim(sysId) }, "Eve");
    const quote = (id) => model.byId.get(id).re;
    assert.deepEqual(quote("e1"), { id: "b1", name: "Bob", text: "the real words" });
    assert.deepEqual(quote("e2"), { id: "gone", name: "Mallory", text: "words put in a mouth" });
    assert.equal(quote("e3").name, "Mallory", "a system line is no message to quote");
    // the quoted message arriving later with a history puts the quote right
    model.onHistory([{ id: "gone", from: BOB, name: "Bob", text: "what Bob said", ts: Date.now() - 9000, re: null, ttl: 0, rx: {} }]);
    assert.deepEqual(quote("e2"), { id: "gone", name: "Bob", text: "what Bob said" });
    // and a history's own entries quote what is held
    model.onHistory([{ id: "h1", from: EVE, name: "Eve", text: "old", ts: Date.now() - 8000, re: claim("b1"), ttl: 0, rx: {} }]);
    assert.deepEqual(quote("h1"), { id: "b1", name: "Bob", text: "the real words" });
  });
});

describe("edits and deletes", () => {
  test("only the author's relay id edits; blank texts and system lines never change", () => {
    const { model, calls } = make();
    model.onVave(BOB, { id: "m", text: "hello" }, "Bob");
    model.system("Bob joined");
    const sysId = model.messages[1].id;
    model.onEdit(EVE, { id: "m", text: "forged" });
    model.onEdit(BOB, { id: "m", text: "  " });
    model.onEdit(BOB, { id: "nope", text: "x" });
    model.onEdit(BOB, { id: sysId, text: "x" });
    model.onEdit(undefined, { id: sysId, text: "x" });
    assert.equal(model.messages[0].text, "hello");
    assert.equal(model.messages[0].edited, undefined);
    assert.equal(model.messages[1].text, "Bob joined");
    assert.ok(!calls.some((c) => c[0] === "redraw"));

    model.onEdit(BOB, { id: "m", text: "y".repeat(MAX_TEXT + 5) });
    assert.equal(model.messages[0].text.length, MAX_TEXT);
    assert.equal(model.messages[0].edited, true);
    assert.deepEqual(calls.at(-1), ["redraw", "m"]);
  });

  test("only the author deletes; a delete tells the composer and redraws everything", () => {
    const { model, calls } = make();
    model.onVave(BOB, { id: "m", text: "hello" }, "Bob");
    model.system("line");
    model.onDelete(EVE, { id: "m" });
    model.onDelete(BOB, { id: model.messages[1].id });
    assert.equal(model.messages.length, 2);
    model.onDelete(BOB, { id: "m" });
    assert.equal(model.byId.has("m"), false);
    assert.equal(model.messages.length, 1);
    assert.deepEqual(calls.slice(-2), [["removed", "m"], ["all"]]);
  });

  test("the user's own send, edit and delete", () => {
    const { model, sent, calls, self } = make();
    assert.equal(model.sendText("   "), "empty");
    self.id = "";
    assert.equal(model.sendText("hi"), "offline");
    assert.deepEqual(calls.at(-1), ["notice", "Still connecting. Try again in a moment.", "bad"]);
    assert.equal(sent.length, 0);
    self.id = ME;

    model.onVave(BOB, { id: "b1", text: "question\nwith  lines" }, "Bob");
    assert.equal(model.sendText(`  ${"w".repeat(MAX_TEXT + 3)}  `, { replyTo: model.messages[0], ttl: 600 }), "sent");
    const out = sent.at(-1);
    assert.deepEqual(Object.keys(out).sort(), ["id", "k", "name", "re", "text", "ttl"]);
    assert.equal(out.k, "vave");
    assert.equal(out.text.length, MAX_TEXT);
    assert.deepEqual(out.re, { id: "b1", name: "Bob", text: "question with lines" });
    assert.equal(out.ttl, 600);
    const mine = model.messages.at(-1);
    assert.equal(mine.id, out.id);
    assert.equal(mine.from, ME);
    assert.deepEqual(calls.at(-1), ["append", mine.id, "b1", true]);

    model.sendText("plain", { ttl: 0 });
    assert.deepEqual(Object.keys(sent.at(-1)).sort(), ["id", "k", "name", "text"]);
    const plain = model.messages.at(-1);

    assert.equal(model.editOwn(plain, " plain "), "same");
    assert.equal(model.editOwn(model.messages[0], "not mine"), "refused");
    const before = sent.length;
    assert.equal(model.editOwn(plain, "changed"), "sent");
    assert.deepEqual(sent.at(-1), { k: "edit", id: plain.id, text: "changed" });
    assert.equal(sent.length, before + 1);
    assert.equal(plain.edited, true);

    assert.equal(model.deleteOwn(model.messages[0]), false);
    assert.equal(model.deleteOwn(plain), true);
    assert.deepEqual(sent.at(-1), { k: "del", id: plain.id });
    assert.equal(model.byId.has(plain.id), false);

    // after a reconnection under a new relay id, earlier messages are no longer mine
    self.id = "newIdNewIdNewId1";
    assert.equal(model.isOwn(mine), false);
    assert.equal(model.deleteOwn(mine), false);
  });
});

describe("sends that do not get through", () => {
  test("each kind says so: on its row, or in a toast for a delete; an edit under a later relay id may not count", async () => {
    const self = { id: ME, name: "Me" };
    const calls = [];
    /** what the channel answers for each payload, by kind */
    const answer = { vave: undefined, edit: undefined, del: undefined, react: undefined };
    const model = createModel({
      me: () => self,
      send: (p) => Promise.resolve(answer[p.k]),
      view: {
        redraw: (m) => calls.push(["redraw", m.id]),
        notice: (text, kind) => calls.push(["notice", text, kind]),
      },
    });
    const flush = () => new Promise((r) => setImmediate(r));
    answer.vave = new Error("Not sent");
    model.sendText("lost");
    const lost = model.messages[0];
    answer.vave = undefined;
    model.sendText("fine");
    const fine = model.messages[1];
    await flush();
    assert.equal(lost.unsent, "Not sent");
    assert.equal(fine.unsent, undefined);
    assert.deepEqual(calls, [["redraw", lost.id]]);
    assert.equal("unsent" in model.history()[0], false, "never handed over");

    answer.react = new Error("May not have reached everyone");
    model.toggleReaction(fine, "👍");
    await flush();
    assert.equal(fine.unsent, "Reaction may not have reached everyone");

    // taken, but only after the relay gave a new id: the others hold it under the old one
    calls.length = 0;
    model.editOwn(fine, "fine, edited");
    self.id = "newNewNewNewNew1";
    await flush();
    assert.equal(fine.unsent, "Edit may not have reached everyone");
    self.id = ME;
    answer.del = new Error("Not sent");
    model.deleteOwn(lost);
    await flush();
    assert.deepEqual(calls.filter((c) => c[0] === "notice"), [["notice", "Delete for everyone not sent", "bad"]]);

    // an own message of an earlier relay id cannot be edited
    self.id = "newNewNewNewNew1";
    assert.equal(model.editOwn(fine, "again"), "refused");
    model.destroy();
  });
});

describe("reactions", () => {
  test("toggles by relay id with the member-list name; empty emoji go away", () => {
    const { model, calls } = make();
    model.onVave(BOB, { id: "m", text: "hi" }, "Bob");
    model.onReact(EVE, { id: "m", e: "👍", on: true }, "Eve");
    model.onReact(BOB, { id: "m", e: "👍", on: 1 }, null);
    const rx = model.messages[0].rx;
    assert.deepEqual([...rx.get("👍")], [[EVE, "Eve"], [BOB, "Anonymous"]]);
    assert.deepEqual(calls.at(-1), ["reactions", "m"]);
    model.onReact(EVE, { id: "m", e: "👍", on: false }, "Eve");
    model.onReact(BOB, { id: "m", e: "👍" }, "Bob");
    assert.equal(rx.size, 0);
  });

  test("bad keys, unknown ids and system lines take no reaction", () => {
    const { model } = make();
    model.onVave(BOB, { id: "m", text: "hi" }, "Bob");
    model.system("line");
    const sysId = model.messages[1].id;
    model.onReact(EVE, { id: "m", e: "👍".repeat(9), on: true }, "Eve");
    model.onReact(EVE, { id: "m", e: "__proto__", on: true }, "Eve");
    model.onReact(EVE, { id: "m", e: ["👍"], on: true }, "Eve");
    model.onReact(EVE, { id: "gone", e: "👍", on: true }, "Eve");
    model.onReact(EVE, { id: sysId, e: "👍", on: true }, "Eve");
    assert.equal(model.messages[0].rx.size, 0);
    assert.equal(model.messages[1].rx, undefined);
    model.onReact("__proto__", { id: "m", e: "❤️", on: true }, "Proto");
    assert.deepEqual([...model.messages[0].rx.get("❤️")], [["__proto__", "Proto"]]);
    assert.equal(Object.getPrototypeOf(model.history()[0].rx["❤️"]), Object.prototype);
    assert.equal(model.history()[0].rx["❤️"]["__proto__"], "Proto");
  });

  test("a message holds at most 20 emoji and 32 people on each", () => {
    const { model } = make();
    model.onVave(BOB, { id: "m", text: "hi" }, "Bob");
    const rx = model.messages[0].rx;
    for (let i = 0; i < 25; i++) model.onReact(EVE, { id: "m", e: `👍${i}`, on: true }, "Eve");
    assert.equal(rx.size, 20);
    for (let i = 0; i < 40; i++) model.onReact(`peer${i}`, { id: "m", e: "👍0", on: true }, `P${i}`);
    assert.equal(rx.get("👍0").size, 32);
    model.onReact(EVE, { id: "m", e: "👍0", on: false }, "Eve"); // taking back always works
    assert.equal(rx.get("👍0").size, 31);
  });

  test("the user's own toggle sends what it did, and needs a relay id", () => {
    const { model, sent, self } = make();
    model.onVave(BOB, { id: "m", text: "hi" }, "Bob");
    const m = model.messages[0];
    assert.equal(model.toggleReaction(m, "🔥"), true);
    assert.deepEqual(sent.at(-1), { k: "react", id: "m", e: "🔥", on: true });
    assert.equal(model.toggleReaction(m, "🔥"), true);
    assert.deepEqual(sent.at(-1), { k: "react", id: "m", e: "🔥", on: false });
    assert.equal(m.rx.size, 0);
    self.id = "";
    assert.equal(model.toggleReaction(m, "🔥"), false);
    assert.equal(sent.length, 2);
  });
});

describe("disappearing messages", () => {
  test("one timer removes each entry at ts + ttl and redraws", () => {
    const { model, calls } = make();
    model.onVave(BOB, { id: "a", text: "x", ttl: 60, ts: T0 }, "Bob");
    model.onVave(BOB, { id: "b", text: "x", ttl: 600, ts: T0 }, "Bob");
    model.onVave(BOB, { id: "c", text: "x" }, "Bob");
    model.system("never goes");
    mock.timers.tick(59_999);
    assert.deepEqual(ids(model).slice(0, 3), ["a", "b", "c"]);
    mock.timers.tick(100);
    assert.deepEqual(ids(model).slice(0, 2), ["b", "c"]);
    assert.deepEqual(calls.at(-1), ["all"]);
    mock.timers.tick(540_000);
    assert.deepEqual(ids(model).slice(0, 1), ["c"]);
    mock.timers.tick(86_400_000 * 3);
    assert.equal(model.messages.length, 2);
  });

  test("the sender's clock decides: ahead lasts longer, and history() never hands out the expired", () => {
    const { model } = make();
    model.onVave(BOB, { id: "ahead", text: "x", ttl: 60, ts: T0 + 120_000 }, "Bob");
    model.onVave(BOB, { id: "now", text: "x", ttl: 60, ts: T0 }, "Bob");
    mock.timers.tick(61_000);
    assert.deepEqual(ids(model), ["ahead"]);
    mock.timers.tick(120_000);
    assert.deepEqual(ids(model), []);

    model.onVave(BOB, { id: "soon", text: "x", ttl: 60, ts: T0 + 181_000 }, "Bob");
    // the entry is still in the log for a moment after its time; it is not handed over
    mock.timers.setTime(T0 + 181_000 + 60_000);
    assert.deepEqual(model.history(), []);
  });

  test("a merged history's expiry is scheduled too, and expiry leaves the composer alone", () => {
    const { model, calls } = make();
    model.onHistory([{ id: "h", from: BOB, name: "Bob", text: "x", ts: T0 - 30_000, ttl: 60 }]);
    mock.timers.tick(30_100);
    assert.equal(model.messages.length, 0);
    assert.ok(!calls.some((c) => c[0] === "removed"));
  });
});

describe("history", () => {
  test("export: last 100 messages in log order, no system lines, the record's fields", () => {
    const { model } = make();
    for (let i = 0; i < 120; i++) model.onVave(BOB, { id: `m${i}`, text: `t${i}`, ts: T0 + i }, "Bob");
    model.system("line");
    model.onEdit(BOB, { id: "m119", text: "edited" });
    model.onReact(EVE, { id: "m119", e: "👍", on: true }, "Eve");
    const list = model.history();
    assert.equal(list.length, HISTORY);
    assert.equal(list[0].id, "m20");
    const last = list.at(-1);
    assert.deepEqual(last, {
      id: "m119",
      from: BOB,
      name: "Bob",
      text: "edited",
      ts: T0 + 119,
      re: null,
      ttl: 0,
      edited: true,
      rx: { "👍": { [EVE]: "Eve" } },
    });
    assert.equal(Object.hasOwn(list[0], "edited"), false);
    assert.deepEqual(JSON.parse(JSON.stringify(list)), list);
  });

  test("merge: skips what fails, cuts what is long, and drops the entries the mends name", () => {
    const { model, incoming, calls } = make();
    const good = (id, extra = {}) => ({ id, from: BOB, name: "Bob", text: "hi", ts: T0 - 1000, ...extra });
    model.onVave(BOB, { id: "held", text: "x", ts: T0 - 500 }, "Bob");
    model.onHistory([
      null,
      "text",
      good("noid", { id: 4 }),
      good("notext", { text: null }),
      good("held"),
      good("badts", { ts: "1" }),
      good("nants", { ts: NaN }),
      good("future", { ts: T0 + 15 * 60_000 + 1 }),
      good("nearfuture", { ts: T0 + 15 * 60_000 }),
      good("mine", { from: ME }),
      good("minelong", { from: `${ME}trailing` }),
      good("gone", { ttl: 60, ts: T0 - 61_000 }),
      good("blank", { text: "   " }),
      good("long", { from: "x".repeat(40), name: "\u2066Z".repeat(30), text: "q".repeat(MAX_TEXT + 1), ttl: "60" }),
      good("edited", { edited: "yes", rx: { "👍": { a: "A" }, bad: { b: "B" } }, re: { id: "held", text: "x" } }),
      good("dup"),
      good("dup", { text: "second" }),
    ]);
    assert.deepEqual(ids(model).sort(), ["blank", "dup", "edited", "held", "long", "nearfuture"]);
    const byId = model.byId;
    assert.equal(byId.get("blank").text, "   ");
    assert.equal(byId.get("long").from, "x".repeat(16));
    assert.equal(byId.get("long").name, "Z".repeat(30));
    assert.equal(byId.get("long").text.length, MAX_TEXT);
    assert.equal(byId.get("long").ttl, 0);
    assert.equal(byId.get("edited").edited, true);
    assert.deepEqual([...byId.get("edited").rx.keys()], ["👍"]);
    // the quoted message is held: its author shows, not the quote's missing name
    assert.deepEqual(byId.get("edited").re, { id: "held", name: "Bob", text: "x" });
    assert.equal(byId.get("dup").text, "hi");
    assert.equal(incoming.length, 1); // only the live one
    assert.equal(calls.filter((c) => c[0] === "all").length, 1);

    model.onHistory({ msgs: [good("obj")] });
    model.onHistory([good("held")]);
    assert.equal(calls.filter((c) => c[0] === "all").length, 1);
  });

  test("merge: last 100 of a list, sorted by time with equal times in order, trimmed to the log's bound", () => {
    const { model } = make();
    model.system("Ann joined"); // ts T0
    const list = Array.from({ length: 150 }, (_, i) => ({
      id: `h${i}`,
      from: BOB,
      name: "Bob",
      text: "x",
      ts: i < 140 ? T0 - 200_000 + i * 1000 : T0 + (i - 140) * 1000,
    }));
    list.push({ id: "tieA", from: BOB, name: "Bob", text: "x", ts: T0 }, { id: "tieB", from: BOB, name: "Bob", text: "x", ts: T0 });
    model.onHistory(list);
    const order = ids(model);
    assert.equal(model.messages.length, 1 + HISTORY);
    assert.equal(order[0], "h52");
    // the line already shown sits among the history by time; equal times keep their order
    const joined = model.messages.findIndex((m) => m.sys);
    assert.deepEqual(order.slice(joined - 1, joined + 5), ["h139", order[joined], "h140", "tieA", "tieB", "h141"]);
    assert.equal(order.at(-1), "h149");

    const full = make();
    for (let i = 0; i < MAX_MSGS; i++) full.model.onVave(BOB, { id: `l${i}`, text: "x", ts: T0 }, "Bob");
    full.model.onHistory([{ id: "old", from: EVE, name: "Eve", text: "x", ts: T0 - 1 }]);
    assert.equal(full.model.messages.length, MAX_MSGS);
    assert.equal(full.model.byId.has("old"), false); // the oldest gives way, even when it just came
    assert.equal(full.model.messages[0].id, "l0");
  });

  test("without an own relay id no entry counts as mine, so none is dropped for it", () => {
    const { model } = make({ id: "" });
    model.onHistory([{ id: "a", from: "", name: "X", text: "x", ts: T0 }]);
    assert.equal(model.messages.length, 1);
    assert.equal(model.isOwn(model.messages[0]), false);
  });
});

describe("history frames", () => {
  const SECRET = "q3R_x-9ZpLmN0aBcDeFgHA";
  const NEWCOMER = "nEwCoMeRnEwCoMe1";

  /** The relay frame exactly as the channel would write it for this payload. */
  async function frameOf(room, payload) {
    const body = { ...payload, f: ME, n: crypto.randomUUID(), ts: Date.now() };
    const d = await room.seal(body);
    return JSON.stringify({ t: "msg", to: NEWCOMER, d });
  }

  /** A full history of 100 messages whose texts are 4,000 characters of one script. */
  function script(first, span) {
    const { model } = make();
    for (let i = 0; i < HISTORY; i++) {
      let text = "";
      for (let j = 0; text.length < MAX_TEXT; j++) text += String.fromCodePoint(first + ((i * 7 + j) % span));
      model.onVave(BOB, { id: crypto.randomUUID(), text: text.slice(0, MAX_TEXT), ts: T0 - 1000 + i }, "Bob");
      model.onReact(EVE, { id: model.messages.at(-1).id, e: "👍", on: true }, "Eve");
    }
    return model;
  }

  test("frameBytes is the sealed frame's size, counted with room for longer relay ids", async () => {
    const room = await openRoom(SECRET);
    for (const text of ["", "ascii", "日本語のテキスト", "emoji 🎉🎉", "\u0001\u0002 controls", "\ud800 lone"]) {
      const payload = { k: "history", msgs: [{ id: "a", text }], meta: { name: "Zimmer", ts: T0, by: "Ann" } };
      const real = Buffer.byteLength(await frameOf(room, payload));
      const counted = frameBytes(utf8Length(JSON.stringify(payload)));
      // the count assumes 64-character ids where the relay gives 16 and a 16-digit time
      assert.ok(counted >= real && counted - real <= 140, `${text}: ${counted} vs ${real}`);
    }
    assert.equal(utf8Length("a\u00e9\u65e5\ud83c\udf89\ud800"), 1 + 2 + 3 + 4 + 3);
  });

  const scripts = [
    ["CJK", 0x4e00, 2000],
    ["Devanagari", 0x0900, 0x70],
    ["emoji", 0x1f600, 0x40],
    ["control characters", 0x01, 0x1e], // JSON writes each as six bytes
  ];
  for (const [label, first, span] of scripts) {
    test(`100 messages of 4,000 characters in ${label} arrive whole in frames the relay accepts`, async () => {
      const room = await openRoom(SECRET);
      const model = script(first, span);
      const meta = { name: "名前".repeat(20), ts: T0 - 5, by: "Ann" };
      const payloads = model.historyPayloads(meta);
      for (const p of payloads) {
        const size = Buffer.byteLength(await frameOf(room, p));
        assert.ok(size <= FRAME_MAX, `${label}: a frame of ${size} bytes`);
        assert.deepEqual(p.meta, meta);
        assert.equal(p.k, "history");
      }
      // every message goes, in order, with its reactions, and frames are shared where they can be
      const sent = payloads.flatMap((p) => p.msgs);
      assert.deepEqual(sent, model.history());
      for (let i = 0; i + 1 < payloads.length; i++) {
        const merged = { ...payloads[i], msgs: [...payloads[i].msgs, payloads[i + 1].msgs[0]] };
        assert.ok(frameBytes(utf8Length(JSON.stringify(merged))) > FRAME_MAX, `frame ${i} had room for one more`);
      }

      // and the newcomer takes all of it
      const newcomer = make({ id: NEWCOMER });
      for (const p of payloads) newcomer.model.onHistory(JSON.parse(JSON.stringify(p.msgs)));
      assert.deepEqual(newcomer.model.history(), model.history());
    });
  }

  test("a message that cannot fit alone travels alone with its reactions cut to fit", async () => {
    const room = await openRoom(SECRET);
    const { model } = make();
    model.onVave(BOB, { id: "before", text: "small", ts: T0 - 3 }, "Bob");
    model.onVave(BOB, { id: "big", text: "\u0001".repeat(MAX_TEXT), ts: T0 - 2 }, "Bob");
    model.onVave(BOB, { id: "after", text: "small", ts: T0 - 1 }, "Bob");
    const big = model.byId.get("big");
    // 20 emoji × 32 people with long, escape-heavy ids and names: far beyond one frame
    const emoji = [...QUICK, ...MORE].slice(0, 20);
    for (const e of emoji) {
      for (let p = 0; p < 32; p++) model.onReact(`\u0002${e}${p}`.padEnd(64, "\u0003"), { id: "big", e, on: true }, "\u00e9".repeat(32));
    }
    assert.equal(big.rx.size, 20);

    const payloads = historyPayloads(model.history(), null);
    assert.deepEqual(payloads.map((p) => p.msgs.map((m) => m.id)), [["before"], ["big"], ["after"]]);
    assert.equal(Object.hasOwn(payloads[0], "meta"), false);
    const cut = payloads[1].msgs[0];
    const size = Buffer.byteLength(await frameOf(room, payloads[1]));
    assert.ok(size <= FRAME_MAX, `${size} bytes`);
    assert.ok(size > FRAME_MAX - 2000, "the cut keeps as many reactions as fit");
    // a prefix of the reactions, in order, and the rest of the message untouched
    const kept = Object.entries(cut.rx);
    assert.ok(kept.length > 0 && kept.length < 20);
    const full = model.history()[1];
    for (const [i, [e, who]] of kept.entries()) {
      assert.equal(e, emoji[i]);
      const all = Object.entries(full.rx[e]);
      assert.deepEqual(Object.entries(who), all.slice(0, Object.keys(who).length));
      if (i < kept.length - 1) assert.equal(Object.keys(who).length, 32);
    }
    assert.deepEqual({ ...cut, rx: {} }, { ...full, rx: {} });
  });

  test("a name alone gives one payload without messages; nothing at all gives none", () => {
    assert.deepEqual(historyPayloads([], { name: "Den", ts: T0, by: "Ann" }), [
      { k: "history", msgs: [], meta: { name: "Den", ts: T0, by: "Ann" } },
    ]);
    assert.deepEqual(historyPayloads([], null), []);
  });
});

describe("view rules without a view", () => {
  test("grouping: same author and name, under five minutes, same day, no reply, no system line", () => {
    const at = (h, m) => new Date(2024, 4, 1, h, m).getTime();
    const msg = (ts, extra = {}) => ({ id: String(ts), from: BOB, name: "Bob", text: "x", ts, re: null, ttl: 0, ...extra });
    const cases = [
      ["4 minutes apart", msg(at(10, 0)), msg(at(10, 4)), true],
      ["5 minutes apart", msg(at(10, 0)), msg(at(10, 5)), false],
      ["across midnight", msg(at(23, 58)), msg(at(24, 1)), false],
      ["after a name change", msg(at(10, 0)), msg(at(10, 1), { name: "Robert" }), false],
      ["another author", msg(at(10, 0)), msg(at(10, 1), { from: EVE }), false],
      ["after a system line", { id: "s", sys: true, text: "x", ts: at(10, 0) }, msg(at(10, 1)), false],
      ["a reply", msg(at(10, 0)), msg(at(10, 1), { re: { id: "q", name: "Eve", text: "" } }), false],
      ["the first entry", undefined, msg(at(10, 0)), false],
    ];
    for (const [label, prev, m, want] of cases) assert.equal(grouped(m, prev), want, label);
  });

  test("mentions: @ and the name in any case, then an ASCII word boundary", () => {
    const cases = [
      ["hi @ada", "Ada", true],
      ["@ADA, look", "Ada", true],
      ["@Adam", "Ada", false],
      ["@Ada_", "Ada", false],
      ["@Ada2", "Ada", false],
      ["@Adaé", "Ada", true], // é is not an ASCII word character
      ["mail ada@x", "Ada", false],
      ["@a.b here", "a.b", true],
      ["@axb here", "a.b", false], // the name's characters are literal
      ["@Zoë!", "Zoë", false], // no ASCII word character on either side
      ["@Ada", "", false],
    ];
    for (const [text, name, want] of cases) assert.equal(mentions(text, name), want, `${text} / ${name}`);
  });

  test("mentions: every pattern character of a name is literal, and a huge name never throws", () => {
    const specials = [".", "*", "+", "?", "^", "$", "{", "}", "(", ")", "|", "[", "]", "\\", "/", "-"];
    for (const c of specials) {
      const name = `a${c}b`;
      assert.equal(mentions(`hi @${name} x`, name), true, `${name} itself`);
      assert.equal(mentions("hi @axb x", name), false, `${name} is no pattern`);
    }
    const cases = [
      ["@(x y", "(x", true],
      ["@[z] hi", "[z]", false], // no ASCII word boundary after "]" and a space
      ["@a{2} now", "a{2}", false],
      ["@aa now", "a{2}", false],
      ["@\\d here", "\\d", true],
      ["@5 here", "\\d", false],
      ["@$^ok", "$^", true],
    ];
    for (const [text, name, want] of cases) assert.equal(mentions(text, name), want, `${text} / ${name}`);
    const huge = "Hugo" + "h".repeat(300_000);
    assert.doesNotThrow(() => mentions("hello", huge));
    assert.equal(mentions("hello", huge), false);
    assert.equal(mentions(`hey @${huge.slice(0, 32)} look`, huge), true, "the first 32 characters count");
    assert.equal(mentions("x", "(".repeat(100_000)), false);
  });

  test("the offered times and emoji sets", () => {
    assert.deepEqual(TTLS.map(([s]) => s), [0, 60, 600, 3600, 86400]);
    assert.equal(QUICK.length + MORE.length, 36);
    assert.ok([...QUICK, ...MORE].every(okEmoji));
  });
});
