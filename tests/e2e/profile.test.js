// Profile pictures and profile cards in real Chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openTestPage } from "./lib/static-server.js";
import { useFixture } from "../js/lib/fixture.js";

describe("profile in the browser", () => {
  const suite = useFixture(() => openTestPage());
  /** @type {import("playwright-core").Page} */
  let page;

  before(async () => {
    page = suite.page;
    await suite.load("profile.html");
  });

  after(() => {
    assert.deepEqual(suite.errors, []);
  });

  test("pictureFromFile crops to a small square JPEG under the sending limit", async () => {
    const result = await page.evaluate(async () => {
      const out = [];
      for (const [w, h, type] of [[400, 300, "image/png"], [300, 900, "image/webp"], [64, 64, "image/png"]]) {
        const url = await T.profile.pictureFromFile(await T.imageFile(w, h, type));
        out.push({ jpeg: url.startsWith("data:image/jpeg;base64,"), length: url.length,
                   size: await T.decodedSize(url) });
      }
      // A busy picture still comes in under the limit, maybe at a lower quality.
      const busy = await T.profile.pictureFromFile(await T.imageFile(1200, 1200, "image/png", true));
      out.push({ jpeg: busy.startsWith("data:image/jpeg;base64,"), length: busy.length,
                 size: await T.decodedSize(busy) });
      return out;
    });
    for (const r of result) {
      assert.equal(r.jpeg, true);
      assert.ok(r.length < 40000, `length ${r.length}`);
      assert.deepEqual(r.size, [128, 128]);
    }
  });

  test("pictureFromFile refuses what it cannot use, with the texts the user sees", async () => {
    const messages = await page.evaluate(async () => {
      const cases = [
        null,
        new File(["hello"], "a.txt", { type: "text/plain" }),
        new File([new Uint8Array(20 * 1024 * 1024 + 1)], "big.png", { type: "image/png" }),
        new File([new Uint8Array([1, 2, 3, 4])], "broken.png", { type: "image/png" }),
      ];
      const out = [];
      for (const file of cases) {
        try {
          await T.profile.pictureFromFile(file);
          out.push("resolved");
        } catch (e) {
          out.push(e instanceof Error ? e.message : String(e));
        }
      }
      return out;
    });
    assert.equal(messages[0], "Pick an image file.");
    assert.equal(messages[1], "Pick an image file.");
    assert.equal(messages[2], "That image is too big.");
    assert.notEqual(messages[3], "resolved"); // the decoder's own error
    assert.ok(messages[3].length > 0);
  });

  test("profileCard shows escaped text only, with the person's colour and chips", async () => {
    const card = await page.evaluate(() => {
      const evil = '<img src=x onerror="window.__pwned=1">';
      const el = T.profile.profileCard({
        id: "r1", name: `Eve ${evil}`, self: false, status: `busy ${evil}`,
        look: { pic: "", hue: 200 }, about: `line one\nline two ${evil}`,
        voice: { in: true, muted: true, cam: true, screen: false, rec: true }, since: Date.now() - 65000,
      }, { volume: 0.4, onVolume: () => {} });
      document.getElementById("app").replaceChildren(el);
      return {
        injected: el.querySelectorAll("img[src='x'], [onerror]").length,
        name: el.querySelector(".pcard-name").textContent,
        status: el.querySelector(".pcard-status").textContent,
        about: el.querySelector(".pcard-about").textContent,
        hue: el.style.getPropertyValue("--h"),
        chips: [...el.querySelectorAll(".pcard-chip")].map((c) => c.textContent.trim()),
        volume: el.querySelector("input[type=range]")?.value,
        edit: !!el.querySelector(".pcard-edit"),
      };
    });
    assert.equal(card.injected, 0);
    assert.match(card.name, /^Eve <img src=x onerror=/);
    assert.match(card.status, /^busy <img/);
    assert.match(card.about, /^line one\nline two <img/);
    assert.equal(card.hue, "200");
    assert.equal(card.chips[0], "In voice · 1:05");
    assert.deepEqual(card.chips.slice(1), ["Muted", "Camera on", "Recording their screen"]);
    assert.equal(card.volume, "40");
    assert.equal(card.edit, false);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("the user's own card has no volume row and offers Edit only when asked", async () => {
    const own = await page.evaluate(() => {
      let edits = 0;
      const me = { id: "", name: "Me", self: true, look: { pic: "", hue: -1 } };
      const plain = T.profile.profileCard(me, { onVolume: () => {} });
      const editable = T.profile.profileCard(me, { onEdit: () => edits++, onVolume: () => {} });
      editable.querySelector(".pcard-edit").click();
      return {
        plainVolume: !!plain.querySelector("input[type=range]"),
        plainEdit: !!plain.querySelector(".pcard-edit"),
        you: plain.querySelector(".pcard-name .you")?.textContent,
        editableVolume: !!editable.querySelector("input[type=range]"),
        edits,
      };
    });
    assert.deepEqual(own, { plainVolume: false, plainEdit: false, you: "you", editableVolume: false, edits: 1 });
  });
});
