// A call between the desktop shell's engine and a browser tab, through the
// real relay: the shell's page joins with the microphone and camera its
// permission policy grants, and the two see each other connect. Runs in a
// namespace with only loopback, like every suite here.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startDisplay } from "./lib/display.js";
import { enter, freshSecret, startApp, until } from "./lib/room-helpers.js";
import { startShell } from "./lib/shell.js";

const MEDIA = [
  "--use-fake-device-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/** The stage's tiles, read in the page (the shell's engine is older than Playwright's lookups). */
function tiles(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".stage .tiles > .tile")].map((t) => {
      const v = t.querySelector("video");
      return {
        name: t.querySelector(".tile-name")?.textContent ?? "",
        connecting: t.classList.contains("connecting"),
        picture: Boolean(v && v.srcObject && v.videoWidth > 0),
      };
    }),
  );
}

const click = (page, selector) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) throw new Error(`no ${s}`);
    el.click();
  }, selector);

describe("a call between the desktop shell and a browser tab", { timeout: 150_000 }, () => {
  let suite;
  let display;
  let shell;

  before(async () => {
    suite = await startApp({
      relayArgs: ["--ice-servers", "[]"],
      browserArgs: [...MEDIA, "--use-fake-ui-for-media-stream"],
    });
    display = await startDisplay();
    // No fake prompt in the shell: its own permission policy must grant the devices.
    shell = await startShell(display.display, { engineFlags: MEDIA });
  });

  after(async () => {
    await shell?.stop();
    await display?.stop();
    await suite?.close();
  });

  test("both join, connect, and the shell's camera reaches the tab", async () => {
    const ref = freshSecret();
    const ada = await enter(suite, "Ada", ref);
    const page = shell.page;
    try {
      await page.evaluate((server) => {
        localStorage.setItem("zell.settings.v1", JSON.stringify({ name: "Bob", server }));
      }, suite.relay.url);
      await page.reload();
      await page.evaluate((r) => { location.hash = r; }, ref);
      await until(
        () => page.evaluate(() => {
          const s = document.querySelector(".me-status")?.textContent ?? "";
          return document.querySelectorAll(".room").length === 1 && s !== "" && s !== "Connecting…";
        }),
        { timeout: 30_000, what: "the shell in the room" },
      );

      await ada.page.locator('.welcome [data-act="join"]').click();
      await click(page, '.welcome [data-act="join"]');
      for (const [p, other] of [[ada.page, "Bob"], [page, "Ada"]]) {
        await until(async () => (await tiles(p)).some((t) => t.name === other && !t.connecting), {
          timeout: 30_000,
          what: `connected to ${other}`,
        });
      }

      await click(page, '.callbar [data-act="cam"]');
      await until(async () => (await tiles(ada.page)).some((t) => t.name === "Bob" && t.picture), {
        timeout: 30_000,
        what: "the shell's camera in the tab",
      });

      await click(page, '.callbar [data-act="leave"]');
      await until(async () => (await tiles(ada.page)).length === 1, { what: "the tab alone again" });
      assert.deepEqual(ada.scriptErrors(), []);
    } finally {
      await ada.close();
    }
  });
});
