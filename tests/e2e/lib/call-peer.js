// Members on the call test page (tests/e2e/pages/call-peer.js): the real
// call and channel without the room screen. The page server serves the front
// end and the test pages under a policy that reaches the relay alone.

import { chromium } from "playwright-core";
import { until } from "./app.js";
import { CHROMIUM, FLAGS } from "./browser.js";
import { startStaticServer } from "./static-server.js";

/** Chromium flags for calls on loopback with fake media. */
export const MEDIA_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/** A Chromium of its own for calls (Playwright gives it a fresh profile). */
export function launchCallBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...MEDIA_FLAGS], timeout: 30_000 });
}

/** @param {string} relayUrl */
export function startCallPages(relayUrl) {
  const ws = relayUrl.replace(/^http/, "ws");
  return startStaticServer({
    csp: `default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ${ws}; object-src 'none'; base-uri 'none'`,
  });
}

/** Init script: the microphone opens only once the test calls `__grantMic()`. */
function gateMicrophone() {
  const media = navigator.mediaDevices;
  const open = media.getUserMedia.bind(media);
  /** @type {() => void} */
  let grant = () => {};
  const granted = new Promise((resolve) => {
    grant = () => resolve(undefined);
  });
  Object.defineProperty(window, "__grantMic", { value: () => grant() });
  media.getUserMedia = async (constraints) => {
    if (constraints && constraints.audio) await granted;
    return open(constraints);
  };
}

/** A link is done when it is connected, negotiated and hears the other's microphone. */
export const live = (l) =>
  l.state === "connected" && l.ready && l.remote.mic && l.remote.mic.state === "live" && l.senders[0] === "audio:live";

/**
 * A member of the room `ref` on the call test page, in a context of its own.
 * @param {import("playwright-core").Browser} browser
 * @param {{pages: {origin: string}, relayUrl: string, ref: string, gate?: boolean, clock?: boolean}} o
 */
export async function callPeer(browser, o) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  if (o.gate) await context.addInitScript(gateMicrophone);
  const page = await context.newPage();
  if (o.clock) await page.clock.install();
  return callPeerOn(page, o, () => context.close());
}

/**
 * The same member on a page of any engine's driver (Firefox's through
 * puppeteer-core): no microphone gate and no fake clock there.
 * @param {any} page @param {{pages: {origin: string}, relayUrl: string, ref: string}} o @param {() => Promise<void>} close
 */
export async function callPeerOn(page, o, close) {
  /** @type {string[]} */
  const errors = [];
  // Firefox reports its own notice of a link whose ICE failed as a page
  // error; a link whose peer dropped it fails so, and is made again
  page.on("pageerror", (/** @type {Error} */ e) => {
    if (!e.message.startsWith("WebRTC: ICE failed")) errors.push(e.message);
  });
  await page.goto(`${o.pages.origin}/test/call-peer.html`);
  await until(() => page.evaluate(() => document.documentElement.dataset.ready === "1"), { what: "the call page" });
  /** @type {string} */
  const id = await page.evaluate(([r, base]) => /** @type {any} */ (window).C.join(r, base), [o.ref, o.relayUrl]);
  /** @param {any} fn @param {any} [arg] */
  const run = (fn, arg) => page.evaluate(fn, arg);
  return {
    page,
    id,
    errors,
    eval: run,
    /** @returns {Promise<any>} */
    info: () => run(() => /** @type {any} */ (window).C.info()),
    /** @returns {Promise<any[]>} */
    tiles: () => run(() => /** @type {any} */ (window).C.tiles()),
    /** @returns {Promise<string[]>} */
    warnings: () => run(() => /** @type {any} */ (window).C.warnings.slice()),
    /** Joins the call without waiting for the microphone. */
    join: () => run(() => void (/** @type {any} */ (window).C.callJoin())),
    grant: () => run(() => /** @type {any} */ (window).__grantMic()),
    /** Audio packets this page has received on its link to `other`. @param {{id: string}} other @returns {Promise<number>} */
    heard: (other) =>
      run(async (/** @type {string} */ id) => {
        let n = 0;
        const link = /** @type {any} */ (window).voice.links.get(id);
        if (!link) return 0;
        (await link.tx[0].receiver.getStats()).forEach((/** @type {any} */ r) => {
          if (r.type === "inbound-rtp") n += r.packetsReceived;
        });
        return n;
      }, other.id),
    /** Whether this page holds `other`'s presence. @param {{id: string}} other */
    knows: (other) => run((id) => Object.hasOwn(/** @type {any} */ (window).C.presences(), id), other.id),
    /** Whether this page holds `other` in the call. @param {{id: string}} other */
    sees: (other) => run((id) => /** @type {any} */ (window).C.presences()[id] === true, other.id),
    close,
  };
}
