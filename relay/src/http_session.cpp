#include "http_session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <zell/relay/websocket.hpp>

#include "ws_session.hpp"

namespace zell::relay {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool is_ws_path(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  return target && target->encoded_path() == "/ws";
}

Response refused(unsigned version, http::status status, std::string_view why) {
  Response res{status, version};
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(why) + "\n";
  res.prepare_payload();
  return res;
}

// Why an upgrade request cannot become a WebSocket, as the answer to send;
// nothing when it can.
std::optional<Response> check_upgrade(const Request& request) {
  const auto bad = [&](std::string_view why) {
    return refused(request.version(), http::status::bad_request, why);
  };
  if (request.version() != 11) return bad("Bad HTTP version");
  if (request.method() != http::verb::get) return bad("Wrong method");
  if (request.find(http::field::host) == request.end()) return bad("Missing Host");
  if (!http::token_list{request[http::field::connection]}.exists("upgrade")) {
    return bad("Missing Connection: upgrade");
  }
  if (!http::token_list{request[http::field::upgrade]}.exists("websocket")) {
    return bad("Missing Upgrade: websocket");
  }
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return bad("Missing Sec-WebSocket-Key");
  if (key->value().size() > 24) return bad("Bad Sec-WebSocket-Key");
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return bad("Missing Sec-WebSocket-Version");
  if (version->value() != "13") {
    Response res = refused(request.version(), http::status::upgrade_required,
                           "Unsupported Sec-WebSocket-Version");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  return std::nullopt;
}

}  // namespace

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
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(loop_.settings.max_header_bytes));
  stream_.expires_after(loop_.settings.header_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec == http::error::header_limit && !loop_.connections.closing()) {
    // Said once, then the connection ends: the rest of the head is not read.
    return answer(refused(11, http::status::request_header_fields_too_large,
                          "Request header fields too large"));
  }
  if (ec || loop_.connections.closing()) return;

  Request request = parser_->release();
  if (beast::websocket::is_upgrade(request) && is_ws_path(request)) return upgrade(request);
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

void HttpSession::linger(beast::error_code ec, std::size_t) {
  if (ec || loop_.connections.closing()) return;
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(1024),
                          beast::bind_front_handler(&HttpSession::linger, shared_from_this()));
}

void HttpSession::upgrade(const Request& request) {
  stream_.expires_after(loop_.settings.handshake_timeout);
  if (auto refusal = check_upgrade(request)) return answer(std::move(*refusal));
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
  loop_.connections.remove(*this);
  stream_.expires_never();
  const auto early = buffer_.cdata();
  auto session = std::make_shared<WsSession>(stream_.release_socket(), loop_);
  session->start({static_cast<const char*>(early.data()), early.size()});
}

}  // namespace zell::relay
