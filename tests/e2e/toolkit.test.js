// The page toolkit in real Chromium: dialogs, popovers, toasts on a fake clock,
// themes, reduced motion, sounds, and an idle page that animates nothing.

import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./lib/browser.js";
import { startPages } from "./lib/static-server.js";
import { useFixture } from "../js/lib/fixture.js";

const pages = useFixture(() => startPages());
/** @type {import("playwright-core").Page} */
let page;
/** @type {string[]} */
let pageErrors;

/** A browser of its own for each test on a fake clock, since the clock belongs to the whole context. */
let clockBrowser;

/**
 * Opens a test page and waits until its module has run. Console errors (CSP
 * refusals among them) and uncaught exceptions are collected for afterEach.
 * With `clock`, the page runs on a paused fake clock from the start.
 */
async function open(name, { clock = false, viewport } = {}) {
  if (clock) clockBrowser = await launchBrowser();
  page = await (clock ? clockBrowser : pages.browser).newPage();
  pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") pageErrors.push(`console: ${m.text()} (${m.location().url})`);
  });
  if (viewport) await page.setViewportSize(viewport);
  const t0 = Date.parse("2024-05-01T10:00:00Z");
  if (clock) await page.clock.install({ time: t0 });
  await page.goto(`${pages.server.origin}/test/${name}`);
  // Polled from here, not with page timers, which a fake clock may hold.
  for (let i = 0; ; i++) {
    if (await page.evaluate(() => document.documentElement.dataset.ready === "1")) break;
    if (i >= 200) throw new Error(`${name} did not get ready`);
    await new Promise((r) => setTimeout(r, 25));
  }
  if (clock) await page.clock.pauseAt(t0 + 60_000);
  return page;
}

afterEach(async () => {
  const errors = pageErrors ?? [];
  await page?.close();
  page = undefined;
  pageErrors = [];
  await clockBrowser?.close();
  clockBrowser = undefined;
  assert.deepEqual(errors, [], "the page logged errors");
});

const wraps = () => page.locator(".modal-wrap").count();

describe("modal", () => {
  beforeEach(async () => {
    await open("toolkit.html");
  });

  test("one at a time: a newer modal closes the open one through its close", async () => {
    const calls = await page.evaluate(() => {
      const { ui } = window.T;
      const calls = [];
      const a = ui.modal("small", "First", () => calls.push("a"));
      a.box.textContent = "first";
      const b = ui.modal("invite", "Second", () => calls.push("b"));
      const state = {
        afterSecond: [...calls],
        wraps: document.querySelectorAll(".modal-wrap").length,
        aConnected: a.wrap.isConnected,
        box: [b.box.className, b.box.getAttribute("role"), b.box.getAttribute("aria-modal"), b.box.getAttribute("aria-label")],
        wrapRole: b.wrap.getAttribute("role"),
      };
      a.close(); // already gone: nothing happens
      b.close();
      b.close();
      return { ...state, end: calls, left: document.querySelectorAll(".modal-wrap").length };
    });
    assert.deepEqual(calls.afterSecond, ["a"]);
    assert.equal(calls.wraps, 1);
    assert.equal(calls.aConnected, false);
    assert.deepEqual(calls.box, ["modal invite", "dialog", "true", "Second"]);
    assert.equal(calls.wrapRole, "presentation");
    assert.deepEqual(calls.end, ["a", "b"]);
    assert.equal(calls.left, 0);
  });

  test("Escape closes it before the page sees the key; afterwards keys reach the page again", async () => {
    await page.evaluate(() => {
      window.closes = 0;
      window.T.ui.modal("small", "Rename room", () => window.closes++);
    });
    await page.focus("#box");
    await page.keyboard.press("Escape");
    assert.equal(await wraps(), 0);
    assert.equal(await page.evaluate(() => window.closes), 1);
    assert.deepEqual(await page.evaluate(() => window.T.boxKeys), [], "the modal's Escape reached the composer");
    await page.keyboard.press("Escape");
    await page.keyboard.press("a");
    assert.deepEqual(await page.evaluate(() => window.T.boxKeys), ["Escape", "a"]);
    assert.equal(await page.evaluate(() => window.closes), 1);
  });

  test("other keys pass through while it is open", async () => {
    await page.evaluate(() => window.T.ui.modal("small", "x"));
    await page.focus("#box");
    await page.keyboard.press("b");
    assert.deepEqual(await page.evaluate(() => window.T.boxKeys), ["b"]);
    assert.equal(await wraps(), 1);
  });

  test("a press on the backdrop closes it, a press in the box does not", async () => {
    await page.evaluate(() => {
      window.closes = 0;
      const m = window.T.ui.modal("small", "x", () => window.closes++);
      m.box.innerHTML = '<p id="inside">content</p>';
    });
    await page.click("#inside");
    assert.equal(await wraps(), 1);
    const box = await page.locator(".modal").boundingBox();
    assert.ok(box);
    await page.mouse.click(5, 5);
    assert.equal(await wraps(), 0);
    assert.equal(await page.evaluate(() => window.closes), 1);
  });

  test("closeModal and the backdrop's own close take the same road", async () => {
    const calls = await page.evaluate(() => {
      const { ui } = window.T;
      const calls = [];
      ui.modal("settings", "Settings", () => calls.push("settings"));
      ui.closeModal();
      ui.closeModal();
      ui.modal("picker", "Record", () => calls.push("picker"));
      document.querySelector(".modal-wrap").close();
      ui.closeModal();
      return calls;
    });
    assert.deepEqual(calls, ["settings", "picker"]);
    assert.equal(await wraps(), 0);
  });

  test("a close callback that opens another modal leaves exactly one", async () => {
    const n = await page.evaluate(() => {
      const { ui } = window.T;
      ui.modal("small", "first", () => ui.modal("small", "from callback"));
      ui.modal("small", "second");
      return document.querySelectorAll(".modal-wrap").length;
    });
    // The callback's modal is replaced by the newest one, whose close stays in charge.
    assert.equal(n, 1);
    await page.keyboard.press("Escape");
    assert.equal(await wraps(), 0);
  });
});

