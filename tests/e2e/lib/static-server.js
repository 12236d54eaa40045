// A static file server on 127.0.0.1 for module tests: public/ at "/" and the
// test pages of tests/e2e/pages/ at "/test/". HTML answers carry a strict
// content security policy like the shell's, so inline script or style fails.

import http from "node:http";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const PUBLIC_DIR = path.join(ROOT, "public");
export const PAGES_DIR = path.join(ROOT, "tests/e2e/pages");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".webp": "image/webp",
  ".txt": "text/plain; charset=utf-8",
};

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " +
  "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'";

/** Maps a URL path to a file inside one of the two roots, or null. */
function resolve(urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes("\0")) return null;
  let base = PUBLIC_DIR;
  let rest = decoded;
  if (decoded === "/test" || decoded.startsWith("/test/")) {
    base = PAGES_DIR;
    rest = decoded.slice("/test".length);
  }
  if (rest === "" || rest.endsWith("/")) rest += "index.html";
  const file = path.resolve(base, "." + rest);
  if (file !== base && !file.startsWith(base + path.sep)) return null;
  return file;
}

/**
 * Starts the server on a free port; `csp` replaces the policy of HTML answers.
 * @param {{csp?: string}} [options]
 * @returns {Promise<{origin: string, close: () => Promise<void>}>}
 */
export async function startStaticServer({ csp = CSP } = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const file = resolve(url.pathname);
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405).end();
      return;
    }
    try {
      if (!file || !(await stat(file)).isFile()) throw new Error("not found");
      const body = await readFile(file);
      const type = TYPES[path.extname(file).toLowerCase()] ?? "application/octet-stream";
      const headers = { "content-type": type, "cache-control": "no-store", "x-content-type-options": "nosniff" };
      if (type.startsWith("text/html")) headers["content-security-policy"] = csp;
      res.writeHead(200, headers);
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      res.writeHead(404, { "content-type": "text/plain; charset=utf-8" }).end("not found");
    }
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", ok);
  });
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(() => ok());
      }),
  };
}

/**
 * The static server and a browser; `close` stops both.
 * @param {Parameters<typeof launchBrowser>[0]} [options] for the browser
 */
export async function startPages(options = {}) {
  const server = await startStaticServer();
  let browser;
  try {
    browser = await launchBrowser(options);
  } catch (err) {
    await server.close();
    throw err;
  }
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * The static server, a browser and one page whose script errors and console
 * errors are collected; `close` stops all three.
 * @param {{args?: string[]}} [options] browser arguments
 */
export async function openTestPage(options = {}) {
  const { server, browser, close } = await startPages({ args: options.args ?? [] });
  const page = await browser.newPage();
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  return {
    server,
    page,
    errors,
    /** Opens a test page of tests/e2e/pages/ and waits until its module has run. */
    async load(name) {
      await page.goto(`${server.origin}/test/${name}`);
      await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, {
        timeout: 10000,
      });
    },
    close,
  };
}
