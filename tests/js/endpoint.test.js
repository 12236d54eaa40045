import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { freePort } from "./lib/ports.js";
import { installBridge, removeBridge, settle } from "./lib/stub-bridge.js";
import { freshImport, installStorage } from "./lib/stub-storage.js";

const MODULE = "../../public/js/endpoint.js";
const CODE = "orbit-maple-sugar-velvet";
const SECRET = "AbCdEfGhIjKlMnOpQrStUv";

installStorage();
const { save } = await import("../../public/js/settings.js");

removeBridge();
globalThis.location = { origin: "http://127.0.0.1:8080" };
const tab = await freshImport(MODULE, import.meta.url);
const bridge = installBridge();
const app = await freshImport(MODULE, import.meta.url);
const { normalizeServer, serverCandidates, parseInvite, wsUrl, inviteUrl, appLink, fetchConfig } = tab;

describe("normalizeServer", () => {
  const cases = [
    ["", null],
    ["   \t ", null],
    [null, null],
    [undefined, null],
    ["localhost:8080", "http://localhost:8080"],
    ["LocalHost", "http://localhost"],
    ["192.168.1.20", "http://192.168.1.20"],
    ["192.168.1.20:8443", "http://192.168.1.20:8443"],
    ["relay.example.org", "https://relay.example.org"],
    ["  Relay.Example.ORG/some/path?q=1  ", "https://relay.example.org"],
    ["relay.example.org:8443", "http://relay.example.org:8443"],
    ["myrelay", "http://myrelay"],
    ["[::1]:9000", "http://[::1]:9000"],
    ["bücher.example", "https://xn--bcher-kva.example"],
    ["https://relay.example.org:443", "https://relay.example.org"],
    ["http://relay.example.org:80/", "http://relay.example.org"],
    ["HTTPS://relay.example.org:8443/x#y", "https://relay.example.org:8443"],
    ["http://relay.example.org", "http://relay.example.org"],
    [`https://relay.example.org/#${CODE}`, "https://relay.example.org"],
    ["ftp://relay.example.org", null],
    ["ws://relay.example.org", null],
    ["javascript://relay.example.org", null],
    ["http://", null],
    ["https://exa mple.org", null],
    // room references are never relay addresses
    [CODE, null],
    ["orbi.mapl.suga.velv", null],
    ["Orbit Maple sugar-velvet", null],
    [SECRET, null],
  ];
  for (const [input, want] of cases) {
    test(JSON.stringify(input) ?? String(input), () => assert.equal(normalizeServer(input), want));
  }
  test("never throws", () => {
    const hostile = { toString: () => { throw new Error("no text"); } };
    assert.equal(normalizeServer(hostile), null);
    assert.deepEqual(serverCandidates(hostile), []);
    assert.equal(parseInvite(hostile), null);
  });
});

describe("serverCandidates", () => {
  const cases = [
    ["relay.example.org", ["https://relay.example.org", "http://relay.example.org"]],
    ["relay.example.org:8443", ["http://relay.example.org:8443", "https://relay.example.org:8443"]],
    ["192.168.1.20:8080", ["http://192.168.1.20:8080", "https://192.168.1.20:8080"]],
    ["  localhost  ", ["http://localhost", "https://localhost"]],
    ["https://relay.example.org", ["https://relay.example.org"]],
    ["http://localhost:8080", ["http://localhost:8080"]],
    ["", []],
    [null, []],
    ["ftp://relay.example.org", []],
    ["orbi.mapl.suga.velv", []],
    [CODE, []],
    [SECRET, []],
  ];
  for (const [input, want] of cases) {
    test(JSON.stringify(input), () => assert.deepEqual(serverCandidates(input), want));
  }
});

