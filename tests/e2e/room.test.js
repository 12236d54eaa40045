// The room in Chromium against a real zell-relay, with two and three people:
// presence and member lists, chat with replies, reactions, edits and deletes,
// disappearing messages, the history hand-over, renaming, typing, the unread
// count and the invite dialog.

import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { useFixture } from "../js/lib/fixture.js";
import {
  CODE,
  chat,
  derivedName,
  enter,
  freshSecret,
  members,
  received,
  say,
  setHidden,
  startApp,
  sysLines,
  toasts,
  tool,
  until,
  welcomes,
} from "./lib/room-helpers.js";
import { freePort } from "./lib/app.js";

/** @type {any} */
const suite = useFixture(() => startApp());
/** @type {any[]} */
let people = [];

afterEach(async () => {
  const errors = people.flatMap((p) => p.scriptErrors().map((e) => `${p.name}: ${e}`));
  const violations = (await Promise.all(people.map((p) => p.violations().catch(() => [])))).flat();
  await Promise.all(people.map((p) => p.close().catch(() => {})));
  people = [];
  assert.deepEqual(errors, [], "the pages logged errors");
  assert.deepEqual(violations, [], "the content security policy was violated");
});

/** Enters the room as one more person of this test. */
async function join(name, ref, options) {
  const p = await enter(suite, name, ref, options);
  people.push(p);
  return p;
}

const ids = (p) => welcomes(p);

describe("presence", () => {
  test("member lists, joined and left lines, the own entry first", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const cy = await join("Cy", ref);
    const bob = await join("Bob", ref);
    for (const p of [ada, bob, cy]) {
      await until(async () => (await members(p.page)).length === 3, { what: `${p.name}'s list` });
      const others = ["Ada", "Bob", "Cy"].filter((n) => n !== p.name);
      assert.deepEqual(await members(p.page), [p.name, ...others], `${p.name} first, the others by name`);
      assert.equal(await p.page.locator(".member-list .member .you").count(), 1);
      assert.equal(await p.page.locator(".online-count").textContent(), "3");
    }
    // Everyone already there greets a newcomer; a newcomer greets nobody.
    assert.deepEqual(await sysLines(ada.page), ["Cy joined", "Bob joined"]);
    assert.deepEqual(await sysLines(cy.page), ["Bob joined"]);
    assert.deepEqual(await sysLines(bob.page), []);

    await cy.close();
    people = people.filter((p) => p !== cy);
    for (const p of [ada, bob]) {
      await until(async () => (await sysLines(p.page)).includes("Cy left"), { what: `${p.name} sees Cy leave` });
      assert.deepEqual(await members(p.page), [p.name, p === ada ? "Bob" : "Ada"]);
    }
  });

  test("a profile card for a member, none for one who has left", async () => {
    const ref = freshSecret();
    const pic = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const ada = await join("Ada", ref, { settings: { status: "reading <b>docs</b>", avatar: pic } });
    const bob = await join("Bob", ref);
    await until(async () => (await members(bob.page)).length === 2, { what: "two members" });
    // Ada's row, drawn at her presence, is drawn again when her picture comes with her profile
    const pics = (p) => p.page.evaluate(() => [...document.querySelectorAll(".member-list .avatar img, .voice-list .avatar img")].map((i) => i.getAttribute("src")));
    await until(async () => (await pics(bob)).includes(pic), { what: "Ada's picture in Bob's member list" });
    assert.equal(await bob.page.locator(".member-list .member-sub").textContent(), "reading <b>docs</b>");
    await bob.page.locator(".member-list .member").nth(1).click();
    await until(async () => (await bob.page.locator(".pcard-pop .pcard-name").count()) === 1, { what: "the card" });
    assert.equal(await bob.page.locator(".pcard-pop .pcard-name").textContent(), "Ada");
    assert.equal(await bob.page.locator(".pcard-pop .pcard-status").textContent(), "reading <b>docs</b>");
    await bob.page.keyboard.press("Escape");
    // The own card opens from the own bar.
    await ada.page.locator(".me-btn").click();
    await until(async () => (await ada.page.locator(".pcard-pop .you").count()) === 1, { what: "own card" });
    await ada.page.keyboard.press("Escape");
    // The own bar, drawn again only when what it shows changes, follows her edits.
    const bar = () => ada.page.evaluate(() => ({ name: document.querySelector(".me-name")?.textContent, av: document.querySelector(".me-av")?.innerHTML }));
    const before = await bar();
    assert.match(before.av ?? "", /<img/);
    await ada.page.locator('.me-bar [data-act="settings"]').click();
    await ada.page.evaluate(() => {
      const name = /** @type {HTMLInputElement} */ (document.querySelector(".pane .profile-form input.input"));
      name.value = "Adele";
      name.dispatchEvent(new Event("change", { bubbles: true }));
      /** @type {HTMLElement} */ (document.querySelector(".pic-row .icon-btn.danger")).click();
    });
    await ada.page.keyboard.press("Escape");
    await until(async () => (await bar()).name === "Adele", { what: "the new name in the own bar" });
    assert.deepEqual(await bar(), { name: "Adele", av: "<span>AD</span>" });
    await until(async () => (await members(bob.page)).includes("Adele"), { what: "Bob sees the new name" });
  });
});

