// Start-up, routing and the landing page in Chromium against a real zell-relay:
// the browser tab, and the desktop shell's behaviours with a stand-in bridge.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { Relay } from "../js/lib/relay.js";
import { useFixture } from "../js/lib/fixture.js";
import { startDisplay } from "./lib/display.js";
import { launch, startShell } from "./lib/shell.js";
import { hueOf } from "../../public/js/ui.js";
import {
  CODE,
  SECRET,
  derivedName,
  fragment,
  freePort,
  openPerson,
  roomTitle,
  startApp,
  until,
  waitForRoom,
} from "./lib/app.js";

const CODE2 = "abandon-ability-able-about";
const T0 = Date.parse("2024-05-01T10:00:00Z");

const IDLE = "The link from whoever runs your zell server.";
const NOT_AN_ADDRESS = "That doesn’t look like a server address.";
const WRONG_CODE = "That code isn’t right. It should be 4 words, like “orbit maple sugar velvet”.";
const NO_NAME = "Type your name first.";
const waitText = (origin) =>
  `Can't reach ${origin} yet. Retrying… Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). A brand-new link can take a few minutes to come online.`;
const badText = (origin) =>
  `Can't reach ${origin}. Check it matches the link in your server's window exactly (Tailscale sometimes adds “-1”). On Windows, running “ipconfig /flushdns” clears a stale lookup.`;

const suite = useFixture(() => startApp());
/** A second relay, for invites and recent rooms that name another server. */
let other;

before(async () => {
  other = await new Relay().start();
});

after(async () => {
  await other?.stop();
});

/**
 * Runs a test body with one person, then checks that the page ran without
 * script errors or policy violations.
 * @param {import("./lib/app.js").PersonOptions} options
 * @param {(p: Awaited<ReturnType<typeof openPerson>>) => Promise<void>} body
 */
async function withPerson(options, body) {
  const p = await openPerson(suite, options);
  try {
    await body(p);
    assert.deepEqual(await p.violations(), [], "content-security-policy violations");
    assert.deepEqual(p.scriptErrors(), [], "page errors");
  } finally {
    await p.close();
  }
}

const host = (relay) => `127.0.0.1:${relay.port}`;

/** The chips under the code box as "class:text" ("" for no state class). */
const chips = (page) =>
  page.$$eval(".code-chips .chip", (els) =>
    els.map((el) => `${[...el.classList].filter((c) => c !== "chip").join(" ")}:${el.textContent}`),
  );

/** @returns {Promise<{text: string, kind: string}[]>} */
const toasts = (page) =>
  page.$$eval("#toasts .toast", (els) =>
    els.map((el) => ({
      text: el.querySelector(".toast-text")?.textContent ?? "",
      kind: [...el.classList].filter((c) => c !== "toast" && c !== "out").join(" "),
    })),
  );

const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("name") ?? "");

const status = (page) =>
  page.$eval(".server-status", (el) => ({ text: el.textContent, cls: el.className }));

const testButtonShown = (page) => page.$eval(".server-test", (el) => !el.hidden);

