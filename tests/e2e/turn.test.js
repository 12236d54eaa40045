// Calls through a TURN server: Debian's coturn on loopback with a shared
// secret, the relay handing out time-limited credentials in /config.json,
// and two people whose browsers may use relay candidates only, so that a call
// can connect through coturn or not at all. The suite runs in a namespace with
// only loopback.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startCoturn } from "./lib/coturn.js";
import { launchFirefox } from "./lib/firefox.js";
import { STORAGE_KEY } from "./lib/app.js";
import { enter, freshSecret, ownId, startApp, until } from "./lib/room-helpers.js";

const MEDIA_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--autoplay-policy=no-user-gesture-required",
];

/**
 * Init script: every peer connection may use relay candidates only, and the
 * page keeps them and their ICE candidate errors.
 */
function relayOnly() {
  const Native = window.RTCPeerConnection;
  /** @type {RTCPeerConnection[]} */
  const made = [];
  /** @type {{code: number, url: string}[]} */
  const errors = [];
  class RelayOnly extends Native {
    /** @param {RTCConfiguration} [config] */
    constructor(config) {
      super({ ...config, iceTransportPolicy: "relay" });
      made.push(this);
      this.addEventListener("icecandidateerror", (e) => {
        const ev = /** @type {RTCPeerConnectionIceErrorEvent} */ (e);
        errors.push({ code: ev.errorCode, url: ev.url });
      });
    }
  }
  window.RTCPeerConnection = RelayOnly;
  Object.defineProperty(window, "__turn", { value: { made, errors } });
}

/**
 * The page's peer connections: their states, the kinds of local candidates
 * gathered so far, and the local and remote candidate types of the pair in use.
 * @param {import("playwright-core").Page} page
 */
function links(page) {
  return page.evaluate(async () => {
    const { made, errors } = /** @type {any} */ (window).__turn;
    const out = [];
    for (const /** @type {RTCPeerConnection} */ pc of made) {
      const stats = await pc.getStats();
      /** @type {Map<string, any>} */
      const byId = new Map();
      stats.forEach((s) => byId.set(s.id, s));
      const local = [...byId.values()].filter((s) => s.type === "local-candidate").map((s) => s.candidateType);
      const transport = [...byId.values()].find((s) => s.type === "transport" && s.selectedCandidatePairId);
      const pair = transport ? byId.get(transport.selectedCandidatePairId) : undefined;
      out.push({
        connection: pc.connectionState,
        gathering: pc.iceGatheringState,
        local,
        selected: pair ? [byId.get(pair.localCandidateId)?.candidateType, byId.get(pair.remoteCandidateId)?.candidateType] : null,
      });
    }
    return { links: out, errors: errors.slice() };
  });
}

/**
 * The connection state of each of the page's peer connections, read without
 * statistics.
 * @param {import("playwright-core").Page} page
 * @returns {Promise<{connection: string}[]>}
 */
function linkStates(page) {
  return page.evaluate(() => /** @type {any} */ (window).__turn.made.map((/** @type {RTCPeerConnection} */ pc) => ({ connection: pc.connectionState })));
}

/** The TURN entry of the relay's /config.json, as a page gets it. */
async function turnEntry(relayUrl) {
  const res = await fetch(`${relayUrl}/config.json`);
  assert.equal(res.headers.get("cache-control"), "no-store");
  const config = await res.json();
  const entries = config.iceServers.filter((/** @type {any} */ e) => e.username !== undefined);
  assert.equal(entries.length, 1, JSON.stringify(config));
  return entries[0];
}

/** Two people in a fresh room, both joined to its call. */
async function twoInACall(suite) {
  const ref = freshSecret();
  const prepare = (/** @type {import("playwright-core").BrowserContext} */ context) => context.addInitScript(relayOnly);
  const ada = await enter(suite, "Ada", ref, { prepare });
  const bob = await enter(suite, "Bob", ref, { prepare });
  for (const p of [ada, bob]) await p.page.locator('.welcome [data-act="join"]').click();
  return [ada, bob];
}