describe("screen", () => {
  test("shortcuts toggle mute and deafen; the settings and encryption buttons open their tabs", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const pressed = (act) =>
      ada.page.evaluate((a) => [...document.querySelectorAll(`[data-act="${a}"]`)].map((b) => b.getAttribute("aria-pressed")), act);
    assert.deepEqual(await pressed("mute"), ["false", "false"]);
    await ada.page.keyboard.press("Control+Shift+M");
    assert.deepEqual(await pressed("mute"), ["true", "true"]);
    assert.equal(await ada.page.locator('.me-bar [data-act="mute"]').getAttribute("title"), "Unmute");
    await ada.page.keyboard.press("Control+Shift+D");
    assert.equal(await ada.page.locator('.me-bar [data-act="deaf"]').getAttribute("aria-label"), "Undeafen");
    // Mute while deafened unmutes and undeafens.
    await ada.page.locator('.me-bar [data-act="mute"]').click();
    assert.deepEqual([...(await pressed("mute")), ...(await pressed("deaf"))], ["false", "false", "false", "false"]);
    // The camera shortcut acts only in a call.
    await ada.page.keyboard.press("Control+Shift+E");
    assert.deepEqual(await toasts(ada.page), []);

    // The settings button opens the profile tab, the encryption badge the privacy tab.
    for (const [selector, tab] of [['.rail [data-act="settings"]', "profile"], ['.topbar [data-act="e2e"]', "privacy"]]) {
      await ada.page.locator(selector).click();
      assert.equal(await ada.page.locator('.modal.settings .tab[aria-selected="true"]').getAttribute("data-tab"), tab);
      await ada.page.keyboard.press("Escape");
      assert.equal(await ada.page.locator(".modal.settings").count(), 0);
    }
    assert.equal(await ada.page.locator(".voice-panel").isHidden(), true);
    assert.equal(await ada.page.locator(".stage").isHidden(), true);
  });

  test("the rail, the member list of a narrower window, leaving through the rail", async () => {
    const ref = freshSecret();
    const other = freshSecret();
    const recentRooms = [
      { ref: other, name: "Other", server: suite.relay.url, at: 3 },
      { ref: freshSecret(), name: "Far", server: "http://10.0.0.1:9", at: 2 },
      { ref: "not a room", name: "Bad", server: "", at: 1 },
    ];
    const ada = await join("Ada", ref, { settings: { rememberRooms: false, recentRooms } });
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });
    const rail = await ada.page.evaluate(() =>
      [...document.querySelectorAll(".rail-rooms .rail-room")].map((b) => [b.getAttribute("aria-label"), b.classList.contains("on")]),
    );
    assert.deepEqual(rail, [[await derivedName(ref), true], ["Other", false]], "this room first, then this relay's rooms");
    assert.equal((await ada.saved()).recentRooms.length, 3, "nothing remembered");

    await ada.page.setViewportSize({ width: 1000, height: 800 });
    await until(async () => !(await ada.page.locator(".room.members-open").count()), { what: "the list to close" });
    await ada.page.locator('.topbar [data-act="members"]').click();
    assert.equal(await ada.page.locator(".room.members-open").count(), 1);
    assert.equal(await ada.page.locator('.topbar [data-act="members"]').getAttribute("aria-pressed"), "true");
    await ada.page.locator(".log").click({ position: { x: 20, y: 20 } });
    assert.equal(await ada.page.locator(".room.members-open").count(), 0, "a press outside closes it");

    await ada.page.locator('.rail-room[aria-label="Other"]').click();
    await until(async () => (await ada.page.evaluate(() => location.hash)) === `#${other}`, { what: "the other room" });
    await until(async () => (await sysLines(bob.page)).includes("Ada left"), { what: "Bob sees Ada leave" });
  });
});