/** Records every text the server status line shows from now on. */
const recordStatus = (page) =>
  page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector(".server-status"));
    const log = [];
    Object.defineProperty(window, "__statusLog", { value: log, configurable: true });
    new MutationObserver(() => log.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
const statusLog = (page) => page.evaluate(() => /** @type {any} */ (window).__statusLog.slice());

/** Counts requests for a relay's configuration. */
function countConfigRequests(page, origin) {
  const counter = { n: 0 };
  page.on("request", (r) => {
    if (r.url() === `${origin}/config.json`) counter.n++;
  });
  return counter;
}

/** Pauses the page's fake clock a moment after its current time. */
async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

/** Records the saved server at each change of the fragment, before the router sees it. */
const watchHashServer = (context) =>
  context.addInitScript(() => {
    const seen = [];
    Object.defineProperty(window, "__serverAtHash", { value: seen });
    window.addEventListener("hashchange", () => {
      const saved = JSON.parse(localStorage.getItem("zell.settings.v1") ?? "{}");
      seen.push({ hash: location.hash.slice(1), server: saved.server ?? "" });
    });
  });

describe("browser tab", { timeout: 120_000 }, () => {
  test("start-up: the plain landing page, and the name rule before any room", async () => {
    await withPerson({}, async ({ page, saved }) => {
      await page.locator(".landing form").waitFor();
      assert.equal(await page.title(), "zell chat");
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("desktop")), false);
      assert.equal(await page.locator("[name=server]").count(), 0, "no server box in a browser tab");
      assert.equal(await page.locator(".hero").textContent(), "Vave and call with your friends.");
      assert.deepEqual(await page.locator(".facts li").allTextContents(), [
        "The room code is the key. It never leaves your devices, so the server can’t read anything.",
        "Browsers can’t hide their window from screen recorders and screen shares, and on Linux neither can the desktop app.",
        "Close to 0% CPU while you’re just chatting. In calls your graphics card handles the video.",
      ]);
      assert.equal(await focused(page), "name", "no saved name: the name box has the focus");
      assert.equal(await page.locator(".me-pic .avatar").textContent(), "?");

      await page.click("[data-create]");
      assert.deepEqual(await toasts(page), [{ text: NO_NAME, kind: "" }]);
      assert.equal(await fragment(page), "");
      assert.equal(await focused(page), "name");

      await page.fill("[name=name]", "  Ada Lovelace  ");
      assert.equal(await page.locator(".me-pic .avatar").textContent(), "AL");
      // Enter in the name box with an empty code box creates a room
      await page.press("[name=name]", "Enter");
      const ref = await until(async () => /^[a-z]+(-[a-z]+){3}$/.exec(await fragment(page))?.[0], {
        what: "a new room code in the fragment",
      });
      await waitForRoom(page, ref);
      assert.equal((await saved()).name, "Ada Lovelace", "the name is saved trimmed");
    });
  });

  test("a name longer than 32 characters is cut before it is saved", async () => {
    await withPerson({}, async ({ page, saved }) => {
      await page.locator(".landing form").waitFor();
      await page.evaluate(() => {
        const box = /** @type {HTMLInputElement} */ (document.querySelector("[name=name]"));
        box.value = ` ${"n".repeat(40)} `;
        box.dispatchEvent(new Event("input"));
      });
      await page.click("[data-create]");
      await until(async () => (await page.locator(".room").count()) === 1, { what: "the room" });
      assert.equal((await saved()).name, "n".repeat(32));
    });
  });

  test("code chips follow what is typed or pasted", async () => {
    await withPerson({ settings: { name: "Ada" } }, async ({ page }) => {
      await page.locator(".code-input").waitFor();
      const relay = host(suite.relay);
      const cases = [
        ["orbi mapl suga velv", ["ok:orbit", "ok:maple", "ok:sugar", "ok:velvet"]],
        ["orb", [":orb", "empty:word", "empty:word", "empty:word"]],
        ["orbit xyzzy mapl", ["ok:orbit", "bad:xyzzy", "ok:maple", "empty:word"]],
        ["orbit maple sugar xyzzy", ["ok:orbit", "ok:maple", "ok:sugar", ":xyzzy"]],
        ["orbit maple xyzzy-", ["ok:orbit", "ok:maple", "bad:xyzzy", "empty:word"]],
        ["Orbit-Maple-Sugar-Velvet-extra", ["ok:orbit", "ok:maple", "ok:sugar", "ok:velvet", "bad:4 words only"]],
        [`${suite.relay.url}/#${CODE}`, [`ok:${relay}`, "ok:orbit", "ok:maple", "ok:sugar", "ok:velvet"]],
        [`${suite.relay.url}/#${SECRET}`, [`ok:Invite link for ${relay}`]],
        [SECRET, ["ok:Invite link"]],
        ["   ", []],
      ];
      for (const [typed, want] of cases) {
        await page.fill(".code-input", typed);
        assert.deepEqual(await chips(page), want, typed);
      }
      await page.fill(".code-input", `${suite.relay.url}/#${CODE}`);
      assert.equal(await page.locator(".code-chips .chip").first().locator("svg").count(), 1, "server chip has the link icon");
    });
  });

  test("join by code and by a pasted invite link; a wrong code says so", async () => {
    await withPerson({ settings: { name: "Ada" } }, async ({ page }) => {
      await page.locator(".code-input").waitFor();
      assert.equal(await focused(page), "code", "with a saved name the code box has the focus");

      await page.fill(".code-input", "orbit maple sugar");
      await page.press(".code-input", "Enter");
      assert.deepEqual(await toasts(page), [{ text: WRONG_CODE, kind: "bad" }]);
      assert.equal(await fragment(page), "");
      assert.equal(await focused(page), "code");

      await page.fill(".code-input", "Orbi MAPL suga velv");
      await page.click("[data-join]");
      await waitForRoom(page, CODE);
      assert.equal(await fragment(page), CODE);

      await page.evaluate(() => {
        location.hash = "";
      });
      await page.locator(".code-input").waitFor();
      await page.fill(".code-input", `${suite.relay.url}/#${SECRET}`);
      await page.press(".code-input", "Enter");
      await waitForRoom(page, SECRET);
      assert.equal(await fragment(page), SECRET);
    });
  });

  test("invitation landing for a link without a saved name", async () => {
    await withPerson({ hash: CODE }, async ({ page }) => {
      const name = await derivedName(CODE);
      await page.locator(".invite-hero").waitFor({ timeout: 15_000 });
      assert.equal(await page.title(), "zell chat");
      assert.equal(await page.locator(".invite-hero .eyebrow").textContent(), "You've been invited to");
      assert.equal(await page.locator(".invite-hero h1").textContent(), name);
      assert.equal(await page.locator(".invite-hero .code-line").textContent(), "orbit · maple · sugar · velvet");
      assert.equal(
        await page.locator(".invite-hero .room-badge").textContent(),
        name.split(" ").map((w) => w[0]).join(""),
      );
      const hue = await page.locator(".invite-hero .room-badge.xl").evaluate((el) => el.style.getPropertyValue("--room-h"));
      assert.match(hue, /^\d{1,3}$/, "the big badge has the room's colour");
      assert.equal(await page.locator(".code-input").count(), 0, "no code box on the invitation");
      assert.equal(await page.locator("button[type=submit]").textContent(), `Join ${name}`);
      assert.equal(await focused(page), "name");
      assert.equal(await fragment(page), CODE);

      await page.click("button[type=submit]");
      assert.deepEqual(await toasts(page), [{ text: NO_NAME, kind: "" }]);

      const entries = await page.evaluate(() => history.length);
      await page.fill("[name=name]", "Grace");
      await page.press("[name=name]", "Enter");
      await waitForRoom(page, CODE);
      assert.equal(await fragment(page), CODE);
      assert.equal(await page.evaluate(() => history.length), entries, "the submit reruns the route in place");
    });
  });

  test("invitation landing names the room as the recent rooms saved it; a legacy secret has no code line", async () => {
    const settings = { recentRooms: [{ secret: SECRET, name: "Book club", server: "", at: 1 }] };
    await withPerson({ settings, hash: SECRET }, async ({ page }) => {
      await page.locator(".invite-hero").waitFor({ timeout: 15_000 });
      assert.equal(await page.locator(".invite-hero h1").textContent(), "Book club");
      assert.equal(await page.locator(".invite-hero .room-badge").textContent(), "BC");
      assert.equal(await page.locator(".code-line").count(), 0);
      assert.equal(await page.locator(".recent").count(), 0, "no recent rooms on the invitation");
      assert.equal(await page.locator("button[type=submit]").textContent(), "Join Book club");
    });
  });

  test("recent rooms: listed in order, forgotten one by one, opened by click or Enter", async () => {
    const settings = {
      name: "Ada",
      recentRooms: [
        { ref: CODE, name: "Game night", server: "http://far.example", at: 3 },
        { ref: "not a room", name: "Broken", server: "", at: 2 },
        { secret: SECRET, name: "Old room", server: "", at: 1 },
      ],
    };
    await withPerson({ settings }, async ({ page, saved }) => {
      await page.locator(".recent").waitFor();
      assert.equal(await page.locator(".recent-head").textContent(), "Your roomsClear");
      const items = page.locator(".recent-item");
      assert.deepEqual(await items.locator(".recent-name").allTextContents(), ["Game night", "Old room"]);
      assert.deepEqual(await items.locator(".room-badge").allTextContents(), ["GN", "OR"]);
      // no server in a browser tab; no words for a legacy secret
      assert.deepEqual(await items.locator(".recent-meta").allTextContents(), ["orbit · maple · sugar · velvet"]);
      assert.deepEqual(
        await items.locator(".room-badge").evaluateAll((els) => els.map((el) => el.style.getPropertyValue("--room-h"))),
        [String(hueOf(CODE)), String(hueOf(SECRET))],
      );
      // the room opens from a button of its own, beside the Forget button rather than around it
      assert.deepEqual(
        await items.first().evaluate((el) => [el.querySelector(".recent-open")?.tagName, el.querySelector(".recent-open .recent-x")]),
        ["BUTTON", null],
      );
      const x = items.first().locator(".recent-x");
      assert.deepEqual([await x.getAttribute("title"), await x.getAttribute("aria-label")], ["Forget this room", "Forget this room"]);

      await x.click();
      assert.deepEqual(await items.locator(".recent-name").allTextContents(), ["Old room"]);
      assert.deepEqual(
        (await saved()).recentRooms.map((e) => e.name),
        ["Broken", "Old room"],
        "only that room is forgotten",
      );
      assert.equal(await fragment(page), "", "forgetting does not open the room");

      await items.first().locator(".recent-open").focus();
      await page.keyboard.press("Enter");
      await until(async () => (await fragment(page)) === SECRET, { what: "the recent room's reference" });
      await until(async () => (await page.locator(".room").count()) === 1, { what: "the room" });
    });
  });

  test("recent rooms: a click opens, the last one forgotten leaves the section, Clear removes it", async () => {
    const settings = { name: "Ada", recentRooms: [{ ref: CODE, name: "Game night", server: "", at: 1 }] };
    await withPerson({ settings }, async ({ page, saved }) => {
      await page.locator(".recent-item").waitFor();
      await page.locator(".recent-x").click();
      assert.equal(await page.locator(".recent").count(), 1, "the empty section stays");
      assert.equal(await page.locator(".recent-item").count(), 0);
      await page.click("[data-forget]");
      assert.equal(await page.locator(".recent").count(), 0);
      assert.deepEqual((await saved()).recentRooms, []);
    });
    const two = {
      name: "Ada",
      recentRooms: [
        { ref: CODE, name: "Game night", server: "", at: 2 },
        { ref: CODE2, name: "Work", server: "", at: 1 },
      ],
    };
    await withPerson({ settings: two }, async ({ page, saved }) => {
      await page.locator(".recent-item").first().waitFor();
      await page.locator(".recent-item").nth(1).locator(".recent-name").click();
      await until(async () => (await fragment(page)) === CODE2, { what: "the clicked room" });
      await until(async () => (await page.locator(".room").count()) === 1, { what: "the room" });
      await page.evaluate(() => {
        location.hash = "";
      });
      await page.locator(".landing form").waitFor();
      assert.ok((await page.locator(".recent-item").count()) >= 1);
      await page.click("[data-forget]");
      assert.equal(await page.locator(".recent").count(), 0);
      assert.deepEqual((await saved()).recentRooms, []);
    });
  });

  test("the fragment is canonicalised in place, while 'Opening room…' waits for the relay", async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const prepare = (context) =>
      context.route("**/config.json", async (route) => {
        await held;
        await route.continue();
      });
    await withPerson({ settings: { name: "Ada" }, prepare }, async ({ page }) => {
      await page.locator(".landing form").waitFor();
      const entries = await page.evaluate(() => history.length);
      await page.evaluate(() => {
        location.hash = "Orbit Maple sugar-VELV";
      });
      await page.locator(".joining").waitFor();
      assert.equal(await page.locator(".joining").textContent(), "Opening room…");
      assert.equal(await page.locator(".joining .spinner").count(), 1);
      assert.equal(await fragment(page), CODE);
      assert.equal(await page.evaluate(() => history.length), entries + 1, "no history entry for the rewrite");
      assert.equal(await page.title(), "zell chat");
      release();
      await waitForRoom(page, CODE);
    });
  });

  test("fragments: percent-encoded ones are decoded, undecodable ones read as they stand, others dropped", async () => {
    await withPerson({ settings: { name: "Ada" } }, async ({ page, base }) => {
      await page.locator(".landing form").waitFor();
      const cases = [
        [`%41${SECRET.slice(1)}`, SECRET],
        ["abandon%ability%able%about", CODE2],
      ];
      for (const [typed, want] of cases) {
        await page.evaluate((h) => {
          location.hash = h;
        }, typed);
        await waitForRoom(page, want);
        assert.equal(await fragment(page), want, typed);
      }
      await page.evaluate(() => {
        location.hash = "hello";
      });
      await page.locator(".landing form").waitFor();
      assert.equal(page.url(), `${base}/`, "an unusable fragment is removed from the address");
      assert.deepEqual(await toasts(page), []);
      assert.equal(await page.locator(".room").count(), 0);
    });
  });

  test("a fast legacy secret overtakes a slow code: only the newest route opens", async () => {
    await withPerson({ settings: { name: "Ada" } }, async ({ page }) => {
      await page.locator(".landing form").waitFor();
      const seen = await page.evaluate(
        async ([code, secret]) => {
          const { openRoom } = await import("/js/crypto.js");
          const app = /** @type {HTMLElement} */ (document.getElementById("app"));
          const entered = new Promise((resolve) => {
            const watch = new MutationObserver(() => {
              if (!app.querySelector(".room")) return;
              watch.disconnect();
              resolve(null);
            });
            watch.observe(app, { childList: true, subtree: true });
          });
          // Web Crypto calls from here on: when the code's stretching starts, and
          // when none is left running, which a route's derivation is made of.
          // The stretching ends only once the secret's room shows, however
          // slow the machine, so the code's route is always the one overtaken.
          const subtle = crypto.subtle;
          let pending = 0;
          let stretching = () => {};
          const started = new Promise((r) => (stretching = r));
          for (const name of /** @type {const} */ (["importKey", "deriveBits", "encrypt", "decrypt"])) {
            const real = /** @type {any} */ (subtle[name]).bind(subtle);
            /** @type {any} */ (subtle)[name] = (...args) => {
              pending++;
              if (name !== "deriveBits" || args[0]?.name !== "PBKDF2") return real(...args).finally(() => pending--);
              stretching();
              return entered.then(() => real(...args)).finally(() => pending--);
            };
          }
          const task = () => new Promise((r) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => r(null);
            channel.port2.postMessage(null);
          });
          location.hash = code;
          // the code's route is on its way to the key stretching
          await started;
          location.hash = secret;
          await entered;
          // the code's derivation, the router's among it, runs to its end
          await openRoom(code);
          // between two tasks no derivation is halfway: the router's has ended
          do await task();
          while (pending > 0);
          return { rooms: app.querySelectorAll(".room").length, hash: location.hash.slice(1) };
        },
        [CODE2, SECRET],
      );
      assert.deepEqual(seen, { rooms: 1, hash: SECRET });
      assert.equal(await page.title(), await roomTitle(SECRET));
    });
  });

  test("the secure-context gate: without Web Crypto neither landing nor room is shown", async () => {
    const prepare = (context) =>
      context.addInitScript(() => {
        Object.defineProperty(Crypto.prototype, "subtle", { get: () => undefined, configurable: true });
      });
    await withPerson({ settings: { name: "Ada" }, hash: CODE, prepare }, async ({ page }) => {
      await page.locator(".card.center h1").waitFor();
      assert.equal(await page.locator(".card.center h1").textContent(), "A secure connection is required");
      assert.equal(
        await page.locator(".card.center .sub").textContent(),
        "zell chat encrypts everything on your device, which browsers only allow over HTTPS (or on localhost). Use the zell chat desktop app, or open this server through an https:// address.",
      );
      assert.equal(await page.locator("form, .room, .joining").count(), 0);
      // the page's router hears the change before a listener added now
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            window.addEventListener("hashchange", () => resolve(null), { once: true });
            location.hash = "";
          }),
      );
      assert.equal(await page.locator(".card.center h1").count(), 1, "a later route still shows the gate");
      assert.equal(await page.locator("form").count(), 0);
    });
  });

  test("an unreachable relay configuration still opens the room in a browser tab", async () => {
    const prepare = (context) => context.route("**/config.json", (route) => route.abort());
    await withPerson({ settings: { name: "Ada" }, hash: CODE, prepare }, async ({ page }) => {
      await waitForRoom(page, CODE);
      assert.deepEqual(await toasts(page), []);
    });
  });

  test("only a list from the relay is taken as the ICE servers", async () => {
    await withPerson({ settings: { name: "Ada" } }, async ({ page }) => {
      await page.locator(".landing form").waitFor();
      const got = await page.evaluate(async () => {
        const m = await import("/js/main.js");
        const list = [{ urls: "stun:127.0.0.1:3478" }];
        const cases = [
          { iceServers: list },
          { iceServers: [] },
          {},
          { iceServers: null },
          { iceServers: "stun:127.0.0.1:3478" },
          { iceServers: { urls: "stun:127.0.0.1:3478" } },
          { iceServers: 1 },
          { iceServers: true },
          [],
          "text",
        ];
        return cases.map((c) => {
          const ice = m.iceServersOf(c);
          return ice === m.FALLBACK_ICE ? "fallback" : JSON.stringify(ice);
        });
      });
      assert.deepEqual(got, [
        JSON.stringify([{ urls: "stun:127.0.0.1:3478" }]),
        "[]",
        ...Array(8).fill("fallback"),
      ]);
    });
  });

  test("theme, motion and density at start; the theme follows the system only when asked to", async () => {
    const settings = { name: "Ada", theme: "system", accent: "green", compact: true, reduceMotion: true };
    await withPerson({ settings }, async ({ page }) => {
      await page.locator(".landing form").waitFor();
      await page.emulateMedia({ colorScheme: "dark" });
      const look = () =>
        page.evaluate(() => {
          const root = document.documentElement;
          return [root.dataset.theme, root.classList.contains("compact"), root.classList.contains("reduce-motion"), root.style.getPropertyValue("--accent")];
        });
      await until(async () => (await look())[0] === "dark", { what: "dark theme" });
      assert.deepEqual(await look(), ["dark", true, true, "#4cc764"]);
      await page.emulateMedia({ colorScheme: "light" });
      await until(async () => (await look())[0] === "light", { what: "light theme" });
    });
    await withPerson({ settings: { name: "Ada", theme: "dark" } }, async ({ page }) => {
      await page.locator(".landing form").waitFor();
      // the system goes dark and light again; the page's own query was made
      // first, so it hears each change before the one made here
      await page.evaluate(() => {
        /** @type {any} */ (window).__changes = 0;
        matchMedia("(prefers-color-scheme: light)").addEventListener("change", () => /** @type {any} */ (window).__changes++);
      });
      const changes = (n) => until(() => page.evaluate((n) => /** @type {any} */ (window).__changes === n, n), { what: `change ${n}` });
      await page.emulateMedia({ colorScheme: "dark" });
      await changes(1);
      await page.emulateMedia({ colorScheme: "light" });
      await changes(2);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    });
  });

  test("markup in names, room names and invitations renders as text", async () => {
    const MARK_ROOM = '<b id="inj-room">Bold</b><script>window.__pwned=2</script>';
    const MARK_OLD = '"><svg id="inj-svg" onload="window.__pwned=3">';
    const MARK_NAME = '<img id="inj-name" src="x" onerror="window.__pwned=1">Eve';
    const settings = {
      name: MARK_NAME,
      recentRooms: [
        { ref: CODE, name: MARK_ROOM, server: "", at: 2 },
        { ref: SECRET, name: MARK_OLD, server: "", at: 1 },
      ],
    };
    const injected = (page) =>
      page.evaluate(() => ({
        found: document.querySelectorAll("[id^=inj], #app img, #app script, #app b").length,
        pwned: /** @type {any} */ (window).__pwned ?? null,
      }));
    await withPerson({ settings }, async ({ page }) => {
      await page.locator(".recent-item").first().waitFor();
      assert.deepEqual(await page.locator(".recent-name").allTextContents(), [MARK_ROOM, MARK_OLD]);
      assert.equal(await page.locator("[name=name]").inputValue(), MARK_NAME);
      await page.fill(".code-input", '<img src=x onerror="window.__pwned=4">#orbit');
      await page.press(".code-input", "Enter");
      assert.deepEqual(await injected(page), { found: 0, pwned: null });
    });
    // the invitation shows the room name saved for it
    await withPerson({ settings: { ...settings, name: "" }, hash: CODE }, async ({ page }) => {
      await page.locator(".invite-hero").waitFor({ timeout: 15_000 });
      assert.equal(await page.locator(".invite-hero h1").textContent(), MARK_ROOM);
      assert.equal(await page.locator("button[type=submit]").textContent(), `Join ${MARK_ROOM}`);
      assert.deepEqual(await injected(page), { found: 0, pwned: null });
    });
  });
});

