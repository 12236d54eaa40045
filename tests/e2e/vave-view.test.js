// The chat view and composer in real Chromium on a bare page: hostile texts
// drawn as text, grouping and day dividers, the composer's keys, replies,
// edits, the disappearing-time menu, the tool bar and reactions, and scrolling.

import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./lib/browser.js";
import { startPages } from "./lib/static-server.js";
import { useFixture } from "../js/lib/fixture.js";

const BOB = "bobBobBobBobBob1";
const EVE = "eveEveEveEveEve1";
const ME = "meMeMeMeMeMeMe16";

const pages = useFixture(() => startPages({ permissions: ["clipboard-read", "clipboard-write"] }));
/** @type {import("playwright-core").Page} */
let page;
/** @type {string[]} */
let pageErrors;

/** Opens the view's test page in `p`; returns the list its script and console errors go to. */
async function openView(p) {
  /** @type {string[]} */
  const errors = [];
  p.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  p.on("console", (m) => m.type() === "error" && errors.push(`console: ${m.text()}`));
  await p.goto(`${pages.server.origin}/test/vave-view.html`);
  await p.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 10_000 });
  return errors;
}

beforeEach(async () => {
  page = await pages.browser.newPage();
  pageErrors = await openView(page);
});

afterEach(async () => {
  const errors = pageErrors;
  await page?.close();
  assert.deepEqual(errors, []);
});

/** Runs `vave.<op>(...args)` in the page. */
const call = (op, ...args) => page.evaluate(([o, a]) => window.V.vave[o](...a), [op, args]);
const sent = () => page.evaluate(() => window.V.sent);
const box = () => page.locator("#composer textarea");
const msgs = () => page.locator("#log .msg");

/** Clicks a button of a message's tool bar, which shows on hover. */
async function tool(message, label) {
  await message.hover();
  await message.locator(`.msg-tools [aria-label="${label}"]`).click();
}

async function toastTexts() {
  return page.locator("#toasts .toast-text").allTextContents();
}

