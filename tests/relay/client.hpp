// Test clients for a relay on loopback. Every wait has a deadline.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
// Readable failures in tests.
inline void PrintTo(const object& o, std::ostream* os) {
  *os << serialize(o);
}
}  // namespace boost::json

namespace zell::relay::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one read brought.
struct Incoming {
  enum class Kind { message, timeout, closed };
  Kind kind = Kind::timeout;
  std::string text;
  bool binary = false;
  std::uint16_t close_code = 0;  // the relay's close code, 0 when none arrived
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/ws. A receive buffer of a few KB makes a
  // slow reader whose kernel buffers fill quickly.
  explicit WsClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);

  bool connected() const { return connected_; }

  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);

  // The next message within `within`. On a timeout the read stays pending, so
  // a later call picks up where this one left off.
  Incoming read(std::chrono::milliseconds within = 5s);
  // The next message parsed as a JSON object; an empty object when none came.
  boost::json::object read_json(std::chrono::milliseconds within = 5s);

  // Sends "join" and returns the relay id from "welcome" (empty on failure).
  std::string join(std::string_view room);
  bool send_msg(std::string_view d, std::optional<std::string_view> to = std::nullopt);

  // True when nothing arrives within `within`.
  bool silent(std::chrono::milliseconds within) {
    return read(within).kind == Incoming::Kind::timeout;
  }

 private:
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds within);
  bool write(std::string_view data, bool binary);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool reading_ = false;
  std::optional<Incoming> ready_;
};

// A WebSocket client of raw bytes on a plain socket, for frames no proper
// client sends and for reading exactly what the relay writes.
class RawClient {
 public:
  struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
  };

  // Connects and sends `request`, by default a sound upgrade to "/ws"; reads
  // the answer's head. A small receive buffer makes a reader whose kernel
  // buffers fill quickly. write() may run on one thread while another reads.
  explicit RawClient(std::uint16_t port, std::string_view request = {},
                     std::optional<int> receive_buffer = std::nullopt);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  bool upgraded() const { return answer_.starts_with("HTTP/1.1 101 "); }
  // The head of the HTTP answer, empty when none came.
  const std::string& answer() const { return answer_; }
  // What came after that head and was not taken as frames.
  const std::string& rest() const { return in_; }

  bool write(std::string_view bytes);
  // The next frame from the relay, unless the time runs out or the socket ends.
  std::optional<ServerFrame> read_frame(std::chrono::milliseconds within = 5s);
  // True when the relay ends the connection within `within` (after any frames).
  bool ends(std::chrono::milliseconds within = 5s);
  // Sends "join" and returns the relay id from "welcome" (empty on failure).
  std::string join(std::string_view room);

 private:
  // More bytes into in_; false on a timeout or the end.
  bool fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string in_;
  std::string answer_;
  bool ended_ = false;
};

// One GET (or another method) over a fresh connection.
std::optional<boost::beast::http::response<boost::beast::http::string_body>> http_request(
    std::uint16_t port, std::string_view target,
    std::vector<std::pair<std::string, std::string>> fields = {},
    boost::beast::http::verb method = boost::beast::http::verb::get);

// A valid room id.
inline std::string room_id(char c = 'A') {
  return std::string(22, c);
}

}  // namespace zell::relay::test