describe("parseInvite", () => {
  const relay = "https://relay.example.org";
  const appOf = (s) => `zell-chat://join?s=${encodeURIComponent(s)}#${CODE}`;
  const cases = [
    ["a web invite link", `${relay}/#${CODE}`, { ref: CODE, server: relay }],
    ["a web link with a port, path and two hashes", `http://192.168.1.20:8080/x/#a#${CODE}`, { ref: CODE, server: "http://192.168.1.20:8080" }],
    ["a web link to a legacy secret keeps its case", `${relay}/#${SECRET}`, { ref: SECRET, server: relay }],
    ["a web link whose server does not normalise", `ftp://relay.example.org/#${CODE}`, { ref: CODE, server: null }],
    ["a percent-encoded reference", `${relay}/#orbit%20Maple%20sugar%20velvet`, { ref: CODE, server: relay }],
    ["a malformed percent sequence is read as it stands", `${relay}/#${CODE}%`, { ref: CODE, server: relay }],
    ["a bare code with spaces", "orbit maple sugar velvet", { ref: CODE, server: null }],
    ["a bare code after a hash", `#${CODE}`, { ref: CODE, server: null }],
    ["a bare legacy secret", `  ${SECRET} `, { ref: SECRET, server: null }],
    ["an app link", appOf(relay), { ref: CODE, server: relay }],
    ["an app link in upper-case scheme letters", appOf(relay).replace("zell-chat", "ZELL-CHAT"), { ref: CODE, server: relay }],
    ["an app link with a LAN relay", appOf("192.168.1.20:8080"), { ref: CODE, server: "http://192.168.1.20:8080" }],
    ["an app link without s", `zell-chat://join#${CODE}`, { ref: CODE, server: null }],
    ["an app link whose s does not normalise", appOf("ftp://relay.example.org"), { ref: CODE, server: null }],
    ["an app link whose s is a room code", appOf("zoo-fire-wood-tree"), { ref: CODE, server: null }],
    ["an app link whose s is a legacy secret", appOf(SECRET), { ref: CODE, server: null }],
    ["an app link with a percent-encoded reference", "zell-chat://join?s=relay.example.org#orbit%20maple%20sugar%20velvet", { ref: CODE, server: relay }],
    ["an app link without a reference", `zell-chat://join?s=${encodeURIComponent(relay)}`, null],
    ["an app link with a bad reference", `zell-chat://join?s=x#orbit-maple-sugar`, null],
    ["a link whose reference part is no reference", `${relay}/#orbit-maple-sugar`, null],
    ["a link without a scheme", `relay.example.org/#${CODE}`, null],
    ["three words", "orbit maple sugar", null],
    ["five words", "orbit maple sugar velvet fire", null],
    ["empty", "", null],
    ["null", null, null],
    ["a number", 42, null],
  ];
  for (const [what, input, want] of cases) {
    test(what, () => assert.deepEqual(parseInvite(input), want));
  }

  test("links made here read back", () => {
    for (const base of ["https://relay.example.org", "http://192.168.1.20:8080", "http://[::1]:9000"]) {
      for (const ref of [CODE, SECRET]) {
        assert.deepEqual(parseInvite(inviteUrl(base, ref)), { ref, server: base });
        assert.deepEqual(parseInvite(appLink(base, ref)), { ref, server: base });
      }
    }
  });
});

describe("links and addresses", () => {
  test("inviteUrl, appLink and wsUrl", () => {
    assert.equal(inviteUrl("https://relay.example.org", CODE), `https://relay.example.org/#${CODE}`);
    assert.equal(appLink("http://192.168.1.20:8080", CODE), `zell-chat://join?s=http%3A%2F%2F192.168.1.20%3A8080#${CODE}`);
    assert.equal(wsUrl("https://relay.example.org"), "wss://relay.example.org/ws");
    assert.equal(wsUrl("http://192.168.1.20:8080"), "ws://192.168.1.20:8080/ws");
  });

  test("serverBase: the page's origin in a tab, the chosen server in the shell", () => {
    assert.equal(tab.DESKTOP, false);
    assert.equal(app.DESKTOP, true);
    save({ server: "relay.example.org" });
    assert.equal(tab.serverBase(), "http://127.0.0.1:8080");
    assert.equal(app.serverBase(), "https://relay.example.org");
    for (const server of ["", "ftp://relay.example.org", CODE]) {
      save({ server });
      assert.equal(app.serverBase(), null, JSON.stringify(server));
    }
  });

  test("openExternal: nothing in a tab; in the shell one call, whatever the shell answers", async () => {
    bridge.calls.length = 0;
    assert.equal(tab.openExternal("https://example.org"), false);
    assert.deepEqual(bridge.calls, []);

    bridge.handlers.open_external = () => Promise.reject("Not allowed to open url file:///etc/passwd");
    assert.equal(app.openExternal("file:///etc/passwd"), true);
    await settle(); // an unhandled rejection here would fail the test run
    assert.deepEqual(bridge.calls, [{ cmd: "open_external", args: { url: "file:///etc/passwd" }, options: undefined }]);

    const invoke = bridge.invoke;
    bridge.invoke = () => {
      throw new Error("bridge broke");
    };
    assert.equal(app.openExternal("https://example.org"), true);
    bridge.invoke = invoke;
  });
});