describe("popover", () => {
  /** Opens a popover of a fixed size at an anchor, returning rects. */
  async function place(anchor) {
    return page.evaluate((anchor) => {
      const { ui } = window.T;
      const content = document.createElement("div");
      content.className = "menu";
      content.textContent = "x";
      if (anchor.tall) content.style.height = `${anchor.tall}px`;
      let at = anchor;
      let el = null;
      if (anchor.el) {
        el = document.createElement("button");
        el.className = "btn";
        el.textContent = "anchor";
        el.id = "anchor";
        document.body.appendChild(el);
        el.style.position = "fixed";
        el.style.left = `${anchor.el.x}px`;
        el.style.top = `${anchor.el.y}px`;
        at = el;
      }
      const pop = ui.popover(content, at, "pcard-pop");
      pop.getAnimations().forEach((a) => a.finish());
      const r = pop.getBoundingClientRect();
      const a = el ? el.getBoundingClientRect() : null;
      return {
        pop: { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height },
        anchor: a && { left: a.left, top: a.top, bottom: a.bottom },
        vw: innerWidth,
        vh: innerHeight,
        count: document.querySelectorAll(".popover").length,
        cls: pop.className,
        role: pop.getAttribute("role"),
      };
    }, anchor);
  }

  beforeEach(async () => {
    await open("toolkit.html", { viewport: { width: 800, height: 600 } });
  });

  test("below an element, at its left edge", async () => {
    const r = await place({ el: { x: 100, y: 100 } });
    assert.equal(r.pop.left, r.anchor.left);
    assert.equal(r.pop.top, Math.round(r.anchor.bottom + 6));
    assert.equal(r.cls, "popover pcard-pop");
    assert.equal(r.role, "dialog");
  });

  test("near the bottom it opens above the element", async () => {
    const r = await place({ el: { x: 100, y: 560 } });
    assert.ok(r.pop.bottom <= r.vh - 8);
    assert.equal(Math.round(r.pop.bottom), Math.round(r.anchor.top - 6));
  });

  test("near the right edge it moves left to stay 8 px inside", async () => {
    const r = await place({ el: { x: 780, y: 100 } });
    assert.equal(Math.round(r.pop.right), r.vw - 8);
  });

  test("a point anchor near the corner: above the point, inside the window", async () => {
    const r = await place({ x: 795, y: 595 });
    assert.equal(Math.round(r.pop.right), r.vw - 8);
    assert.equal(Math.round(r.pop.bottom), 595);
  });

  test("never above the top or left edge", async () => {
    await page.setViewportSize({ width: 200, height: 120 });
    const r = await place({ x: -50, y: 20, tall: 100 });
    assert.equal(r.pop.left, 8);
    assert.equal(r.pop.top, 8);
    assert.ok(r.pop.width <= r.vw - 16);
  });

  test("a second popover removes the first", async () => {
    await place({ x: 10, y: 10 });
    const r = await place({ x: 20, y: 20 });
    assert.equal(r.count, 1);
  });

  // Outside presses count from the task after the opening: a timer queued now runs after that one.
  const nextTask = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

  test("the opening click does not close it; a press outside or Escape does", async () => {
    await page.click("#opener");
    await nextTask();
    assert.equal(await page.locator(".popover").count(), 1);
    await page.click(".popover");
    assert.equal(await page.locator(".popover").count(), 1, "a press inside closed it");
    await page.keyboard.press("a");
    assert.equal(await page.locator(".popover").count(), 1, "another key closed it");
    await page.mouse.click(700, 500);
    assert.equal(await page.locator(".popover").count(), 0);

    await page.click("#opener");
    await nextTask();
    await page.focus("#box");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".popover").count(), 0);
    // The popover's Escape does not stop the key.
    assert.deepEqual(await page.evaluate(() => window.T.boxKeys), ["Escape"]);
  });

  test("close() removes it and its listeners", async () => {
    const left = await page.evaluate(async () => {
      const { ui } = window.T;
      const p = ui.popover(document.createElement("div"), { x: 10, y: 10 });
      // its outside-press listener is added in the next task
      await new Promise((r) => setTimeout(r, 0));
      p.close();
      return document.querySelectorAll(".popover").length;
    });
    assert.equal(left, 0);
    await page.mouse.click(400, 300);
    await page.keyboard.press("Escape");
  });
});