describe("desktop shell (stand-in bridge)", { timeout: 180_000 }, () => {
  test("server field: idle hint, bad address, a check after typing stops, then the name rule", async () => {
    await withPerson({ desktop: true, clock: T0 }, async ({ page, saved }) => {
      await page.locator(".landing form").waitFor();
      await pauseClock(page);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("desktop")), true);
      assert.equal(
        await page.locator(".facts li").nth(1).textContent(),
        "On Linux, screen recorders and screen shares can see this window. The built-in recorder never records other people’s voices.",
      );
      assert.equal(await focused(page), "server", "no saved server: the server box has the focus");
      assert.equal(await page.locator("[name=server]").getAttribute("spellcheck"), "false");
      assert.match((await page.locator("[name=server]").getAttribute("placeholder")) ?? "", /^https:\/\/\S+$/);
      assert.deepEqual(await status(page), { text: IDLE, cls: "server-status field-hint" });
      assert.equal(await testButtonShown(page), false);
      await recordStatus(page);

      // no relay yet: nothing opens, and the name is not asked for first
      await page.click("[data-create]");
      assert.equal(await focused(page), "server");
      assert.deepEqual(await toasts(page), []);
      assert.equal(await fragment(page), "");

      await page.fill("[name=server]", "ftp://relay.example");
      await page.clock.runFor(450);
      await until(async () => (await status(page)).text === NOT_AN_ADDRESS, { what: "the bad-address text" });
      assert.equal((await status(page)).cls, "server-status field-hint bad");

      await page.fill("[name=server]", host(suite.relay));
      await page.clock.runFor(449);
      assert.equal((await status(page)).text, NOT_AN_ADDRESS, "no check before the typing pause");
      await page.clock.runFor(1);
      const connected = `Connected to ${host(suite.relay)}`;
      await until(async () => (await status(page)).text === connected, { what: "Connected" });
      assert.equal((await status(page)).cls, "server-status field-hint good");
      assert.deepEqual((await statusLog(page)).slice(-2), ["Checking…", connected]);
      assert.equal((await saved()).server, suite.relay.url, "the answering origin is saved");
      assert.equal(await testButtonShown(page), false);

      await page.click("[data-create]");
      assert.deepEqual(await toasts(page), [{ text: NO_NAME, kind: "" }]);
      assert.equal(await focused(page), "name");

      // a whole invite link pasted into the server box fills both boxes
      await page.fill("[name=server]", `${other.url}/#${CODE}`);
      assert.equal(await page.locator("[name=server]").inputValue(), other.url);
      assert.equal(await page.locator(".code-input").inputValue(), CODE);
      assert.deepEqual(await chips(page), ["ok:orbit", "ok:maple", "ok:sugar", "ok:velvet"]);
      await page.clock.runFor(450);
      await until(async () => (await status(page)).text === `Connected to ${host(other)}`, { what: "the other relay" });
      assert.equal((await saved()).server, other.url);

      await page.fill("[name=name]", "Ada");
      await page.click("[data-join]");
      await waitForRoom(page, CODE);
    });
  });

  test("a failed check retries every 5 s and succeeds once the relay comes up", async () => {
    const port = await freePort();
    const dead = `http://127.0.0.1:${port}`;
    let late;
    try {
      await withPerson({ desktop: true, clock: T0, settings: { name: "Ada" } }, async ({ page, saved }) => {
        await page.locator(".landing form").waitFor();
        await pauseClock(page);
        const tries = countConfigRequests(page, dead);
        await recordStatus(page);
        await page.fill("[name=server]", dead);
        await page.clock.runFor(450);
        await until(async () => (await status(page)).text === waitText(dead), { what: "the retry text" });
        assert.equal((await status(page)).cls, "server-status field-hint wait");
        assert.equal(await testButtonShown(page), true);
        assert.equal(tries.n, 1);

        await page.clock.runFor(4999);
        assert.equal(tries.n, 1, "no retry before 5 s");
        await page.clock.runFor(1);
        await until(async () => tries.n === 2 && (await statusLog(page)).length >= 3, { what: "the first retry" });
        assert.deepEqual(await statusLog(page), ["Checking…", waitText(dead), waitText(dead)], "retries are quiet");

        late = await new Relay({ port }).start();
        await page.clock.runFor(5000);
        await until(async () => (await status(page)).text === `Connected to 127.0.0.1:${port}`, { what: "Connected" });
        assert.equal(await testButtonShown(page), false);
        assert.equal((await saved()).server, dead);
        await page.click("[data-create]");
        await until(async () => (await page.locator(".room").count()) === 1, { what: "the room" });
      });
    } finally {
      await late?.stop();
    }
  });

  test("after 5 minutes the check gives up with the test link; a manual check opens a new window", async () => {
    const port = await freePort();
    const dead = `http://127.0.0.1:${port}`;
    await withPerson({ desktop: true, clock: T0, settings: { name: "Ada" } }, async ({ page, saved, bridgeCalls }) => {
      await page.locator(".landing form").waitFor();
      await pauseClock(page);
      const tries = countConfigRequests(page, dead);
      await page.fill("[name=server]", dead);
      await page.clock.runFor(450);
      await until(async () => (await status(page)).text === waitText(dead), { what: "the retry text" });

      await page.clock.runFor(300_000);
      await until(
        async () => {
          const { text } = await status(page);
          if (text === waitText(dead)) await page.clock.runFor(5000);
          return text === badText(dead);
        },
        { what: "the final text" },
      );
      assert.equal((await status(page)).cls, "server-status field-hint bad");
      assert.equal(await testButtonShown(page), true);
      const n = tries.n;
      await page.clock.runFor(30_000);
      assert.equal(tries.n, n, "no retries after the window");

      await page.click(".server-test");
      const opened = (await bridgeCalls()).filter((c) => c.cmd === "open_external");
      assert.deepEqual(opened, [{ cmd: "open_external", args: { url: dead } }]);

      // joining runs a manual check: blocked, and retrying again
      await page.click("[data-create]");
      await until(async () => (await status(page)).text === waitText(dead), { what: "a new retry window" });
      assert.equal(await fragment(page), "");
      assert.equal((await saved()).server ?? "", "");

      // once the landing page is replaced, its pending retry does nothing
      await page.evaluate(() => {
        location.hash = "nothing-here";
      });
      await until(async () => page.url().endsWith("/"), { what: "the next landing page" });
      const before = tries.n;
      await page.clock.runFor(20_000);
      assert.equal(tries.n, before, "a replaced page stops retrying");
    });
  });

  test("joining by an invite that names another relay waits for that relay to answer", async () => {
    const dead = `http://127.0.0.1:${await freePort()}`;
    const settings = { name: "Ada", server: suite.relay.url };
    await withPerson({ desktop: true, settings, prepare: watchHashServer }, async ({ page, saved }) => {
      await page.locator(".landing form").waitFor();
      await until(async () => (await status(page)).text === `Connected to ${host(suite.relay)}`, { what: "Connected" });
      assert.equal(await focused(page), "code");

      await page.fill(".code-input", `${dead}/#${CODE}`);
      assert.deepEqual(await chips(page), [`ok:${dead.slice(7)}`, "ok:orbit", "ok:maple", "ok:sugar", "ok:velvet"]);
      await page.click("[data-join]");
      await until(async () => (await status(page)).text === waitText(dead), { what: "the dead relay's retry text" });
      assert.equal(await page.locator("[name=server]").inputValue(), dead);
      assert.equal(await fragment(page), "", "no room on the previously checked relay");
      assert.equal((await saved()).server, suite.relay.url);
      assert.equal(await focused(page), "server");

      await page.fill(".code-input", `${other.url}/#${CODE}`);
      await page.press(".code-input", "Enter");
      await waitForRoom(page, CODE);
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__serverAtHash), [
        { hash: CODE, server: other.url },
      ]);
    });
  });

  test("a recent room on another relay opens only once that relay answered", async () => {
    const dead = `http://127.0.0.1:${await freePort()}`;
    const settings = {
      name: "Ada",
      server: suite.relay.url,
      recentRooms: [
        { ref: CODE, name: "Far away", server: dead, at: 2 },
        { ref: CODE2, name: "Elsewhere", server: other.url, at: 1 },
      ],
    };
    await withPerson({ desktop: true, settings, prepare: watchHashServer }, async ({ page, saved }) => {
      await until(async () => (await status(page)).text === `Connected to ${host(suite.relay)}`, { what: "Connected" });
      assert.deepEqual(await page.locator(".recent-meta").allTextContents(), [
        `orbit · maple · sugar · velvet  ·  ${dead.slice(7)}`,
        `abandon · ability · able · about  ·  ${host(other)}`,
      ]);
      await page.locator(".recent-item").first().click();
      await until(async () => (await status(page)).text === waitText(dead), { what: "the dead relay's retry text" });
      assert.equal(await fragment(page), "");
      assert.equal((await saved()).server, suite.relay.url);

      await page.locator(".recent-item").nth(1).click();
      await until(async () => (await page.locator(".room").count()) === 1, { what: "the room" });
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__serverAtHash), [
        { hash: CODE2, server: other.url },
      ]);
    });
  });

  test("a check of an older address never counts for a newly typed one", async () => {
    const dead = `http://127.0.0.1:${await freePort()}`;
    await withPerson({ desktop: true, settings: { name: "Ada", server: suite.relay.url } }, async ({ page, saved }) => {
      await until(async () => (await status(page)).text === `Connected to ${host(suite.relay)}`, { what: "Connected" });
      await page.fill("[name=server]", dead);
      await page.click("[data-create]");
      await until(async () => (await status(page)).text === waitText(dead), { what: "the retry text" });
      assert.equal(await fragment(page), "");
      assert.equal(await page.locator(".room").count(), 0);
      assert.equal((await saved()).server, suite.relay.url);
    });
  });

  test("invite links from the shell: waiting ones at start, later ones through zell-link", async () => {
    const link = (base, ref) => `zell-chat://join?s=${encodeURIComponent(base)}#${ref}`;
    const links = ["zell-chat://join?s=nowhere#not-a-room", link(suite.relay.url, CODE)];
    await withPerson({ desktop: true, links, settings: { name: "Ada" } }, async (p) => {
      const { page, saved, bridgeCalls, pushLink } = p;
      await waitForRoom(page, CODE);
      assert.equal((await saved()).server, suite.relay.url, "the link's server is saved");
      assert.equal((await bridgeCalls())[0].cmd, "take_links");

      // the room already open is left and entered again
      await page.evaluate(() => {
        const seen = { joining: 0 };
        Object.defineProperty(window, "__views", { value: seen });
        new MutationObserver(() => {
          if (document.querySelector("#app .joining")) seen.joining++;
        }).observe(document.getElementById("app"), { childList: true });
      });
      const entries = await page.evaluate(() => history.length);
      await pushLink(link(other.url, CODE));
      await until(async () => (await page.evaluate(() => /** @type {any} */ (window).__views.joining)) >= 1, {
        what: "the room opening again",
      });
      await waitForRoom(page, CODE);
      assert.equal((await saved()).server, other.url);
      assert.equal(await page.evaluate(() => history.length), entries);

      // a link without a server keeps the saved one
      await pushLink(`zell-chat://join#${SECRET}`);
      await waitForRoom(page, SECRET);
      assert.equal((await saved()).server, other.url);

      // a link that does not parse is ignored
      await pushLink("zell-chat://join?s=x#nope");
      // the answer is handled in the task that took the links, before this check
      await until(async () => (await page.evaluate(() => /** @type {any} */ (window).__bridge.links.length)) === 0, {
        what: "the link to be taken",
      });
      assert.equal(await fragment(page), SECRET);
      assert.equal(await page.title(), await roomTitle(SECRET));
    });
  });

  test("without a saved server a room link shows the invitation with the server box", async () => {
    await withPerson({ desktop: true, settings: { name: "Ada" }, hash: CODE }, async ({ page }) => {
      await page.locator(".invite-hero").waitFor({ timeout: 15_000 });
      assert.equal(await focused(page), "server");
      await page.fill("[name=server]", suite.relay.url);
      await until(async () => (await status(page)).text === `Connected to ${host(suite.relay)}`, { what: "Connected" });
      await page.press("[name=name]", "Enter");
      await waitForRoom(page, CODE);
    });
  });

  test("a dead relay in the shell: one toast naming it, and the plain landing page", async () => {
    const dead = `http://127.0.0.1:${await freePort()}`;
    await withPerson({ desktop: true, settings: { name: "Ada", server: dead }, hash: CODE }, async ({ page }) => {
      await until(async () => (await toasts(page)).length > 0, { what: "the toast" });
      assert.deepEqual(await toasts(page), [{ text: `Can't reach the server at ${dead}. Is it running?`, kind: "bad" }]);
      await page.locator(".code-input").waitFor();
      assert.equal(await fragment(page), "");
      assert.equal(await page.locator("[name=server]").inputValue(), dead);
      assert.equal(await page.locator(".room").count(), 0);
    });
  });

  test("markup in the saved server and recent rooms renders as text", async () => {
    const MARK_SERVER = '<u id="inj-server">x</u>';
    const settings = {
      name: '<i id="inj-name">Eve</i>',
      server: "",
      recentRooms: [{ ref: CODE, name: '<b id="inj-room">R</b>', server: MARK_SERVER, at: 1 }],
    };
    await withPerson({ desktop: true, settings }, async ({ page }) => {
      await page.locator(".recent-item").waitFor();
      assert.equal(await page.locator(".recent-meta").textContent(), `orbit · maple · sugar · velvet  ·  ${MARK_SERVER}`);
      await page.locator(".recent-item").click();
      await until(async () => (await status(page)).text === NOT_AN_ADDRESS, { what: "the bad-address text" });
      assert.equal(await page.locator("[name=server]").inputValue(), MARK_SERVER);
      assert.equal(await page.evaluate(() => document.querySelectorAll("[id^=inj], #app b, #app u, #app i").length), 0);
      assert.equal(await fragment(page), "");
    });
  });
});

