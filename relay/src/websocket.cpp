/*
 * Reads a client's WebSocket frames from a byte stream cut at arbitrary points, and supplies the
 * handshake key and the frame headers for the other direction. Reader::feed() collects a header,
 * has start_frame() check it, unmasks the payload inside the caller's buffer and passes pings and
 * finished text to the sink. Header, mask position, UTF-8 state and stored pieces carry over from
 * one call to the next. A close frame or a broken rule takes the reader out of its open state, and
 * feed() then consumes nothing more.
 */
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <zell/relay/websocket.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zell::relay::ws {

namespace {

bool is_control(Opcode op) {
  return (static_cast<unsigned>(op) & 0x8) != 0;
}

std::uint64_t big_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// XORs with the key, starting `at` bytes into it; eight bytes at a time.
void unmask(char* data, std::size_t size, const std::array<unsigned char, 4>& key, std::size_t at) {
  unsigned char k[8];
  // The key turned to its current position and laid out twice: with `at` 3 the bytes are key 3, 0,
  // 1, 2 and the same again. Eight is a multiple of four, so one word fits at each step.
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(at + i) & 3];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= k64;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i & 3]);
}

}  // namespace

bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1013) return code < 1004 || code > 1006;
  return code >= 3000 && code <= 4999;
}

// True means no error so far, not a finished text; complete() tells that. A sequence may be cut
// between calls: E2 82 leaves need_ at 1, and a later AC brings it to 0. After an error it returns
// false at once.
bool Utf8::feed(const char* data, std::size_t size) {
  if (bad_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    if (need_ == 0) {
#ifdef __SSE2__
      // The fast skips run just between sequences: within one, an ASCII byte is an error and must
      // be seen.
      while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(v) != 0) break;
        i += 16;
      }
#endif
      while (i + 8 <= size) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == size) break;
      const unsigned char c = p[i++];
      if (c < 0x80) continue;
      if (c < 0xC2) {
        bad_ = true;
      } else if (c < 0xE0) {
        need_ = 1;
      } else if (c < 0xF0) {
        need_ = 2;
        lo_ = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi_ = c == 0xED ? 0x9F : 0xBF;  // no surrogates
      } else if (c < 0xF5) {
        need_ = 3;
        lo_ = c == 0xF0 ? 0x90 : 0x80;
        hi_ = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
      } else {
        bad_ = true;
      }
    } else {
      const unsigned char c = p[i++];
      if (c < lo_ || c > hi_) {
        bad_ = true;
      } else {
        // The narrowed range holds for the first byte after the lead; the rest take 80 to BF. A
        // two-byte lead sets no range of its own and relies on this reset.
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
      }
    }
    if (bad_) return false;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  Utf8 check;
  return check.feed(text.data(), text.size()) && check.complete();
}