describe("desktop", () => {
  test("every recent room in the rail, another relay saved first, links open outside", async () => {
    const ref = freshSecret();
    const far = `http://127.0.0.1:${await freePort()}`;
    const farRef = freshSecret();
    const ada = await join("Ada", ref, {
      desktop: true,
      settings: { server: suite.relay.url, recentRooms: [{ ref: farRef, name: "Far", server: far, at: 1 }] },
    });
    const labels = await ada.page.evaluate(() =>
      [...document.querySelectorAll(".rail-rooms .rail-room")].map((b) => b.getAttribute("aria-label")),
    );
    assert.deepEqual(labels, [await derivedName(ref), "Far"]);

    await say(ada.page, "see https://127.0.0.1:1/x");
    await ada.page.locator(".log a").click();
    await until(async () => (await ada.bridgeCalls()).some((c) => c.cmd === "open_external"), { what: "open_external" });
    const call = (await ada.bridgeCalls()).find((c) => c.cmd === "open_external");
    assert.deepEqual(call.args, { url: "https://127.0.0.1:1/x" });
    assert.equal(ada.context.pages().length, 1, "no page of its own");

    await ada.page.locator('.rail-room[aria-label="Far"]').click();
    await until(async () => (await ada.saved()).server === far, { what: "the other relay saved" });
  });
});

describe("chat", () => {
  test("both ways, with a reply, reactions, an edit and a delete", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "Bob in Ada's list" });

    await say(ada.page, "hello **Bob**");
    await until(async () => (await chat(bob.page)).some((m) => m.text === "hello Bob"), { what: "Ada's message at Bob" });
    assert.equal(await bob.page.locator(".msg-body strong").textContent(), "Bob");

    await tool(bob.page, "hello Bob", '[data-mact="reply"]');
    assert.match((await bob.page.locator(".reply-bar").textContent()) ?? "", /Replying to Ada/);
    await say(bob.page, "hi Ada");
    await until(async () => (await chat(ada.page)).some((m) => m.text === "hi Ada"), { what: "Bob's reply at Ada" });
    const reply = (await chat(ada.page)).find((m) => m.text === "hi Ada");
    assert.equal(reply.name, "Bob");
    assert.equal(reply.quote, "Adahello **Bob**");

    await tool(bob.page, "hello Bob", '[data-mact="react"][data-e="👍"]');
    await tool(ada.page, "hello Bob", '[data-mact="react"][data-e="👍"]');
    for (const p of [ada, bob]) {
      await until(async () => (await chat(p.page)).find((m) => m.text === "hello Bob")?.reactions[0] === "👍 2", {
        what: `two thumbs at ${p.name}`,
      });
    }
    // Taking a reaction back.
    await ada.page.locator(".log-block > .msg .reactions .react").first().click();
    await until(async () => (await chat(bob.page)).find((m) => m.text === "hello Bob")?.reactions[0] === "👍 1", {
      what: "one thumb left",
    });

    // Only own messages offer editing and deleting.
    const bobsView = (await chat(bob.page)).find((m) => m.text === "hello Bob");
    assert.equal(bobsView.own, false);
    for (const row of await bob.page.locator(".log-block > .msg").all()) await row.hover();
    assert.equal(await bob.page.locator(`.msg.own [data-mact="edit"]`).count(), 1, "only Bob's reply can be edited");
    assert.equal(await bob.page.locator(`.msg:not(.own) [data-mact="edit"]`).count(), 0);

    await tool(ada.page, "hello Bob", '[data-mact="edit"]');
    await ada.page.locator(".composer textarea").fill("hello again");
    await ada.page.locator(".composer textarea").press("Enter");
    await until(async () => (await chat(bob.page)).some((m) => m.text === "hello again" && m.edited), { what: "the edit" });

    await tool(bob.page, "hi Ada", '[data-mact="delete"]');
    await until(async () => !(await chat(ada.page)).some((m) => m.text === "hi Ada"), { what: "the delete at Ada" });
    assert.deepEqual(
      (await chat(ada.page)).filter((m) => !m.sys).map((m) => m.text),
      ["hello again"],
    );
  });

  test("a disappearing message goes on every page at once", async () => {
    const ref = freshSecret();
    const t0 = Date.now();
    const ada = await join("Ada", ref, { clock: t0 });
    const bob = await join("Bob", ref, { clock: t0 });
    const cy = await join("Cy", ref, { clock: t0 });
    await until(async () => (await members(ada.page)).length === 3, { what: "three members" });

    await ada.page.locator('.composer [data-cact="ttl"]').click();
    await ada.page.locator('.popover [data-ttl="60"]').click();
    assert.equal(await ada.page.locator(".ttl-label").textContent(), "1m");
    await say(ada.page, "gone in a minute");
    await ada.page.locator('.composer [data-cact="ttl"]').click();
    await ada.page.locator('.popover [data-ttl="0"]').click();
    await say(ada.page, "here to stay");
    for (const p of [bob, cy]) {
      await until(async () => (await chat(p.page)).some((m) => m.text === "here to stay"), { what: `${p.name} has both` });
    }
    for (const p of [ada, bob, cy]) await p.page.clock.runFor(30_000);
    for (const p of [ada, bob, cy]) {
      assert.ok((await chat(p.page)).some((m) => m.text === "gone in a minute"), `${p.name} still has it at 30 s`);
    }
    for (const p of [ada, bob, cy]) await p.page.clock.runFor(31_000);
    for (const p of [ada, bob, cy]) {
      await until(async () => !(await chat(p.page)).some((m) => m.text === "gone in a minute"), { what: `expiry at ${p.name}` });
      assert.ok((await chat(p.page)).some((m) => m.text === "here to stay"));
    }
  });
});

