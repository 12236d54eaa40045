// A TCP proxy on loopback that can play a bad network between a client and a
// server: stall every connection (forward nothing, close nothing, as a dead
// Wi-Fi or a NAT that forgot the flow does), resume it (what was held goes
// on, as TCP's retransmissions would bring it), reset every connection, or
// pass the relay socket's bytes at a slow link's rate (the page's files
// still come at once, as from a cache).

import { connect, createServer } from "node:net";

/**
 * One proxied connection: what each side sent while the proxy stalled, and
 * whether it ended meanwhile.
 * @typedef {object} Pair
 * @property {import("node:net").Socket} client
 * @property {import("node:net").Socket | null} server  null until it may connect
 * @property {{up: Buffer[], down: Buffer[]}} held
 * @property {{up: boolean, down: boolean}} ended  the side has sent its FIN
 * @property {{up: any, down: any}} pacing  the timer passing held bytes at the set rate
 * @property {boolean} ws  the connection asked for the relay's socket
 */

/**
 * @typedef {object} Proxy
 * @property {number} port
 * @property {string} url   http://127.0.0.1:PORT
 * @property {(direction?: "both" | "down") => void} stall  "down" holds only what the server sends
 * @property {() => void} resume
 * @property {() => void} reset  ends every connection with a reset, both ways
 * @property {(rate: {up?: number, down?: number}) => void} throttle  a socket's bytes a second each way; 0 or none: unlimited
 * @property {() => number} count  connections open now
 * @property {() => Promise<void>} close
 */

/**
 * @param {{host?: string, port: number}} target
 * @returns {Promise<Proxy>}
 */
export async function startProxy(target) {
  const host = target.host ?? "127.0.0.1";
  /** @type {Set<Pair>} */
  const pairs = new Set();
  let stalled = { up: false, down: false };
  let rate = { up: 0, down: 0 };

  /** @param {Pair} pair @param {"up" | "down"} dir */
  const flush = (pair, dir) => {
    const to = dir === "up" ? pair.server : pair.client;
    if (!to || stalled[dir]) return;
    if (rate[dir] > 0 && pair.ws) return pace(pair, dir, to);
    const chunks = pair.held[dir].splice(0);
    if (to.destroyed) return;
    for (const chunk of chunks) to.write(chunk);
    if (pair.ended[dir]) to.end();
  };

  // A twentieth of the rate every 50 ms, until nothing is held.
  /** @param {Pair} pair @param {"up" | "down"} dir @param {import("node:net").Socket} to */
  const pace = (pair, dir, to) => {
    if (pair.pacing[dir]) return;
    pair.pacing[dir] = setInterval(() => {
      if (stalled[dir]) return;
      const held = pair.held[dir];
      for (let budget = Math.ceil(rate[dir] / 20); budget > 0 && held.length > 0 && !to.destroyed; ) {
        const part = held[0].subarray(0, budget);
        to.write(part);
        budget -= part.length;
        if (part.length === held[0].length) held.shift();
        else held[0] = held[0].subarray(part.length);
      }
      if (held.length > 0 && !to.destroyed) return;
      clearInterval(pair.pacing[dir]);
      pair.pacing[dir] = null;
      if (pair.ended[dir] && !to.destroyed) to.end();
      // a side that went while its bytes were held: now the other hears it
      if ((dir === "up" ? pair.client : pair.server)?.destroyed) drop(pair);
    }, 50);
  };

  /** @param {Pair} pair */
  const forget = (pair) => {
    pairs.delete(pair);
    for (const timer of Object.values(pair.pacing)) clearInterval(timer);
  };

  // One side went: the other hears it after what is already on its way.
  /** @param {Pair} pair */
  const drop = (pair) => {
    forget(pair);
    pair.client.end();
    pair.server?.end();
  };

  /** @param {Pair} pair */
  const dial = (pair) => {
    const server = connect(target.port, host);
    pair.server = server;
    server.on("data", (chunk) => {
      pair.held.down.push(chunk);
      flush(pair, "down");
    });
    server.on("end", () => {
      pair.ended.down = true;
      flush(pair, "down");
    });
    server.on("error", () => {});
    // gone: at once, or, while stalled, once what it sent before is through
    server.on("close", () => {
      pair.ended.down = true;
      if (!stalled.down && !pair.pacing.down) drop(pair);
    });
    flush(pair, "up");
  };

  const listener = createServer({ allowHalfOpen: true }, (client) => {
    /** @type {Pair} */
    const pair = { client, server: null, held: { up: [], down: [] }, ended: { up: false, down: false }, pacing: { up: null, down: null }, ws: false };
    pairs.add(pair);
    client.once("data", (chunk) => {
      pair.ws = chunk.toString("latin1", 0, 8) === "GET /ws ";
    });
    client.on("data", (chunk) => {
      pair.held.up.push(chunk);
      flush(pair, "up");
    });
    client.on("end", () => {
      pair.ended.up = true;
      flush(pair, "up");
    });
    client.on("error", () => {});
    client.on("close", () => {
      pair.ended.up = true;
      if (!stalled.up && !pair.pacing.up) drop(pair);
    });
    // A connection made during a stall reaches the server only once it ends.
    if (!stalled.up) dial(pair);
  });
  await new Promise((resolve, reject) => {
    listener.once("error", reject);
    listener.listen(0, "127.0.0.1", () => resolve(undefined));
  });
  const port = /** @type {import("node:net").AddressInfo} */ (listener.address()).port;

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    stall(direction = "both") {
      stalled = { up: direction === "both", down: true };
    },
    resume() {
      stalled = { up: false, down: false };
      for (const pair of [...pairs]) {
        if (!pair.server) dial(pair);
        else flush(pair, "up");
        flush(pair, "down");
        // a side that left meanwhile: the other hears of it after the held bytes
        if (pair.client.destroyed && pair.server?.destroyed) forget(pair);
      }
    },
    reset() {
      for (const pair of [...pairs]) {
        forget(pair);
        for (const side of [pair.client, pair.server]) if (side && !side.destroyed) side.resetAndDestroy();
      }
    },
    throttle(to) {
      rate = { up: to.up ?? 0, down: to.down ?? 0 };
    },
    count: () => pairs.size,
    close() {
      for (const pair of [...pairs]) {
        forget(pair);
        pair.client.destroy();
        pair.server?.destroy();
      }
      return new Promise((resolve) => listener.close(() => resolve(undefined)));
    },
  };
}
