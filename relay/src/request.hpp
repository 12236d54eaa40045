// One request head read from the bytes a client sent, and the checks that
// decide whether it is answered at all or becomes a WebSocket. No sockets.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <optional>
#include <string_view>
#include <zell/relay/site.hpp>

namespace zell::relay {

// Reads one request head; a fresh one for every request of a connection.
// The relay takes no request bodies, so anything that could frame one (a
// Transfer-Encoding, a Content-Length other than 0, folded lines that a proxy
// may read otherwise) is refused, and the bytes behind it are never read as
// another request.
class HeadReader {
 public:
  explicit HeadReader(std::size_t header_limit);

  enum class Step { more, request, refused };
  // Reads what it can of `bytes`, which begin where the last call's `used`
  // ended; `used` is how many it took. After `request` the bytes not taken
  // are what the client sent behind the head.
  Step read(std::string_view bytes, std::size_t& used);
  // True once any byte of the head came.
  bool started() const { return parser_.got_some(); }

  // After `request`.
  Request take_request() { return parser_.release(); }
  // After `refused`: the answer to send before the connection ends.
  Response take_refusal() { return std::move(refusal_); }

 private:
  Step refuse(unsigned status, std::string_view why);

  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
  Response refusal_;
};

// True for an upgrade to a WebSocket at "/ws".
bool is_ws_upgrade(const Request& request);

// Why an upgrade request cannot become a WebSocket, as the answer to send;
// nothing when it can.
std::optional<Response> upgrade_refusal(const Request& request);

// A Sec-WebSocket-Key as RFC 6455 has it: the base64 of 16 bytes.
bool is_websocket_key(std::string_view key);

}  // namespace zell::relay
