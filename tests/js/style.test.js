// Standing rules of the front end, checked on the files themselves: no backdrop
// blur, no web fonts, no endless animation except the spinner, the recording
// blink and the typing dots; nothing the target engine lacks; no inline
// script, style element, style attribute or event-handler attribute anywhere;
// and the page preloads exactly the modules its entry module imports.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const PUBLIC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../public");

/** Every file under public/, as paths relative to it. */
function files(dir = PUBLIC) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const full = path.join(dir, d.name);
    return d.isDirectory() ? files(full) : [full];
  });
}

const rel = (f) => path.relative(PUBLIC, f);
const all = files();
const ofType = (ext) => all.filter((f) => f.endsWith(ext));
const stripComments = (css) => css.replace(/\/\*[\s\S]*?\*\//g, "");

/** The endless animations the page may have, each tied to an event that lasts. */
const ENDLESS = new Set(["spin", "blink", "typing"]);

/**
 * Problems in one style sheet's text.
 * @param {string} source
 * @returns {string[]}
 */
export function styleProblems(source) {
  const css = stripComments(source);
  const problems = [];
  if (/backdrop-filter/i.test(css)) problems.push("backdrop-filter");
  if (/@font-face/i.test(css)) problems.push("@font-face");
  if (/@import/i.test(css)) problems.push("@import");
  for (const m of css.matchAll(/url\(\s*['"]?([^'")]*)/gi)) {
    if (/\.(woff2?|ttf|otf|eot)(\?|#|$)/i.test(m[1]) || /fonts\./i.test(m[1])) problems.push(`font url ${m[1]}`);
    if (/^(https?:)?\/\//i.test(m[1])) problems.push(`remote url ${m[1]}`);
  }
  if (/color-mix\(/i.test(css)) problems.push("color-mix()");
  if (/:has\(/i.test(css)) problems.push(":has()");
  if (/@container/i.test(css)) problems.push("@container");

  const keyframes = new Set([...css.matchAll(/@(?:-webkit-)?keyframes\s+([\w-]+)/g)].map((m) => m[1]));
  // Innermost blocks: plain rules, rules inside @media, and keyframe steps.
  for (const m of css.matchAll(/([^{}]*)\{([^{}]*)\}/g)) {
    const selector = m[1].trim();
    const decls = m[2];
    if (/&/.test(selector)) problems.push(`nested rule ${selector}`);
    const names = [];
    let endless = false;
    for (const d of decls.matchAll(/(?:^|;)\s*(animation(?:-name|-iteration-count)?)\s*:\s*([^;]+)/g)) {
      const [, prop, value] = d;
      if (/infinite/i.test(value)) endless = true;
      if (prop === "animation" || prop === "animation-name") {
        for (const token of value.split(/[\s,]+/)) if (keyframes.has(token)) names.push(token);
        if (prop === "animation" && !/^\s*none/.test(value) && !value.split(/[\s,]+/).some((t) => keyframes.has(t))) {
          problems.push(`animation without known keyframes in ${selector}: ${value.trim()}`);
        }
      }
    }
    if (endless && (names.length === 0 || names.some((n) => !ENDLESS.has(n)))) {
      problems.push(`endless animation ${names.join(",") || "?"} in ${selector}`);
    }
  }
  return problems;
}

/**
 * Inline script, style elements, style attributes and event-handler attributes
 * in markup text (an HTML page, an SVG, or the markup that a module builds).
 * @param {string} text
 * @param {boolean} isPage whether the text is a whole HTML or SVG document
 * @returns {string[]}
 */
export function markupProblems(text, isPage) {
  const problems = [];
  if (/<style[\s>]/i.test(text)) problems.push("style element");
  if (/<[a-z][^<>]*\sstyle\s*=/i.test(text)) problems.push("style attribute");
  if (/<[a-z][^<>]*\son[a-z]+\s*=/i.test(text)) problems.push("event-handler attribute");
  if (isPage && /=\s*["']?\s*javascript:/i.test(text)) problems.push("javascript: URL");
  for (const m of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\ssrc\s*=/.test(m[1]) || m[2].trim() !== "") problems.push("inline script");
  }
  if (!isPage && /<script[\s>]/i.test(text)) problems.push("script element built in markup");
  return problems;
}

describe("the style checks themselves", () => {
  const bad = [
    [".a { backdrop-filter: blur(8px) }", "backdrop-filter"],
    ["@font-face { font-family: X; src: url(x.woff2) }", "@font-face"],
    [".a { background: url('/f/x.ttf') }", "font url"],
    [".a { animation: pulse 1s infinite } @keyframes pulse { to { opacity: 0 } }", "endless animation pulse"],
    [".a { animation-name: pulse; animation-iteration-count: infinite } @keyframes pulse { to { opacity: 0 } }", "endless animation pulse"],
    [".a { background: color-mix(in srgb, red, blue) }", "color-mix()"],
    [".a:has(.b) { color: red }", ":has()"],
  ];
  for (const [css, want] of bad) {
    test(`catches ${want}`, () => assert.ok(styleProblems(css).some((p) => p.startsWith(want)), css));
  }
  test("lets the named endless animations and one-off ones pass", () => {
    const css = ".s { animation: spin .8s linear infinite } .m { animation: pop .16s } @keyframes spin { to { transform: rotate(1turn) } } @keyframes pop { from { opacity: 0 } }";
    assert.deepEqual(styleProblems(css), []);
    assert.deepEqual(styleProblems("/* backdrop-filter: none */ .a { color: red }"), []);
  });
  test("catches inline script, style and handlers in markup", () => {
    assert.deepEqual(markupProblems('<script type="module" src="/js/main.js"></script>', true), []);
    assert.deepEqual(markupProblems("<script>alert(1)</script>", true), ["inline script"]);
    assert.deepEqual(markupProblems("<style>a{}</style>", true), ["style element"]);
    assert.deepEqual(markupProblems('<div style="color:red">', true), ["style attribute"]);
    assert.deepEqual(markupProblems('<img src=x onerror="x()">', true), ["event-handler attribute"]);
    assert.deepEqual(markupProblems("`<span class=\"a\" style=\"--h:${h}\">`", false), ["style attribute"]);
  });
});

/**
 * The modules `entry` imports, directly or not, as paths below public/.
 * @param {string} entry
 * @returns {Set<string>}
 */
function importClosure(entry) {
  const found = new Set();
  const visit = (file) => {
    const src = readFileSync(path.join(PUBLIC, file), "utf8");
    for (const m of src.matchAll(/^(?:import|export)\s(?:[^;]*?\sfrom\s*)?["'](\.{1,2}\/[^"']+)["']/gm)) {
      const dep = path.posix.join(path.posix.dirname(file), m[1]);
      if (!found.has(dep)) {
        found.add(dep);
        visit(dep);
      }
    }
  };
  visit(entry);
  return found;
}

describe("public/", () => {
  test("index.html preloads every module main.js needs, and only those", () => {
    // Without the preloads each level of imports waits for the one above it.
    const html = readFileSync(path.join(PUBLIC, "index.html"), "utf8");
    const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/([^"]+)">/g)].map((m) => m[1]);
    assert.equal(new Set(preloaded).size, preloaded.length, "a module preloaded twice");
    assert.deepEqual(new Set(preloaded), importClosure("js/main.js"));
  });

  test("has style sheets to check", () => {
    assert.ok(ofType(".css").length > 0, "no style sheet found");
  });

  for (const file of ofType(".css")) {
    test(`${rel(file)} keeps the three standing rules`, () => {
      assert.deepEqual(styleProblems(readFileSync(file, "utf8")), []);
    });
  }

  for (const file of [...ofType(".html"), ...ofType(".svg")]) {
    test(`${rel(file)} holds no inline script, style or handler`, () => {
      assert.deepEqual(markupProblems(readFileSync(file, "utf8"), true), []);
    });
  }

  for (const file of ofType(".js")) {
    test(`${rel(file)} builds no markup with style attributes, style elements or handlers`, () => {
      const src = readFileSync(file, "utf8");
      assert.deepEqual(markupProblems(src, false), []);
      assert.doesNotMatch(src, /setAttribute\(\s*["'`]style["'`]/, "style attribute set by name");
      assert.doesNotMatch(src, /\.style\.cssText\s*=/, "cssText written");
    });
  }
});
