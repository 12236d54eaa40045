// The relay's piecewise UTF-8 check against a decoding reference.
//
// The first byte seeds where the rest is cut into pieces. Fed piece by piece,
// the check must fail at the first piece after which no bytes could make the
// text valid, and not before; fed whole, it must agree with the reference.
#include <cstdint>
#include <string_view>
#include <zell/relay/websocket.hpp>

#include "check.hpp"
#include "utf8_reference.hpp"

using zell::fuzz::completable;
using zell::fuzz::require;
using zell::fuzz::strict_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool valid = strict_utf8(text);
  require(zell::relay::ws::valid_utf8(text) == valid, "valid_utf8 differs from the reference");

  zell::relay::ws::Utf8 check;
  bool failed = false;
  std::size_t at = 0;
  for (unsigned step = seed; at < text.size(); step = step * 33 + 7) {
    const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 + step % 17);
    const bool ok = check.feed(text.data() + at, piece);
    at += piece;
    const bool could_be = completable(text.substr(0, at));
    if (!ok) {
      // Caught no later than the piece that spoiled it, and never earlier.
      require(!could_be, "a text that could still be valid was refused");
      failed = true;
      break;
    }
    require(could_be, "a text that cannot become valid was let on");
  }
  if (!failed) require(check.complete() == valid, "the end of the text is judged wrongly");
  return 0;
}