describe("chat view", () => {
  // the fake clock holds a whole context
  const clocked = useFixture(() => launchBrowser({ permissions: ["clipboard-read", "clipboard-write"] }));

  test("hostile texts and ids are drawn as text and still work as ids", async () => {
    const evil = "<img src=x onerror=hacked=1>";
    const id = `x" onmouseover="hacked=1" data-y="${evil}`;
    await call(
      "onVave",
      EVE,
      {
        id,
        name: evil,
        text: `<script>window.hacked=1</script> **bold** ${evil} https://example.com/"onmouseover=x`,
        re: { id: `"]${evil}`, name: "<i>q</i>", text: "<u>quoted</u>" },
      },
      "Eve",
    );
    await call("onReact", `"><img src=x onerror=window.hacked=1>`, { id, e: '👍"><img src=x>', on: true }, "<b>n</b>");
    await call("system", `${evil} joined`);
    await call("onHistory", [{ id: `${evil}h`, from: evil, name: evil, text: evil, ts: Date.now() - 5000, rx: { "🔥": { [evil]: evil } } }]);

    const found = await page.evaluate(() => {
      const host = [...document.querySelectorAll("#log .msg")].find((m) => m.textContent.includes("bold"));
      return {
      hacked: window.hacked,
      injected: document.querySelectorAll("#log img, #log script, #log i, #log u, #log [onerror], #log [onmouseover]").length,
      strong: document.querySelectorAll("#log .msg-body strong").length,
      link: document.querySelector("#log .msg-body a")?.getAttribute("href"),
      ids: [...document.querySelectorAll("#log [data-id]")].map((e) => e.getAttribute("data-id")),
      names: [...document.querySelectorAll("#log .msg-name")].map((e) => e.textContent),
      quote: host.querySelector(".msg-quote")?.textContent,
      chip: host.querySelector(".react")?.textContent,
      chipTitle: host.querySelector(".react")?.getAttribute("title"),
      sys: document.querySelector("#log .sys")?.textContent,
      };
    });
    assert.equal(found.hacked, undefined);
    assert.equal(found.injected, 0);
    assert.equal(found.strong, 1);
    assert.equal(found.link, 'https://example.com/"onmouseover=x');
    assert.ok(found.ids.includes(id));
    assert.ok(found.ids.includes(`${evil}h`));
    assert.deepEqual(found.names, [evil, evil]);
    assert.equal(found.quote, "<i>q</i><u>quoted</u>");
    assert.equal(found.chip, '👍"><img src=x> 1');
    assert.equal(found.chipTitle, "<b>n</b>");
    assert.ok(found.sys.startsWith(`${evil} joined`));

    // the hostile id still finds its entry: a reaction toggles, a reply starts
    const hostile = msgs().filter({ hasText: "bold" });
    await tool(hostile, "React 👍");
    assert.deepEqual((await sent()).at(-1), { k: "react", id, e: "👍", on: true });
    await tool(hostile, "Reply");
    assert.equal(await page.locator(".reply-bar").textContent(), `Replying to ${evil}`);
    // the quoted message is not held
    await hostile.locator(".msg-quote").click();
    assert.deepEqual(await toastTexts(), ["That message is no longer here."]);
  });

  test("groups, day dividers, mentions, large emoji, edits and the disappearing tag", async () => {
    // an afternoon of a clock of its own: run just after midnight, "today"'s
    // messages of the last 20 minutes would fall on two days
    await page.close();
    page = await clocked.newPage();
    await page.clock.install({ time: new Date(2026, 2, 4, 15, 0).getTime() });
    pageErrors = await openView(page);
    const times = await page.evaluate(() => {
      const today = new Date();
      today.setHours(0, 0, 0, 0);
      const now = Date.now();
      return { y: today.getTime() - 2 * 3600_000, now };
    });
    const { y, now } = times;
    const bob = (id, ts, extra = {}) => call("onVave", BOB, { id, text: `text ${id}`, ts, ...extra }, "Bob");
    await bob("y1", y);
    await bob("y2", y + 60_000);
    await bob("t1", now - 20 * 60_000);
    await bob("t2", now - 16 * 60_000); // 4 minutes later: grouped
    await bob("t3", now - 11 * 60_000); // 5 minutes later: not
    // quotes a message not held here, so the quote's own empty text shows
    await bob("t4", now - 10 * 60_000, { re: { id: "t0", name: "Bob", text: "" } });
    await call("system", "Eve joined");
    await bob("t5", now - 9 * 60_000);
    await bob("t6", now - 8 * 60_000, { name: "Robert" });
    await bob("m1", now - 7 * 60_000, { text: "ping @me!" });
    await bob("m2", now - 6 * 60_000, { text: "ping @MEg" });
    await bob("j3", now - 5 * 60_000, { text: "🎉🎉🎉" });
    await bob("j4", now - 4 * 60_000, { text: "🎉🎉🎉🎉" });
    await bob("d1", now - 3 * 60_000, { ttl: 3600 });
    await call("onEdit", BOB, { id: "t1", text: "text t1 again" });

    const view = await page.evaluate(() => {
      const rows = [...document.querySelectorAll("#log > *")];
      return {
        first: rows[0].className,
        dividers: [...document.querySelectorAll("#log .day-div")].map((d) => d.textContent),
        rows: [...document.querySelectorAll("#log .msg")].map((m) => ({
          id: m.dataset.id,
          cls: m.className,
          avatar: Boolean(m.querySelector(":scope > .avatar")),
          gutter: Boolean(m.querySelector(":scope > .msg-gutter")),
          body: m.querySelector(".msg-body").className,
          text: m.querySelector(".msg-body").textContent,
          ttl: m.querySelector(".msg-ttl")?.getAttribute("title") ?? null,
          quote: m.querySelector(".msg-quote")?.textContent ?? null,
        })),
      };
    });
    assert.equal(view.first, "welcome");
    assert.deepEqual(view.dividers, ["Yesterday", "Today"]);
    const row = Object.fromEntries(view.rows.map((r) => [r.id, r]));
    const cont = view.rows.filter((r) => r.cls.split(" ").includes("cont")).map((r) => r.id);
    assert.deepEqual(cont, ["y2", "t2", "m2", "j3", "j4", "d1"]);
    for (const r of view.rows) assert.equal(r.avatar, !cont.includes(r.id), r.id);
    assert.ok(row.t2.gutter);
    assert.equal(row.t4.quote, "Bob…");
    assert.deepEqual(view.rows.filter((r) => r.cls.includes("mention")).map((r) => r.id), ["m1"]);
    assert.ok(row.j3.body.includes("jumbo"));
    assert.ok(!row.j4.body.includes("jumbo"));
    assert.equal(row.t1.text, "text t1 again(edited)");
    assert.equal(row.d1.ttl, "Disappears in 57m");
    assert.equal(row.d1.text, "text d157m");
    assert.equal(await page.evaluate(() => window.V.incoming.length), 13);

    // own messages are never mentions, and carry Edit and Delete instead of Copy
    await box().fill("hi @Me");
    await box().press("Enter");
    const own = msgs().last();
    assert.match(await own.getAttribute("class"), /\bown\b/);
    assert.doesNotMatch(await own.getAttribute("class"), /mention/);
    const labels = async (m) => {
      await m.hover();
      return m.locator(".msg-tools button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
    };
    assert.deepEqual(await labels(own), ["React 👍", "React ❤️", "React 😂", "Add reaction", "Reply", "Edit", "Delete"]);
    assert.equal(await own.locator('[aria-label="Delete"]').getAttribute("title"), "Delete for everyone");
    assert.deepEqual((await labels(msgs().first())).slice(3), ["Add reaction", "Reply", "Copy text"]);
  });

  test("composer: Enter sends, Shift+Enter breaks the line, replies, edits, Escape and arrow up", async () => {
    await call("onVave", BOB, { id: "b1", text: "question  one" }, "Bob");
    await box().click();
    await page.keyboard.type("a");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("b");
    assert.equal(await box().inputValue(), "a\nb");
    assert.ok((await page.evaluate(() => window.V.typing)) > 0);
    await page.keyboard.press("Enter");
    let out = (await sent()).at(-1);
    assert.deepEqual(Object.keys(out).sort(), ["id", "k", "name", "text"]);
    assert.equal(out.text, "a\nb");
    assert.equal(await box().inputValue(), "");

    // Escape with nothing under way reaches the page; while replying it stops at the box
    await page.evaluate(() => {
      window.escapes = 0;
      document.addEventListener("keydown", (e) => e.key === "Escape" && window.escapes++);
    });
    await box().press("Escape");
    const bob = msgs().first();
    await tool(bob, "Reply");
    assert.equal(await page.locator(".reply-bar").isVisible(), true);
    assert.equal(await page.locator(".reply-bar").textContent(), "Replying to Bob");
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".reply-bar").isVisible(), false);
    assert.equal(await page.evaluate(() => window.escapes), 1);

    // arrow up in the empty box edits my latest message
    await box().press("ArrowUp");
    assert.equal(await box().inputValue(), "a\nb");
    assert.match(await page.locator("#composer").getAttribute("class"), /editing/);
    assert.equal(await page.locator(".reply-bar").textContent(), "Editing your message · Esc to cancel");
    await box().fill("a\nb");
    await box().press("Enter"); // unchanged: nothing goes out, the edit ends
    assert.equal((await sent()).length, 1);
    assert.equal(await box().inputValue(), "");
    await box().press("ArrowUp");
    await box().fill("changed");
    await box().press("Enter");
    assert.deepEqual((await sent()).at(-1), { k: "edit", id: out.id, text: "changed" });
    assert.equal(await msgs().last().locator(".msg-body").textContent(), "changed(edited)");

    // Reply while editing ends the edit and keeps the text, which goes out as a reply
    await box().press("ArrowUp");
    await box().fill("as a reply");
    await tool(bob, "Reply");
    assert.doesNotMatch(await page.locator("#composer").getAttribute("class"), /editing/);
    assert.equal(await box().inputValue(), "as a reply");
    await box().press("Enter");
    out = (await sent()).at(-1);
    assert.equal(out.k, "vave");
    assert.deepEqual(out.re, { id: "b1", name: "Bob", text: "question one" });
    assert.equal(await page.locator(".reply-bar").isVisible(), false);

    // the close button ends an edit
    await box().press("ArrowUp");
    await page.locator('.reply-bar [aria-label="Cancel"]').click();
    assert.equal(await box().inputValue(), "");
    assert.equal(await page.locator(".reply-bar").isVisible(), false);

    // without a relay id nothing goes out and the text stays
    await page.evaluate(() => (window.V.state.id = ""));
    const before = (await sent()).length;
    await box().fill("later");
    await box().press("Enter");
    assert.equal((await sent()).length, before);
    assert.equal(await box().inputValue(), "later");
    assert.deepEqual(await toastTexts(), ["Still connecting. Try again in a moment."]);
  });

  test("the disappearing-time menu sets the time of new messages", async () => {
    const btn = page.locator('[data-cact="ttl"]');
    assert.equal(await btn.getAttribute("title"), "Disappearing messages: off");
    await btn.click();
    const menu = page.locator(".popover .menu");
    assert.equal(await menu.locator(".menu-title").textContent(), "Disappearing messages");
    assert.deepEqual(await menu.locator('[role="menuitemradio"]').allTextContents(), ["Off", "1 minute", "10 minutes", "1 hour", "1 day"]);
    assert.equal(await menu.locator('[aria-checked="true"]').textContent(), "Off");
    assert.equal(await menu.locator(".menu-note").textContent(), "New messages you send vanish for everyone after this long.");
    await menu.getByText("10 minutes").click();
    assert.equal(await page.locator(".popover").count(), 0);
    assert.equal(await btn.getAttribute("title"), "Disappearing messages: 10 minutes");
    assert.match(await btn.getAttribute("class"), /\bon\b/);
    assert.equal(await btn.locator(".ttl-label").textContent(), "10m");
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
    await page.keyboard.type("gone soon");
    await page.keyboard.press("Enter");
    assert.equal((await sent()).at(-1).ttl, 600);
    assert.equal(await msgs().last().locator(".msg-ttl").getAttribute("title"), "Disappears in 10m");

    await btn.click();
    assert.equal(await page.locator('.popover [aria-checked="true"]').textContent(), "10 minutes");
    await page.locator(".popover").getByText("Off").click();
    assert.equal(await btn.locator(".ttl-label").textContent(), "");
    assert.doesNotMatch(await btn.getAttribute("class"), /\bon\b/);
  });

  test("tool bar: reactions, the picker, copy and delete", async () => {
    await call("onVave", BOB, { id: "b1", text: "copy me" }, "Bob");
    await box().fill("mine");
    await box().press("Enter");
    const bob = msgs().first();
    await tool(bob, "React 👍");
    const chip = bob.locator(".reactions .react");
    assert.equal(await chip.textContent(), "👍 1");
    assert.match(await chip.getAttribute("class"), /\bmine\b/);
    assert.equal(await chip.getAttribute("title"), "Me");
    await call("onReact", EVE, { id: "b1", e: "👍", on: true }, "Eve");
    assert.equal(await chip.textContent(), "👍 2");
    assert.equal(await chip.getAttribute("title"), "Me, Eve");
    await chip.click();
    assert.deepEqual((await sent()).at(-1), { k: "react", id: "b1", e: "👍", on: false });
    assert.equal(await chip.textContent(), "👍 1");
    assert.doesNotMatch(await chip.getAttribute("class"), /\bmine\b/);

    await tool(bob, "Add reaction");
    const grid = page.locator(".popover.emoji-pop .emoji-grid button");
    assert.equal(await grid.count(), 36);
    await page.locator('.popover.emoji-pop [aria-label="React 🚀"]').click();
    assert.equal(await page.locator(".popover").count(), 0);
    assert.deepEqual((await sent()).at(-1), { k: "react", id: "b1", e: "🚀", on: true });
    assert.deepEqual(await bob.locator(".react").allTextContents(), ["👍 1", "🚀 1"]);

    await tool(bob, "Copy text");
    await page.waitForFunction(() => document.querySelector("#toasts .toast-text")?.textContent === "Copied", null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "copy me");

    const own = msgs().last();
    const ownId = await own.getAttribute("data-id");
    await tool(own, "Delete");
    assert.deepEqual((await sent()).at(-1), { k: "del", id: ownId });
    assert.equal(await msgs().count(), 1);
  });

  test("a row gets its tool bar when it is first pointed at or focused, and keeps it through a redraw", async () => {
    for (const id of ["t1", "t2", "t3"]) await call("onVave", BOB, { id, text: `text ${id}` }, "Bob");
    const has = () => page.evaluate(() => ["t1", "t2", "t3"].map((id) => document.querySelectorAll(`#log [data-id="${id}"] > .msg-tools`).length));
    const label = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
    assert.deepEqual(await has(), [0, 0, 0]);
    await page.locator('#log [data-id="t1"]').hover();
    assert.deepEqual(await has(), [1, 0, 0]);
    // focus, as the arrow keys move it, gives them too, and Tab goes on into them
    await page.locator('#log [data-id="t2"]').focus();
    await page.keyboard.press("Tab");
    assert.equal(await label(), "React 👍");
    // an edit draws the row again: its tools, and the focus on them, stay
    await call("onEdit", BOB, { id: "t2", text: "text t2 again" });
    assert.deepEqual(await has(), [1, 1, 0]);
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "React 👍", null, { timeout: 5000 });
    // so does a whole redraw
    await call("renderLog");
    assert.deepEqual(await has(), [1, 1, 0]);
  });

  test("scrolling: the log follows while at the bottom or for own messages, also when it is full", async () => {
    const fill = (n, from = 0) =>
      page.evaluate(
        ([count, start, who]) => {
          for (let i = start; i < start + count; i++) window.V.vave.onVave(who, { id: `f${i}`, text: `line ${i}\nmore` }, "Bob");
        },
        [n, from, BOB],
      );
    const gap = () => page.evaluate(() => {
      const log = document.getElementById("log");
      return log.scrollHeight - log.scrollTop - log.clientHeight;
    });
    const scrollTop = () =>
      page.evaluate(() => {
        const log = document.getElementById("log");
        log.scrollTop = 0;
        log.dispatchEvent(new Event("scroll"));
      });
    await fill(60);
    assert.ok((await gap()) < 2);
    await scrollTop();
    await fill(1, 60);
    assert.equal(await page.evaluate(() => document.getElementById("log").scrollTop), 0);
    await box().fill("mine");
    await box().press("Enter");
    assert.ok((await gap()) < 2);

    // a whole redraw keeps a reader's place, and follows one at the bottom
    await scrollTop();
    await call("refresh");
    assert.equal(await page.evaluate(() => document.getElementById("log").scrollTop), 0);
    await fill(400 - 62, 61);
    assert.ok((await gap()) > 100);
    await page.evaluate(() => {
      const log = document.getElementById("log");
      log.scrollTop = log.scrollHeight;
      log.dispatchEvent(new Event("scroll"));
    });
    await call("refresh");
    assert.ok((await gap()) < 2);

    assert.equal(await msgs().count(), 400);
    await fill(1, 500);
    assert.equal(await msgs().count(), 400);
    assert.ok((await gap()) < 2, "a full log follows a reader at the bottom");
    await scrollTop();
    await fill(1, 501);
    assert.equal(await msgs().count(), 400);
    assert.ok((await gap()) > 100, "a full log keeps the place of a reader who scrolled up");
    assert.equal(await page.locator("#log > .welcome").count(), 1);
  });

  test("rows held in blocks: the keys walk across them, a row at a block's top shows its tools whole, and blocks go with their rows", async () => {
    // a day divider and runs by two authors, so that blocks start on heads,
    // grouped rows and dividers alike
    const now = await page.evaluate(() => Date.now());
    await page.evaluate(
      ([bob, eve, t]) => {
        for (let i = 0; i < 70; i++)
          window.V.vave.onVave(i % 7 < 4 ? bob : eve, { id: `k${i}`, text: `line ${i}`, ts: t - (i < 10 ? 2 * 86_400_000 : 0) - (70 - i) * 1000 }, i % 7 < 4 ? "Bob" : "Eve");
      },
      [BOB, EVE, now],
    );
    const blocks = () => page.evaluate(() => [...document.querySelectorAll("#log > .log-block")].map((b) => b.querySelectorAll(":scope > .msg").length));
    assert.ok((await blocks()).length >= 3, `several blocks: ${await blocks()}`);
    const focused = () => page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement)?.dataset.id ?? "");
    const firstOfBlock = await page.evaluate(() => /** @type {HTMLElement} */ (document.querySelectorAll("#log > .log-block")[1].querySelector(".msg")).dataset.id);
    const k = Number(firstOfBlock.slice(1));
    await page.locator(`#log [data-id="${firstOfBlock}"]`).focus();
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), `k${k - 1}`);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), `k${k + 1}`);
    await page.keyboard.press("Home");
    assert.equal(await focused(), "k0");
    await page.keyboard.press("End");
    assert.equal(await focused(), "k69");

    // the tool bar sticks out above the row, out of its block
    await page.keyboard.press("Escape");
    const row = page.locator(`#log [data-id="${firstOfBlock}"]`);
    await row.scrollIntoViewIfNeeded();
    await row.hover();
    const top = await page.evaluate((id) => {
      const r = document.querySelector(`#log [data-id="${id}"]`).getBoundingClientRect();
      const tools = document.querySelector(`#log [data-id="${id}"] .msg-tools`).getBoundingClientRect();
      const hit = document.elementFromPoint(tools.left + tools.width / 2, tools.top + 3);
      return { above: tools.top < r.top, hit: Boolean(hit?.closest(".msg-tools")) };
    }, firstOfBlock);
    assert.deepEqual(top, { above: true, hit: true });

    // deleting a whole block's rows takes the block out
    const ids = await page.evaluate(() =>
      [...document.querySelectorAll("#log > .log-block")[1].querySelectorAll(":scope > .msg")].map((m) => /** @type {HTMLElement} */ (m).dataset.id),
    );
    const before = (await blocks()).length;
    await page.evaluate(
      ([list, bob, eve]) => {
        for (const id of list) window.V.vave.onDelete(Number(id.slice(1)) % 7 < 4 ? bob : eve, { id });
      },
      [ids, BOB, EVE],
    );
    await page.waitForFunction((n) => document.querySelectorAll("#log > .log-block").length === n, before - 1, { timeout: 5000 });
    assert.ok(!(await blocks()).includes(0), "no empty block");

    // a history older than everything drawn goes into blocks of its own, as
    // a newcomer's does, not all into the first block
    const old = now - 3 * 86_400_000;
    await call("onHistory", Array.from({ length: 60 }, (_, i) => ({ id: `h${i}`, from: EVE, name: "Eve", text: `old ${i}`, ts: old + i * 1000 })));
    await page.waitForFunction(() => document.querySelector('#log [data-id="h59"]'), null, { timeout: 5000 });
    const sizes = await blocks();
    assert.ok(Math.max(...sizes) <= 25, `blocks of at most 25 rows: ${sizes}`);
    assert.equal(await page.evaluate(() => document.querySelector("#log > .log-block .msg")?.getAttribute("data-id")), "h0");
  });

  test("the box fits its text, and when empty its placeholder, also after the width changes", async () => {
    const height = () => box().evaluate((el) => el.getBoundingClientRect().height);
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const width = async (w) => {
      await page.evaluate((px) => (document.getElementById("composer").style.width = px), w);
      await frame();
    };
    const placeholder = await box().getAttribute("placeholder");
    await call("setPlaceholder", `Message ${"a long room name ".repeat(6)}`);
    await width("220px");
    await box().fill("x");
    await box().fill("");
    const tall = await height();
    assert.ok(tall > 60, `a wrapping placeholder shows whole: ${tall}`);
    await box().fill("one");
    await box().press("Enter");
    assert.equal(await height(), tall);
    await width("");
    await box().fill("two");
    await box().press("Enter");
    const wide = await height();
    assert.ok(wide < tall, `wider, the placeholder takes fewer lines: ${wide} < ${tall}`);
    await box().fill("a\nb\nc\nd");
    assert.ok((await height()) > wide);
    await box().press("Enter");
    assert.equal(await height(), wide);
    await call("setPlaceholder", placeholder ?? "");
  });

  test("a quote jumps to its message; destroy stops listening", async () => {
    await call("onVave", BOB, { id: "q1", text: "the original" }, "Bob");
    for (let i = 0; i < 40; i++) await call("onVave", EVE, { id: `e${i}`, text: `filler ${i}` }, "Eve");
    await call("onVave", EVE, { id: "r1", text: "answer", re: { id: "q1", name: "Bob", text: "the original" } }, "Eve");
    await msgs().last().locator(".msg-quote").click();
    const target = msgs().first();
    await page.waitForFunction(() => document.querySelector("#log .msg")?.classList.contains("flash"), null, { timeout: 5000 });
    await page.waitForFunction(
      () => {
        const log = document.getElementById("log").getBoundingClientRect();
        const r = document.querySelector("#log .msg").getBoundingClientRect();
        return r.top >= log.top && r.bottom <= log.bottom;
      },
      null,
      { timeout: 5000 },
    );
    assert.ok(await target.isVisible());
    assert.deepEqual(await toastTexts(), []);

    await call("destroy");
    await box().fill("after");
    await box().press("Enter");
    assert.equal((await sent()).length, 0);
  });
});

