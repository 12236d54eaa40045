// The main road in Firefox ESR (puppeteer-core over WebDriver BiDi) against
// Chromium peers, through the real relay: create a room, a Chromium user
// joins by the invite link, chat both ways, and a voice call in which Firefox
// offers to one peer and answers the other. And a Firefox that stands still
// while it offers connects again once it goes on. Loopback only.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { inviteUrl } from "../../public/js/endpoint.js";
import { useFixture } from "../js/lib/fixture.js";
import { openPerson } from "./lib/app.js";
import { MEDIA_FLAGS, callPeer, callPeerOn, live, startCallPages } from "./lib/call-peer.js";
import { launchFirefox } from "./lib/firefox.js";
import { chat, connected, enter, freshSecret, ownId, say, startApp, until } from "./lib/room-helpers.js";

/** The stage's tiles, read in the page (any engine). */
const tiles = () =>
  [...document.querySelectorAll(".stage .tiles > .tile")].map((t) => ({
    who: t.getAttribute("data-who"),
    name: t.querySelector(".tile-name")?.textContent ?? "",
    connecting: t.classList.contains("connecting"),
  }));

/** The own relay id, as the own bar's avatar carries it. */

/** Everyone in the call on this stage, connected. @param {number} n */
const allConnected = (n) => (t) => t.length === n && t.every((x) => !x.connecting);

/** @type {any} */
const suite = useFixture(() => startApp({ relayArgs: ["--ice-servers", "[]"], browserArgs: MEDIA_FLAGS }));
/** @type {any} */
const firefox = useFixture(() => launchFirefox());

describe("Firefox ESR against Chromium", { timeout: 240_000 }, () => {
  test("create, join by link, chat both ways, a call that connects in both offer directions", async () => {
    const page = await firefox.browser.newPage();
    /** @type {string[]} */
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    await page.setViewport({ width: 1280, height: 800 });
    /** @type {any[]} */
    const chromes = [];
    try {
      // Firefox creates the room from the landing page
      await page.goto(`${suite.relay.url}/`);
      await page.waitForSelector("[name=name]");
      await page.type("[name=name]", "Fox");
      await page.click("[data-create]");
      const ref = await until(async () => /^[a-z]+(-[a-z]+){3}$/.exec(await page.evaluate(() => location.hash.slice(1)))?.[0], {
        what: "a room code in Firefox",
      });
      let foxId = await until(() => page.evaluate(ownId), { what: "Firefox in the room, with its relay id" });

      // a Chromium user opens the invite link and gives a name there
      const cy = await openPerson(suite, { open: false });
      chromes.push(cy);
      await cy.page.goto(inviteUrl(suite.relay.url, ref));
      await cy.page.locator("[name=name]").fill("Cy");
      await cy.page.locator("[name=name]").press("Enter");
      await connected(cy.page);

      await page.type(".composer textarea", "hello from Firefox");
      await page.keyboard.press("Enter");
      await until(async () => (await chat(cy.page)).some((m) => m.name === "Fox" && m.text === "hello from Firefox"), { what: "Firefox's message in Chromium" });
      await say(cy.page, "hello from Chromium");
      await until(async () => (await chat(page)).some((m) => m.name === "Cy" && m.text === "hello from Chromium"), { what: "Chromium's message in Firefox" });

      // Relay ids are random: among four Chromium people one should offer to
      // Firefox (a smaller id) and Firefox to another (a larger one). When
      // Firefox's id lies beyond all of theirs, a reload gives it a new one,
      // and every other time one more Chromium person comes, since four ids
      // that lie close together leave Firefox little room between them.
      const ids = (p) => until(() => p.page.evaluate(ownId), { what: "a relay id" });
      while (chromes.length < 4) chromes.push(await enter(suite, `Chrome ${chromes.length}`, ref));
      const sides = async () => {
        const below = [];
        const above = [];
        for (const p of chromes) ((await ids(p)) < foxId ? below : above).push(p);
        return [below[0], above[0]];
      };
      let [low, high] = await sides();
      for (let n = 0; (!low || !high) && n < 10; n++) {
        if (n % 2 === 1) chromes.push(await enter(suite, `Chrome ${chromes.length}`, ref));
        const old = foxId;
        await page.reload();
        foxId = await until(
          async () => {
            const id = await page.evaluate(ownId);
            return id !== old ? id : "";
          },
          { what: "Firefox back in the room with a new relay id" },
        );
        [low, high] = await sides();
      }
      assert.ok(low && high, "a smaller and a larger relay id than Firefox's");
      for (const p of chromes.filter((c) => c !== low && c !== high)) await p.close();

      await page.click('.welcome [data-act="join"]');
      for (const p of [low, high]) await p.page.locator('.welcome [data-act="join"]').click();
      await until(async () => allConnected(3)(await page.evaluate(tiles)), { timeout: 30_000, what: "Firefox connected to both" });
      for (const p of [low, high]) {
        await until(async () => allConnected(3)(await p.page.evaluate(tiles)), { timeout: 30_000, what: "Chromium connected to both" });
      }
      assert.equal(await page.evaluate(() => document.querySelector(".vp-text")?.textContent), "Voice connected");
      // Firefox's sender reports no audio level: its own ring comes from its microphone
      await until(() => page.evaluate((id) => Boolean(document.querySelector(`.me-bar [data-speak="${id}"].speaking`)), foxId), {
        what: "Firefox's own speaking ring",
      });

      await page.click('.callbar [data-act="leave"]');
      for (const p of [low, high]) {
        await until(async () => allConnected(2)(await p.page.evaluate(tiles)), { what: "Firefox gone from the call" });
      }
      assert.deepEqual(errors, []);
      for (const p of [low, high]) assert.deepEqual(p.scriptErrors(), []);
    } finally {
      for (const p of chromes) await p.close().catch(() => {});
      await page.close().catch(() => {});
    }
  });
});