describe("history", () => {
  test("a newcomer gets the history and the room's name from exactly one member", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });

    // A non-Latin script takes three bytes a character: 100 messages of 3,000
    // characters need many frames under the relay's limit.
    const texts = Array.from({ length: 100 }, (_, i) => `${i} ` + "漢字かな交じり文".repeat(375).slice(0, 3000 - String(i).length - 1));
    await ada.page.evaluate((list) => {
      const box = /** @type {HTMLTextAreaElement} */ (document.querySelector(".composer textarea"));
      for (const text of list) {
        box.value = text;
        box.dispatchEvent(new Event("input", { bubbles: true }));
        box.form?.requestSubmit();
      }
    }, texts);
    await until(async () => (await chat(bob.page)).filter((m) => !m.sys).length === 100, { what: "100 messages at Bob", timeout: 30_000 });

    // A room name travels along, quietly.
    await ada.page.locator(".room-title").click();
    await ada.page.locator('.popover [data-m="rename"]').click();
    await ada.page.locator(".modal input").fill("Tea room");
    await ada.page.locator(".modal button[type=submit]").click();
    await until(async () => (await bob.page.title()) === "Tea room · zell chat", { what: "the name at Bob" });

    const cy = await join("Cy", ref);
    await until(async () => (await chat(cy.page)).filter((m) => !m.sys).length === 100, { what: "the history at Cy", timeout: 30_000 });
    assert.deepEqual(
      (await chat(cy.page)).filter((m) => !m.sys).map((m) => m.text),
      texts,
      "every message, whole and in order",
    );
    await until(async () => (await cy.page.title()) === "Tea room · zell chat", { what: "the name at Cy" });
    assert.ok(!(await sysLines(cy.page)).some((l) => l.includes("renamed")), "a handed-over name adds no line");

    const histories = (await received(cy, ref)).filter((m) => m.body.k === "history");
    const senders = new Set(histories.map((m) => m.from));
    const smallest = [ids(ada)[0], ids(bob)[0]].sort()[0];
    assert.deepEqual([...senders], [smallest], "only the member with the smallest relay id hands over");
    assert.ok(histories.length > 1, "the history is split");
    for (const m of histories) {
      assert.ok(m.size <= 64 * 1024, `a frame of ${m.size} bytes`);
      assert.deepEqual(m.body.meta && { name: m.body.meta.name }, { name: "Tea room" });
    }
    // Neither sender was cut off by the relay for an oversized frame.
    for (const p of [ada, bob]) assert.equal(ids(p).length, 1);
  });

  test("renaming: lines on both sides, the reset to the derived name, the title", async () => {
    const ref = freshSecret();
    const derived = await derivedName(ref);
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });

    const rename = async (text) => {
      await ada.page.locator(".room-title").click();
      await ada.page.locator('.popover [data-m="rename"]').click();
      assert.equal(await ada.page.locator(".modal input").getAttribute("placeholder"), derived);
      await ada.page.locator(".modal input").fill(text);
      await ada.page.locator(".modal input").press("Enter");
    };
    await rename("Book club");
    await until(async () => (await sysLines(bob.page)).includes("Ada renamed the room to “Book club”"), { what: "Bob's line" });
    assert.ok((await sysLines(ada.page)).includes("You renamed the room to “Book club”"));
    for (const p of [ada, bob]) {
      assert.equal(await p.page.title(), "Book club · zell chat");
      assert.equal(await p.page.locator(".room-name").textContent(), "Book club");
      assert.equal(await p.page.locator(".welcome h2").textContent(), "Welcome to Book club");
      assert.equal(await p.page.locator(".side-head .room-badge").textContent(), "BC");
      assert.equal(await p.page.locator(".composer textarea").getAttribute("placeholder"), "Message Book club");
    }
    await rename(derived);
    await until(async () => (await sysLines(bob.page)).includes("Ada reset the room name"), { what: "the reset" });
    assert.ok((await sysLines(ada.page)).includes(`You renamed the room to “${derived}”`));
    for (const p of [ada, bob]) assert.equal(await p.page.title(), `${derived} · zell chat`);
    const saved = await bob.saved();
    assert.equal(saved.recentRooms[0].name, derived);
  });
});