describe("toasts on a fake clock", () => {
  beforeEach(async () => {
    await open("toolkit.html", { clock: true });
  });

  const toasts = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#toasts > .toast")].map((t) => ({
        cls: t.className,
        role: t.getAttribute("role"),
        text: t.querySelector(".toast-text").textContent,
        html: t.querySelector(".toast-text").innerHTML,
        action: t.querySelector(".toast-action")?.textContent ?? null,
      })),
    );

  test("two toasts stack in order, as plain text, and leave after 3400 + 400 ms", async () => {
    await page.evaluate(() => {
      window.T.ui.toast("<b>first</b>");
      window.T.ui.toast("Second", "bad");
    });
    let t = await toasts();
    assert.deepEqual(
      t.map((x) => [x.cls, x.role, x.text]),
      [["toast", "status", "<b>first</b>"], ["toast bad", "status", "Second"]],
    );
    assert.equal(t[0].html, "&lt;b&gt;first&lt;/b&gt;");
    await page.clock.runFor(3399);
    assert.deepEqual((await toasts()).map((x) => x.cls), ["toast", "toast bad"]);
    await page.clock.runFor(1);
    assert.deepEqual((await toasts()).map((x) => x.cls), ["toast out", "toast bad out"]);
    await page.clock.runFor(399);
    assert.equal((await toasts()).length, 2);
    await page.clock.runFor(1);
    assert.equal((await toasts()).length, 0);
  });

  test("a toast with an action stays 6000 ms; its click runs the action and removes it at once", async () => {
    await page.evaluate(() => {
      window.shown = 0;
      window.T.ui.toast("Saved", "", { action: { label: "Show", fn: () => window.shown++ } });
      window.T.ui.toast("Plain");
    });
    await page.clock.runFor(3400);
    let t = await toasts();
    assert.deepEqual(t.map((x) => [x.cls, x.action]), [["toast", "Show"], ["toast out", null]]);
    await page.clock.runFor(2599);
    assert.deepEqual((await toasts()).map((x) => x.cls), ["toast"]);
    await page.click(".toast-action");
    assert.equal(await page.evaluate(() => window.shown), 1);
    assert.equal((await toasts()).length, 0);
    await page.clock.runFor(10_000);
    assert.equal(await page.evaluate(() => window.shown), 1);
  });

  test("the action toast fades at 6000 ms when left alone", async () => {
    await page.evaluate(() => window.T.ui.toast("Saved", "", { action: { label: "Show", fn: () => {} } }));
    await page.clock.runFor(5999);
    assert.deepEqual((await toasts()).map((x) => x.cls), ["toast"]);
    await page.clock.runFor(1);
    assert.deepEqual((await toasts()).map((x) => x.cls), ["toast out"]);
    await page.clock.runFor(400);
    assert.equal((await toasts()).length, 0);
  });
});

