// The card and the picture maker need a document; they are covered in Chromium.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { installStorage } from "./lib/stub-storage.js";

installStorage();
const { save, settings } = await import("../../public/js/settings.js");
const { cleanText, myAbout, myLook, myName, myPic, myProfile, myProfileVersion, myStatus, readProfile, MAX_ABOUT, MAX_STATUS } =
  await import("../../public/js/profile.js");
const { hueOf } = await import("../../public/js/ui.js");

const fresh = { name: "", avatar: "", about: "", hue: -1, status: "" };
const JPEG = "data:image/jpeg;base64,";

describe("cleanText", () => {
  const cases = [
    ["a number", 42, 64, ""],
    ["nothing", undefined, 64, ""],
    ["null", null, 64, ""],
    ["outer spaces and line breaks", "  \n hello \r\n ", 64, "hello"],
    ["inner tab and line feed stay", "a\tb\nc", 64, "a\tb\nc"],
    ["control characters go", "a\u0000b\u0007c\u000Bd\u001Fe\u007Ff\rg", 64, "abcdefg"],
    ["bidi overrides and isolates go, marks stay", "a\u202Eb\u2067c\u202Ad\u2069e\u200Ff\u200Eg", 64, "abcde\u200Ff\u200Eg"],
    ["trim sees through removed characters", "\u202E  hi  \u2066", 64, "hi"],
    ["byte order mark and unicode spaces trimmed", "\uFEFF\u3000hi\u00A0", 64, "hi"],
    ["cut at the limit, spaces before the cut stay", "x".repeat(60) + "    " + "y".repeat(6), MAX_STATUS, "x".repeat(60) + "    "],
    ["cut counts code units", "😀".repeat(40), MAX_STATUS, "😀".repeat(32)],
    ["about limit", "z".repeat(300), MAX_ABOUT, "z".repeat(190)],
    ["name limit", "n".repeat(40), 32, "n".repeat(32)],
  ];
  for (const [what, input, max, want] of cases) {
    test(what, () => assert.equal(cleanText(input, max), want));
  }
});

describe("the user's profile", () => {
  beforeEach(() => save(fresh));

  test("a fresh profile has the tag zf70ob", () => {
    assert.equal(myProfileVersion(), "zf70ob");
    assert.deepEqual(myProfile(), { pv: "zf70ob", pic: "", about: "", hue: -1 });
  });

  test("the tag follows picture, about and colour, not name or status", () => {
    const base = myProfileVersion();
    save({ name: "Ann", status: "busy" });
    assert.equal(myProfileVersion(), base);
    const seen = new Set([base]);
    for (const patch of [{ avatar: JPEG + "AAAA" }, { about: "hi" }, { hue: 120 }, { hue: 0 }]) {
      save(patch);
      const tagNow = myProfileVersion();
      assert.match(tagNow, /^[0-9a-z]{1,7}$/);
      assert.ok(!seen.has(tagNow), `new tag after ${JSON.stringify(patch)}`);
      seen.add(tagNow);
    }
    save({ avatar: "", about: "", hue: -1 });
    assert.equal(myProfileVersion(), base, "the same values give the same tag again");
  });

  test("the look resolves the hue from the name while none is chosen", () => {
    save({ name: "River Stone" });
    assert.deepEqual(myLook(), { pic: "", hue: hueOf("River Stone") });
    save({ hue: 0, avatar: JPEG + "AAAA" });
    assert.deepEqual(myLook(), { pic: JPEG + "AAAA", hue: 0 });
    assert.deepEqual(myProfile(), { pv: myProfileVersion(), pic: JPEG + "AAAA", about: "", hue: 0 });
  });

  test("a stored colour that is no number counts as derived", () => {
    save({ name: "Ann", hue: "120" });
    assert.equal(myLook().hue, hueOf("Ann"));
    assert.equal(myProfile().hue, -1);
    assert.equal(myProfileVersion(), "zf70ob");
    assert.equal(settings.hue, "120", "the record itself is left alone");
  });
});