describe("typing and the title", () => {
  test("typing lines for one and two people, gone at the message", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    const cy = await join("Cy", ref);
    await until(async () => (await members(bob.page)).length === 3, { what: "three members" });
    const line = () => bob.page.locator(".typing").textContent();

    await ada.page.locator(".composer textarea").fill("typing…");
    await until(async () => (await line()) === "Ada is typing…", { what: "one typing" });
    assert.equal(await bob.page.locator(".typing.on .dots").count(), 1);
    await cy.page.locator(".composer textarea").fill("me too");
    await until(async () => /^(Ada and Cy|Cy and Ada) are typing…$/.test((await line()) ?? ""), { what: "two typing" });
    await cy.page.locator(".composer textarea").press("Enter");
    await until(async () => (await line()) === "Ada is typing…", { what: "Cy's message ends Cy's typing" });
    // Without another keystroke the line empties on its own.
    await until(async () => (await line()) === "" && (await bob.page.locator(".typing.on").count()) === 0, {
      what: "the line to empty",
      timeout: 8000,
    });
  });

  test("a keystroke right after a message shows the typing line again", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(bob.page)).length === 2, { what: "two members" });
    const line = () => bob.page.locator(".typing").textContent();
    const box = ada.page.locator(".composer textarea");
    await box.fill("quick");
    await until(async () => (await line()) === "Ada is typing…", { what: "Ada typing" });
    await box.press("Enter");
    await until(async () => (await chat(bob.page)).some((m) => m.text === "quick"), { what: "the message" });
    assert.equal(await line(), "", "the message ends the typing line");
    // two keystrokes well within 3 s of the last "typing", then none
    await box.pressSequentially("ok");
    await until(async () => (await line()) === "Ada is typing…", { what: "Ada typing again" });
  });

  test("messages while hidden count in the title until the page shows", async () => {
    const ref = freshSecret();
    const derived = await derivedName(ref);
    const ada = await join("Ada", ref);
    const bob = await join("Bob", ref);
    await until(async () => (await members(ada.page)).length === 2, { what: "two members" });

    await say(ada.page, "seen");
    await until(async () => (await chat(bob.page)).some((m) => m.text === "seen"), { what: "seen" });
    assert.equal(await bob.page.title(), `${derived} · zell chat`);

    await setHidden(bob.page, true);
    for (const t of ["one", "two", "three"]) await say(ada.page, t);
    await until(async () => (await bob.page.title()) === `(3) ${derived} · zell chat`, { what: "three unread" });
    assert.equal(await ada.page.title(), `${derived} · zell chat`, "own messages never count");
    await setHidden(bob.page, false);
    assert.equal(await bob.page.title(), `${derived} · zell chat`);
  });
});

