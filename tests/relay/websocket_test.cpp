// The frame reader and the relay's own frames, with no sockets: the
// conformance table fed whole, byte by byte and in odd chunks.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <zell/relay/frame.hpp>
#include <zell/relay/websocket.hpp>

#include "conformance.hpp"

namespace zell::relay::test {
namespace {

// A `close` of 0 means the reader was still open when the input ran out. The defaulted comparison
// covers all three fields, so a stray pong fails a case as surely as a wrong message.
struct Outcome {
  std::vector<std::string> delivered;
  std::vector<std::string> pongs;
  std::uint16_t close = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, giving
// counts in place of raw payloads.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{delivered " << o.delivered.size() << ", pongs " << o.pongs.size() << ", close "
      << o.close << "}";
}

struct Recorder : ws::Reader::Sink {
  Outcome outcome;
  bool pause_after_each = false;

  // Each message must be a JSON object with a string under "d"; anything else throws and fails the
  // test. Returning false asks the reader to pause after this message.
  bool on_text(std::string_view text) override {
    const auto v = boost::json::parse(text);
    outcome.delivered.emplace_back(v.at("d").as_string());
    return !pause_after_each;
  }
  void on_ping(std::string_view payload) override { outcome.pongs.emplace_back(payload); }
};

// Feeds `bytes` in pieces of `chunk` (0: all at once) and reports what came out.
Outcome read_all(std::string bytes, std::size_t chunk) {
  ws::Reader reader(64 * 1024);
  Recorder sink;
  // With 17 bytes and a chunk of 7 the pieces are 7, 7 and 3. Empty input never enters the loop,
  // so a step of 0 does no harm.
  const std::size_t step = chunk == 0 ? bytes.size() : chunk;
  for (std::size_t at = 0; at < bytes.size() && reader.state() == ws::Reader::State::open;) {
    const std::size_t n = std::min(step, bytes.size() - at);
    const std::size_t used = reader.feed({bytes.data() + at, n}, sink);
    // This sink never pauses, so an open reader must take the whole piece. One that has just
    // closed may stop short, hence the condition.
    if (reader.state() == ws::Reader::State::open) {
      EXPECT_EQ(used, n);
    }
    at += n;
  }
  if (reader.state() != ws::Reader::State::open) sink.outcome.close = reader.close_code();
  return sink.outcome;
}

TEST(FrameReader, ConformanceTable) {
  for (const Case& c : conformance_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome expected{c.delivered, c.pongs, c.close};
    // The outcome must not depend on where the input is cut, even inside a header or a multi-byte
    // character.
    EXPECT_EQ(read_all(c.bytes, 0), expected) << "whole";
    EXPECT_EQ(read_all(c.bytes, 1), expected) << "byte by byte";
    EXPECT_EQ(read_all(c.bytes, 7), expected) << "in pieces of 7";
  }
}

TEST(FrameReader, APausedReaderHandsBackTheRest) {
  // Two whole frames and the first four bytes of a third.
  std::string bytes = frame(msg("a")) + frame(msg("b")) + frame(msg("c")).substr(0, 4);
  ws::Reader reader(64 * 1024);
  Recorder sink;
  sink.pause_after_each = true;
  const std::size_t first = reader.feed(bytes, sink);
  EXPECT_EQ(sink.outcome.delivered, std::vector<std::string>{"a"});
  // The count ends exactly at the frame boundary, so the caller can feed the remainder again
  // without losing or repeating a byte.
  EXPECT_EQ(first, frame(msg("a")).size());

  const std::string rest = bytes.substr(first);
  bytes = rest;
  const std::size_t second = reader.feed(bytes, sink);
  EXPECT_EQ(sink.outcome.delivered, (std::vector<std::string>{"a", "b"}));
  sink.pause_after_each = false;
  std::string tail = bytes.substr(second);
  EXPECT_EQ(reader.feed(tail, sink), tail.size());  // the cut frame is kept
  EXPECT_EQ(sink.outcome.delivered.size(), 2u);
}

TEST(FrameReader, Utf8Table) {
  // The false rows cover a stray continuation byte, overlong forms (e0 9f bf would be U+07FF), a
  // surrogate, values above U+10FFFF and cut sequences. The long rows place the fault after a run
  // of ASCII.
  const std::vector<std::pair<std::string, bool>> table = {
      {"", true},
      {"plain ascii, long enough for the eight-byte path", true},
      {"\x7f", true},
      {"\xc2\x80\xdf\xbf", true},                  // the ends of the two-byte range
      {"\xe0\xa0\x80\xef\xbf\xbf", true},          // three bytes
      {"\xed\x9f\xbf\xee\x80\x80", true},          // either side of the surrogates
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // four bytes up to U+10FFFF
      {"\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xc3", false},
      {"abcdefgh\xff", false},
      {"sixteen bytes!!!\xc3\xa9 and after", true},  // past the sixteen-byte path
      {"sixteen bytes!!!sixteen bytes!!!\xc3", false},
      {"sixteen bytes!!!\xff", false},
  };
  for (const auto& [text, valid] : table) {
    EXPECT_EQ(ws::valid_utf8(text), valid) << testing::PrintToString(text);
    // The same verdict one byte at a time.
    ws::Utf8 check;
    bool ok = true;
    // feed stands left of && so that it runs for every byte, even after a failure. A lone c3 is
    // accepted as a start, and only complete() turns it down.
    for (const char c : text) ok = check.feed(&c, 1) && ok;
    EXPECT_EQ(ok && check.complete(), valid) << testing::PrintToString(text);
  }
}

TEST(Handshake, AcceptKeyOfTheSampleNonce) {
  // The pair is the worked example from RFC 6455.
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(OutgoingFrames, HeadersUseTheShortestLengthAndCopiesShareTheBytes) {
  // 0x81 is a final text frame. Up to 125 the length sits in the second byte; 126 announces two
  // big-endian bytes and 127 eight. Heads with zero bytes need an explicit length, or the string
  // would end at the first one.
  const std::vector<std::pair<std::size_t, std::string>> table = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& [size, head] : table) {
    const Frame f(std::string(size, 'x'));
    EXPECT_EQ(f.size(), size);
    EXPECT_EQ(f.wire().substr(0, head.size()), head) << size;
    EXPECT_EQ(f.wire().size(), head.size() + size);
    EXPECT_EQ(f.text(), std::string(size, 'x'));
  }
  const Frame pong("hi", Frame::Kind::pong);
  EXPECT_EQ(pong.wire(), "\x8a\x02hi");

  const Frame a(std::string("shared"));
  Frame b = a;
  const Frame c = std::move(b);
  // Equal addresses show that neither the copy nor the move duplicated the buffer.
  EXPECT_EQ(a.wire().data(), c.wire().data());
}

}  // namespace
}  // namespace zell::relay::test