describe("themes", () => {
  beforeEach(async () => {
    await open("toolkit.html");
  });

  const look = () =>
    page.evaluate(() => {
      const root = document.documentElement;
      const cs = getComputedStyle(root);
      const link = getComputedStyle(document.getElementById("link"));
      return {
        theme: root.getAttribute("data-theme"),
        accent: root.style.getPropertyValue("--accent"),
        ink: root.style.getPropertyValue("--accent-ink"),
        bg: cs.getPropertyValue("--bg").trim(),
        body: getComputedStyle(document.body).backgroundColor,
        linkColor: link.color,
        scheme: cs.colorScheme,
      };
    });

  test('"system" follows the emulated colour scheme', async () => {
    await page.emulateMedia({ colorScheme: "light" });
    await page.evaluate(() => window.T.ui.applyTheme("system", "teal"));
    let l = await look();
    assert.deepEqual([l.theme, l.accent, l.ink, l.bg, l.body], ["light", "#2bb8a6", "#021c18", "#efeff1", "rgb(239, 239, 241)"]);
    assert.equal(l.scheme, "light");
    // 80 % teal with 20 % black.
    assert.equal(l.linkColor, "rgb(34, 147, 133)");

    await page.emulateMedia({ colorScheme: "dark" });
    await page.evaluate(() => window.T.ui.applyTheme("system", "teal"));
    l = await look();
    assert.deepEqual([l.theme, l.bg, l.body], ["dark", "#0e0e0f", "rgb(14, 14, 15)"]);
    // 80 % teal with 20 % white.
    assert.equal(l.linkColor, "rgb(85, 198, 184)");
  });

  test('"dark" and "light" ignore the system; unknown accents fall back to orange', async () => {
    await page.emulateMedia({ colorScheme: "light" });
    await page.evaluate(() => window.T.ui.applyTheme("dark", "mauve"));
    let l = await look();
    assert.deepEqual([l.theme, l.accent, l.ink], ["dark", "#ff6a3d", "#1c0d06"]);
    await page.evaluate(() => window.T.ui.applyTheme("light", "__proto__"));
    l = await look();
    assert.deepEqual([l.theme, l.accent], ["light", "#ff6a3d"]);
  });

  test("an unknown theme is written unchanged and looks dark", async () => {
    await page.evaluate(() => window.T.ui.applyTheme("sepia", "blue"));
    const l = await look();
    assert.deepEqual([l.theme, l.bg, l.accent, l.ink], ["sepia", "#0e0e0f", "#4d8ef7", "#ffffff"]);
  });

  test("applyMotion and applyDensity toggle their classes", async () => {
    const r = await page.evaluate(() => {
      const { ui } = window.T;
      const c = () => [...document.documentElement.classList].sort().join(" ");
      const out = [];
      ui.applyDensity(1);
      ui.applyMotion("yes");
      out.push(c());
      ui.applyMotion(0);
      out.push(c());
      ui.applyDensity(false);
      out.push(c());
      return out;
    });
    assert.deepEqual(r, ["compact reduce-motion", "compact", ""]);
  });

  test("icons carry their classes and fall back to an empty drawing", async () => {
    const r = await page.evaluate(() => {
      const { icon, ICONS } = window.T;
      const holder = document.createElement("div");
      document.body.appendChild(holder);
      holder.innerHTML = icon("micOff", "bad") + icon("nope");
      const [a, b] = holder.querySelectorAll("svg");
      const sizes = Object.keys(ICONS).map((n) => {
        holder.innerHTML = icon(n);
        const s = holder.querySelector("svg");
        return [n, s.getBoundingClientRect().width, s.childElementCount > 0];
      });
      return {
        a: [a.getAttribute("class"), a.getAttribute("viewBox"), a.getAttribute("aria-hidden"), a.getAttribute("fill"), a.getAttribute("stroke-width")],
        bEmpty: b.childElementCount,
        sizes,
      };
    });
    assert.deepEqual(r.a, ["i bad", "0 0 24 24", "true", "none", "2"]);
    assert.equal(r.bEmpty, 0);
    for (const [name, width, drawn] of r.sizes) {
      assert.equal(width, 20, name);
      assert.ok(drawn, name);
    }
  });

  test("avatars: hue, initials and only safe pictures", async () => {
    const r = await page.evaluate(() => {
      const { ui } = window.T;
      const pic = "data:image/png;base64,iVBORw0KGgo=";
      const a = ui.avatar("river stone", "sm", { hue: 30 });
      const b = ui.avatar("<img src=x>", "", { hue: -1, pic: "data:image/svg+xml;base64,PHN2Zz4=" });
      const c = ui.avatar("Maple", "lg online", { pic });
      return [a, b, c].map((el) => ({
        cls: el.className,
        h: el.style.getPropertyValue("--h"),
        text: el.textContent,
        img: el.querySelector("img")?.getAttribute("src") ?? null,
        styleAttr: el.getAttribute("style"),
      }));
    });
    assert.deepEqual(r[0], { cls: "avatar sm", h: "30", text: "RS", img: null, styleAttr: "--h: 30;" });
    assert.equal(r[1].text, "<S");
    assert.equal(r[1].img, null);
    assert.match(r[1].h, /^\d+$/);
    assert.equal(r[2].cls, "avatar lg online has-pic");
    assert.equal(r[2].img, "data:image/png;base64,iVBORw0KGgo=");
  });

  test("h gives the first element, copy falls back and never rejects", async () => {
    const r = await page.evaluate(async () => {
      const { ui } = window.T;
      const el = ui.h("  <p class='a'>x</p><b>y</b> ");
      const none = ui.h("just text");
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("no")) }, configurable: true });
      const copied = await ui.copy("hello");
      return { tag: el.tagName, cls: el.className, none, copied: typeof copied, textareas: document.querySelectorAll("textarea.offscreen").length };
    });
    assert.deepEqual(r, { tag: "P", cls: "a", none: null, copied: "boolean", textareas: 0 });
  });
});

