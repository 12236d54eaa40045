// WebSocket framing as the relay speaks it, with no sockets in it: reading
// what a client sends, frame by frame, and the pieces of its own frames.
//
// The relay frames itself rather than use a library's WebSocket stream: such
// a stream keeps its buffers for every socket while it is open and frames
// each message once per recipient. Here an outgoing message is framed once
// and its bytes are shared by every recipient's gather write, reads land in
// one buffer per event loop, and an idle socket holds no buffer at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zell::relay::ws {

enum class Opcode : std::uint8_t {
  cont = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t bad_payload = 1007;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

// A code a peer may put in its close frame.
bool valid_close_code(std::uint16_t code);

// UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing past
// U+10FFFF), checked piece by piece so that a bad byte is caught as soon as
// it arrives, even in the middle of a fragmented message.
class Utf8 {
 public:
  // False once the bytes so far cannot begin valid UTF-8.
  bool feed(const char* data, std::size_t size);
  // True when everything fed so far ends on a whole character.
  bool complete() const { return !bad_ && need_ == 0; }
  void reset() { *this = Utf8{}; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still due
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;
  bool bad_ = false;
};

bool valid_utf8(std::string_view text);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// The head of an unmasked frame with FIN set; `out` needs max_header bytes.
inline constexpr std::size_t max_header = 10;
std::size_t write_header(Opcode opcode, std::size_t length, unsigned char* out);

// Reads the frames one client sends. Text messages come out whole; binary
// messages are checked like any other and dropped, since nothing the relay
// knows travels in them; pings are handed on for the answer. The first fault
// ends reading with the close code to fail the connection with: 1002 for a
// breach of the framing rules, 1007 for a text message that is not UTF-8,
// 1009 for a message past the size limit. A close frame from the peer ends it
// with the code to answer with.
class Reader {
 public:
  class Sink {
   public:
    // One whole text message; returning false pauses the reader right after it.
    virtual bool on_text(std::string_view text) = 0;
    virtual void on_ping(std::string_view payload) = 0;

   protected:
    ~Sink() = default;
  };

  enum class State : std::uint8_t { open, closed, failed };

  explicit Reader(std::size_t max_message) : max_message_(max_message) {}

  // Reads `data`, unmasking it in place; a frame cut off at the end is kept
  // for the next call. Returns the bytes used: all of them, unless the sink
  // paused or reading ended, and then the rest is for a later call (paused) or
  // for nobody (ended).
  std::size_t feed(std::span<char> data, Sink& sink);

  State state() const { return state_; }
  // Closed: the code to echo (1000 when the peer named none). Failed: the
  // code to fail with.
  std::uint16_t close_code() const { return code_; }

 private:
  bool start_frame();
  bool end_frame(Sink& sink);
  bool end_control(Sink& sink);
  void fail(std::uint16_t code);

  std::size_t max_message_;
  State state_ = State::open;
  std::uint16_t code_ = 0;

  // The header of the frame in progress, while it is incomplete.
  std::array<unsigned char, 14> head_{};
  std::uint8_t head_size_ = 0;

  // The frame in progress.
  bool in_frame_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::cont;
  std::uint64_t length_ = 0;
  std::uint64_t remain_ = 0;
  std::array<unsigned char, 4> key_{};
  std::uint8_t key_at_ = 0;

  // The message in progress.
  bool continued_ = false;  // a data frame without FIN came: continuations are due
  Opcode message_ = Opcode::cont;
  std::uint64_t message_size_ = 0;
  Utf8 utf8_;

  // Held only while a message or a control frame arrives in pieces.
  struct Pieces {
    std::string message;  // a text message that does not arrive in one piece
    std::string control;  // the payload of the control frame in progress
  };
  Pieces& pieces();
  // Takes one of them out; the pieces go once both are empty.
  std::string take_piece(std::string Pieces::*which);
  std::unique_ptr<Pieces> pieces_;
};

}  // namespace zell::relay::ws