describe("calls through a TURN server", { timeout: 300_000 }, () => {
  const secret = "zell-e2e-turn-secret";
  /** @type {any} */
  let turn;
  /** @type {string} */
  let dir;

  before(async () => {
    turn = await startCoturn({ secret });
    dir = mkdtempSync(join(tmpdir(), "zell-turn-"));
    writeFileSync(join(dir, "turn-secret"), `${secret}\n`, { mode: 0o600 });
  });

  after(async () => {
    await turn?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** The relay with coturn's URLs and the secret's file, and a Chromium. */
  function startSuite(extra = []) {
    const args = ["--ice-servers", "[]", "--turn-secret", `@${join(dir, "turn-secret")}`, ...extra];
    for (const url of turn.urls) args.push("--turn-url", url);
    return startApp({ relayArgs: args, browserArgs: MEDIA_FLAGS });
  }

  test("with fresh credentials two relay-only pages connect, through coturn", async () => {
    const suite = await startSuite();
    const people = [];
    try {
      const entry = await turnEntry(suite.relay.url);
      assert.deepEqual(entry.urls, turn.urls);
      const expiry = Number(entry.username.split(":")[0]);
      const day = Date.now() / 1000 + 86_400;
      assert.ok(Math.abs(expiry - day) < 60, entry.username);
      assert.ok(!JSON.stringify(entry).includes(secret));

      people.push(...(await twoInACall(suite)));
      for (const p of people) {
        const seen = await until(async () => {
          const { links: all } = await links(p.page);
          return all.length === 1 && all[0].connection === "connected" && all[0].selected ? all[0] : null;
        }, { timeout: 30_000, what: `${p.name}'s link connected` });
        assert.deepEqual(seen.selected, ["relay", "relay"], JSON.stringify(seen));
        assert.ok(seen.local.every((/** @type {string} */ t) => t === "relay"), JSON.stringify(seen));
      }
      // coturn made the allocations, for the username of the relay's answers
      await turn.logged(/user <\d+:zell>: incoming packet ALLOCATE processed, success/);
      for (const p of people) assert.deepEqual(p.scriptErrors(), []);
    } finally {
      for (const p of people) await p.close().catch(() => {});
      await suite.close();
    }
  });

  test("with credentials that have expired coturn refuses them and the call never connects", async () => {
    const suite = await startSuite(["--turn-ttl", "0"]);
    const people = [];
    try {
      const entry = await turnEntry(suite.relay.url);
      assert.ok(Number(entry.username.split(":")[0]) < Date.now() / 1000, entry.username);

      people.push(...(await twoInACall(suite)));
      for (const p of people) {
        // the refusal reaches the page, and gathering ends with no candidate
        const seen = await until(async () => {
          const state = await links(p.page);
          const refused = state.errors.some((e) => e.code === 401);
          const done = state.links.length > 0 && state.links.every((l) => l.gathering === "complete");
          return refused && done ? state : null;
        }, { timeout: 30_000, what: `${p.name}'s refused allocation` });
        for (const l of seen.links) {
          assert.deepEqual(l.local, [], JSON.stringify(seen));
          assert.notEqual(l.connection, "connected");
          assert.equal(l.selected, null);
        }
      }
      // and coturn refused the relay's username, not some other
      await turn.logged(/user <\d+:zell>: incoming packet message processed, error 401/);
    } finally {
      for (const p of people) await p.close().catch(() => {});
      await suite.close();
    }
  });

  // The TURN server stalls for longer than the links' checks wait. Firefox,
  // offering, restarts its link and gets an answer before Chromium drops its
  // side for silence; after that restart Firefox reports no candidate pair
  // at all, so the link's bytes must count as none for the link to be made
  // again once the server goes on.
  test("Firefox ESR offering through coturn connects again after the server stalls", { timeout: 240_000 }, async () => {
    const suite = await startSuite();
    const firefox = await launchFirefox();
    /** @type {any[]} */
    const people = [];
    // Firefox reports no transport, so its pair in use is not read here
    const live = (/** @type {any} */ l) => l.connection === "connected";
    try {
      const ref = freshSecret();
      const fox = await firefox.browser.newPage();
      await fox.evaluateOnNewDocument(relayOnly);
      await fox.goto(`${suite.relay.url}/favicon.svg`);
      await fox.evaluate((key) => localStorage.setItem(key, JSON.stringify({ name: "Fox" })), STORAGE_KEY);
      // Firefox offers to a larger relay id: one in the lower half of the
      // order (a new page, a new id), then a coin toss for each newcomer
      let foxId = "";
      for (let i = 0; i < 24 && !(foxId && foxId < "V"); i++) {
        if (i === 0) await fox.goto(`${suite.relay.url}/#${ref}`);
        else await fox.reload();
        foxId = await until(() => fox.evaluate(ownId), { what: "Firefox's relay id" });
      }
      assert.ok(foxId < "V", "Firefox with a relay id in the lower half");
      let chromium = null;
      for (let i = 0; i < 24 && !chromium; i++) {
        const p = await enter(suite, "Cy", ref, { prepare: (c) => c.addInitScript(relayOnly) });
        if ((await until(() => p.page.evaluate(ownId), { what: "Chromium's relay id" })) > foxId) chromium = p;
        else await p.close();
      }
      assert.ok(chromium, "a Chromium person with a larger relay id than Firefox's");
      people.push(chromium);
      await fox.click('.welcome [data-act="join"]');
      await chromium.page.locator('.welcome [data-act="join"]').click();
      // states alone: under load Firefox may hold a statistics reading back
      // for as long as its TURN server is halted
      const foxLinks = () => linkStates(/** @type {any} */ (fox));
      const cyLinks = () => linkStates(chromium.page);
      await until(async () => (await foxLinks()).some(live) && (await cyLinks()).some(live), { timeout: 30_000, what: "the call through coturn" });

      turn.signal("SIGSTOP");
      try {
        // Chromium drops the silent link (its first: Firefox's next offer may
        // have made another by the time this looks); Firefox, holding its
        // restarted one, makes a new link of its own
        await until(async () => (await cyLinks())[0].connection === "closed", { timeout: 40_000, what: "Chromium dropping the silent link" });
        await until(async () => (await foxLinks()).length > 1, { timeout: 40_000, what: "Firefox making its link again" });
      } finally {
        turn.signal("SIGCONT");
      }
      await until(async () => (await foxLinks()).some(live) && (await cyLinks()).some(live), { timeout: 60_000, what: "the call again once coturn goes on" });
      assert.deepEqual(chromium.scriptErrors(), []);
    } finally {
      for (const p of people) await p.close().catch(() => {});
      await firefox.close();
      await suite.close();
    }
  });
});
