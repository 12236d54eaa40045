// A call through the room screen: two people join the call with the buttons,
// see each other's tiles connect, one turns the camera on and leaves. Fake
// camera and microphone; the suite runs in a namespace with only loopback.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { useFixture } from "../js/lib/fixture.js";
import { enter, freshSecret, startApp, toasts, until } from "./lib/room-helpers.js";

const MEDIA_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/** The stage's tiles as the page shows them. */
function tiles(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".stage .tiles > .tile")].map((t) => {
      const v = /** @type {HTMLVideoElement} */ (t.querySelector("video"));
      return {
        who: t.getAttribute("data-who"),
        name: t.querySelector(".tile-name")?.textContent ?? "",
        connecting: t.classList.contains("connecting"),
        stream: t.classList.contains("has-stream"),
        picture: Boolean(v && v.srcObject && v.videoWidth > 0),
      };
    }),
  );
}

describe("a call in the room screen", { timeout: 90_000 }, () => {
  /** @type {any} */
  const suite = useFixture(() => startApp({ relayArgs: ["--ice-servers", "[]"], browserArgs: MEDIA_FLAGS }));

  test("join, connect, camera, leave", async () => {
    const ref = freshSecret();
    const ada = await enter(suite, "Ada", ref);
    const bob = await enter(suite, "Bob", ref);
    try {
      await ada.page.locator('.welcome [data-act="join"]').click();
      await until(async () => (await tiles(ada.page)).length === 1, { what: "Ada alone on her stage" });
      await bob.page.locator('.welcome [data-act="join"]').click();
      for (const [p, other] of [[ada, "Bob"], [bob, "Ada"]]) {
        await until(async () => {
          const t = await tiles(p.page);
          return t.length === 2 && t.some((x) => x.name === other && !x.connecting);
        }, { timeout: 20_000, what: `${p.name} connected to ${other}` });
      }
      assert.deepEqual((await tiles(ada.page)).map((t) => t.name), ["Ada (you)", "Bob"]);
      // Ada's fake microphone beeps: her ring lights on her own bar and on her row of the call list
      await until(
        () =>
          ada.page.evaluate(() => {
            const own = document.querySelector(".me-bar [data-speak]");
            const id = own instanceof HTMLElement ? own.dataset.speak : "";
            return Boolean(own?.matches(".speaking") && document.querySelector(`.voice-list [data-speak="${id}"]`)?.matches(".speaking"));
          }),
        { timeout: 20_000, what: "Ada's own ring in her bar and the call list" },
      );

      await ada.page.locator('.callbar [data-act="cam"]').click();
      await until(async () => (await tiles(bob.page)).some((t) => t.name === "Ada" && t.stream && t.picture), {
        timeout: 20_000,
        what: "Ada's camera on Bob's stage",
      });
      await ada.page.locator('.callbar [data-act="cam"]').click();
      await until(async () => (await tiles(bob.page)).some((t) => t.name === "Ada" && !t.stream), { what: "Ada's avatar again" });

      await ada.page.locator('.callbar [data-act="leave"]').click();
      assert.equal(await ada.page.locator(".stage").isHidden(), true);
      await until(async () => {
        const t = await tiles(bob.page);
        return t.length === 1 && t[0].name === "Bob (you)";
      }, { what: "Bob alone again" });
      assert.deepEqual(await toasts(ada.page), []);
      assert.deepEqual(ada.scriptErrors(), []);
      assert.deepEqual(bob.scriptErrors(), []);
    } finally {
      await ada.close();
      await bob.close();
    }
  });

  test("where the browser cannot share a screen, the screen button says so and the call goes on", async () => {
    const ref = freshSecret();
    const ada = await enter(suite, "Ada", ref, {
      prepare: (context) => context.addInitScript(() => {
        // @ts-ignore: an engine without screen capture
        delete MediaDevices.prototype.getDisplayMedia;
      }),
    });
    try {
      await ada.page.locator('.welcome [data-act="join"]').click();
      await until(async () => (await tiles(ada.page)).length === 1, { what: "Ada in the call" });
      await ada.page.locator('.callbar [data-act="screen"]').click();
      await until(async () => (await toasts(ada.page)).includes("This browser can't share your screen."), { what: "the reason" });
      assert.equal(await ada.page.locator('.callbar [data-act="screen"]').getAttribute("aria-pressed"), "false");
      assert.equal(await ada.page.locator(".stage").isHidden(), false, "still in the call");
      assert.deepEqual(ada.scriptErrors(), []);
    } finally {
      await ada.close();
    }
  });
});
