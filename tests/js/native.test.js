import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { installBridge, removeBridge, settle } from "./lib/stub-bridge.js";
import { freshImport } from "./lib/stub-storage.js";

const MODULE = "../../public/js/native.js";
const NOT_HERE = "Only in the desktop app";

/** A module instance inside the shell, with its own bridge and window. */
async function desktop() {
  const bridge = installBridge();
  const win = new EventTarget();
  globalThis.window = win;
  const mod = await freshImport(MODULE, import.meta.url);
  return { bridge, win, ...mod };
}

describe("in a browser tab", () => {
  test("wrappers fail or answer in their fixed way, and nothing is sent", async () => {
    removeBridge();
    const listened = [];
    globalThis.window = { addEventListener: (type) => listened.push(type) };
    const tab = await freshImport(MODULE, import.meta.url);
    const bridge = installBridge(); // appears too late: the module already decided
    assert.equal(tab.DESKTOP, false);

    const rejecting = [
      () => tab.invoke("media_list"),
      () => tab.listMedia(),
      () => tab.writeMedia("video", "a.webm", new Uint8Array(2)),
      () => tab.openMedia("video", "a.webm"),
      () => tab.revealMedia("video", "a.webm"),
      () => tab.deleteMedia("video", "a.webm"),
      () => tab.openMediaFolder("video"),
      () => tab.recSources(),
      () => tab.recStart({}),
      () => tab.recStop(),
      () => tab.recStatus(),
    ];
    for (const call of rejecting) {
      const err = await call().then(
        () => assert.fail("resolved"),
        (e) => e,
      );
      assert.ok(err instanceof Error);
      assert.equal(err.message, NOT_HERE);
      assert.equal(String(err), `Error: ${NOT_HERE}`);
    }
    assert.equal(await tab.nativeRecorder(), false);
    assert.equal(await tab.recSetMic(true), undefined);
    let got = 0;
    tab.onInviteLinks(() => got++);
    await settle();
    assert.equal(got, 0);
    assert.deepEqual(listened, [], "no listener");
    assert.deepEqual(bridge.calls, [], "no request");
    removeBridge();
  });
});

