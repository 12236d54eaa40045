// Runs Debian's coturn for a test: one turnserver in the foreground on a free
// port of 127.0.0.1, checking passwords with a shared secret (use-auth-secret)
// as the README's example does, with its config, database and log in a
// scratch folder.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createSocket } from "node:dgram";
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort } from "../../js/lib/ports.js";

export const TURNSERVER = "/usr/bin/turnserver";

/** The README's turnserver.conf, for a realm and a secret. */
export function exampleConfig(realm, secret, port) {
  return [
    `listening-port=${port}`,
    "fingerprint",
    "use-auth-secret",
    `static-auth-secret=${secret}`,
    `realm=${realm}`,
    "min-port=49152",
    "max-port=65535",
    "no-cli",
    "no-multicast-peers",
    "denied-peer-ip=10.0.0.0-10.255.255.255",
    "denied-peer-ip=172.16.0.0-172.31.255.255",
    "denied-peer-ip=192.168.0.0-192.168.255.255",
  ];
}

/** Children still running, killed if the test process ends early. */
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/** Resolves once a STUN binding request to the port is answered; rejects after timeoutMs. */
function answersStun(port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const socket = createSocket("udp4");
    // Binding request: type 1, no attributes, the magic cookie, a transaction id.
    const request = Buffer.concat([Buffer.from([0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42]), randomBytes(12)]);
    const end = (err) => {
      clearInterval(ask);
      clearTimeout(limit);
      socket.close();
      if (err) reject(err);
      else resolve(undefined);
    };
    socket.on("message", (m) => {
      if (m.length >= 20 && m.readUInt16BE(0) === 0x0101 && m.subarray(8, 20).equals(request.subarray(8, 20))) end();
    });
    socket.on("error", () => {}); // refused while it starts: ask again
    const send = () => socket.send(request, port, "127.0.0.1");
    const ask = setInterval(send, 50);
    const limit = setTimeout(() => end(new Error(`turnserver did not answer on ${port} within ${timeoutMs} ms`)), timeoutMs);
    send();
  });
}

/**
 * Starts turnserver with the README's config plus what loopback needs.
 * @param {{secret: string}} options
 */
export async function startCoturn({ secret }) {
  accessSync(TURNSERVER, constants.X_OK);
  const dir = mkdtempSync(join(tmpdir(), "zell-coturn-"));
  const port = await freePort();
  const realm = "zell.test";
  const conf = join(dir, "turnserver.conf");
  writeFileSync(
    conf,
    [
      ...exampleConfig(realm, secret, port),
      // loopback only, and the two pages' relayed addresses are loopback too
      "listening-ip=127.0.0.1",
      "relay-ip=127.0.0.1",
      "allow-loopback-peers",
      "no-tls",
      "no-dtls",
      `userdb=${join(dir, "turndb")}`,
      `pidfile=${join(dir, "turnserver.pid")}`,
      "log-file=stdout",
      "simple-log",
      "verbose",
      "",
    ].join("\n"),
  );
  const child = spawn(TURNSERVER, ["-c", conf], { stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let log = "";
  /** @type {{re: RegExp, resolve: (m: RegExpMatchArray) => void}[]} */
  const waiting = [];
  const take = (chunk) => {
    log = (log + chunk).slice(-1_000_000);
    for (const w of [...waiting]) {
      const m = log.match(w.re);
      if (m) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(m);
      }
    }
  };
  child.stdout.setEncoding("utf8").on("data", take);
  child.stderr.setEncoding("utf8").on("data", take);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const late = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(late);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await Promise.race([
      answersStun(port, 15_000),
      exited.then((how) => {
        throw new Error(`turnserver ended (${JSON.stringify(how)}) before it answered\n${log}`);
      }),
    ]);
  } catch (err) {
    await stop();
    throw err;
  }
  return {
    port,
    realm,
    /** The URLs for the relay's --turn-url. */
    urls: [`turn:127.0.0.1:${port}?transport=udp`, `turn:127.0.0.1:${port}?transport=tcp`],
    log: () => log,
    /** Sends the server a signal: SIGSTOP and SIGCONT stall it and let it go on. @param {NodeJS.Signals} sig */
    signal: (sig) => void child.kill(sig),
    /**
     * Resolves with the first match of `re` in the log, now or later; rejects
     * after timeoutMs.
     * @param {RegExp} re
     * @returns {Promise<RegExpMatchArray>}
     */
    logged: (re, timeoutMs = 20_000) =>
      new Promise((resolve, reject) => {
        const m = log.match(re);
        if (m) return resolve(m);
        const entry = {
          re,
          resolve: (/** @type {RegExpMatchArray} */ found) => {
            clearTimeout(limit);
            resolve(found);
          },
        };
        const limit = setTimeout(() => {
          waiting.splice(waiting.indexOf(entry), 1);
          reject(new Error(`turnserver never logged ${re}\n${log.slice(-4000)}`));
        }, timeoutMs);
        waiting.push(entry);
      }),
    stop,
  };
}
