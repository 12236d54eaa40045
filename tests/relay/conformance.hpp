// WebSocket framing cases as raw client bytes, with what must come of them.
// The same table runs against the frame reader alone and against the real
// relay on loopback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zell::relay::test {

// Header choices for frame(), whose defaults make one final, masked text frame that a relay should
// accept. A case changes just the field it is about, so a refusal can be put down to that field.
// conformance_cases() strings such frames together into the bytes of each Case and sets beside
// them what the relay must deliver, answer and close with.
struct FrameBits {
  std::uint8_t opcode = 0x1;
  bool fin = true;
  std::uint8_t rsv = 0;  // bits 0x40, 0x20, 0x10 of the first byte
  bool masked = true;
  // Sent most significant byte first, so the default goes out as 37 FA 21 3D. It has no effect
  // when `masked` is false.
  std::uint32_t key = 0x37FA213D;
};

// A client frame with its length in the shortest form.
inline std::string frame(std::string_view payload, FrameBits bits = {}) {
  std::string out;
  // The fields are ORed in unshifted and unchecked: a final text frame gives 0x81, the same with
  // RSV1 gives 0xC1, and a fragment in the middle of a message gives 0x00. An opcode above 0xF
  // would spill into the reserved bits.
  out += static_cast<char>((bits.fin ? 0x80 : 0) | bits.rsv | bits.opcode);
  const char mask = bits.masked ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 sit in the second byte itself; 126 and 127 there are markers for a 16-bit or
  // 64-bit length that follows. A masked payload of 300 bytes gives FE 01 2C.
  if (payload.size() < 126) {
    out += static_cast<char>(mask | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    // From 65536 bytes on, all eight length bytes are written, highest first, so 65536 gives FF 00
    // 00 00 00 00 01 00 00. The 64 KB limit case is the first size to take this branch.
    out += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  // Without the mask bit a reader expects the payload straight after the length, so no key may be
  // written here.
  if (!bits.masked) return out + std::string(payload);
  const char key[4] = {static_cast<char>(bits.key >> 24), static_cast<char>(bits.key >> 16),
                       static_cast<char>(bits.key >> 8), static_cast<char>(bits.key)};
  out.append(key, 4);
  // Masking is a XOR with the four key bytes in rotation, counted from the start of this payload,
  // so each fragment starts again at key[0]. With the default key a leading '{' (0x7B) goes out as
  // 0x7B ^ 0x37 = 0x4C.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

// A masked frame whose header names `length` in the form `form` (126 or 127)
// whatever its size, followed by `payload`.
inline std::string long_form(std::uint8_t opcode, int form, std::uint64_t length,
                             std::string_view payload = {}) {
  // Nothing ties `length` to payload.size(). A case can announce 300 bytes and send none, which
  // makes the reader judge the header alone instead of waiting for a body that never comes.
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  out += static_cast<char>(0x80 | form);
  const int bytes = form == 126 ? 2 : 8;
  // Highest byte first; with form 126 just the low 16 bits of `length` survive. A length of 300 in
  // form 127 becomes six zero bytes, then 01 2C.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  out.append(4, '\0');  // a zero key leaves the payload as it is
  return out + std::string(payload);
}

// `d` goes in unescaped, which lets the UTF-8 cases plant broken bytes inside otherwise sound
// JSON. A quote or backslash in `d` would therefore change the JSON itself. The wrapper adds 18
// bytes, which the 64 KB cases count on through msg("").size().
inline std::string msg(std::string_view d) {
  return R"({"t":"msg","d":")" + std::string(d) + "\"}";
}

inline std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  // The code goes first in network order, so 1000 becomes 03 E8. The braces matter: they build a
  // string of these two characters, while parentheses would pick the constructor that takes a
  // count and a character.
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out + std::string(reason);
}

// One row of the table. With `close` at 0 the bytes must leave no message half sent, because the
// loopback test appends further frames to the same socket and expects them to go through. With
// another `close`, `delivered` and `pongs` hold what must still come before the close.
struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> delivered = {};  // the `d` of each text message let through, in order
  std::vector<std::string> pongs = {};      // payloads the relay answers with
  std::uint16_t close = 0;                  // the relay's close code; 0: the socket stays open
};