// The shell's engine (Chromium 102) lacks Element.checkVisibility, which
// Playwright's locators need; these drive the page with real mouse and keys.
async function centre(page, selector) {
  return until(
    () =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const r = el?.getBoundingClientRect();
        return r && r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
      }, selector),
    { timeout: 30_000, what: selector },
  );
}
async function clickOn(page, selector) {
  const { x, y } = await centre(page, selector);
  await page.mouse.click(x, y);
}
async function typeInto(page, selector, text) {
  await clickOn(page, selector);
  await page.keyboard.press("Control+A");
  await page.keyboard.type(text);
}

describe("the real desktop shell", { timeout: 180_000 }, () => {
  let display;
  let shell;
  /** @type {string[]} */
  const errors = [];

  before(async () => {
    display = await startDisplay();
    shell = await startShell(display.display);
    shell.page.on("console", (m) => {
      if (m.type() === "error" && !/Failed to load resource|net::ERR_/.test(m.text())) errors.push(m.text());
    });
    shell.page.on("pageerror", (e) => errors.push(e.message));
  });

  after(async () => {
    await shell?.stop();
    await display?.stop();
  });

  test("checks and saves the server, creates a room, and opens a link handed to a second launch", async () => {
    const { page } = shell;
    const dead = `http://127.0.0.1:${await freePort()}`;
    await centre(page, ".landing form");
    assert.equal(await focused(page), "server");

    await typeInto(page, "[name=server]", dead);
    await until(async () => (await status(page)).text === waitText(dead), { what: "the retry text" });
    assert.equal(await testButtonShown(page), true);

    await typeInto(page, "[name=server]", suite.relay.url);
    await until(async () => (await status(page)).text === `Connected to ${host(suite.relay)}`, { what: "Connected" });
    await typeInto(page, "[name=name]", "Ada");
    await clickOn(page, "[data-create]");
    const ref = await until(async () => /^[a-z]+(-[a-z]+){3}$/.exec(await fragment(page))?.[0], { what: "a new room" });
    await waitForRoom(page, ref);

    const env = { ...shell.env };
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    const second = launch(env, [`zell-chat://join?s=${encodeURIComponent(other.url)}#${CODE}`]);
    const timer = setTimeout(() => second.proc.kill("SIGKILL"), 30_000);
    const { code } = await second.exited;
    clearTimeout(timer);
    assert.equal(code, 0, second.output());
    await waitForRoom(page, CODE);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("zell.settings.v1") ?? "{}"));
    assert.equal(saved.server, other.url, "the link's server is saved");
    assert.deepEqual(errors, []);
  });
});
