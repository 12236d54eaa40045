// The reference relay for the benchmark: the zell protocol ("join", "msg",
// "welcome", "join", "leave", "error") with the same limits, on Node and `ws`.
// Written as a careful Node developer would: each outgoing frame serialised
// once into a Buffer and sent to every recipient, no compression, no client
// tracking.
//
//   node bench/relay/reference.mjs [--listen HOST:PORT]   (default 127.0.0.1:0)
// Prints "reference listening on http://HOST:PORT" once it listens.
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

const ROOM_CAPACITY = 16;
const MAX_ROOM_ID = 64;
const MAX_MESSAGE = 64 * 1024;
const ROOM_ID = /^[A-Za-z0-9_-]+$/;

const listenArg = process.argv.indexOf("--listen");
const [host, port] = (listenArg > 0 ? process.argv[listenArg + 1] : "127.0.0.1:0").split(":");

/** @type {Map<string, Map<string, import("ws").WebSocket>>} room id -> relay id -> socket */
const rooms = new Map();

const frame = (value) => Buffer.from(JSON.stringify(value));
const FULL = frame({ t: "error", code: "full" });

function freshId(room) {
  for (;;) {
    const id = randomBytes(12).toString("base64url");
    if (!room.has(id)) return id;
  }
}

function onMessage(ws, data, isBinary) {
  if (isBinary) return;
  let f;
  try {
    f = JSON.parse(data);
  } catch {
    return;
  }
  if (typeof f !== "object" || f === null || Array.isArray(f)) return;
  if (f.t === "join") {
    if (ws.room !== undefined) return;
    const id = f.room;
    if (typeof id !== "string" || id.length < 1 || id.length > MAX_ROOM_ID || !ROOM_ID.test(id)) return;
    let room = rooms.get(id);
    if (!room) rooms.set(id, (room = new Map()));
    if (room.size >= ROOM_CAPACITY) return ws.send(FULL, { binary: false });
    const me = freshId(room);
    ws.send(frame({ t: "welcome", id: me, peers: [...room.keys()] }), { binary: false });
    const hello = frame({ t: "join", id: me });
    for (const other of room.values()) other.send(hello, { binary: false });
    room.set(me, ws);
    ws.room = id;
    ws.id = me;
  } else if (f.t === "msg") {
    if (ws.room === undefined || typeof f.d !== "string") return;
    const to = f.to;
    if (to !== undefined && to !== null && typeof to !== "string") return;
    const room = rooms.get(ws.room);
    const out = frame({ t: "msg", from: ws.id, d: f.d });
    if (typeof to === "string") {
      const target = room.get(to);
      if (target && target !== ws) target.send(out, { binary: false });
      return;
    }
    for (const other of room.values()) if (other !== ws) other.send(out, { binary: false });
  }
}

function onClose(ws) {
  if (ws.room === undefined) return;
  const room = rooms.get(ws.room);
  room.delete(ws.id);
  if (room.size === 0) {
    rooms.delete(ws.room);
    return;
  }
  const bye = frame({ t: "leave", id: ws.id });
  for (const other of room.values()) other.send(bye, { binary: false });
}

const server = createServer((req, res) => {
  res.writeHead(404, { "content-type": "text/plain" }).end("Not found\n");
});
const wss = new WebSocketServer({
  noServer: true,
  maxPayload: MAX_MESSAGE,
  perMessageDeflate: false,
  clientTracking: false,
});
server.on("upgrade", (req, socket, head) => {
  if (new URL(req.url, "http://x").pathname !== "/ws") return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on("message", (data, isBinary) => onMessage(ws, data, isBinary));
    ws.on("close", () => onClose(ws));
    ws.on("error", () => {});
  });
});
server.listen(Number(port), host, () => {
  const a = server.address();
  console.log(`reference listening on http://${a.address}:${a.port}`);
});
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => process.exit(0));