describe("the log drawn change by change", () => {
  // a clock of its own: the fake clock holds a whole context
  const own = useFixture(() => launchBrowser());

  test("after every kind of change its markup is that of a whole redraw", async () => {
    const p = await own.newPage();
    // half an hour before a local midnight, a Monday
    const T0 = new Date(2026, 2, 2, 23, 30).getTime();
    const DAY = 86_400_000;
    await p.clock.install({ time: T0 - 5000 });
    const errors = await openView(p);
    await p.clock.pauseAt(T0);

    /** Runs a list of [op, ...args] on the view in one task. */
    const run = (ops) =>
      p.evaluate((list) => {
        for (const [op, ...args] of list) window.V.vave[op](...args);
      }, ops);
    /** The log's markup, then a whole redraw's. */
    const compare = async (what) => {
      const got = await p.evaluate(async () => {
        const log = document.getElementById("log");
        // the rows in order, whichever blocks hold them; a block is never
        // empty and never ends in a divider, whose margin would then show
        const rows = () => [...log.querySelectorAll(":scope > :not(.log-block), :scope > .log-block > *")].map((e) => e.outerHTML);
        const blocks = [...log.querySelectorAll(":scope > .log-block")];
        const badBlocks = blocks.filter((b) => !b.lastElementChild || b.lastElementChild.classList.contains("day-div")).length;
        const before = rows();
        window.V.vave.renderLog();
        // the tab stop moves to the newest row once the redraw is seen
        await Promise.resolve();
        const after = rows();
        const at = before.findIndex((html, i) => html !== after[i]);
        return { length: [before.length, after.length], at, before: before[at] ?? null, after: after[at] ?? null, badBlocks };
      });
      assert.equal(got.badBlocks, 0, `${what}: empty blocks or blocks ending in a divider`);
      assert.equal(got.length[0], got.length[1], `${what}: number of children`);
      assert.deepEqual({ at: got.at, before: got.before, after: got.after }, { at: -1, before: null, after: null }, what);
    };
    const rows = () => p.evaluate(() => document.querySelectorAll("#log .log-block > .msg, #log .log-block > .sys").length);
    // a row in the middle, to tell whether a step redrew the whole log
    const keepRow = () =>
      p.evaluate(() => {
        window.kept = document.querySelectorAll("#log .log-block > [data-id]")[200];
      });
    const stillKept = () => p.evaluate(() => window.kept.isConnected);

    // 400 entries over four days: runs by one author, gaps that do and do not
    // break groups, replies, mentions, emoji, reactions, disappearing tags,
    // own messages and system lines; the day before today holds one entry
    const who = [[BOB, "Bob"], [EVE, "Eve"], [ME, "Me"]];
    const fill = [];
    const days = [
      [T0 - 3 * DAY - 13 * 3600_000, 20],
      [T0 - 2 * DAY - 12 * 3600_000, 150],
      [T0 - DAY - 10 * 3600_000, 1],
      [T0 - 10 * 3600_000, 229],
    ];
    let n = 0;
    for (const [start, count] of days) {
      let ts = start;
      for (let i = 0; i < count; i++, n++) {
        if (n % 41 === 40) {
          fill.push(["system", `line ${n}`]);
          continue;
        }
        const [from, name] = count === 1 ? who[1] : who[Math.floor(n / 4) % 3 === 2 && n % 7 === 0 ? 2 : Math.floor(n / 5) % 2];
        ts += n % 9 === 0 ? 7 * 60_000 : 60_000;
        const body = { id: `f${n}`, name, text: n % 13 === 0 ? "🎉" : `message ${n} **b** @me`, ts };
        if (n % 17 === 0) body.re = { id: `f${n - 3}`, name: "Bob", text: `message ${n - 3}` };
        if (start === days[3][0] && n % 11 === 0) body.ttl = 86400;
        fill.push(["onVave", from, body, name]);
        if (n % 19 === 0) fill.push(["onReact", EVE, { id: `f${n}`, e: "👍", on: true }, "Eve"]);
      }
    }
    for (let i = 0; i < fill.length; i += 100) await run(fill.slice(i, i + 100));
    assert.equal(await rows(), 400);
    await compare("filled to the cap");

    // appends past the cap, in tasks of one and of several: the first day goes
    await keepRow();
    const live = (id, from, ts, extra = {}) => ["onVave", from, { id, text: `live ${id}`, ts, ...extra }, from === BOB ? "Bob" : "Eve"];
    await run([live("x1", BOB, T0 - 600_000)]);
    await run([live("x2", EVE, T0 - 590_000)]);
    await run([live("x3", BOB, T0 - 580_000), live("y1", BOB, T0 - 500_000)]);
    await run([live("y2", BOB, T0 - 490_000), live("y3", EVE, T0 - 480_000)]);
    const more = [];
    for (let i = 0; i < 20; i++) more.push(live(`z${i}`, i % 3 ? BOB : EVE, T0 - 400_000 + i * 1000));
    await run(more);
    assert.equal(await rows(), 400);
    assert.ok(await stillKept(), "an append at the cap redrew the log");
    await compare("appends past the cap");

    await keepRow();
    // deletes: the middle of a would-be group, the head of a group, the day's
    // only entry, and one taken in and deleted within one task
    await run([
      ["onDelete", EVE, { id: "x2" }],
      ["onDelete", BOB, { id: "y1" }],
      ["onDelete", EVE, { id: "f170" }],
    ]);
    await run([live("w1", EVE, T0 - 300_000), live("w2", BOB, T0 - 299_000), live("w3", EVE, T0 - 298_000), ["onDelete", BOB, { id: "w2" }]]);
    assert.ok(await stillKept(), "a delete redrew the log");
    await compare("deletes");

    await keepRow();
    // edits and reactions, also of an entry taken in within the same task
    await run([
      ["onEdit", BOB, { id: "x3", text: "edited **x3**" }],
      ["onEdit", EVE, { id: "y3", text: "edited y3" }],
      ["onReact", BOB, { id: "x1", e: "🔥", on: true }, "Bob"],
      ["onReact", ME, { id: "x1", e: "🔥", on: true }, "Me"],
      ["onReact", EVE, { id: "f209", e: "👍", on: false }, "Eve"],
      live("v1", BOB, T0 - 200_000),
      ["onEdit", BOB, { id: "v1", text: "edited at once" }],
      ["onReact", EVE, { id: "v1", e: "😂", on: true }, "Eve"],
    ]);
    assert.ok(await stillKept(), "an edit redrew the log");
    await compare("edits and reactions");

    await keepRow();
    // expiries: a group's head and a row whose neighbour regroups; a tag that
    // counts seconds follows the clock
    await run([
      live("p1", BOB, T0 - 59_000, { ttl: 60 }),
      live("p2", BOB, T0 - 58_000),
      live("p3", EVE, T0 - 57_500, { ttl: 60 }),
      live("p4", EVE, T0 - 57_000),
      live("q1", EVE, T0 - 1000, { ttl: 60 }),
    ]);
    await p.clock.runFor(3000);
    assert.deepEqual(
      await p.evaluate(() => ["p1", "p2", "p3", "p4"].map((i) => [...document.querySelectorAll("#log .log-block > .msg")].some((e) => e.dataset.id === i))),
      [false, true, false, true],
    );
    assert.ok(await stillKept(), "an expiry redrew the log");
    await compare("expiries");

    // midnight passes: today's rows now belong to yesterday
    await p.clock.setSystemTime(T0 + 31 * 60_000);
    await run([live("n1", BOB, T0 + 31 * 60_000 - 500)]);
    await compare("a new day");
    await p.clock.runFor(60_000); // q1 expires
    await run([live("n2", BOB, T0 + 32 * 60_000)]);
    await compare("after the new day's first expiry");

    // looks: a member's colour twice and another's picture in one task are
    // one write at the next frame; a renamed member with a new colour
    const PIC = "data:image/png;base64,iVBORw0KGgo=";
    const batches = () => p.evaluate(() => window.batches);
    const watchWrites = () =>
      p.evaluate(() => {
        window.batches = 0;
        window.writes?.disconnect();
        window.writes = new MutationObserver(() => window.batches++);
        window.writes.observe(document.getElementById("log"), { childList: true, subtree: true, attributes: true, characterData: true });
      });
    const restyle = (looks) =>
      p.evaluate((list) => {
        for (const [id, look] of list) {
          window.V.looks.set(id, look);
          window.V.vave.restyle(id);
        }
      }, looks);
    await keepRow();
    await watchWrites();
    await restyle([[BOB, { pic: "", hue: 40 }], [EVE, { pic: PIC, hue: 300 }], [BOB, { pic: "", hue: 41 }]]);
    assert.equal(await p.evaluate(async () => (await Promise.resolve(), window.batches)), 0, "a look waits for the frame");
    await p.clock.runFor(20);
    assert.equal(await batches(), 1, "the looks of a frame in one write");
    assert.ok(await stillKept(), "a look redrew the log");
    await compare("colour and picture changes");
    await run([live("r1", BOB, T0 + 32 * 60_000 + 500, {}), ["onVave", BOB, { id: "r2", text: "renamed", ts: T0 + 32 * 60_000 + 600 }, "Bobby"]]);
    await restyle([[BOB, { pic: PIC, hue: 120 }]]);
    await p.clock.runFor(20);
    await compare("a rename with a new look");

    // the own name and look: the mentions of others' rows follow
    const mentioned = () => p.evaluate(() => document.querySelectorAll("#log .msg.mention").length);
    assert.ok((await mentioned()) > 0);
    await keepRow();
    await p.evaluate(() => {
      window.V.settings.name = "Mo";
    });
    await restyle([[ME, { pic: PIC, hue: 10 }]]);
    await p.clock.runFor(20);
    assert.equal(await mentioned(), 0);
    assert.ok(await stillKept(), "a new own name redrew the log");
    await compare("a new own name and look");

    // a history interleaves by time
    const hist = [];
    for (let i = 0; i < 30; i++)
      hist.push({ id: `h${i}`, from: EVE, name: "Eve", text: `old ${i}`, ts: T0 - (i % 3) * DAY - i * 120_000, ttl: 0, rx: {} });
    // the first puts the system lines of the fill, stamped later, in their places
    await run([["onHistory", hist]]);
    await compare("a history merge");
    // the second goes between rows in order: those around the new ones are
    // regrouped, the others stay
    const hist2 = hist.map((m, i) => ({ ...m, id: `g${i}`, name: i % 2 ? "Eve" : "Bob", from: i % 2 ? EVE : BOB, ts: m.ts - 30_000 - (i % 4) * 3600_000 }));
    await p.evaluate(() => {
      window.all = [...document.querySelectorAll("#log .log-block > [data-id]")];
    });
    await run([["onHistory", hist2]]);
    const stayed = await p.evaluate(() => window.all.filter((e) => e.isConnected).length);
    assert.ok(stayed > 300, `a history merge redrew the log: ${stayed} rows stayed`);
    await compare("a second history merge");

    // a burst in one task, then one by one
    const burst = [];
    for (let i = 0; i < 150; i++) burst.push(live(`u${i}`, i % 4 ? BOB : EVE, T0 + 33 * 60_000 + i * 500));
    await run(burst);
    for (let i = 0; i < 5; i++) await run([live(`s${i}`, EVE, T0 + 40 * 60_000 + i)]);
    assert.equal(await rows(), 400);
    await compare("a burst");

    await p.close();
    assert.deepEqual(errors, []);
  });
});

