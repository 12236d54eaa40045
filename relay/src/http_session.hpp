// One HTTP connection: plain answers, or the upgrade that turns it into a
// WebSocket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "loop.hpp"
#include "request.hpp"

namespace zell::relay {

namespace beast = boost::beast;

// Each asynchronous operation binds shared_from_this(), so the session lives at least until a
// handler returns without starting another.
class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Loop& loop);
  ~HttpSession();

  // Needs a shared_ptr to own the object already, so the constructor cannot do this itself.
  void start() { do_read(); }
  void shutdown() override;

 private:
  void do_read();
  void read_head();
  void on_read(beast::error_code ec, std::size_t bytes);
  void on_request(const Request& request);
  void on_write(beast::error_code ec, std::size_t bytes);
  void linger(beast::error_code ec, std::size_t bytes);
  void answer(Response response);
  void upgrade(const Request& request);
  void on_upgraded(beast::error_code ec, std::size_t bytes);

  beast::tcp_stream stream_;
  Loop& loop_;
  beast::flat_buffer buffer_;
  // Made anew for each request, while buffer_ carries over what followed the last head.
  std::optional<HeadReader> head_;
  // A member because the write refers to it until on_write() runs.
  Response response_;
  std::string switching_;  // the 101 answer while it is written
  bool handed_over_ = false;
};

}  // namespace zell::relay
