// Launches Debian's Chromium through playwright-core with the house flags and a
// fresh profile folder, and removes that folder again on close.

import { chromium } from "playwright-core";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

export const CHROMIUM = "/usr/bin/chromium";

export const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * @param {{args?: string[], viewport?: {width: number, height: number}, permissions?: string[]}} [options]
 * @returns {Promise<{context: import("playwright-core").BrowserContext, newPage: () => Promise<import("playwright-core").Page>, close: () => Promise<void>}>}
 */
export async function launchBrowser(options = {}) {
  const userDataDir = await mkdtemp(path.join(os.tmpdir(), "zell-e2e-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...FLAGS, ...(options.args ?? [])],
      viewport: options.viewport ?? { width: 1280, height: 800 },
      permissions: options.permissions ?? [],
      timeout: 30_000,
    });
  } catch (err) {
    await rm(userDataDir, { recursive: true, force: true });
    throw err;
  }
  let closed = false;
  return {
    context,
    newPage: () => context.newPage(),
    close: async () => {
      if (closed) return;
      closed = true;
      try {
        await context.close();
      } finally {
        await rm(userDataDir, { recursive: true, force: true, maxRetries: 3 });
      }
    },
  };
}
