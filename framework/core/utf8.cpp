// Texts that must be UTF-8 (JSON, the page's answers) from bytes that may not be.
#include "fw/app.hpp"

namespace fw {

namespace {

// How many bytes at the start of `s` form one sequence, and whether it is
// well-formed; a broken sequence is its longest start that could have become
// valid (at least one byte), so it turns into one replacement character.
std::pair<std::size_t, bool> next_sequence(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t n = 1;
  for (; n < need && n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return {n, n == need};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [n, valid] = next_sequence(bytes);
    if (valid) {
      out.append(bytes.substr(0, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace fw
