// The DOM-free helpers of public/js/ui.js: escaping, chat formatting against
// hostile input, colours, initials, pictures, emoji and the formats.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

import {
  esc,
  hueOf,
  initials,
  safePic,
  clock,
  bytes,
  short,
  format,
  jumbo,
  prettyCode,
  ACCENTS,
} from "../../public/js/ui.js";
import { WORST_FORMAT_INPUTS } from "./lib/format-worst.js";

const UI_URL = new URL("../../public/js/ui.js", import.meta.url).href;
const WORST_URL = new URL("./lib/format-worst.js", import.meta.url).href;

// ---------- a checker for format's output ----------

const TAG_RULES = [
  /^<\/?(?:pre|code|strong|em|s)>$/,
  /^<\/span>$/,
  /^<span class="spoiler" tabindex="0" title="Spoiler: click to show">$/,
  /^<\/a>$/,
  /^<a href="([^"<>\s]*)" target="_blank" rel="noopener noreferrer nofollow">$/,
];

const decode = (s) =>
  s.replace(/&(amp|lt|gt|quot|#39);/g, (_m, e) => ({ amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'" })[e]);

/**
 * Every tag in the output must be one of the fixed tags; every link an http(s)
 * address; text between tags never holds a raw quote, angle bracket or stray
 * ampersand. Returns the links' decoded addresses.
 */
function checkSafe(html) {
  const links = [];
  const text = html.replace(/<[^>]*>/g, (tag) => {
    const rule = TAG_RULES.find((r) => r.test(tag));
    assert.ok(rule, `unexpected tag ${JSON.stringify(tag)} in ${JSON.stringify(html)}`);
    const m = /^<a href="([^"]*)"/.exec(tag);
    if (m) {
      const href = decode(m[1]);
      assert.match(href, /^https?:\/\/\S{2,}$/, `bad href ${href}`);
      links.push(href);
    }
    return "";
  });
  assert.doesNotMatch(text, /[<>"']/, `raw markup characters left in ${JSON.stringify(html)}`);
  assert.doesNotMatch(text, /&(?!(?:amp|lt|gt|quot|#39);)/, `bare ampersand in ${JSON.stringify(html)}`);
  return links;
}

/** The visible text of format's output with the tags dropped. */
const visible = (html) => decode(html.replace(/<[^>]*>/g, ""));

// ---------- esc ----------

describe("esc", () => {
  test("writes the five characters as entities and leaves the rest", () => {
    assert.equal(esc(`a<b>&"c"'d'`), "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39;");
    assert.equal(esc("plain ÄÖ 😀 \u0000\n"), "plain ÄÖ 😀 \u0000\n");
    assert.equal(esc(42), "42");
    assert.equal(esc(null), "null");
    assert.equal(esc("&amp;"), "&amp;amp;");
  });
});

// ---------- format ----------

describe("format", () => {
  const cases = [
    ["script tag shows as text", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["attribute breakout stays text", `"><img src=x onerror=alert(1)>`, "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"],
    ["javascript: is never linked", "javascript:alert(1)", "javascript:alert(1)"],
    ["data: is never linked", "data:text/html,<b>x</b>", "data:text/html,&lt;b&gt;x&lt;/b&gt;"],
    ["upper-case scheme is not linked", "HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"],
    ["a scheme after a word character is not linked", "xhttp://a.com _https://b.com", "xhttp://a.com _https://b.com"],
    ["one character after the scheme is not linked", "http://a", "http://a"],
    ["NUL characters and digits are plain text", "a\u0000b 123 \u0001", "a\u0000b 123 \u0001"],
    ["fenced block drops its tag and line feed", "```js\nlet a = **b**;\n```", "<pre><code>let a = **b**;</code></pre>"],
    ["fenced block without a tag", "```\nx\n```", "<pre><code>x</code></pre>"],
    ["fence text without a line feed is content", "```js x```", "<pre><code>js x</code></pre>"],
    ["fenced block shields links", "```http://a.com```", "<pre><code>http://a.com</code></pre>"],
    ["an unclosed fence is plain text", "```js\nopen", "```js\nopen"],
    ["bold inside inline code still bolds", "`**x**`", "<code><strong>x</strong></code>"],
    ["bold, italic, strike", "**b** *i* ~~s~~", "<strong>b</strong> <em>i</em> <s>s</s>"],
    ["italic keeps the character before it", "a*b*", "a<em>b</em>"],
    ["nothing matches across a line feed", "**a\nb** *c\nd*", "**a\nb** *c\nd*"],
    [
      "spoiler",
      "||secret||",
      '<span class="spoiler" tabindex="0" title="Spoiler: click to show">secret</span>',
    ],
    ["underscores and headings stay", "_x_ # h", "_x_ # h"],
  ];
  for (const [name, input, want] of cases) {
    test(name, () => {
      const out = format(input);
      assert.equal(out, want);
      checkSafe(out);
    });
  }

  const links = [
    ["full stop after an address", "see http://a.com/x.", "http://a.com/x", "."],
    ["closing parenthesis", "(https://a.com/p)", "https://a.com/p", ")"],
    ["double quotation marks", `"http://a.com"`, "http://a.com", '"'],
    ["apostrophe", "'http://a.com'", "http://a.com", "'"],
    ["several trailing marks", "http://a.com/?q=1!?).", "http://a.com/?q=1", "!?)."],
    ["an ampersand is kept", "http://a.com/?a=1&b=2&", "http://a.com/?a=1&b=2&", ""],
    ["ends at a tag that an earlier rule inserted", "**http://a.com**b", "http://a.com", ""],
    ["ends at a formatting marker turned into a tag", "http://a.com/~~x~~y", "http://a.com/", ""],
    ["a quote inside the address cannot break the attribute", `http://a.com/"onmouseover="x`, `http://a.com/"onmouseover="x`, ""],
  ];
  for (const [name, input, href, after] of links) {
    test(`link: ${name}`, () => {
      const out = format(input);
      assert.deepEqual(checkSafe(out), [href]);
      const tail = out.slice(out.indexOf("</a>") + 4);
      assert.ok(decode(tail.replace(/<[^>]*>/g, "")).startsWith(after), `after the link: ${tail}`);
    });
  }

  test("forged set-aside markers are never restored", () => {
    const forged = ["<\u00010\u0001>", "\u00010\u0001", "<0>", "&lt;\u00010\u0001&gt;"];
    for (const f of forged) {
      const out = format("```a```" + f + "```b```");
      assert.equal((out.match(/<pre>/g) ?? []).length, 2, out);
      assert.equal(visible(out), "a" + f + "b");
      checkSafe(out);
    }
  });

  test("random marker soup always gives safe output with the text intact", () => {
    let seed = 0x2545f491;
    const rnd = (n) => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) % n;
    };
    const atoms = ["*", "**", "~~", "||", "`", "```", "```js\n", "\n", " ", "<", ">", '"', "'", "&", "&amp;",
      "http://", "https://", "a", "b.c", "/", ".", ")", "javascript:", "\u0000", "\u0001", "é", "😀", "_"];
    for (let i = 0; i < 3000; i++) {
      let s = "";
      const len = 1 + rnd(40);
      for (let j = 0; j < len; j++) s += atoms[rnd(atoms.length)];
      const out = format(s);
      checkSafe(out);
      // Formatting removes only markers and fence tags (letters, digits, "+", "-"):
      // every other character survives, in order.
      const strip = (t) => t.replace(/[A-Za-z0-9+\-*~|`\n]/g, "");
      assert.equal(strip(visible(out)), strip(s), JSON.stringify(s));
    }
  });

  // The work is counted by the regular-expression engine itself: told to
  // report any match attempt that backtracks more than once per character of
  // a message at the cap, it must report the control and none of the cases.
  // The wall-clock figures for the same inputs: bench/format/ratio.mjs.
  test("worst cases of 4,000 characters stay within one backtrack per character", () => {
    const CAP = 4000;
    const worst = WORST_FORMAT_INPUTS;
    const script = `
      const { format } = await import(${JSON.stringify(UI_URL)});
      const { WORST_FORMAT_INPUTS: worst } = await import(${JSON.stringify(WORST_URL)});
      // anchored, so one attempt backtracks about n * n / 2 times
      console.log("case control");
      /^a*a*b/.test("a".repeat(${CAP}));
      for (const [name, gen] of Object.entries(worst)) {
        console.log("case " + name);
        format(gen(${CAP}));
      }
    `;
    const flags = [
      "--enable-experimental-regexp-engine-on-excessive-backtracks",
      `--regexp-backtracks-before-fallback=${CAP}`,
      "--trace-experimental-regexp-engine",
    ];
    const out = execFileSync(process.execPath, [...flags, "--input-type=module", "-e", script], {
      encoding: "utf8",
      timeout: 20_000,
    });
    /** @type {string[]} */
    const over = [];
    let current = "";
    for (const line of out.split("\n")) {
      if (line.startsWith("case ")) current = line.slice(5);
      else if (line.startsWith("Experimental execution") && !over.includes(current)) over.push(current);
    }
    assert.deepEqual(over, ["control"]);
    // and in this process, where the engine has no such fall-back
    for (const [name, gen] of Object.entries(worst)) {
      const text = gen(CAP);
      assert.ok(text.length <= CAP && text.length > CAP - 100, name);
      checkSafe(format(text));
    }
  });
});

// ---------- jumbo ----------

describe("jumbo", () => {
  const yes = ["😀", "😀😀", "😀 😀 😀", " 🔥\n", "👨‍👩‍👧‍👦", "👍🏽", "❤️", "❤️❤️", "🏳️‍🌈", "👍🏽 ❤️ 👨‍👩‍👧"];
  const no = ["", "   ", "😀😀😀😀", "😀 😀 😀 😀", "😀 hi", "hi", "🇩🇪", "1️⃣", "#️⃣", "😀!", "a😀"];
  for (const t of yes) test(`true for ${JSON.stringify(t)}`, () => assert.equal(jumbo(t), true));
  for (const t of no) test(`false for ${JSON.stringify(t)}`, () => assert.equal(jumbo(t), false));
  test("a long run of emoji stays false", () => assert.equal(jumbo("😀".repeat(2000)), false));
});

// ---------- hueOf and initials ----------

/** An independent FNV-1a, with BigInt arithmetic. */
function fnv(s) {
  let x = 2166136261n;
  for (let i = 0; i < s.length; i++) x = ((x ^ BigInt(s.charCodeAt(i))) * 16777619n) % 2n ** 32n;
  return x;
}

describe("hueOf", () => {
  test("known values", () => {
    assert.equal(hueOf(""), 61);
    assert.equal(hueOf("abc"), 251);
  });
  test("is the profile version tag's hash modulo 360", () => {
    // The version tags of "abc" and of a fresh profile "||-1", as base 36.
    assert.equal(hueOf("abc"), parseInt("7aigaz", 36) % 360);
    assert.equal(hueOf("||-1"), parseInt("zf70ob", 36) % 360);
  });
  test("hashes UTF-16 code units, always 0 to 359", () => {
    for (const s of ["River Stone", "😀", "\uD800", "ÄÖÜ", "x".repeat(1000), "\u0000"]) {
      const h = hueOf(s);
      assert.equal(h, Number(fnv(s) % 360n), s);
      assert.ok(Number.isInteger(h) && h >= 0 && h < 360);
    }
  });
});

describe("initials", () => {
  const table = [
    ["  river   stone  ", "RS"],
    ["river", "RI"],
    ["r", "R"],
    ["", "?"],
    ["   \t\n ", "?"],
    [null, "?"],
    [undefined, "?"],
    [42, "42"],
    ["anna maria lopez", "AM"],
    ["ßen", "SSE"],
    ["😀😁 x", "😀X"],
    ["😀😁😂", "😀😁"],
    ["élodie", "ÉL"],
  ];
  for (const [name, want] of table) {
    test(`${JSON.stringify(name)} gives ${want}`, () => assert.equal(initials(name), want));
  }
});

describe("safePic", () => {
  const ok = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";
  test("accepts jpeg, png and webp base64", () => {
    for (const t of ["jpeg", "png", "webp"]) assert.equal(safePic(`data:image/${t};base64,AAAA`), `data:image/${t};base64,AAAA`);
    assert.equal(safePic(ok), ok);
  });
  test("refuses everything else", () => {
    for (const bad of [
      "data:image/gif;base64,R0lGOD",
      "data:image/svg+xml;base64,PHN2Zz4=",
      "data:image/png;base64,AAAA\nBBBB",
      "data:image/png;base64,",
      "data:image/PNG;base64,AAAA",
      "data:image/png;base64,AA AA",
      "javascript:alert(1)",
      `data:image/png;base64,AAAA"onerror="x`,
      42,
      null,
      { toString: () => ok },
    ]) {
      assert.equal(safePic(bad), "", String(bad));
    }
  });
  test("length limit is below 60,000 characters", () => {
    const head = "data:image/png;base64,";
    assert.equal(safePic(head + "A".repeat(59999 - head.length)).length, 59999);
    assert.equal(safePic(head + "A".repeat(60000 - head.length)), "");
  });
});

describe("prettyCode", () => {
  test("spaces a canonical code with middle dots", () => {
    assert.equal(prettyCode("orbit-maple-sugar-velvet"), "orbit · maple · sugar · velvet");
  });
  test("is empty for anything that is not a canonical code", () => {
    for (const r of ["Orbit-maple-sugar-velvet", "orbit maple sugar velvet", "orbi-mapl-suga-velv", "AAAAAAAAAAAAAAAAAAAAAA", "", null]) {
      assert.equal(prettyCode(r), "", String(r));
    }
  });
});

// ---------- durations and sizes ----------

describe("clock, bytes, short", () => {
  const clocks = [[-5, "0:00"], [0, "0:00"], [59.9, "0:59"], [75, "1:15"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"], [NaN, "0:00"], [360000, "100:00:00"]];
  for (const [v, want] of clocks) test(`clock(${v}) is ${want}`, () => assert.equal(clock(v), want));

  const sizes = [
    [0, "1 KB"], [1536, "2 KB"], [1048575, "1024 KB"], [1048576, "1.0 MB"], [10485759, "10.0 MB"], [10485760, "10 MB"],
    [15728640, "15 MB"], [1073741823, "1024 MB"], [1073741824, "1.0 GB"], [5 * 1073741824, "5.0 GB"],
    [NaN, ""], [Infinity, ""], ["1024", ""], [undefined, ""],
  ];
  for (const [v, want] of sizes) test(`bytes(${v}) is ${JSON.stringify(want)}`, () => assert.equal(bytes(v), want));

  const shorts = [[0.2, "1s"], [0, "1s"], [59.4, "59s"], [59.6, "60s"], [60, "1m"], [90, "2m"], [3570, "60m"], [3600, "1h"], [86399, "24h"], [86400, "1d"], [864000, "10d"]];
  for (const [v, want] of shorts) test(`short(${v}) is ${want}`, () => assert.equal(short(v), want));
});

describe("ACCENTS", () => {
  test("holds the eight accents in order", () => {
    assert.deepEqual(Object.keys(ACCENTS), ["orange", "yellow", "green", "teal", "blue", "violet", "pink", "red"]);
    assert.deepEqual(ACCENTS.teal, { accent: "#2bb8a6", ink: "#021c18" });
  });
});

// ---------- time and day, in a child with a pinned zone and locale ----------

/**
 * Runs time() and day() in a fresh Node with TZ and locale pinned and the
 * clock fixed at `now`, and returns their answers.
 */
function inZone(tz, locale, now, calls) {
  const script = `
    const NOW = ${now};
    const Real = Date;
    globalThis.Date = class extends Real {
      constructor(...a) { if (a.length) super(...a); else super(NOW); }
      static now() { return NOW; }
    };
    const ui = await import(${JSON.stringify(UI_URL)});
    const calls = ${JSON.stringify(calls)};
    console.log(JSON.stringify(calls.map(([fn, ts]) => ui[fn](ts).replace(/[\\u202f\\u00a0]/g, " "))));
  `;
  const out = execFileSync(process.execPath, ["--input-type=module", "-e", script], {
    env: { PATH: process.env.PATH, TZ: tz, LC_ALL: locale, LANG: locale },
    encoding: "utf8",
    timeout: 20_000,
  });
  return JSON.parse(out);
}

describe("time and day with a pinned zone", () => {
  test("around a daylight-saving change in New York", () => {
    // 2024-03-10 is 23 hours long in New York; noon there is 16:00 UTC.
    const now = Date.UTC(2024, 2, 10, 16, 0);
    const got = inZone("America/New_York", "en_US.UTF-8", now, [
      ["time", Date.UTC(2024, 2, 10, 17, 5)], // 13:05 EDT
      ["time", Date.UTC(2024, 2, 10, 5, 7)], // 00:07 EST
      ["day", Date.UTC(2024, 2, 10, 5, 1)], // 00:01, today
      ["day", Date.UTC(2024, 2, 10, 4, 55)], // 23:55 the day before
      ["day", Date.UTC(2024, 2, 9, 5, 0)], // 00:00 the day before
      ["day", Date.UTC(2024, 2, 9, 4, 59)], // 23:59 two days before
      ["day", Date.UTC(2023, 2, 10, 17, 0)], // the same date a year ago
      ["day", Date.UTC(2024, 2, 11, 3, 30)], // later today, 23:30 EDT
    ]);
    assert.deepEqual(got, [
      "01:05 PM",
      "12:07 AM",
      "Today",
      "Yesterday",
      "Yesterday",
      "Friday, Mar 8",
      "Friday, Mar 10",
      "Today",
    ]);
  });

  test("a 24-hour locale far east of UTC", () => {
    const now = Date.UTC(2024, 0, 1, 12, 0); // 01:00 on 2 January in Auckland
    const got = inZone("Pacific/Auckland", "en_GB.UTF-8", now, [
      ["time", Date.UTC(2024, 0, 1, 12, 0)],
      ["time", Date.UTC(2024, 0, 1, 1, 9)],
      ["day", Date.UTC(2024, 0, 1, 10, 55)], // 23:55 on 1 January
      ["day", Date.UTC(2023, 11, 31, 10, 55)],
    ]);
    assert.deepEqual(got, ["01:00", "14:09", "Yesterday", "Sunday 31 Dec"]);
  });
});

test("the module loads without a document", () => {
  assert.equal(typeof globalThis.document, "undefined");
  assert.equal(fileURLToPath(UI_URL).endsWith("ui.js"), true);
});
