// The socket side: one HTTP connection, and the WebSocket it may become.
// Everything the protocol decides happens in the Registry; these classes only
// read, write and keep time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "context.hpp"

namespace zell::relay {

namespace beast = boost::beast;

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Context& context);
  ~HttpSession();

  void start() { do_read(); }
  void shutdown() override;

 private:
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void on_write(beast::error_code ec, std::size_t bytes);

  beast::tcp_stream stream_;
  Context& context_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::empty_body>> parser_;
  Response response_;
  bool handed_over_ = false;
};

// Implements the write path for the registry: a queue of shared frames,
// bounded by bytes, written one message at a time.
class WsSession : public std::enable_shared_from_this<WsSession>, public Connection, public Outbox {
 public:
  WsSession(beast::tcp_stream stream, Context& context);
  ~WsSession();

  void start(Request request);
  void send(const Frame& frame) override;
  void shutdown() override { stop(); }

 private:
  void on_accept(beast::error_code ec);
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void do_write();
  void on_write(beast::error_code ec, std::size_t bytes);
  // Leaves the room and closes the socket; the pending operations then end.
  void stop();

  beast::websocket::stream<beast::tcp_stream> ws_;
  Context& context_;
  Request request_;
  beast::flat_buffer buffer_;
  boost::asio::steady_timer join_timer_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool joined_ = false;
  bool behind_ = false;  // the queue overflowed; the close is on its way
  bool stopped_ = false;
  Member member_{*this};  // last: leaves its room before the rest goes
};

}  // namespace zell::relay