describe("inside the shell", () => {
  test("each wrapper sends its command with fixed argument names and passes the answer on", async () => {
    const m = await desktop();
    const cases = [
      [() => m.listMedia(), "media_list", {}],
      [() => m.openMedia("video", "a.mp4"), "media_open", { kind: "video", name: "a.mp4" }],
      [() => m.revealMedia("picture", "b.png"), "media_reveal", { kind: "picture", name: "b.png" }],
      [() => m.deleteMedia("video", "c.webm"), "media_delete", { kind: "video", name: "c.webm" }],
      [() => m.openMediaFolder("picture"), "media_folder", { kind: "picture" }],
      [() => m.recSources(), "rec_sources", {}],
      [() => m.recStart({ source: "screen:1", fps: 30 }), "rec_start", { args: { source: "screen:1", fps: 30 } }],
      [() => m.recStop(), "rec_stop", {}],
      [() => m.recStatus(), "rec_status", {}],
      [() => m.recSetMic(false), "rec_set_mic", { on: false }],
    ];
    for (const [call, cmd, args] of cases) {
      const answer = { answered: cmd };
      m.bridge.handlers[cmd] = () => answer;
      const got = await call();
      const last = m.bridge.calls.at(-1);
      assert.equal(last.cmd, cmd);
      assert.deepEqual(last.args, args, cmd);
      assert.equal(last.options, undefined, cmd);
      if (cmd !== "rec_set_mic") assert.equal(got, answer, `${cmd} answer passed on`);
    }
  });

  test("the shell's error texts pass unchanged; recSetMic swallows them", async () => {
    const m = await desktop();
    m.bridge.handlers.rec_start = () => Promise.reject("unsupported");
    m.bridge.handlers.media_open = () => Promise.reject("invalid file name");
    await assert.rejects(m.recStart({}), (e) => e === "unsupported");
    await assert.rejects(m.openMedia("video", "../x"), (e) => e === "invalid file name");
    assert.equal(await m.recSetMic(true), undefined, "unknown command rejected by the stub, still resolves");
    m.bridge.invoke = () => {
      throw new Error("bridge broke");
    };
    await assert.rejects(m.listMedia(), /bridge broke/, "a throwing bridge becomes a rejection");
  });

  test("writeMedia sends a view of the caller's bytes, never a copy, with its headers", async () => {
    const m = await desktop();
    m.bridge.handlers.media_write = () => "/home/u/Movies/zell chat/a.webm";
    const buffer = new ArrayBuffer(16);
    new Uint8Array(buffer).set([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
    const u8 = new Uint8Array(buffer, 2, 5);
    const cases = [
      ["a Uint8Array", u8, 2, 5],
      ["an ArrayBuffer", buffer, 0, 16],
      ["a wider typed array", new Int16Array(buffer, 4, 3), 4, 6],
      ["a DataView", new DataView(buffer, 8, 8), 8, 8],
    ];
    for (const [what, bytes, offset, length] of cases) {
      assert.equal(await m.writeMedia("video", "a.webm", bytes), "/home/u/Movies/zell chat/a.webm");
      const { cmd, args, options } = m.bridge.calls.at(-1);
      assert.equal(cmd, "media_write");
      assert.ok(args instanceof Uint8Array, what);
      if (bytes instanceof Uint8Array) assert.equal(args, bytes, "the same object");
      assert.equal(args.buffer, buffer, `${what}: same memory`);
      assert.equal(args.byteOffset, offset, what);
      assert.equal(args.byteLength, length, what);
      assert.deepEqual(options, { headers: { "x-kind": "video", "x-name": "a.webm", "x-append": "0" } });
    }
    const appends = [[undefined, "0"], [false, "0"], [true, "1"], [1, "1"], [0, "0"]];
    for (const [append, header] of appends) {
      await m.writeMedia("video", "a.webm", u8, append);
      assert.equal(m.bridge.calls.at(-1).options.headers["x-append"], header, String(append));
    }
    const writes = m.bridge.sent("media_write").length;
    for (const bad of [null, undefined, 5, "text", { size: 3 }]) {
      await assert.rejects(m.writeMedia("video", "a.webm", bad), { name: "TypeError", message: "expected raw bytes" });
    }
    assert.equal(m.bridge.sent("media_write").length, writes, "nothing that is no bytes is sent");
  });

  test("nativeRecorder asks once and keeps the answer", async () => {
    const yes = await desktop();
    yes.bridge.handlers.rec_supported = () => true;
    assert.equal(await yes.nativeRecorder(), true);
    assert.equal(await yes.nativeRecorder(), true);
    assert.equal(yes.bridge.sent("rec_supported").length, 1);

    const fails = await desktop();
    fails.bridge.handlers.rec_supported = () => Promise.reject("boom");
    assert.equal(await fails.nativeRecorder(), false);
    fails.bridge.handlers.rec_supported = () => true;
    assert.equal(await fails.nativeRecorder(), false, "a rejection is stored as false");
    assert.equal(fails.bridge.sent("rec_supported").length, 1);

    const odd = await desktop();
    odd.bridge.handlers.rec_supported = () => "yes";
    assert.equal(await odd.nativeRecorder(), false, "only true means yes");

    const racing = await desktop();
    racing.bridge.handlers.rec_supported = () => false;
    const answers = await Promise.all([racing.nativeRecorder(), racing.nativeRecorder()]);
    assert.deepEqual(answers, [false, false]);
    assert.equal(racing.bridge.sent("rec_supported").length, 2, "calls made while the first waits send their own");
    await racing.nativeRecorder();
    assert.equal(racing.bridge.sent("rec_supported").length, 2);
  });
});

describe("invite links", () => {
  test("links waiting at start come oldest first; each event drains again", async () => {
    const m = await desktop();
    const queue = ["zell-chat://join#a", "zell-chat://join#b", "zell-chat://join#c"];
    m.bridge.handlers.take_links = () => queue.splice(0);
    const got = [];
    m.onInviteLinks((url) => got.push(url));
    await settle();
    assert.deepEqual(got, ["zell-chat://join#a", "zell-chat://join#b", "zell-chat://join#c"]);
    assert.equal(m.bridge.sent("take_links").length, 1);

    m.win.dispatchEvent(new Event("zell-link"));
    await settle();
    assert.equal(m.bridge.sent("take_links").length, 2, "an event with nothing waiting still asks");
    assert.equal(got.length, 3, "and calls nothing");

    queue.push("zell-chat://join#d");
    m.win.dispatchEvent(new Event("zell-link"));
    await settle();
    assert.deepEqual(got.slice(3), ["zell-chat://join#d"]);
  });

  test("a throwing handler loses none of the other links of that answer", async () => {
    const m = await desktop();
    m.bridge.handlers.take_links = () => ["one", "two", "three"];
    const got = [];
    m.onInviteLinks((url) => {
      got.push(url);
      if (url === "one") throw new Error("handler bug");
    });
    await settle();
    assert.deepEqual(got, ["one", "two", "three"]);
  });

  test("failures of the command and odd answers are swallowed", async () => {
    const m = await desktop();
    const answers = [() => Promise.reject("boom"), () => null, () => "one", () => [7, null, "ok"]];
    const got = [];
    m.bridge.handlers.take_links = () => answers.shift()();
    m.onInviteLinks((url) => got.push(url));
    for (let i = 0; i < 3; i++) {
      await settle();
      m.win.dispatchEvent(new Event("zell-link"));
    }
    await settle();
    assert.equal(m.bridge.sent("take_links").length, 4);
    assert.deepEqual(got, ["ok"], "only link texts reach the handler");
  });
});
