// Accessibility in Chromium against a real relay: axe-core over every screen
// (landing, invitation, a room with a reply and a reaction, the invite dialog,
// each settings tab) in both themes at the window's default and smallest size,
// and a keyboard-only walk through a room at both sizes.

import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { CODE, enter, freshSecret, say, startApp, until } from "./lib/room-helpers.js";
import { openPerson, waitForRoom } from "./lib/app.js";

const AXE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const SIZES = [
  { width: 1200, height: 780 },
  { width: 380, height: 560 },
];
const THEMES = ["dark", "light"];
const TABS = ["profile", "look", "av", "perf", "rec", "privacy"];

/**
 * Findings that the look of the product prescribes, each with its reason:
 * `rule` is axe's rule id; `where` picks the elements by the tag and classes
 * of the element and its two nearest ancestors (`n.path`, innermost first).
 */
const ALLOWED = [
  {
    rule: "label-content-name-mismatch",
    where: (n) => /^button\.rail-room\b/.test(n.path[0]),
    reason: "a rail button shows the room badge's initials and is named by the room's saved name",
  },
  {
    rule: "color-contrast",
    where: (n) => /\.(field-hint|you|menu-note|tabs-foot|file-meta)\b/.test(n.path[0]) || /^h3\b/.test(n.path[0]),
    reason: "hints, the 'you' tag, menu notes, the tab column's foot and the pane's section heads are faint text (--text-3) by design",
  },
  {
    rule: "color-contrast",
    where: (n) => n.path.slice(0, 2).some((p) => /\.(avatar|room-badge)\b/.test(p)),
    reason: "avatars and room badges are white letters on hsl(h 45% 48%) and hsl(h 42% 46%) of the person's or room's hue",
  },
  {
    rule: "color-contrast",
    where: (n) => /\.msg-name\b/.test(n.path[0]),
    reason: "a name in the chat is hsl(h 55% --name-l) of the person's hue",
  },
  {
    rule: "color-contrast",
    where: (n) =>
      /^a\b|\.link-btn\b/.test(n.path[0]) || n.path.slice(0, 2).some((p) => /\.(invite-btn|e2e-pill|danger-ghost)\b/.test(p)),
    reason: "links are --accent-text, the side invite button is accent-tinted, the Encrypted pill is --good on --good at 12 %, danger buttons are --bad",
  },
];

/** @type {any} */
let suite;
/** @type {any[]} */
let people = [];

before(async () => {
  suite = await startApp({ browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"] });
});

after(async () => {
  await suite?.close();
});

afterEach(async () => {
  const errors = people.flatMap((p) => p.scriptErrors().map((e) => `${p.name ?? "?"}: ${e}`));
  const violations = (await Promise.all(people.map((p) => p.violations().catch(() => [])))).flat();
  await Promise.all(people.map((p) => p.close().catch(() => {})));
  people = [];
  assert.deepEqual(errors, [], "the pages logged errors");
  assert.deepEqual(violations, [], "the content security policy was violated");
});

/**
 * Runs axe over the page and answers the findings not on the allowed list,
 * as short texts.
 * @param {import("playwright-core").Page} page
 * @param {string} where a label for messages
 */
async function audit(page, where) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    // colours are read once transitions and the dialog's pop-in have ended
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
    // with a dialog open, the page behind the backdrop is checked on its own
    const scope = document.querySelector(".modal-wrap") ?? document;
    const r = await /** @type {any} */ (window).axe.run(scope, { resultTypes: ["violations"] });
    return r.violations.map((/** @type {any} */ v) => ({
      id: v.id,
      nodes: v.nodes.map((/** @type {any} */ n) => {
        const path = [];
        for (let el = document.querySelector(String(n.target[0])); el && path.length < 3; el = el.parentElement) {
          path.push([el.tagName.toLowerCase(), ...el.classList].join("."));
        }
        return { target: n.target.map(String), html: n.html, summary: n.failureSummary, path };
      }),
    }));
  });
  const left = [];
  for (const v of found) {
    for (const n of v.nodes) {
      if (ALLOWED.some((a) => a.rule === v.id && a.where(n))) continue;
      left.push(`${where}: ${v.id} at ${n.target.join(" ")}: ${n.html.slice(0, 160)} — ${String(n.summary).slice(0, 240)}`);
    }
  }
  return left;
}

