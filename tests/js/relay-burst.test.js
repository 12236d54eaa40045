// A burst from most of a room, landing while the relay is busy, reaches every reader.
// Run with: node --test tests/js/relay-burst.test.js
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startRelay } from "./lib/relay.js";

const MEMBERS = 15;
const SENDERS = 13;
const COUNT = 400;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls until cond() holds; false once timeoutMs has passed. */
async function until(cond, timeoutMs) {
  for (let waited = 0; !cond(); waited += 10) {
    if (waited >= timeoutMs) return false;
    await sleep(10);
  }
  return true;
}

/** A member that reads every frame as it comes, as a page would. */
async function join(url, room) {
  const ws = new WebSocket(url);
  const m = { ws, id: "", msgs: [], left: [], closed: null };
  ws.on("message", (data) => {
    const f = JSON.parse(data);
    if (f.t === "welcome") m.id = f.id;
    if (f.t === "msg") m.msgs.push(f);
    if (f.t === "leave") m.left.push(f.id);
  });
  ws.on("close", (code) => (m.closed = code));
  ws.on("error", () => {});
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  ws.send(JSON.stringify({ t: "join", room }));
  assert.ok(await until(() => m.id !== "", 5000), "welcome");
  return m;
}

/** About 300 B of payload that names its place in the sender's run. */
const payload = (n) => `${n}.`.padEnd(300, "b");

let relay;
before(async () => {
  relay = await startRelay();
});
after(() => relay?.stop());

test("13 members sending 400 frames each at once, while the relay is busy, cut nobody and lose nothing", async () => {
  const room = "burst";
  const members = [];
  for (let i = 0; i < MEMBERS; i++) members.push(await join(relay.wsUrl, room));
  try {
    const want = (i) => (i < SENDERS ? SENDERS - 1 : SENDERS) * COUNT;

    // The relay is held still while the burst lands, so it finds all of it waiting at once.
    process.kill(relay.child.pid, "SIGSTOP");
    try {
      for (const m of members.slice(0, SENDERS)) {
        for (let n = 0; n < COUNT; n++) m.ws.send(JSON.stringify({ t: "msg", d: payload(n) }));
      }
      await until(() => members.every((m) => m.ws.bufferedAmount === 0), 2000);
    } finally {
      process.kill(relay.child.pid, "SIGCONT");
    }

    const settled = () => members.every((m, i) => m.closed !== null || m.msgs.length >= want(i));
    await until(settled, 20_000);
    const seen = members.map((m) => ({ got: m.msgs.length, closed: m.closed }));
    assert.deepEqual(
      seen,
      members.map((_, i) => ({ got: want(i), closed: null })),
    );

    // Each sender's frames arrive in the order sent.
    for (const m of members) {
      const next = new Map();
      for (const f of m.msgs) {
        const due = next.get(f.from) ?? 0;
        assert.equal(f.d, payload(due), `frame ${due} from ${f.from}`);
        next.set(f.from, due + 1);
      }
    }

    // Everyone is still in the room.
    members[0].ws.send(JSON.stringify({ t: "msg", d: "after" }));
    const heard = (m) => m.msgs.at(-1)?.d === "after";
    assert.ok(await until(() => members.slice(1).every(heard), 5000), "the frame after the burst");
    assert.deepEqual(
      members.map((m) => m.left),
      members.map(() => []),
    );
  } finally {
    for (const m of members) m.ws.terminate();
  }
});
