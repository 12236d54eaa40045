// Runs Debian's nginx for a test: one process in the foreground, with its
// config, pid, logs and temporary files in a scratch folder, on a free port
// of 127.0.0.1, and a throw-away self-signed certificate for that address.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort } from "./ports.js";

const SEARCH = [...(process.env.PATH || "").split(":"), "/usr/sbin", "/usr/local/sbin"];

/** The nginx binary, or null when none is installed. */
export function findNginx() {
  for (const dir of SEARCH) {
    const bin = join(dir, "nginx");
    if (dir && spawnSync(bin, ["-v"], { stdio: "ignore" }).status === 0) return bin;
  }
  return null;
}

/** Children still running, killed if the test process ends early. */
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/** Resolves true once something accepts on the port, false after timeoutMs. */
async function accepting(port, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), resolve(true)));
      socket.once("error", () => resolve(false));
    });
    if (ok) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

/** A self-signed certificate for 127.0.0.1, valid for a day; returns the file names. */
function makeCertificate(dir) {
  const cert = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  const made = spawnSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1",
  ], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`openssl could not make a certificate: ${made.stderr || made.error}`);
  return { cert, key };
}

export class Nginx {
  /**
   * @param {string} bin the nginx binary
   * @param {(site: {port: number, cert: string, key: string}) => string} site
   *   the text that goes inside nginx's `http` block, given the port to
   *   listen on and the certificate's files
   */
  constructor(bin, site) {
    this.bin = bin;
    this.site = site;
    this.dir = mkdtempSync(join(tmpdir(), "zell-nginx-"));
    const { cert, key } = makeCertificate(this.dir);
    this.cert = cert;
    this.key = key;
    /** The certificate's PEM text, for clients to trust. */
    this.ca = readFileSync(cert, "utf8");
    this.port = 0;
    /** @type {import("node:child_process").ChildProcess | null} */
    this.child = null;
  }

  config(port) {
    const d = this.dir;
    return `daemon off;
master_process off;
pid ${d}/nginx.pid;
error_log ${d}/error.log warn;
events { worker_connections 256; }
http {
  access_log ${d}/access.log;
  client_body_temp_path ${d}/body;
  proxy_temp_path ${d}/proxy;
  fastcgi_temp_path ${d}/fastcgi;
  uwsgi_temp_path ${d}/uwsgi;
  scgi_temp_path ${d}/scgi;
${this.site({ port, cert: this.cert, key: this.key })}
}
`;
  }

  errorLog() {
    try {
      return readFileSync(join(this.dir, "error.log"), "utf8");
    } catch {
      return "";
    }
  }

  /** Starts nginx; tries another port if the free one was taken meanwhile. */
  async start() {
    let why = "";
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort();
      const conf = join(this.dir, "nginx.conf");
      writeFileSync(conf, this.config(port));
      const child = spawn(this.bin, ["-p", `${this.dir}/`, "-e", join(this.dir, "error.log"), "-c", conf], {
        stdio: ["ignore", "ignore", "pipe"],
      });
      running.add(child);
      let stderr = "";
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (chunk) => (stderr += chunk));
      const exited = new Promise((resolve) => child.once("exit", () => resolve(false)));
      child.once("exit", () => running.delete(child));
      if (await Promise.race([accepting(port, 5000), exited])) {
        this.child = child;
        this.port = port;
        return this;
      }
      child.kill("SIGKILL");
      why = `${stderr}${this.errorLog()}`;
      if (!/in use/.test(why)) break;
    }
    throw new Error(`nginx did not start:\n${why}`);
  }

  /** Stops nginx and removes its scratch folder. */
  async stop() {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
