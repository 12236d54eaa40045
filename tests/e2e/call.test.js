// Calls end to end: two people in one room, each in a browser context of
// their own with Chromium's fake camera, microphone and screen, against the
// real relay. The peer connections stay on loopback: this suite runs in a
// network namespace that has nothing else.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, until } from "./lib/app.js";
import { freshSecret } from "./lib/room-helpers.js";
import { startStaticServer } from "./lib/static-server.js";

const MEDIA_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/** Serves the call test pages and the front end on loopback, under a policy that reaches the relay alone. */
function startPageServer(relayUrl) {
  const ws = relayUrl.replace(/^http/, "ws");
  return startStaticServer({
    csp: `default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ${ws}; object-src 'none'; base-uri 'none'`,
  });
}

describe("calls", { timeout: 110_000 }, () => {
  /** @type {any} */
  let suite;
  /** @type {any} */
  let pages;
  const ref = freshSecret();
  /** @type {any[]} */
  const people = [];

  /** A member of the room on the call test page. */
  async function member() {
    const context = await suite.browser.newContext({ viewport: { width: 900, height: 700 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => {
      const text = m.text();
      if (/Failed to load resource/.test(text)) return; // the page has no icon
      if (m.type() === "error" || (m.type() === "warning" && !text.startsWith("[voice]"))) errors.push(text);
    });
    // a fake clock that follows the real one until a test holds it
    await context.clock.install();
    await page.goto(`${pages.origin}/test/call-peer.html`);
    await until(() => page.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the call page" });
    const id = await page.evaluate(([r, base]) => window.C.join(r, base), [ref, suite.relay.url]);
    const p = {
      page,
      id,
      errors,
      info: () => page.evaluate(() => window.C.info()),
      tiles: () => page.evaluate(() => window.C.tiles()),
      eval: (fn, arg) => page.evaluate(fn, arg),
      close: () => context.close(),
    };
    people.push(p);
    return p;
  }

  let marks = 0;
  /**
   * Resolves once what `from` has sent to `to` so far has arrived and been
   * handled: a payload sent after it, on the same channel, comes in after it.
   */
  async function flush(from, to) {
    await from.eval(() => window.voice.q);
    const mark = `m${++marks}`;
    await from.eval(([t, m]) => window.C.send({ k: "mark", m }, t), [to.id, mark]);
    await until(() => to.eval((m) => window.C.marks.includes(m), mark), { what: `${mark} from ${from.id} at ${to.id}` });
    await to.eval(() => window.voice.q);
  }

  /** The single link a member holds to `other`, once `probe` accepts it. */
  function linkTo(p, other, probe, what) {
    return until(async () => {
      const info = await p.info();
      const link = info.links.find((l) => l.id === other.id);
      return link && probe(link, info) ? link : null;
    }, { timeout: 20_000, what });
  }

  before(async () => {
    suite = await startApp({ relayArgs: ["--ice-servers", "[]"], browserArgs: MEDIA_FLAGS });
    pages = await startPageServer(suite.relay.url);
  });

  after(async () => {
    for (const p of people) await p.close().catch(() => {});
    await pages?.close();
    await suite?.close();
  });

  /** @type {any} */
  let a;
  /** @type {any} */
  let b;

  test("joining links the two with live audio; the smaller relay id offers", async () => {
    a = await member();
    b = await member();
    await a.eval(() => window.C.callJoin());
    // alone in the call: nothing to link
    assert.deepEqual((await a.info()).links, []);
    await b.eval(() => window.C.callJoin());
    const live = (l) => l.state === "connected" && l.remote.mic && l.remote.mic.state === "live" && l.ready;
    const la = await linkTo(a, b, live, "a's link to b");
    const lb = await linkTo(b, a, live, "b's link to a");
    assert.equal(la.sid, lb.sid);
    assert.equal(la.offerer, a.id < b.id);
    assert.equal(lb.offerer, b.id < a.id);
    assert.equal(la.tx, 4);
    assert.deepEqual(la.senders, ["audio:live", null, null, null]);
    assert.deepEqual(lb.senders, ["audio:live", null, null, null]);
    assert.equal((await a.info()).links.length, 1);
    assert.equal((await b.info()).links.length, 1);
    // the microphone's bitrate cap is in place once the link is tuned
    await linkTo(a, b, (l) => l.enc[0] && l.enc[0].maxBitrate === 24000, "the voice bitrate cap");
  });

  test("payloads from someone outside the call, or with fields of the wrong type, change nothing", async () => {
    const c = await member(); // in the room, never in the call
    const sid = (await a.info()).links[0].sid;
    const fakeOffer = { type: "offer", sdp: "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" };
    for (const target of [a, b]) {
      await c.eval(([t, o, s]) => {
        window.C.send({ k: "sdp", sid: "intruder", d: o }, t);
        window.C.send({ k: "ice", sid: s, c: { candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host", sdpMid: "0" } }, t);
        window.C.send({ k: "vis", v: false }, t);
      }, [target.id, fakeOffer, sid]);
    }
    // a member in the call sending malformed fields
    await b.eval(([t, s]) => {
      window.C.send({ k: "sdp", sid: 7, d: { type: "offer", sdp: "x" } }, t);
      window.C.send({ k: "sdp", sid: s, d: "offer" }, t);
      window.C.send({ k: "ice", sid: s, c: { candidate: 5, sdpMid: "0" } }, t);
      window.C.send({ k: "ice", sid: s, c: { candidate: "", sdpMid: {}, sdpMLineIndex: "0" } }, t);
      window.C.send({ k: "ice", sid: s, c: "candidate" }, t);
    }, [a.id, sid]);
    // let them all arrive and be handled
    await flush(c, a);
    await flush(c, b);
    await flush(b, a);
    for (const p of [a, b]) {
      const info = await p.info();
      assert.equal(info.links.length, 1, "no link for the intruder");
      assert.equal(info.links[0].sid, sid, "the link is the same one");
      assert.equal(info.links[0].state, "connected");
      assert.equal(info.links[0].wants, true, "a vis from outside the call is ignored");
    }
    const warned = await a.eval(() => window.C.warnings.slice());
    assert.deepEqual(warned, []);
    await c.close();
    people.splice(people.indexOf(c), 1);
  });

  test("microphone states: listen-only without a microphone, mute and deafen", async () => {
    const refused = await a.eval(() => window.C.solo(true));
    assert.deepEqual(refused.steps, [
      { what: "joined", muted: true, deaf: false, mic: null },
      { what: "unmute", muted: true, deaf: false, mic: null },
      { what: "deafen", muted: true, deaf: true, mic: null },
      { what: "unmute while deafened", muted: true, deaf: true, mic: null },
      { what: "undeafen while muted", muted: true, deaf: false, mic: null },
      { what: "joined again", muted: true, deaf: false, mic: null },
    ]);
    assert.deepEqual(refused.seen.slice(0, 3), ["warn:No microphone access, so you joined listen-only.", "state", "warn:No microphone available."]);
    const live = await a.eval(() => window.C.solo(false));
    assert.deepEqual(live.steps, [
      { what: "joined", muted: false, deaf: false, mic: true },
      { what: "unmute", muted: false, deaf: false, mic: true },
      { what: "deafen", muted: false, deaf: true, mic: false },
      { what: "unmute while deafened", muted: false, deaf: false, mic: true },
      { what: "undeafen while muted", muted: true, deaf: false, mic: false },
      { what: "joined again", muted: true, deaf: false, mic: false },
    ]);
    assert.deepEqual(live.seen.slice(-3), ["local", "speaking", "state"]);
  });

  test("the camera swaps the track without a new negotiation; hidden video is not sent", async () => {
    const sid = (await a.info()).links[0].sid;
    assert.equal(await a.eval(() => window.C.camera(true)), "ok");
    await linkTo(a, b, (l) => l.senders[1] === "video:live" && l.enc[1] && l.enc[1].active === true, "a's camera on its sender");
    // b shows a's camera on its stage
    await until(async () => (await b.tiles()).find((t) => t.key === `u:${a.id}` && t.playing && t.cls.includes("has-stream")), {
      timeout: 20_000,
      what: "a's camera on b's stage",
    });
    // a's own tile shows its own camera, mirrored
    await until(async () => (await a.tiles()).find((t) => t.key === `u:${a.id}` && t.cls.includes("mirror") && t.playing), { what: "a's own camera" });

    await b.eval(() => window.C.setWantVideo(false));
    await linkTo(a, b, (l) => l.wants === false && l.enc[1].active === false, "camera paused for b");
    await b.eval(() => window.C.setWantVideo(true));
    await linkTo(a, b, (l) => l.wants === true && l.enc[1].active === true, "camera resumed for b");

    assert.equal(await a.eval(() => window.C.camera(false)), "ok");
    const off = await linkTo(a, b, (l) => l.senders[1] === null, "camera off");
    assert.equal(off.sid, sid);
    await until(async () => (await b.tiles()).find((t) => t.key === `u:${a.id}` && !t.cls.includes("has-stream")), { what: "b falls back to a's avatar" });
  });

  test("screen sharing with the fake screen", async () => {
    await a.page.click("#screen");
    assert.equal(await a.eval(() => window.C.lastScreen), "ok");
    await linkTo(a, b, (l) => l.senders[2] === "video:live", "the screen on sender 2");
    await until(async () => {
      const tiles = await b.tiles();
      return tiles[0] && tiles[0].key === `s:${a.id}` && tiles[0].playing && tiles[0].name === `P${a.id}'s screen`;
    }, { timeout: 20_000, what: "a's screen first on b's stage" });
    const own = (await a.tiles()).find((t) => t.key === `s:${a.id}`);
    assert.ok(own && own.cls.includes("self-screen") && !own.playing, "my own share is not shown back to me");

    // a pointer from b on a's screen reaches a's stage (over the whole tile)
    await b.eval((id) => window.C.send({ k: "ptr", s: id, x: 0.5, y: 0.5, c: 1 }), a.id);
    await until(() => a.eval(() => document.querySelectorAll(".ptr").length === 1), { what: "b's pointer on a's stage" });
    await b.eval((id) => window.C.send({ k: "ptr", s: id, x: -1, y: 0 }), a.id);
    await until(() => a.eval(() => document.querySelectorAll(".ptr").length === 0), { what: "b's pointer gone" });

    assert.equal(await a.eval(() => window.C.screen(false)), "ok");
    await linkTo(a, b, (l) => l.senders[2] === null && l.senders[3] === null, "the screen off");
  });

  test("a broken path is restarted by the offering side only, and not when it recovers in time", async () => {
    const [off, ans] = a.id < b.id ? [a, b] : [b, a];
    const sid = (await a.info()).links[0].sid;
    const offers = () => ans.eval(() => window.C.sdpIn.offer);
    const start = await offers();
    // the 4 s guard runs on the pages' fake clocks, held still meanwhile
    for (const p of [off, ans]) await p.page.clock.pauseAt(Date.now() + 1000);
    // disconnected, then back within 4 s: no restart
    await off.eval((id) => window.C.fakeState(id, "disconnected"), ans.id);
    await off.page.clock.runFor(300);
    await off.eval((id) => window.C.fakeState(id, null), ans.id);
    await off.page.clock.runFor(4500);
    // the answering side never restarts
    await ans.eval((id) => window.C.fakeState(id, "failed"), off.id);
    await ans.page.clock.runFor(4500);
    await ans.eval((id) => window.C.fakeState(id, null), off.id);
    // an offer sent meanwhile would come in before these
    await flush(off, ans);
    await flush(ans, off);
    assert.equal(await offers(), start);
    for (const p of [off, ans]) await p.page.clock.resume();
    // failed: restarted at once, on the same link
    const answers = await off.eval(() => window.C.sdpIn.answer);
    await off.eval((id) => window.C.fakeState(id, "failed"), ans.id);
    await until(async () => (await offers()) === start + 1 && (await off.eval(() => window.C.sdpIn.answer)) === answers + 1, { what: "the restart" });
    await off.eval((id) => window.C.fakeState(id, null), ans.id);
    for (const p of [a, b]) {
      const info = await p.info();
      assert.equal(info.links.length, 1);
      assert.equal(info.links[0].sid, sid);
    }
    await linkTo(a, b, (l) => l.state === "connected", "still connected");
    const conn = await off.eval(() => window.C.events.filter((e) => e.type === "conn").map((e) => e.detail.state));
    assert.ok(conn.includes("disconnected") && conn.includes("failed"), "every change is reported");
  });

  test("leaving drops the link on both sides", async () => {
    const oldSid = (await a.info()).links[0].sid;
    await a.eval(() => window.C.events.splice(0));
    await a.eval(() => window.C.leave());
    const info = await a.info();
    assert.deepEqual(info.links, []);
    assert.equal(info.active, false);
    assert.equal(info.ping, null);
    const types = (await a.eval(() => window.C.events.map((e) => e.type))).filter((t) => t !== "remote");
    assert.deepEqual(types.slice(-3), ["local", "speaking", "state"]);
    await until(async () => (await b.info()).links.length === 0, { what: "b drops its link" });
    // joining again makes a new link with a new id
    const old = (await b.eval(() => window.C.events.length));
    assert.ok(old > 0);
    // b wants no video when the new link becomes ready: a hears it at once
    await b.eval(() => window.C.setWantVideo(false));
    await a.eval(() => window.C.callJoin());
    const again = await linkTo(b, a, (l) => l.state === "connected", "the new link");
    assert.equal((await b.info()).links.length, 1);
    assert.notEqual(again.sid, oldSid, "a new link id");
    await linkTo(a, b, (l) => l.ready && l.wants === false, "b's wish on the new link");
    for (const p of [a, b]) {
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.eval(() => window.C.warnings.slice()), []);
    }
  });
});

describe("the call stage", { timeout: 60_000 }, () => {
  /** @type {any} */
  let suite;
  /** @type {any} */
  let pages;
  /** @type {import("playwright-core").Page} */
  let page;
  /** @type {import("playwright-core").BrowserContext} */
  let context;
  const errors = [];

  before(async () => {
    suite = await startApp({ relayArgs: ["--ice-servers", "[]"] });
    pages = await startPageServer(suite.relay.url);
    context = await suite.browser.newContext({ viewport: { width: 1200, height: 800 } });
    page = await context.newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => {
      if (!/Failed to load resource/.test(m.text())) errors.push(m.text());
    });
    await page.goto(`${pages.origin}/test/call-stage.html`);
    await until(() => page.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the stage page" });
    await page.evaluate(() => {
      window.S.stream("ann", "screen");
      window.S.stream("bo", "screen");
      window.S.stream("bo", "cam");
      window.S.stream("cy", "cam");
    });
  });

  after(async () => {
    await context?.close();
    await pages?.close();
    await suite?.close();
  });

  const person = (id, v = {}, self = false) => ({ id, name: id.toUpperCase(), self, v: { in: true, ...v }, look: { hue: 40 }, mirror: true });
  const render = (people) => page.evaluate((p) => window.S.render(p), people);
  const tiles = () => page.evaluate(() => window.S.tiles());
  const sent = () => page.evaluate(() => window.S.sent.splice(0));
  /** The centre of a tile, in page coordinates. */
  async function centre(key) {
    const box = await page.locator(`.tile[data-key="${key}"]`).boundingBox();
    assert.ok(box);
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }

  test("screens first, the later sharer's first; the count stops at 9; my own share has no preview", async () => {
    const people = [person("me", { screen: true }, true), person("ann", { screen: true }), person("bo", { screen: true, cam: true, muted: true }), person("cy", { deaf: true, rec: true })];
    assert.equal(await render(people), true);
    const t = await tiles();
    assert.deepEqual(t.map((x) => x.key), ["s:bo", "s:ann", "s:me", "u:me", "u:ann", "u:bo", "u:cy"]);
    assert.deepEqual(t.map((x) => x.name), ["BO's screen", "ANN's screen", "ME's screen", "ME (you)", "ANN", "BO", "CY"]);
    const mine = t[2];
    assert.ok(mine.cls.includes("self-screen") && !mine.cls.includes("has-stream"));
    assert.equal(mine.point, false, "no point button on my own screen");
    assert.match(mine.face, /You're sharing your screen/);
    assert.equal(t[0].point, true);
    assert.ok(t[5].cls.includes("has-stream"), "bo's camera");
    assert.ok(!t[6].cls.includes("has-stream") && !t[6].cls.includes("connecting"), "cy's camera flag is off");
    assert.ok(!t[3].cls.includes("connecting"), "I am never connecting");
    assert.deepEqual(await page.evaluate(() => window.S.container()), { cls: "tiles has-video", count: "7" });
    // my own screen tile cannot be focused
    await page.locator('.tile[data-key="s:me"]').click({ position: { x: 5, y: 5 } });
    assert.equal((await page.evaluate(() => window.S.container())).cls, "tiles has-video");

    const many = [...people, ...["d", "e", "f", "g", "h", "i"].map((id) => person(id))];
    await render(many);
    assert.equal((await page.evaluate(() => window.S.container())).count, "9");
    const all = await tiles();
    assert.equal(all.length, 13);
    assert.ok(all.find((x) => x.key === "u:d").cls.includes("connecting"), "no link yet");
    assert.equal(await render([person("me", {}, true), person("cy")]), false);
    assert.deepEqual((await tiles()).map((x) => x.key), ["u:me", "u:cy"]);
    await page.evaluate(() => window.S.speaking(["cy"]));
    assert.deepEqual((await tiles()).map((x) => x.cls.includes("speaking")), [false, true]);
  });

  test("focus, zoom, pan and double click on a screen tile", async () => {
    const people = [person("me", {}, true), person("ann", { screen: true })];
    await render(people);
    await until(async () => (await tiles())[0].picture, { what: "the screen's picture" });
    const c = await centre("s:ann");
    await page.mouse.click(c.x, c.y);
    assert.ok((await tiles())[0].cls.includes("is-focus"));
    assert.ok((await page.evaluate(() => window.S.container())).cls.includes("focus"));
    await page.mouse.click(c.x, c.y);
    assert.ok(!(await tiles())[0].cls.includes("is-focus"));

    // zooming out at scale 1 changes nothing; in six steps reaches 1.18^6
    await page.mouse.move(c.x, c.y);
    await page.mouse.wheel(0, 100);
    assert.equal((await tiles())[0].transform, "none");
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -100);
    await until(async () => (await tiles())[0].transform.includes("scale(2.69"), { what: "scale 1.18^6" });
    assert.ok((await tiles())[0].cls.includes("zoomed"));

    // a 2 px drag still lets the click focus; a 5 px drag does not
    await page.mouse.down();
    await page.mouse.move(c.x + 2, c.y);
    await page.mouse.up();
    assert.ok((await tiles())[0].cls.includes("is-focus"), "2 px is a click");
    const before = (await tiles())[0].transform;
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x + 5, c.y, { steps: 2 });
    await page.mouse.up();
    const t = (await tiles())[0];
    assert.ok(t.cls.includes("is-focus"), "5 px is a drag: the focus stays");
    assert.notEqual(t.transform, before, "the drag panned");

    await page.mouse.dblclick(c.x, c.y);
    const reset = (await tiles())[0];
    assert.equal(reset.transform, "none");
    assert.ok(!reset.cls.includes("zoomed"));
    assert.ok(reset.cls.includes("is-focus"), "the double click's two clicks leave the focus as it was");

    // the focused person leaves: the focus goes with the tile
    await render([person("me", {}, true)]);
    assert.ok(!(await page.evaluate(() => window.S.container())).cls.includes("focus"));
  });

  test("pointing at a screen, and pointers received from others", async () => {
    await render([person("me", {}, true), person("ann", { screen: true })]);
    await until(async () => (await tiles())[0].picture, { what: "the screen's picture" });
    await sent();
    await page.locator('.tile[data-key="s:ann"]').hover();
    await page.locator('.tile[data-key="s:ann"] [data-tact="point"]').click();
    assert.ok((await tiles())[0].cls.includes("pointing"));
    const c = await centre("s:ann");
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.up();
    const out = await sent();
    const click = out.find((p) => p.c === 1);
    assert.ok(click, JSON.stringify(out));
    assert.equal(click.s, "ann");
    assert.ok(Math.abs(click.x - 0.5) < 0.02 && Math.abs(click.y - 0.5) < 0.02, JSON.stringify(click));
    assert.ok(out.every((p) => p.k === "ptr" && p.s === "ann"));
    assert.equal((await tiles())[0].ptrs, 1, "my own click shows as a pointer named You");
    assert.equal(await page.locator('.tile[data-key="s:ann"] .ptr-name').textContent(), "You");

    // the sharer stops: pointing ends and the "left" update goes out
    await render([person("me", {}, true), person("ann")]);
    assert.deepEqual(await sent(), [{ k: "ptr", s: "ann", x: -1, y: 0 }]);

    await render([person("me", {}, true), person("ann", { screen: true })]);
    const bad = [{ s: "ann", x: 1.5, y: 0 }, { s: "ann", x: 0, y: -2 }, { s: "ann", x: "left", y: 0 }, { s: 5, x: 0, y: 0 }, { s: "nobody", x: 0.5, y: 0.5 }];
    for (const body of bad) await page.evaluate((b) => window.S.pointer("bo", { k: "ptr", ...b }), body);
    assert.equal((await tiles())[0].ptrs, 0);
    await page.evaluate(() => window.S.pointer("bo", { k: "ptr", s: "ann", x: "0.25", y: 0.5, c: 1 }));
    assert.equal((await tiles())[0].ptrs, 1);
    assert.equal(await page.locator(".ptr-ring").count(), 1);
    await page.evaluate(() => window.S.pointer("bo", { k: "ptr", s: "ann", x: -1, y: 0 }));
    assert.equal((await tiles())[0].ptrs, 0, "x -1 removes it at once");
    await page.evaluate(() => window.S.pointer("cy", { k: "ptr", s: "ann", x: 0.5, y: 0.5 }));
    assert.equal((await tiles())[0].ptrs, 1);
    await until(async () => (await tiles())[0].ptrs === 0, { timeout: 5000, what: "the pointer to fade after 3 s" });
    await page.evaluate(() => window.S.clear());
    assert.deepEqual(await tiles(), []);
    assert.deepEqual(await sent(), []);
    assert.deepEqual(errors, []);
  });
});
