// The stored settings record in Chromium against a real zell-relay: a record
// over every limit (edited by hand, or written by an older build) still lets
// the chat work both ways, and a write the storage refuses is told once per
// run of failures while what was stored before stays.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { useFixture } from "../js/lib/fixture.js";
import { settingsChecked } from "./lib/app.js";
import { chat, freshSecret, members, say, startApp, until, usePeople } from "./lib/room-helpers.js";

const SAVE_FAILED = "Couldn't save your settings.";
const JPEG = "data:image/jpeg;base64,";

/** @type {any} */
const suite = useFixture(() => startApp());
const { join } = usePeople(suite);

/** The status line under a member's name in a page's member list. */
function statusOf(page, name) {
  return page.evaluate((who) => {
    for (const row of document.querySelectorAll(".member-list .member")) {
      if (row.querySelector(".member-name")?.firstChild?.textContent !== who) continue;
      return row.querySelector(".member-sub")?.textContent ?? "";
    }
    return null;
  }, name);
}

describe("a stored record over its limits", () => {
  test("loads cut as a peer's profile would be, and chat passes both ways", async () => {
    const ref = freshSecret();
    const long = "Hugo" + "h".repeat(300_000);
    const shown = long.slice(0, 32);
    const hugo = await join(long, ref, {
      settings: { status: "s".repeat(1_000_000), about: "a".repeat(100_000), avatar: JPEG + "A".repeat(70_000) },
    });
    const bea = await join("Bea", ref);

    for (const [p, other] of [[hugo, "Bea"], [bea, shown]]) {
      await until(async () => (await members(p.page)).includes(other), { what: `${p.name.slice(0, 8)}'s list` });
    }
    assert.equal(await statusOf(bea.page, shown), "s".repeat(64), "the status arrives cut to its limit");
    assert.equal(await hugo.page.locator(".me-name").textContent(), shown);
    assert.equal(await hugo.page.locator(".me-av img").count(), 0, "a picture over its limit is none");

    await say(hugo.page, "hello @Bea");
    await say(bea.page, `hi @${shown}!`);
    for (const p of [hugo, bea]) {
      await until(async () => (await chat(p.page)).filter((e) => e.text?.startsWith("h")).length === 2, {
        what: "both messages everywhere",
      });
    }
    const rows = (p) => p.page.locator(".log-block > .msg");
    assert.deepEqual(
      (await chat(bea.page)).filter((e) => !e.sys).map((e) => [e.name, e.text]),
      [[shown, "hello @Bea"], ["Bea", `hi @${shown}!`]],
    );
    assert.match((await rows(bea).first().getAttribute("class")) ?? "", /\bmention\b/, "Bea is mentioned");
    assert.match((await rows(hugo).last().getAttribute("class")) ?? "", /\bmention\b/, "the cut name is mentioned");
  });
});

// Local storage that throws, as a full one does, while `__failWrites` is set.
function refusingStorage() {
  const real = Storage.prototype.setItem;
  Object.defineProperty(window, "__failWrites", { value: false, writable: true });
  Storage.prototype.setItem = function setItem(key, value) {
    if (/** @type {any} */ (window).__failWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    return real.call(this, key, value);
  };
  const seen = [];
  Object.defineProperty(window, "__toastsSeen", { value: seen });
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) if (n instanceof Element && n.matches(".toast")) seen.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
}

describe("a settings write that fails", () => {
  test("is told once per run of failures, and what was stored stays", async () => {
    const ref = freshSecret();
    const ann = await join("Ann", ref, {
      settings: { status: "first" },
      prepare: (context) => context.addInitScript(refusingStorage),
    });
    const page = ann.page;
    const failed = () => page.evaluate(() => /** @type {any} */ (window).__toastsSeen.filter((t) => t === "Couldn't save your settings."));
    await page.locator('.rail [data-act="settings"]').click();
    const status = page.getByPlaceholder("e.g. 🎮 playing Minecraft");
    const setStatus = async (text) => {
      await status.fill(text);
      await status.press("Tab");
    };
    const stored = await ann.saved();
    assert.equal(stored.status, "first");

    await page.evaluate(() => { /** @type {any} */ (window).__failWrites = true; });
    await setStatus("second");
    await setStatus("third");
    assert.deepEqual(await failed(), [SAVE_FAILED], "one toast for the run");
    assert.deepEqual(await ann.saved(), stored, "the stored record is untouched");
    await until(async () => (await statusOf(page, "Ann")) === "third", { what: "the change in memory" });

    await page.evaluate(() => { /** @type {any} */ (window).__failWrites = false; });
    await setStatus("fourth");
    assert.equal(await settingsChecked(page), true);
    assert.equal((await ann.saved()).status, "fourth");
    assert.deepEqual(await failed(), [SAVE_FAILED], "a good write is no failure");
    await page.evaluate(() => { /** @type {any} */ (window).__failWrites = true; });
    await setStatus("fifth");
    await until(async () => (await failed()).length === 2, { what: "a new run told again" });

    await page.reload();
    await until(async () => (await page.locator(".me-status").textContent()) === "fourth", {
      what: "the last stored status after a reload",
    });
  });
});
