// WebKitGTK, which has no WebRTC here, against a Chromium peer through the
// real relay: chat both ways, the call button says why there is no call and
// the user never shows in it, and the settings' camera preview plays.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { useFixture } from "../js/lib/fixture.js";
import { STORAGE_KEY } from "./lib/app.js";
import { launchWebKit } from "./lib/webkit.js";
import { chat, enter, freshSecret, say, startApp, toasts, until } from "./lib/room-helpers.js";

describe("WebKitGTK against Chromium", { timeout: 180_000 }, () => {
  /** @type {any} */
  const suite = useFixture(() => startApp({ relayArgs: ["--ice-servers", "[]"] }));
  /** @type {any} */
  const webkit = useFixture(() => launchWebKit());

  test("chat both ways; no WebRTC: the call button says so and nobody sees a call; the camera preview plays", async () => {
    const { session, page } = webkit;
    const ref = freshSecret();
    const ada = await enter(suite, "Ada", ref);
    try {
      await session.get(`${suite.relay.url}/favicon.svg`);
      await page.evaluate((key) => localStorage.setItem(key, JSON.stringify({ name: "Wes" })), STORAGE_KEY);
      await session.get(`${suite.relay.url}/#${ref}`);
      await until(async () => !["", "Connecting…"].includes(await page.evaluate(() => document.querySelector(".me-status")?.textContent ?? "")), {
        what: "WebKit in the room",
      });
      assert.equal(await page.evaluate(() => typeof RTCPeerConnection), "undefined", "this WebKitGTK has no WebRTC");

      await session.findElement(By.css(".composer textarea")).sendKeys("hello from WebKit", Key.ENTER);
      await until(async () => (await chat(ada.page)).some((m) => m.name === "Wes" && m.text === "hello from WebKit"), { what: "WebKit's message in Chromium" });
      await say(ada.page, "hello from Chromium");
      await until(async () => (await chat(page)).some((m) => m.name === "Ada" && m.text === "hello from Chromium"), { what: "Chromium's message in WebKit" });

      await session.findElement(By.css('.welcome [data-act="join"]')).click();
      await until(async () => (await toasts(page)).includes("Calls need a browser with WebRTC."), { what: "the reason on the call button" });
      assert.equal(await page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector(".voice-panel")).hidden), true, "not shown in the call");
      await session.findElement(By.css('.welcome [data-act="join"]')).click();
      // Ada's list still has nobody in the call: a presence after the clicks shows it
      await session.findElement(By.css(".composer textarea")).sendKeys("still here", Key.ENTER);
      await until(async () => (await chat(ada.page)).some((m) => m.text === "still here"), { what: "a later message" });
      assert.equal(await ada.page.locator(".voice-list .member").count(), 0);
      assert.equal(await ada.page.locator(".member-list .member-sub", { hasText: "In voice" }).count(), 0);

      // Settings › Voice & video: the camera preview shows the mock camera
      await session.findElement(By.css('.rail [data-act="settings"]')).click();
      await session.findElement(By.css('[data-tab="av"]')).click();
      await session.findElement(By.css("[data-cam]")).click();
      const shown = await until(
        () =>
          page.evaluate(() => {
            const v = /** @type {HTMLVideoElement} */ (document.querySelector(".cam-preview video"));
            const text = document.querySelector(".cam-off span")?.textContent ?? "";
            return v.videoWidth > 0 && !v.paused && /^\d+×\d+ · \d+ fps$/.test(text) ? text : "";
          }),
        { what: "the camera preview playing, with its size" },
      );
      assert.ok(shown);
      assert.ok(!(await toasts(page)).some((t) => t.startsWith("Couldn't open the camera")));
      assert.deepEqual(ada.scriptErrors(), []);
    } finally {
      await ada.close();
    }
  });
});