describe("motion", () => {
  /** Puts every animated thing on the page at once and counts running animations. */
  const busy = () =>
    page.evaluate(async () => {
      const { ui } = window.T;
      document.getElementById("spinner").hidden = false;
      document.body.insertAdjacentHTML(
        "beforeend",
        '<span class="rec-dot"></span><div class="typing on"><span class="dots"><i></i><i></i><i></i></span></div>' +
          '<button class="btn recording"><svg class="i"><circle class="rec-core" r="4"></circle></svg></button>' +
          '<div class="msg flash"></div><div class="ptr-layer"><span class="ptr-ring"></span></div>',
      );
      ui.modal("small", "x");
      ui.popover(document.createElement("div"), { x: 10, y: 10 });
      ui.toast("hello");
      const sw = document.createElement("input");
      sw.type = "checkbox";
      sw.className = "switch";
      document.body.appendChild(sw);
      sw.getBoundingClientRect();
      sw.checked = true;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return document.getAnimations().map((a) => a.animationName ?? a.transitionProperty ?? a.constructor.name);
    });

  test("with motion on, the busy page animates", async () => {
    await open("toolkit.html");
    const names = await busy();
    for (const n of ["spin", "blink", "typing", "fade", "pop", "toast-in", "flash", "ptr-ring"]) {
      assert.ok(names.includes(n), `${n} missing from ${names}`);
    }
  });

  test("the reduce-motion class switches every animation and transition off", async () => {
    await open("toolkit.html");
    await page.evaluate(() => window.T.ui.applyMotion(true));
    assert.deepEqual(await busy(), []);
  });

  test("the system's reduced-motion preference does the same with the setting off", async () => {
    await open("toolkit.html");
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => window.T.ui.applyMotion(false));
    assert.deepEqual(await busy(), []);
  });

  for (const [name, theme] of [["gallery.html", "dark"], ["gallery.html", "light"], ["landing.html", "dark"], ["toolkit.html", "light"]]) {
    test(`an idle page runs no animation: ${name} (${theme})`, async () => {
      await open(name);
      await page.evaluate((t) => window.T?.ui.applyTheme(t, "orange") ?? document.documentElement.setAttribute("data-theme", t), theme);
      await page.mouse.move(0, 0);
      // what has an end (the switch's and the hover's transitions) runs out; what has none stays
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
            .map((a) => a.finished.catch(() => {})),
        ),
      );
      assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0);
    });
  }
});