std::string accept_key(std::string_view key) {
  // Beast's own digest, as its WebSocket handshake uses: a crypto library's
  // start-up alone would cost the process megabytes.
  namespace detail = boost::beast::detail;
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context context;
  detail::init(context);
  detail::update(context, key.data(), key.size());
  detail::update(context, guid.data(), guid.size());
  unsigned char digest[detail::sha1_context::digest_size];
  detail::finish(context, digest);
  std::string out(detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

std::size_t write_header(Opcode opcode, std::size_t length, unsigned char* out) {
  // The final bit is set and the mask bit stays clear, as a server must send. `out` needs room for
  // 10 bytes; a length of 300 gives 126, 0x01, 0x2C after the first byte and returns 4.
  out[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
  if (length < 126) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  std::size_t bytes = 2;
  if (length < 65536) {
    out[1] = 126;
    bytes = 2;
  } else {
    out[1] = 127;
    bytes = 8;
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    out[2 + i] = static_cast<unsigned char>(length >> (8 * (bytes - 1 - i)));
  }
  return 2 + bytes;
}

void Reader::fail(std::uint16_t code) {
  state_ = State::failed;
  code_ = code;
}

// The checks run in the order a frame's header is read: opcode and reserved
// bits, the mask, a length in its shortest form, and the size limit.
bool Reader::start_frame() {
  const unsigned char b0 = head_[0];
  const unsigned char b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  const bool reserved_bits = (b0 & 0x70) != 0;
  opcode_ = static_cast<Opcode>(b0 & 0x0F);
  const unsigned short_length = b1 & 0x7F;

  switch (opcode_) {
    case Opcode::text:
    case Opcode::binary:
      if (continued_ || reserved_bits) return fail(close_code::protocol_error), false;
      break;
    case Opcode::cont:
      if (!continued_ || reserved_bits) return fail(close_code::protocol_error), false;
      break;
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      // Control frames may not be split, and 126 or 127 here would announce a longer length field.
      if (!fin_ || short_length > 125 || reserved_bits) {
        return fail(close_code::protocol_error), false;
      }
      break;
    default:
      return fail(close_code::protocol_error), false;
  }
  if ((b1 & 0x80) == 0) return fail(close_code::protocol_error), false;

  std::size_t at = 2;
  length_ = short_length;
  if (short_length == 126) {
    length_ = big_endian(&head_[2], 2);
    at = 4;
    if (length_ < 126) return fail(close_code::protocol_error), false;
  } else if (short_length == 127) {
    length_ = big_endian(&head_[2], 8);
    at = 10;
    if (length_ < 65536) return fail(close_code::protocol_error), false;
  }
  std::copy_n(&head_[at], 4, key_.begin());
  key_at_ = 0;
  remain_ = length_;

  if (!is_control(opcode_)) {
    // Control frames may arrive between the fragments of a message, so they leave its type, size
    // and UTF-8 state alone.
    if (opcode_ != Opcode::cont) {
      message_ = opcode_;
      message_size_ = 0;
      utf8_.reset();
    }
    // Compared by subtraction so that a huge length cannot wrap the sum. With a limit of 1000 and
    // 900 bytes counted, a frame of 101 is refused before its payload is read.
    if (length_ > max_message_ - message_size_) return fail(close_code::too_big), false;
    message_size_ += length_;
    continued_ = !fin_;
  } else if (pieces_) {
    pieces_->control.clear();
  }
  in_frame_ = true;
  return true;
}

Reader::Pieces& Reader::pieces() {
  if (!pieces_) pieces_ = std::make_unique<Pieces>();
  return *pieces_;
}

std::string Reader::take_piece(std::string Pieces::*which) {
  if (!pieces_) return {};
  std::string piece = std::exchange((*pieces_).*which, std::string());
  // An idle socket keeps no buffer.
  if (pieces_->message.empty() && pieces_->control.empty()) pieces_.reset();
  return piece;
}

bool Reader::end_control(Sink& sink) {
  const std::string payload = take_piece(&Pieces::control);
  switch (opcode_) {
    case Opcode::ping:
      sink.on_ping(payload);
      return true;
    case Opcode::close: {
      if (payload.empty()) {
        state_ = State::closed;
        code_ = close_code::normal;
        return false;
      }
      // A close code takes two bytes, so one alone is malformed; none at all is allowed and counts
      // as normal.
      if (payload.size() == 1) return fail(close_code::protocol_error), false;
      const auto code = static_cast<std::uint16_t>(
          big_endian(reinterpret_cast<const unsigned char*>(payload.data()), 2));
      if (!valid_close_code(code) || !valid_utf8(payload.substr(2))) {
        return fail(close_code::protocol_error), false;
      }
      state_ = State::closed;
      code_ = code;
      return false;
    }
    default:  // a pong: the read itself was the sign of life
      return true;
  }
}

bool Reader::end_frame(Sink& sink) {
  in_frame_ = false;
  if (is_control(opcode_)) return end_control(sink);
  // Binary messages end here unseen by the sink. A character may span fragments, so completeness
  // is checked at the last one.
  if (!fin_ || message_ != Opcode::text) return true;
  if (!utf8_.complete()) return fail(close_code::bad_payload), false;
  return sink.on_text(take_piece(&Pieces::message));
}

// Returns how many bytes were used. When the sink stops the reading, the caller keeps the rest and
// feeds it later; those bytes are still masked.
std::size_t Reader::feed(std::span<char> data, Sink& sink) {
  char* p = data.data();
  char* const end = p + data.size();
  while (state_ == State::open) {
    if (!in_frame_) {
      if (p == end) break;
      while (head_size_ < 2 && p != end) head_[head_size_++] = static_cast<unsigned char>(*p++);
      if (head_size_ < 2) break;
      const unsigned short_length = head_[1] & 0x7F;
      const std::size_t need = 2 +
                               (short_length == 126   ? 2
                                : short_length == 127 ? 8
                                                      : 0) +
                               ((head_[1] & 0x80) ? 4 : 0);
      while (head_size_ < need && p != end) head_[head_size_++] = static_cast<unsigned char>(*p++);
      if (head_size_ < need) break;
      // Cleared before the check so that the next header starts afresh; the bytes themselves stay
      // in head_ for start_frame().
      head_size_ = 0;
      if (!start_frame()) break;
    }

    // An empty frame has a `take` of 0 and still runs through to its end; a payload cut short
    // leaves the loop with remain_ above 0 and resumes at key_at_.
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(remain_, static_cast<std::uint64_t>(end - p)));
    unmask(p, take, key_, key_at_);
    key_at_ = static_cast<std::uint8_t>((key_at_ + take) & 3);
    remain_ -= take;
    if (is_control(opcode_)) {
      pieces().control.append(p, take);
    } else if (message_ == Opcode::text) {
      if (!utf8_.feed(p, take)) {
        fail(close_code::bad_payload);
        break;
      }
      // A message that is one frame and arrived whole goes out from where it lies.
      if (remain_ == 0 && fin_ && opcode_ == Opcode::text && take == length_) {
        // Both steps come before the callback: if it returns false, the count returned already
        // includes this message.
        in_frame_ = false;
        p += take;
        if (!utf8_.complete()) {
          fail(close_code::bad_payload);
          break;
        }
        if (!sink.on_text({p - take, take})) break;
        continue;
      }
      pieces().message.append(p, take);
    }
    p += take;
    if (remain_ != 0) break;
    if (!end_frame(sink)) break;
  }
  return static_cast<std::size_t>(p - data.data());
}

}  // namespace zell::relay::ws
