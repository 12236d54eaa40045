import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { WORDS } from "../../public/js/words.js";

test("the word list is the BIP39 English list, unaltered", () => {
  const digest = createHash("sha256").update(WORDS.join("\n") + "\n").digest("hex");
  assert.equal(digest, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  assert.equal(WORDS.length, 2048);
  assert.equal(WORDS[0], "abandon");
  assert.equal(WORDS[2047], "zoo");
  assert.ok(Object.isFrozen(WORDS));
});

test("every word is 3 to 8 lower-case letters and unique by its first four", () => {
  const prefixes = new Set();
  for (const word of WORDS) {
    assert.match(word, /^[a-z]{3,8}$/);
    prefixes.add(word.slice(0, 4));
  }
  assert.equal(prefixes.size, 2048);
  assert.equal(WORDS.filter((w) => w.length === 3).length, 103);
});