/** Sets the theme as the settings dialog does, without the dialog. */
const theme = (page, name) => page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), name);

/** Audits the page as it stands in every theme and size. */
async function auditAll(page, label, prepare = async () => {}) {
  const left = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await prepare(size);
    for (const t of THEMES) {
      await theme(page, t);
      left.push(...(await audit(page, `${label} ${t} ${size.width}x${size.height}`)));
    }
  }
  await theme(page, "dark");
  return left;
}

describe("axe finds nothing but the prescribed", () => {
  test("landing page and invitation landing", async () => {
    const plain = await openPerson(suite, {
      settings: { name: "Ada", recentRooms: [{ ref: CODE, name: "Game night", server: "", at: 1 }] },
    });
    people.push(plain);
    await plain.page.locator(".recent-item").waitFor();
    const invited = await openPerson(suite, { hash: CODE });
    people.push(invited);
    await invited.page.locator(".invite-hero").waitFor();
    const left = [...(await auditAll(plain.page, "landing")), ...(await auditAll(invited.page, "invitation"))];
    assert.deepEqual(left, []);
  });

  test("a room with messages, a reply and a reaction; the invite dialog; every settings tab", async () => {
    const ref = freshSecret();
    const ada = await enter(suite, "Ada", ref);
    people.push(ada);
    const bob = await enter(suite, "Bob", ref);
    people.push(bob);
    await say(bob.page, "Hello **Ada**, see https://example.com");
    await until(async () => (await ada.page.locator(".log .msg").count()) === 1, { what: "Bob's message" });
    const row = ada.page.locator(".log .msg").first();
    await row.hover();
    await row.locator('.msg-tools [aria-label="Reply"]').click();
    await say(ada.page, "Hi Bob");
    await row.hover();
    await row.locator(".msg-tools .tool[data-e]").first().click();
    await until(async () => (await bob.page.locator(".log .react").count()) === 1, { what: "the reaction" });
    const page = ada.page;
    const left = [];
    left.push(
      ...(await auditAll(page, "room", async (size) => {
        // the newest row focused, so its tool bar shows; the drawer open when narrow
        await page.evaluate((narrow) => {
          document.querySelector(".room")?.classList.toggle("side-open", narrow);
          /** @type {HTMLElement} */ (document.querySelector(".log .msg:last-of-type"))?.focus();
        }, size.width < 860);
      })),
    );
    await page.evaluate(() => document.querySelector(".room")?.classList.remove("side-open"));
    await page.setViewportSize(SIZES[0]);
    await page.locator('.topbar [data-act="invite"]').click();
    await page.locator(".modal.invite").waitFor();
    left.push(...(await auditAll(page, "invite dialog")));
    await page.keyboard.press("Escape");
    await page.setViewportSize(SIZES[0]);
    await page.locator('.rail [data-act="settings"]').click();
    for (const tab of TABS) {
      await page.locator(`.modal.settings .tab[data-tab="${tab}"]`).click();
      // a pane is built by the click, but for the device lists, which fill in once the engine has listed the devices
      if (tab === "av") {
        const filled = () =>
          page.evaluate(() => [...document.querySelectorAll(".modal.settings .pane select")].every((s) => s.options.length > 0));
        await until(filled, { what: "the device lists" });
      }
      left.push(...(await auditAll(page, `settings ${tab}`)));
    }
    await page.keyboard.press("Escape");
    assert.deepEqual(left, []);
  });
});

// ---- keyboard only ----

/**
 * Presses Tab (Shift+Tab with `back`) until the focused element matches the
 * selector; fails after `max` presses.
 * @param {import("playwright-core").Page} page
 * @param {string} selector
 */
async function tabTo(page, selector, { back = false, max = 60 } = {}) {
  for (let i = 0; i <= max; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  throw new Error(`Tab never reached ${selector}`);
}

/** The focused element: its markup's start, its message's text and where it sits. */
const focus = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    const row = a?.closest(".log-block > .msg");
    return {
      tag: a?.tagName ?? "",
      label: a?.getAttribute("aria-label") ?? "",
      text: row?.querySelector(".msg-body")?.firstChild?.textContent ?? "",
      inModal: Boolean(a?.closest(".modal")),
      inSide: Boolean(a?.closest(".side")),
      marked: a instanceof HTMLElement && a.dataset.opener === "1",
    };
  });