describe("the reader's place", () => {
  const own = useFixture(() => launchBrowser());

  test("a reader who scrolled up stays on the same rows through deletes, expiries, trims at the cap, arrivals and whole redraws", async () => {
    const p = await own.newPage();
    await p.clock.install();
    const errors = await openView(p);
    const T0 = await p.evaluate(() => Date.now());
    await p.clock.pauseAt(T0 + 1000);

    const run = (ops) =>
      p.evaluate((list) => {
        for (const [op, ...args] of list) window.V.vave[op](...args);
      }, ops);
    // rows of several heights by two authors, every tenth one disappearing an
    // hour after it was sent
    const msg = (i, ts, extra = {}) => [
      "onVave",
      i % 3 ? BOB : EVE,
      { id: `m${i}`, text: `row ${i}${"\nmore".repeat(i % 4)}`, ts, ...extra },
      i % 3 ? "Bob" : "Eve",
    ];
    const fill = [];
    for (let i = 0; i < 400; i++) fill.push(msg(i, T0 - 3600_000 + i * 5000, i % 10 === 5 ? { ttl: 3600 } : {}));
    await run(fill);
    // the rows in view, by id, and their distances from the log's top
    const view = () =>
      p.evaluate(() => {
        const log = document.getElementById("log");
        const top = log.getBoundingClientRect().top;
        const out = {};
        for (const el of log.querySelectorAll(":scope > .log-block > [data-id]")) {
          const r = el.getBoundingClientRect();
          if (r.bottom > top && r.top < top + log.clientHeight) out[el.dataset.id] = r.top - top;
        }
        return out;
      });
    const gap = () => p.evaluate(() => {
      const log = document.getElementById("log");
      return log.scrollHeight - log.scrollTop - log.clientHeight;
    });
    await p.evaluate(() => {
      const log = document.getElementById("log");
      log.scrollTop = log.scrollHeight / 2;
      log.dispatchEvent(new Event("scroll"));
    });
    const frame = () => p.clock.runFor(20);
    /** The top row still in view moved by at most 3 px (rows below a row that went move up). */
    const stays = async (what, before) => {
      await frame();
      const after = await view();
      const common = Object.keys(before).filter((id) => id in after);
      assert.ok(common.length > 3, `${what}: rows still in view ${common.length}`);
      const id = common[0];
      assert.ok(Math.abs(after[id] - before[id]) <= 3, `${what}: ${id} moved ${before[id]} → ${after[id]}`);
      return after;
    };
    let seen = await view();
    const ids = Object.keys(seen);
    const first = Number(ids[0].slice(1));
    assert.ok(first > 150 && first < 250, `in the middle: ${ids[0]}`);

    // deletes above, in and below the view; then one in view
    await run([["onDelete", BOB, { id: `m${first - 50}` }], ["onDelete", EVE, { id: `m${first - 3}` }], ["onDelete", BOB, { id: `m${first + 80}` }]]);
    seen = await stays("deletes", seen);
    // arrivals at the cap: each one trims the oldest row
    for (let i = 0; i < 5; i++) {
      await run([msg(500 + i, T0 + i)]);
      seen = await stays(`arrival ${i} at the cap`, seen);
    }
    await run(Array.from({ length: 30 }, (_, i) => msg(600 + i, T0 + 100 + i)));
    seen = await stays("a burst at the cap", seen);
    assert.equal(await p.evaluate(() => document.querySelectorAll("#log .log-block > .msg").length), 400);
    // expiries: the disappearing rows, above the view and in it, go at once
    const expiring = await p.evaluate(() => document.querySelectorAll("#log .msg-ttl").length);
    assert.ok(expiring > 10);
    await p.clock.runFor(2100_000);
    assert.equal(await p.evaluate(() => document.querySelectorAll("#log .msg-ttl").length), 0);
    seen = await stays("expiries", seen);
    // a history of older rows, merged in between; whole redraws; a denser look
    const hist = Array.from({ length: 40 }, (_, i) => ({ id: `h${i}`, from: EVE, name: "Eve", text: `old ${i}`, ts: T0 - 3600_000 + i * 40_000 + 2500, ttl: 0, rx: {} }));
    await run([["onHistory", hist]]);
    seen = await stays("a history merge", seen);
    await run([["refresh"]]);
    seen = await stays("a whole redraw", seen);
    await p.evaluate(() => document.documentElement.classList.add("compact"));
    seen = await stays("a denser look", seen);
    await p.evaluate(() => {
      window.V.vave.refresh();
      document.documentElement.dataset.theme = "light";
    });
    await stays("a whole redraw in another theme", seen);
    assert.ok((await gap()) > 500);

    // at the bottom, the log follows again
    await p.evaluate(() => {
      const log = document.getElementById("log");
      log.scrollTop = log.scrollHeight;
      log.dispatchEvent(new Event("scroll"));
    });
    await run([msg(700, T0 + 70_000), ["onDelete", BOB, { id: "m601" }]]);
    await frame();
    assert.ok((await gap()) < 2);
    await p.close();
    assert.deepEqual(errors, []);
  });
});
