// A port on 127.0.0.1 for a test's own server.
import { createServer } from "node:net";

/** A port on 127.0.0.1 that nothing listens on (free at the time of asking). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = /** @type {import("node:net").AddressInfo} */ (s.address());
      s.close(() => resolve(port));
    });
  });
}
