// Debian's WebKitGTK (its MiniBrowser with mock cameras and microphones)
// through WebKitWebDriver and selenium-webdriver, on an Xvfb display of its own.

import { spawn } from "node:child_process";
import { Builder } from "selenium-webdriver";
import { until } from "./app.js";
import { startDisplay } from "./display.js";
import { freePort } from "../../js/lib/ports.js";

export const WEBKIT_DRIVER = "/usr/bin/WebKitWebDriver";
export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

/** A WebKitGTK browser session; `close` ends it, the driver and the display. */
export async function launchWebKit() {
  const display = await startDisplay({ size: "1280x900x24" });
  const port = await freePort();
  const driver = spawn(WEBKIT_DRIVER, [`--port=${port}`], { stdio: "ignore", env: { ...process.env, DISPLAY: display.display } });
  const stopAll = async () => {
    driver.kill("SIGTERM");
    await display.stop();
  };
  /** @type {import("selenium-webdriver").WebDriver} */
  let session;
  try {
    const server = `http://127.0.0.1:${port}`;
    await until(() => fetch(`${server}/status`).then((r) => r.ok, () => false), { what: "WebKitWebDriver", timeout: 15_000 });
    session = await new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: "MiniBrowser",
        "webkitgtk:browserOptions": {
          binary: MINIBROWSER,
          args: ["--automation", "--enable-media-stream=true", "--enable-mock-capture-devices=true"],
        },
      })
      .build();
  } catch (err) {
    await stopAll();
    throw err;
  }
  /**
   * Runs `fn` in the page with `args`, as puppeteer's and Playwright's evaluate do.
   * @param {Function | string} fn @param {...any} args
   */
  const evaluate = (fn, ...args) => session.executeScript(`return (${fn}).apply(null, arguments)`, ...args);
  return {
    session,
    /** The page in the shape the room helpers read it: `evaluate`. */
    page: { evaluate },
    async close() {
      await session.quit().catch(() => {});
      await stopAll();
    },
  };
}