/** Moves the focus from one message row to the row whose text begins with `text`. */
async function rowTo(page, text) {
  for (const key of ["ArrowUp", "ArrowDown"]) {
    for (let i = 0; i < 12; i++) {
      if ((await focus(page)).text.startsWith(text)) return;
      await page.keyboard.press(key);
    }
  }
  throw new Error(`no row "${text}" by arrow keys`);
}

/** Marks the focused element, so that the test can tell it got the focus back. */
const mark = (page) =>
  page.evaluate(() => {
    document.querySelectorAll("[data-opener]").forEach((n) => n.removeAttribute("data-opener"));
    if (document.activeElement instanceof HTMLElement) document.activeElement.dataset.opener = "1";
  });

/** Tab and Shift+Tab a round and more: the focus never leaves the open dialog. */
async function staysInDialog(page) {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(key);
      assert.ok((await focus(page)).inModal, `${key} ${i + 1} left the dialog`);
    }
  }
}

/** Brings the control into reach: the drawer opened first when narrow. */
async function reach(page, selector, narrow) {
  if (narrow) {
    await tabTo(page, '.topbar [data-act="menu"]');
    await page.keyboard.press("Enter");
    assert.ok((await focus(page)).inSide, "the opened drawer has the focus");
  }
  await tabTo(page, selector);
}

