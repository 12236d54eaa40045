// zell-relay behind nginx as the README sets it up: the README's own nginx
// block, a throw-away certificate, and clients that reach the relay only
// through https: and wss:.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { get } from "node:https";
import { WebSocket } from "ws";
import { Nginx, findNginx } from "./lib/nginx.js";
import { startRelay } from "./lib/relay.js";

const README = new URL("../../README.md", import.meta.url);
const NGINX = findNginx();

/** The README's nginx block, pointed at this test's port, certificate and relay. */
function readmeSite(relayPort) {
  const block = /```nginx\n([\s\S]*?)```/.exec(readFileSync(README, "utf8"));
  assert.ok(block, "README.md has no ```nginx block");
  const edits = [
    [/listen\s+443 ssl;/, (s) => `listen 127.0.0.1:${s.port} ssl;`],
    [/ssl_certificate\s+\S+;/, (s) => `ssl_certificate ${s.cert};`],
    [/ssl_certificate_key\s+\S+;/, (s) => `ssl_certificate_key ${s.key};`],
    [/http:\/\/127\.0\.0\.1:8080/g, () => `http://127.0.0.1:${relayPort}`],
  ];
  for (const [pattern] of edits) assert.match(block[1], pattern, "the README's nginx block changed its form");
  return (site) => edits.reduce((text, [pattern, to]) => text.replace(pattern, to(site)), block[1]);
}

/** GET over https, trusting only the test's certificate. */
function fetchTls(url, ca) {
  return new Promise((resolve, reject) => {
    const req = get(url, { ca, timeout: 5000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body }));
    });
    req.on("timeout", () => req.destroy(new Error(`no answer from ${url}`)));
    req.on("error", reject);
  });
}

/** A relay client over wss that speaks the frames by hand. */
async function member(url, ca, room) {
  const ws = new WebSocket(url, { ca });
  const frames = [];
  const waiting = new Set();
  ws.on("message", (data) => {
    frames.push(JSON.parse(String(data)));
    for (const w of waiting) w();
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  /** The first frame from `from` on that matches, waiting up to 5 s. */
  const next = (match, from = 0) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const i = frames.findIndex((f, k) => k >= from && match(f));
        if (i < 0) return;
        waiting.delete(look);
        clearTimeout(timer);
        resolve(frames[i]);
      };
      const timer = setTimeout(() => {
        waiting.delete(look);
        reject(new Error(`no matching frame; got ${JSON.stringify(frames).slice(0, 500)}`));
      }, 5000);
      waiting.add(look);
      look();
    });
  ws.send(JSON.stringify({ t: "join", room }));
  const { id } = await next((f) => f.t === "welcome");
  return { ws, id, frames, next, send: (frame) => ws.send(JSON.stringify(frame)) };
}

describe("zell-relay behind nginx over TLS", { skip: NGINX ? false : "nginx is not installed" }, () => {
  let relay;
  let nginx;
  let base;

  before(async () => {
    relay = await startRelay({ args: ["--ice-servers", "[]"] });
    nginx = await new Nginx(NGINX, readmeSite(relay.port)).start();
    base = `https://127.0.0.1:${nginx.port}`;
  });

  after(async () => {
    await nginx?.stop();
    await relay?.stop();
  });

  test("the config and the page come through https", async () => {
    const config = await fetchTls(`${base}/config.json`, nginx.ca);
    assert.equal(config.status, 200);
    assert.deepEqual(JSON.parse(config.body).iceServers, []);
    const page = await fetchTls(`${base}/`, nginx.ca);
    assert.equal(page.status, 200);
    assert.match(page.type, /^text\/html/);
  });

  test("two members chat over wss: to all, to one, a 60 KB message, and the leave", async () => {
    const url = `${base.replace("https:", "wss:")}/ws`;
    const room = "tlsProxyRoom".padEnd(22, "0");
    const a = await member(url, nginx.ca, room);
    const b = await member(url, nginx.ca, room);
    try {
      assert.equal((await a.next((f) => f.t === "join")).id, b.id);

      a.send({ t: "msg", d: "hello over wss" });
      assert.deepEqual(await b.next((f) => f.t === "msg"), { t: "msg", from: a.id, d: "hello over wss" });

      const big = "x".repeat(60 * 1024);
      b.send({ t: "msg", to: a.id, d: big });
      const got = await a.next((f) => f.t === "msg");
      assert.equal(got.from, b.id);
      assert.equal(got.d.length, big.length);

      const seen = b.frames.length;
      a.ws.close();
      assert.deepEqual(await b.next((f) => f.t === "leave", seen), { t: "leave", id: a.id });
    } finally {
      a.ws.close();
      b.ws.close();
    }
  });

  test("a certificate the client does not trust is refused", async () => {
    await assert.rejects(fetchTls(`${base}/config.json`, undefined), /self[- ]signed|certificate/i);
  });
});