// Firefox offers to a larger relay id. When its machine stands still, the
// Chromium side drops the silent link and waits for an offer; Firefox, going
// on, restarts the old link under its old sid with its old encryption, which
// a new connection cannot take up.
describe("Firefox ESR halted while it offers", { timeout: 180_000 }, () => {
  /** @type {any} */
  const pages = useFixture(() => startCallPages(suite.relay.url));

  test("connects again once it goes on, and is heard", async () => {
    const ref = freshSecret();
    const o = { pages, relayUrl: suite.relay.url, ref };
    /** @type {any} */
    let fox = null;
    /** @type {any} */
    let cr = null;
    try {
      for (let n = 0; n < 24 && !(fox && fox.id < cr.id); n++) {
        await fox?.close();
        await cr?.close();
        const page = await firefox.browser.newPage();
        fox = await callPeerOn(page, o, () => page.close());
        cr = await callPeer(suite.browser, o);
      }
      assert.ok(fox.id < cr.id, "Firefox with the smaller relay id");
      await fox.eval(() => void window.C.callJoin());
      await cr.eval(() => void window.C.callJoin());
      const linked = async () =>
        (await cr.info()).links.some((/** @type {any} */ l) => l.id === fox.id && live(l)) &&
        (await fox.info()).links.some((/** @type {any} */ l) => l.id === cr.id && live(l));
      await until(linked, { timeout: 20_000, what: "the call" });

      await firefox.stop();
      try {
        await until(async () => !(await cr.info()).links.some((/** @type {any} */ l) => l.id === fox.id), {
          timeout: 40_000,
          what: "Chromium to drop the silent link",
        });
      } finally {
        await firefox.cont();
      }
      await until(linked, { timeout: 40_000, what: "the call again" });
      const heard = await cr.heard(fox);
      await until(async () => (await cr.heard(fox)) > heard + 10, { what: "Firefox heard again" });
      assert.deepEqual(fox.errors, []);
      assert.deepEqual(cr.errors, []);
    } finally {
      await fox?.close();
      await cr?.close();
    }
  });
});
