/*
 * Runs one HTTP connection as a chain of asynchronous steps. Bytes gather in a buffer until a
 * request head is whole; then the site's answer is written, or the WebSocket handshake begins.
 * After an answer the chain starts over for the next request, or drains the socket when the
 * connection is not kept alive. After a completed handshake the socket and any bytes already read
 * pass to a WsSession.
 */
#include "http_session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/write.hpp>
#include <zell/relay/websocket.hpp>

#include "ws_session.hpp"

namespace zell::relay {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpSession::HttpSession(tcp::socket socket, Loop& loop) : stream_(std::move(socket)), loop_(loop) {
  loop_.connections.add(*this);
}

HttpSession::~HttpSession() {
  loop_.connections.remove(*this);
}

void HttpSession::shutdown() {
  if (!handed_over_) stream_.close();
}

void HttpSession::do_read() {
  head_.emplace(loop_.settings.max_header_bytes);
  // Set once per request head and not renewed by read_head(), so a client sending one byte at a
  // time gains no extra time.
  stream_.expires_after(loop_.settings.header_timeout);
  read_head();
}

void HttpSession::read_head() {
  if (loop_.connections.closing()) return;
  const auto data = buffer_.cdata();
  std::size_t used = 0;
  // Buffered bytes are parsed before the socket is read, since a pipelined request may already be
  // there whole; waiting for more input first could stall it until the deadline.
  const auto step = head_->read({static_cast<const char*>(data.data()), data.size()}, used);
  buffer_.consume(used);
  if (step == HeadReader::Step::request) return on_request(head_->take_request());
  // Said once, then the connection ends: what follows the head is not read.
  if (step == HeadReader::Step::refused) return answer(head_->take_refusal());
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                          beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t bytes) {
  buffer_.commit(bytes);
  // The peer closed before sending any of a new head, so this side ends its sending half too. No
  // operation is started after that, which lets the session go.
  if (ec == asio::error::eof && !head_->started()) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec) return;
  read_head();
}

void HttpSession::on_request(const Request& request) {
  if (is_ws_upgrade(request)) return upgrade(request);
  answer(loop_.site.answer(request));
}

void HttpSession::answer(Response response) {
  response_ = std::move(response);
  stream_.expires_after(loop_.settings.response_timeout);
  http::async_write(stream_, response_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
}

void HttpSession::on_write(beast::error_code ec, std::size_t) {
  if (ec) return;
  if (!response_.keep_alive()) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Whatever the client still sends is read and dropped until it goes, so
    // that closing on unread bytes cannot reset the answer away.
    stream_.expires_after(loop_.settings.header_timeout);
    response_ = {};
    return linger({}, 0);
  }
  response_ = {};
  do_read();
}

// Calls itself for each chunk under the one deadline set in on_write(), so a client that keeps
// sending is still cut off after header_timeout.
void HttpSession::linger(beast::error_code ec, std::size_t) {
  if (ec || loop_.connections.closing()) return;
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(1024),
                          beast::bind_front_handler(&HttpSession::linger, shared_from_this()));
}

void HttpSession::upgrade(const Request& request) {
  stream_.expires_after(loop_.settings.handshake_timeout);
  // A refusal goes out as an ordinary answer, whose own deadline replaces the handshake's.
  if (auto refusal = upgrade_refusal(request)) return answer(std::move(*refusal));
  switching_ =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::accept_key(request[http::field::sec_websocket_key]) + "\r\n\r\n";
  asio::async_write(stream_, asio::buffer(switching_),
                    beast::bind_front_handler(&HttpSession::on_upgraded, shared_from_this()));
}

void HttpSession::on_upgraded(beast::error_code ec, std::size_t) {
  if (ec || loop_.connections.closing()) return;
  handed_over_ = true;
  // Off the list before the socket changes owner; the destructor's second remove() then does
  // nothing, because the entry is no longer listed.
  loop_.connections.remove(*this);
  stream_.expires_never();
  const auto early = buffer_.cdata();
  auto session = std::make_shared<WsSession>(stream_.release_socket(), loop_);
  // A client may send frames right behind its upgrade request; those bytes were read into buffer_
  // and would be lost if not passed on.
  session->start({static_cast<const char*>(early.data()), early.size()});
}

}  // namespace zell::relay