describe("layout", () => {
  test("the stage grid follows the tile count, 3 columns from 5 tiles on", async () => {
    await open("gallery.html");
    const cols = await page.evaluate(() => {
      const tiles = document.querySelector(".tiles");
      return ["1", "2", "4", "5", "9", "12"].map((n) => {
        tiles.dataset.count = n;
        return getComputedStyle(tiles).gridTemplateColumns.split(" ").length;
      });
    });
    assert.deepEqual(cols, [1, 2, 2, 3, 3, 3]);
  });

  test("at 1000 px the open member list floats over the chat", async () => {
    await open("gallery.html", { viewport: { width: 1000, height: 700 } });
    const r = await page.evaluate(() => {
      const m = document.querySelector(".members");
      const main = document.querySelector(".main").getBoundingClientRect();
      const b = m.getBoundingClientRect();
      return { position: getComputedStyle(m).position, overlaps: b.left < main.right, width: b.width };
    });
    assert.deepEqual(r, { position: "fixed", overlaps: true, width: 260 });
  });

  test("at 1400 px it takes a 244 px column", async () => {
    await open("gallery.html", { viewport: { width: 1400, height: 800 } });
    const r = await page.evaluate(() => {
      const m = document.querySelector(".members");
      return { position: getComputedStyle(m).position, width: m.getBoundingClientRect().width };
    });
    assert.deepEqual(r, { position: "static", width: 244 });
  });
});

describe("sounds", () => {
  beforeEach(async () => {
    await open("sounds.html", { clock: true });
  });

  test("with sounds off no audio context is made", async () => {
    const log = await page.evaluate(() => {
      window.S.settings.sounds = false;
      window.S.sounds.play("join");
      return window.S.log.contexts;
    });
    assert.equal(log, 0);
  });

  test("cues play their tones and the context is suspended 600 ms after the last", async () => {
    await page.evaluate(() => {
      window.S.settings.sounds = true;
      window.S.sounds.play("join");
      window.S.sounds.play("nonsense");
    });
    await page.clock.runFor(300);
    await page.evaluate(() => window.S.sounds.play("mute"));
    await page.clock.runFor(599);
    let log = await page.evaluate(() => window.S.log);
    assert.equal(log.contexts, 1);
    assert.equal(log.resumes, 2);
    assert.equal(log.suspends, 0);
    await page.clock.runFor(1);
    log = await page.evaluate(() => window.S.log);
    assert.equal(log.suspends, 1);
    // sine tones at the cues' pitches, measured from the waves themselves
    assert.deepEqual(log.tones.map((o) => Math.round(o.f)), [523, 784, 440], JSON.stringify(log.tones));
    assert.ok(log.tones.every((o) => Math.abs(o.rms - Math.SQRT1_2) < 0.01), "sines at full scale, the gain makes them quiet");
    // A two-tone cue starts 0.01 s after the call and ends 0.27 s after it.
    const [a, b] = log.tones;
    const near = (x, y) => Math.abs(x - y) < 1e-6;
    // The audio clock keeps running while the test reads it: allow what a loaded machine adds.
    assert.ok(a.lead >= -0.05 && a.lead <= 0.01 + 1e-6, JSON.stringify(a));
    assert.ok(near(b.start - a.start, 0.08), JSON.stringify(log.tones));
    assert.ok(near(a.stop - a.start, 0.18) && near(b.stop - a.start, 0.26), JSON.stringify(log.tones));
  });
});