describe("keyboard only", () => {
  for (const size of SIZES) {
    const narrow = size.width < 860;
    test(`create, send, reply, react, delete, dialogs and rename at ${size.width}x${size.height}`, async () => {
      const ada = await openPerson(suite, {});
      people.push(ada);
      const { page } = ada;
      await page.setViewportSize(size);
      await page.locator(".landing [name='name']").waitFor();
      await page.keyboard.type("Ada");
      await tabTo(page, "[data-create]");
      await page.keyboard.press("Enter");
      await until(() => page.evaluate(() => location.hash.length > 1 && document.querySelector(".room") !== null), {
        what: "the new room",
      });
      const ref = await page.evaluate(() => location.hash.slice(1));
      await waitForRoom(page, ref);
      const bob = await enter(suite, "Bob", ref);
      people.push(bob);
      const bobSees = (what, probe) => until(() => bob.page.evaluate(probe), { what: `Bob sees ${what}` });

      // The composer has the focus on entry, and shows it.
      assert.equal((await focus(page)).label, "Message");
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.querySelector(".composer")).boxShadow), "none");
      await page.keyboard.type("mine to delete");
      await page.keyboard.press("Enter");
      await bobSees("Ada's message", () => document.querySelectorAll(".log .msg").length === 1);
      await say(bob.page, "hello Ada");
      await until(async () => (await page.locator(".log .msg").count()) === 2, { what: "Bob's message" });

      // Back from the composer to the newest message, and its Reply.
      await tabTo(page, ".log-block > .msg", { back: true });
      assert.equal((await focus(page)).text, "hello Ada");
      await tabTo(page, '.msg-tools [aria-label="Reply"]');
      assert.equal((await focus(page)).text, "hello Ada", "the tool bar belongs to the same message");
      await page.keyboard.press("Enter");
      assert.equal((await focus(page)).label, "Message");
      await page.keyboard.type("hi Bob");
      await page.keyboard.press("Enter");
      await bobSees("the reply", () =>
        [...document.querySelectorAll(".log .msg-quote")].some((q) => q.textContent?.includes("hello Ada")),
      );

      // React from the picker: it takes the focus, arrows move, a pick leaves the focus in the message.
      await tabTo(page, ".log-block > .msg", { back: true });
      await rowTo(page, "hello Ada");
      await tabTo(page, '.msg-tools [aria-label="Add reaction"]');
      await page.keyboard.press("Enter");
      await page.locator(".popover.emoji-pop").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "👍");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
      assert.equal(await page.locator(".popover").count(), 0);
      assert.equal((await focus(page)).text, "hello Ada", "the focus stays in the message");
      await bobSees("the reaction", () =>
        [...document.querySelectorAll(".log .react")].some((r) => r.textContent?.startsWith("❤️")),
      );

      // A reaction chip toggled by keyboard keeps the focus through its redraw.
      const bobRow = bob.page.locator(".log-block > .msg.own");
      await bobRow.hover();
      await bobRow.locator(".reactions .react").click();
      await until(async () => (await page.locator(".log .react b").first().textContent()) === "2", { what: "two hearts" });
      await tabTo(page, ".reactions .react", { back: true });
      for (const [mine, count] of [["false", "1"], ["true", "2"]]) {
        await page.keyboard.press("Enter");
        await until(
          () => page.evaluate(() => document.activeElement?.matches(".reactions .react") && document.activeElement.getAttribute("aria-pressed")),
          { what: "the chip to be drawn again" },
        ).then((pressed) => assert.equal(pressed, mine));
        assert.equal(await page.evaluate(() => document.activeElement?.querySelector("b")?.textContent), count);
        assert.equal((await focus(page)).text, "hello Ada");
      }

      // Delete one's own message; the focus stays in the log.
      await page.keyboard.press("ArrowUp");
      await rowTo(page, "mine to delete");
      await tabTo(page, '.msg-tools [aria-label="Delete"]');
      await page.keyboard.press("Enter");
      await bobSees("the delete", () =>
        [...document.querySelectorAll(".log .msg-body")].every((b) => !b.textContent?.startsWith("mine")),
      );
      assert.equal((await focus(page)).text, "hello Ada", "the focus went to the neighbouring message");

      // The invite dialog holds the focus and gives it back.
      await tabTo(page, '.topbar [data-act="invite"]');
      await mark(page);
      await page.keyboard.press("Enter");
      await page.locator(".modal.invite").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Copy invite");
      await staysInDialog(page);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".modal").count(), 0);
      assert.ok((await focus(page)).marked, "the focus is back on Invite");

      // Settings, from the rail or, when narrow, from the drawer.
      if (narrow) {
        await tabTo(page, '.topbar [data-act="menu"]');
        await page.keyboard.press("Enter");
        for (let i = 0; i < 20; i++) {
          await page.keyboard.press("Tab");
          assert.ok((await focus(page)).inSide, "Tab stays in the open drawer");
        }
        await page.keyboard.press("Escape");
        assert.equal(await page.locator(".room.side-open").count(), 0, "Escape closes the drawer");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Open sidebar");
      }
      await reach(page, '.me-bar [data-act="settings"]', narrow);
      await mark(page);
      if (narrow) await page.evaluate(() => document.querySelector('.topbar [data-act="menu"]')?.setAttribute("data-opener", "1"));
      await page.keyboard.press("Enter");
      await page.locator(".modal.settings").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-tab")), "profile");
      await tabTo(page, '.pic-row input[type="file"]');
      assert.equal(
        await page.evaluate(() => getComputedStyle(/** @type {Element} */ (document.activeElement?.closest("label"))).outlineStyle),
        "solid",
        "Upload picture shows the focus",
      );
      await staysInDialog(page);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".modal").count(), 0);
      assert.ok((await focus(page)).marked, "the focus is back where the dialog was opened");

      // Rename from the room menu.
      await reach(page, '[data-act="roommenu"]', narrow);
      await mark(page);
      if (narrow) await page.evaluate(() => document.querySelector('.topbar [data-act="menu"]')?.setAttribute("data-opener", "1"));
      await page.keyboard.press("Enter");
      await page.locator(".popover .menu").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Rename room");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Invite people");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await page.locator(".modal.small").waitFor();
      assert.equal((await focus(page)).label, "Room name");
      await page.keyboard.type("Keyboard Den");
      await page.keyboard.press("Enter");
      await bobSees("the new name", () => document.querySelector(".room-name")?.textContent === "Keyboard Den");
      assert.ok((await focus(page)).marked, "the focus is back where the menu was opened");

      if (!narrow) {
        // A person's row opens the card, whose volume is in reach; Escape comes back.
        await tabTo(page, ".member-list .member:nth-child(2)");
        await page.keyboard.press("Enter");
        await page.locator(".popover.pcard-pop").waitFor();
        assert.ok(await page.evaluate(() => document.activeElement?.closest(".popover.pcard-pop") !== null), "the card has the focus");
        await page.keyboard.press("Escape");
        // the list may have been drawn again meanwhile: the row is found by its name
        assert.equal(
          await page.evaluate(() => document.activeElement?.closest(".member-list .member")?.querySelector(".member-name")?.textContent),
          "Bob",
          "the focus is back on Bob's row",
        );
      }
    });
  }
});