// Rows are positional, so an expected close code needs the two lists before it, even when they are
// empty. The loopback test derives a room id from a row's index and shows `name` in failures.
inline std::vector<Case> conformance_cases() {
  constexpr std::uint8_t cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
  // Both helpers leave `masked` and `key` at their defaults, so these frames differ from a sound
  // one in opcode, FIN or reserved bits alone.
  const auto bits = [](std::uint8_t opcode, bool fin = true) {
    FrameBits b;
    b.opcode = opcode;
    b.fin = fin;
    return b;
  };
  const auto with_rsv = [](std::uint8_t opcode, std::uint8_t rsv, bool fin = true) {
    FrameBits b;
    b.opcode = opcode;
    b.rsv = rsv;
    b.fin = fin;
    return b;
  };
  FrameBits zero_key;
  zero_key.key = 0;
  FrameBits unmasked;
  unmasked.masked = false;

  // 32 bytes long; the fragment cases cut it at fixed offsets such as 5, 7 and 15, so no single
  // piece is complete JSON and just the reassembled message can be delivered.
  const std::string whole = msg("in three parts");
  // 65536 - 18 = 65518 letters, so msg(limit_d) is 65536 bytes: the largest message let through
  // and the smallest that needs a 64-bit length. One more letter must bring 1009.
  const std::string limit_d(64 * 1024 - msg("").size(), 'L');  // the message is exactly 64 KB
  // Well under the limit alone. The second fragment has 65536 - 40000 + 1 = 25537 bytes, so just
  // the running total, 65537, breaks the limit.
  const std::string half(40'000, 'h');
  const std::string p125(125, 'p');

  // Faults that a header shows are sent with little or no payload, and the bad first fragment is
  // never finished, so a reader that waits for the rest before it judges would hang instead of
  // closing. Broken UTF-8 in a text message brings 1007, but in a close reason 1002.
  std::vector<Case> cases = {
      // Framing and masking.
      {"one masked text frame", frame(msg("a")), {"a"}},
      {"a zero mask key", frame(msg("a"), zero_key), {"a"}},
      {"two frames in one write", frame(msg("a")) + frame(msg("b")), {"a", "b"}},
      {"a 16-bit length", frame(msg(std::string(300, 'm'))), {std::string(300, 'm')}},
      {"exactly 64 KB in a 64-bit length", frame(msg(limit_d)), {limit_d}},
      {"an unmasked frame", frame(msg("a"), unmasked), {}, {}, 1002},
      {"a 16-bit length that fits in 7 bits", long_form(text, 126, 9, msg("a")), {}, {}, 1002},
      {"a 64-bit length that fits in 16 bits", long_form(text, 127, 300), {}, {}, 1002},
      // Fragmentation.
      {"a message in three fragments",
       frame(whole.substr(0, 5), bits(text, false)) +
           frame(whole.substr(5, 10), bits(cont, false)) + frame(whole.substr(15), bits(cont)),
       {"in three parts"}},
      {"empty fragments",
       frame("", bits(text, false)) + frame(msg("e"), bits(cont, false)) + frame("", bits(cont)),
       {"e"}},
      {"a ping between fragments",
       frame(whole.substr(0, 7), bits(text, false)) + frame("hi", bits(ping)) +
           frame(whole.substr(7), bits(cont)),
       {"in three parts"},
       {"hi"}},
      {"a continuation with no message", frame(msg("a"), bits(cont)), {}, {}, 1002},
      {"a new message inside a fragmented one",
       frame(whole.substr(0, 5), bits(text, false)) + frame(msg("b")),
       {},
       {},
       1002},
      // Control frames.
      {"a ping with 125 bytes", frame(p125, bits(ping)) + frame(msg("a")), {"a"}, {p125}},
      {"an empty ping", frame("", bits(ping)), {}, {""}},
      {"a ping with 126 bytes", frame(std::string(126, 'p'), bits(ping)), {}, {}, 1002},
      {"a fragmented ping", frame("hi", bits(ping, false)), {}, {}, 1002},
      {"an unasked pong", frame("x", bits(pong)) + frame(msg("a")), {"a"}},
      // Reserved bits and opcodes.
      {"RSV1 without an extension", frame(msg("a"), with_rsv(text, 0x40)), {}, {}, 1002},
      {"RSV2", frame(msg("a"), with_rsv(text, 0x20)), {}, {}, 1002},
      {"RSV3", frame(msg("a"), with_rsv(text, 0x10)), {}, {}, 1002},
      {"RSV1 on a continuation",
       frame(whole.substr(0, 5), bits(text, false)) + frame(whole.substr(5), with_rsv(cont, 0x40)),
       {},
       {},
       1002},
      {"RSV1 on a ping", frame("x", with_rsv(ping, 0x40)), {}, {}, 1002},
      {"reserved data opcode 0x3", frame(msg("a"), bits(0x3)), {}, {}, 1002},
      {"reserved control opcode 0xB", frame("x", bits(0xB)), {}, {}, 1002},
      // UTF-8 in text messages.
      {"two- to four-byte characters",
       frame(msg("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")),
       {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
      {"a character split across fragments",
       frame(R"({"t":"msg","d":"caf)" + std::string("\xc3"), bits(text, false)) +
           frame("\xa9\"}", bits(cont)),
       {"caf\xc3\xa9"}},
      {"an invalid byte", frame(msg("\xc3\x28")), {}, {}, 1007},
      {"an overlong form", frame(msg("\xc0\xaf")), {}, {}, 1007},
      {"a surrogate", frame(msg("\xed\xa0\x80")), {}, {}, 1007},
      {"past U+10FFFF", frame(msg("\xf4\x90\x80\x80")), {}, {}, 1007},
      {"a message that ends inside a character",
       frame(R"({"t":"msg","d":"x"})" + std::string("\xe2\x82")),
       {},
       {},
       1007},
      {"a bad byte in a first fragment fails at once",
       frame("\xff", bits(text, false)),
       {},
       {},
       1007},
      {"binary frames are dropped, even when not UTF-8",
       frame(msg("bin"), bits(binary)) + frame("\xff\xfe", bits(binary)) + frame(msg("a")),
       {"a"}},
      {"a fragmented binary message is dropped",
       frame("\xff", bits(binary, false)) + frame("\xfe", bits(cont)) + frame(msg("a")),
       {"a"}},
      // The 64 KB limit.
      {"one byte past 64 KB", frame(msg(limit_d + "L")), {}, {}, 1009},
      {"fragments that add up past 64 KB",
       frame(half, bits(text, false)) +
           frame(std::string(64 * 1024 - half.size() + 1, 'h'), bits(cont)),
       {},
       {},
       1009},
      {"a binary message past 64 KB",
       frame(std::string(64 * 1024 + 1, 'b'), bits(binary)),
       {},
       {},
       1009},
      {"a 64-bit length with its top bit set", long_form(text, 127, 1ull << 63), {}, {}, 1009},
      // Close frames and their codes.
      {"a close without a code", frame("", bits(close)), {}, {}, 1000},
      {"a close with 1000", frame(close_payload(1000), bits(close)), {}, {}, 1000},
      {"a close with 1001 and a reason",
       frame(close_payload(1001, "bye"), bits(close)),
       {},
       {},
       1001},
      {"a close with 3000", frame(close_payload(3000), bits(close)), {}, {}, 3000},
      {"a close with 4999", frame(close_payload(4999), bits(close)), {}, {}, 4999},
      {"a close with one byte", frame("\x03", bits(close)), {}, {}, 1002},
      {"a close reason that is not UTF-8",
       frame(close_payload(1000, "\xff"), bits(close)),
       {},
       {},
       1002},
      {"frames after a close are ignored",
       frame(close_payload(1000), bits(close)) + frame(msg("a")),
       {},
       {},
       1000},
      {"frames before a fault still go through",
       frame(msg("a")) + frame(msg("b"), unmasked),
       {"a"},
       {},
       1002},
  };
  // These sit at the edges of the ranges a client may send: 999 lies just below 1000, 2999 just
  // below 3000 and 5000 just above 4999, and those three neighbours are accepted in the rows
  // above. The answer is 1002, not an echo of the code.
  for (const std::uint16_t code : {999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000}) {
    cases.push_back({"a close with reserved code " + std::to_string(code),
                     frame(close_payload(code), bits(close)),
                     {},
                     {},
                     1002});
  }
  return cases;
}

}  // namespace zell::relay::test