describe("invite", () => {
  test("the dialog's copied texts for a room code", async () => {
    const ada = await join("Ada", CODE);
    await ada.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ada.base });
    const name = await derivedName(CODE);
    const link = `${ada.base}/#${CODE}`;
    const host = ada.base.replace("http://", "");
    await ada.page.locator('.topbar [data-act="invite"]').click();
    const dialog = ada.page.locator(".modal.invite");
    assert.equal(await dialog.getAttribute("aria-label"), "Invite people");
    assert.equal(await dialog.locator("h2").textContent(), `Invite people to ${name}`);
    assert.deepEqual(await dialog.locator(".code-word").allTextContents(), ["1orbit", "2maple", "3sugar", "4velvet"]);
    assert.equal(await dialog.locator(".invite-server code").textContent(), host);
    assert.equal(await ada.page.evaluate(() => document.activeElement?.textContent), "Copy invite");

    const clip = () => ada.page.evaluate(() => navigator.clipboard.readText());
    await dialog.locator('[data-copy="all"]').click();
    await until(async () => (await dialog.locator('[data-copy="all"]').textContent()) === "Copied!", { what: "Copied!" });
    assert.equal(
      await clip(),
      [`Join me in "${name}" on zell chat`, "", "Room code: orbit maple sugar velvet", `Server: ${host}`, "", `Or open: ${link}`].join("\n"),
    );
    assert.equal(await dialog.locator('[data-copy="all"].done').count(), 1);
    await dialog.locator('[data-copy="code"]').click();
    await until(async () => (await clip()) === "orbit maple sugar velvet", { what: "the code" });
    await dialog.locator('[data-copy="link"]').click();
    await until(async () => (await clip()) === link, { what: "the link" });
    await until(async () => (await dialog.locator('[data-copy="all"]').textContent()) === "Copy invite", {
      what: "the label to return",
      timeout: 4000,
    });

    // The welcome panel and the room menu offer the code too.
    assert.deepEqual(await ada.page.locator(".welcome .code-box").allTextContents(), ["orbit", "maple", "sugar", "velvet"]);
    await ada.page.keyboard.press("Escape");
    await ada.page.locator(".room-title").click();
    await ada.page.locator('.popover [data-m="copy"]').click();
    await until(async () => (await toasts(ada.page)).includes("Room code copied"), { what: "the toast" });
    assert.equal(await clip(), "orbit maple sugar velvet");
  });

  test("a legacy secret: two lines, no words", async () => {
    const ref = freshSecret();
    const ada = await join("Ada", ref);
    await ada.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ada.base });
    const name = await derivedName(ref);
    await ada.page.locator('.invite-btn').click();
    const dialog = ada.page.locator(".modal.invite");
    assert.equal(await dialog.locator(".code-word").count(), 0);
    assert.equal(await dialog.locator('[data-copy="code"]').count(), 0);
    await dialog.locator('[data-copy="all"]').click();
    await until(async () => (await dialog.locator('[data-copy="all"]').textContent()) === "Copied!", { what: "Copied!" });
    assert.equal(
      await ada.page.evaluate(() => navigator.clipboard.readText()),
      `Join me in "${name}" on zell chat\n${ada.base}/#${ref}`,
    );
    await dialog.locator(".modal-close").click();
    assert.equal(await ada.page.locator(".modal-wrap").count(), 0);
    assert.equal(await ada.page.locator(".welcome .code-box").count(), 0);
    await ada.page.locator(".room-title").click();
    assert.equal(await ada.page.locator('.popover [data-m="copy"]').count(), 0);
  });
});