describe("fetchConfig against a local relay", () => {
  /** @type {http.Server} */
  let server;
  let base = "";
  let mode = "ok";
  /** @type {{method: string, url: string}[]} */
  const seen = [];
  const CONFIG = { iceServers: [{ urls: "stun:127.0.0.1:3478" }], extra: 1 };

  before(async () => {
    server = http.createServer((req, res) => {
      seen.push({ method: req.method ?? "", url: req.url ?? "" });
      if (mode === "hang") return; // never answers
      const send = (status, body) => res.writeHead(status, { "content-type": "application/json" }).end(body);
      if (mode === "ok") send(200, JSON.stringify(CONFIG));
      else if (mode === "404") send(404, "{}");
      else if (mode === "503") send(503, JSON.stringify(CONFIG));
      else if (mode === "html") send(200, "<!doctype html><title>not json</title>");
      else if (mode === "null") send(200, "null");
      else if (mode === "slow-body") {
        res.writeHead(200, { "content-type": "application/json" });
        res.write('{"iceServers": ['); // the rest never comes
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${server.address().port}`;
  });

  after(() => {
    server.closeAllConnections();
    server.close();
  });

  test("resolves with the parsed configuration", async () => {
    mode = "ok";
    seen.length = 0;
    assert.deepEqual(await fetchConfig(base), CONFIG);
    assert.deepEqual(seen, [{ method: "GET", url: "/config.json" }]);
  });

  test("a status outside 2xx rejects with HTTP and the number", async () => {
    for (const [m, message] of [["404", "HTTP 404"], ["503", "HTTP 503"]]) {
      mode = m;
      await assert.rejects(fetchConfig(base), { message });
    }
  });

  test("a body that is not JSON rejects; the JSON value null resolves null", async () => {
    mode = "html";
    await assert.rejects(fetchConfig(base), SyntaxError);
    mode = "null";
    assert.equal(await fetchConfig(base), null);
  });

  test("the time-out covers the answer and the body", { timeout: 10000 }, async () => {
    const realFetch = globalThis.fetch;
    const realSetTimeout = globalThis.setTimeout;
    const turn = () => new Promise((resolve) => setImmediate(resolve));
    try {
      for (const m of ["hang", "slow-body"]) {
        mode = m;
        seen.length = 0;
        let answered = false;
        globalThis.fetch = async (...args) => {
          const res = await realFetch(...args);
          answered = true;
          return res;
        };
        // The time-out is held here and fired by hand; the socket's own work is real.
        /** @type {{fn: () => void, ms: number}[]} */
        const held = [];
        globalThis.setTimeout = /** @type {any} */ ((fn, ms) => (held.push({ fn, ms }), 0));
        let settled = false;
        const pending = fetchConfig(base, 300).finally(() => (settled = true));
        globalThis.setTimeout = realSetTimeout;
        pending.catch(() => {});
        assert.deepEqual(held.map((t) => t.ms), [300], m);
        // wait for the stage the time-out must cover: the request held, or the body held
        for (let i = 0; i < 1000 && (seen.length === 0 || (m === "slow-body" && !answered)); i++) await turn();
        assert.equal(seen.length, 1, m);
        assert.equal(answered, m === "slow-body", m);
        for (let i = 0; i < 5; i++) await turn();
        assert.equal(settled, false, `${m}: not before its time`);
        held[0].fn();
        await assert.rejects(pending, { name: "AbortError" }, m);
      }
    } finally {
      globalThis.setTimeout = realSetTimeout;
      globalThis.fetch = realFetch;
    }
  });

  test("an unreachable relay rejects", { timeout: 10000 }, async () => {
    const port = await freePort();
    await assert.rejects(fetchConfig(`http://127.0.0.1:${port}`, 5000), TypeError);
  });
});
