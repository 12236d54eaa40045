// Starts the real zell-relay on loopback for a test suite and stops it again.
// The binary is $ZELL_RELAY, or build/relay/zell-relay under the repository.

import { spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));

export const RELAY_BIN = process.env.ZELL_RELAY || `${ROOT}build/relay/zell-relay`;

const LISTENING = /http:\/\/(\[[^\]\s]+\]|[^\s/:]+):(\d+)/;

/** Children still running, killed if the test process ends early. */
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/**
 * @typedef {object} RelayOptions
 * @property {string} [host] listen address, 127.0.0.1 unless given
 * @property {number} [port] 0 (the default) picks a free port
 * @property {string[]} [args] further command-line arguments
 * @property {number} [timeoutMs] how long to wait for the listening line
 */

export class Relay {
  /** @param {RelayOptions} options */
  constructor(options = {}) {
    this.host = options.host ?? "127.0.0.1";
    this.port = options.port ?? 0;
    this.args = options.args ?? [];
    this.timeoutMs = options.timeoutMs ?? 10_000;
    /** @type {import("node:child_process").ChildProcess | null} */
    this.child = null;
    /** Everything the relay wrote to stderr, for failure messages. */
    this.stderr = "";
  }

  /** http://HOST:PORT */
  get url() {
    return `http://${this.host}:${this.port}`;
  }

  /** ws://HOST:PORT/ws */
  get wsUrl() {
    return `ws://${this.host}:${this.port}/ws`;
  }

  /** Starts the binary and resolves once it prints its address. */
  async start() {
    if (this.child) throw new Error("zell-relay is already running");
    try {
      accessSync(RELAY_BIN, constants.X_OK);
    } catch {
      throw new Error(
        `zell-relay not found at ${RELAY_BIN}: build it with ` +
          "`cmake -S . -B build && cmake --build build -j8`, or point ZELL_RELAY at the binary",
      );
    }
    // No public STUN servers for tests; a suite's own --ice-servers comes later and wins.
    const args = ["--listen", `${this.host}:${this.port}`, "--ice-servers", "[]", ...this.args];
    const child = spawn(RELAY_BIN, args, {
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    running.add(child);
    child.once("exit", () => running.delete(child));
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-8192);
    });
    child.stdout.setEncoding("utf8");

    const address = await new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => fail(`no listening line within ${this.timeoutMs} ms`), this.timeoutMs);
      const onData = (chunk) => {
        out += chunk;
        const m = LISTENING.exec(out);
        if (m && out.slice(m.index).includes("\n")) done({ host: m[1], port: Number(m[2]) });
      };
      const onExit = (code, signal) => fail(`exited (${signal ?? code}) before listening`);
      const onError = (err) => fail(err.message);
      const cleanup = () => {
        clearTimeout(timer);
        child.stdout.off("data", onData);
        child.off("exit", onExit);
        child.off("error", onError);
        child.stdout.resume(); // keep draining so the relay never blocks on a full pipe
      };
      const done = (value) => {
        cleanup();
        resolve(value);
      };
      const fail = (why) => {
        cleanup();
        reject(new Error(`zell-relay ${why}\n${out}${this.stderr}`));
      };
      child.stdout.on("data", onData);
      child.on("exit", onExit);
      child.on("error", onError);
    }).catch(async (err) => {
      await this.stop();
      throw err;
    });
    this.host = address.host;
    this.port = address.port;
    return this;
  }

  /** Ends the relay (SIGTERM, then SIGKILL after timeoutMs); resolves once it has exited. */
  async stop(timeoutMs = 5000) {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, timeoutMs, "late");
    });
    if ((await Promise.race([exited, late])) === "late") {
      child.kill("SIGKILL");
      await exited;
    }
    clearTimeout(timer);
  }

  /**
   * Stops the relay and starts it again on the same port, trying again for a
   * short while if the port is not free yet.
   */
  async restart(timeoutMs = 5000) {
    await this.stop();
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await this.start();
      } catch (err) {
        if (Date.now() > until) throw err;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }
}

/**
 * @param {RelayOptions} [options]
 * @returns {Promise<Relay>}
 */
export function startRelay(options) {
  return new Relay(options).start();
}
