// UTF-8 as RFC 3629 has it, by decoding each code point: the reference the
// relay's own piecewise check is held against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zell::fuzz {

inline bool strict_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// True when some bytes after `s` make it valid: it is valid, or it ends in
// the start of a character that one of the few deciding continuations
// completes (only a second byte is ever constrained beyond 80-BF).
inline bool completable(std::string_view s) {
  if (strict_utf8(s)) return true;
  for (std::size_t missing = 1; missing <= 3; ++missing) {
    for (const char second : {'\x80', '\x90', '\xA0', '\xBF'}) {
      std::string tail(s);
      tail += second;
      tail.append(missing - 1, '\x80');
      if (strict_utf8(tail)) return true;
    }
  }
  return false;
}

}  // namespace zell::fuzz