describe("stored values read as a peer's would be", () => {
  beforeEach(() => save(fresh));
  const pic = (n) => JPEG + "A".repeat(n - JPEG.length);

  test("each value over its limit, or not of its kind, is cut or dropped", () => {
    const cases = [
      ["a name of 300,000 characters", { name: "Hugo" + "h".repeat(300_000) }, { name: "Hugo" + "h".repeat(28) }],
      ["a name with control characters and spaces", { name: " \u0007Ann\u202E " }, { name: "Ann" }],
      ["a blank name reads as peers show it", { name: "   " }, { name: "Anonymous" }],
      ["a name that is no text is none", { name: 42 }, { name: "" }],
      ["a status of 1,000,000 characters", { status: "s".repeat(1_000_000) }, { status: "s".repeat(MAX_STATUS) }],
      ["an about text of 100,000 characters", { about: "a".repeat(100_000) }, { about: "a".repeat(MAX_ABOUT) }],
      ["a picture of 60,000 characters", { avatar: pic(60_000) }, { pic: "" }],
      ["a picture of 59,999 characters stays", { avatar: pic(59_999) }, { pic: pic(59_999) }],
      ["a picture that is no image", { avatar: "data:image/svg+xml;base64,PHN2Zz4=" }, { pic: "" }],
      ["a picture that is no text", { avatar: ["x"] }, { pic: "" }],
    ];
    for (const [what, stored, want] of cases) {
      save({ ...fresh, ...stored });
      const got = { name: myName(), status: myStatus(), about: myAbout(), pic: myPic() };
      assert.deepEqual(got, { name: "", status: "", about: "", pic: "", ...want }, what);
      assert.equal(myLook().pic, got.pic, what);
      assert.deepEqual(readProfile(myProfile()), myProfile(), `${what}: what is sent is what a peer reads`);
    }
  });

  test("a value cut on reading keeps the tag of the value it is cut to", () => {
    save({ about: "a".repeat(MAX_ABOUT) });
    const tag = myProfileVersion();
    save({ about: "a".repeat(100_000) });
    assert.equal(myProfileVersion(), tag);
    save({ avatar: pic(70_000), about: "" });
    assert.equal(myProfileVersion(), "zf70ob", "a dropped picture counts as none");
  });
});

describe("readProfile", () => {
  const empty = { pv: "", pic: "", about: "", hue: -1 };

  test("the example body: long tag, GIF picture, long about, hue as text", () => {
    const body = { pv: "abcdefghijklmnopqrst", pic: "data:image/gif;base64,R0lGOD", about: "a".repeat(300), hue: "120" };
    assert.deepEqual(readProfile(body), { pv: "abcdefghijklmnop", pic: "", about: "a".repeat(190), hue: -1 });
  });

  test("bodies that are no object give the empty profile", () => {
    for (const body of [null, undefined, "prof", 5, true, []]) assert.deepEqual(readProfile(body), empty, String(body));
  });

  test("only the body's own fields count", () => {
    const body = Object.create({ pv: "inherited", about: "inherited", hue: 10 });
    assert.deepEqual(readProfile(body), empty);
  });

  test("pictures", () => {
    const body = (n) => JPEG + "A".repeat(n - JPEG.length);
    const cases = [
      ["59,999 characters", body(59999), body(59999)],
      ["60,000 characters", body(60000), ""],
      ["png", "data:image/png;base64,iVBORw0K", "data:image/png;base64,iVBORw0K"],
      ["webp", "data:image/webp;base64,UklGR+/=", "data:image/webp;base64,UklGR+/="],
      ["gif", "data:image/gif;base64,R0lGOD", ""],
      ["svg", "data:image/svg+xml;base64,PHN2Zz4=", ""],
      ["a line break in the body", JPEG + "AAAA\nAAAA", ""],
      ["markup after the body", JPEG + 'AAAA"><script>', ""],
      ["no body", JPEG, ""],
      ["a web address", "https://example.com/a.jpg", ""],
      ["not text", 12, ""],
    ];
    for (const [what, pic, want] of cases) assert.equal(readProfile({ pic }).pic, want, what);
  });

  test("hues", () => {
    const cases = [
      [0, 0],
      [120, 120],
      [359.4, 359],
      [359.6, 360],
      [360, -1],
      [-1, -1],
      [-0.4, -1],
      ["12", -1],
      [Number.NaN, -1],
      [Number.POSITIVE_INFINITY, -1],
      [null, -1],
      [undefined, -1],
    ];
    for (const [hue, want] of cases) assert.equal(readProfile({ hue }).hue, want, String(hue));
  });

  test("about text is cleaned like a status", () => {
    assert.equal(readProfile({ about: "  hi\u202E there\n\u0007 " }).about, "hi there");
    assert.equal(readProfile({ about: ["x"] }).about, "");
    assert.equal(readProfile({ pv: 123 }).pv, "");
  });
});
