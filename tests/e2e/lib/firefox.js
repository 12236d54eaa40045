// Debian's Firefox ESR driven by puppeteer-core over WebDriver BiDi, with fake
// camera and microphone, and a PulseAudio server of its own with a null sink
// (without a sound server Firefox's audio contexts never start).

import { spawn } from "node:child_process";
import { access, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { until } from "./app.js";
import { signalTree } from "./browser.js";

export const FIREFOX = "/usr/bin/firefox-esr";

const PREFS = {
  "media.navigator.streams.fake": true,
  // granted capture is what makes Firefox offer host candidates at all
  "permissions.default.camera": 1,
  "permissions.default.microphone": 1,
  // the test network has loopback alone
  "media.peerconnection.ice.loopback": true,
  "media.autoplay.default": 0,
  "media.autoplay.block-webaudio": false,
};

/** Starts a PulseAudio server with a null sink on a socket in `dir`. @param {string} dir */
async function startPulse(dir) {
  const socket = path.join(dir, "native");
  const child = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`, "--load=module-null-sink"],
    { stdio: "ignore", env: { ...process.env, PULSE_RUNTIME_PATH: dir, HOME: dir } },
  );
  const ended = () => {
    if (child.exitCode !== null) throw new Error(`pulseaudio ended with ${child.exitCode}`);
    return false;
  };
  await until(() => access(socket).then(() => true, ended), {
    what: "the sound server",
    timeout: 10_000,
  });
  return { server: `unix:${socket}`, stop: () => void child.kill("SIGTERM") };
}

/** Firefox and its sound server; `close` ends both. */
export async function launchFirefox() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "zell-firefox-"));
  const pulse = await startPulse(dir);
  /** @type {import("puppeteer-core").Browser | undefined} */
  let browser;
  let root;
  try {
    browser = await puppeteer.launch({
      browser: "firefox",
      executablePath: FIREFOX,
      headless: true,
      extraPrefsFirefox: PREFS,
      env: { ...process.env, PULSE_SERVER: pulse.server },
      timeout: 60_000,
    });
    root = browser.process()?.pid;
    // without its own process there is no tree to halt, and a pid of 0 would name this test's group
    if (!root) throw new Error("Firefox started without a process of its own");
  } catch (err) {
    await browser?.close().catch(() => {});
    pulse.stop();
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
  return {
    browser,
    /** Halts every process of this Firefox (its sound server goes on), as a machine that froze. */
    stop: () => signalTree(root, "SIGSTOP"),
    cont: () => signalTree(root, "SIGCONT"),
    async close() {
      await signalTree(root, "SIGCONT");
      await browser.close().catch(() => {});
      pulse.stop();
      await rm(dir, { recursive: true, force: true, maxRetries: 3 });
    },
  };
}
