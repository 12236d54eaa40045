#include "sessions.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

namespace zell::relay {

namespace asio = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t shrink_above = 16 * 1024;

bool is_ws_path(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  return target && target->encoded_path() == "/ws";
}

}  // namespace

// HTTP ----------------------------------------------------------------------

HttpSession::HttpSession(asio::ip::tcp::socket socket, Context& context)
    : stream_(std::move(socket)), context_(context) {
  context_.connections.add(*this);
}

HttpSession::~HttpSession() {
  context_.connections.remove(*this);
}

void HttpSession::shutdown() {
  if (!handed_over_) stream_.close();
}

void HttpSession::do_read() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(context_.settings.max_header_bytes));
  stream_.expires_after(context_.settings.header_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec || context_.connections.closing()) return;

  Request request = parser_->release();
  if (websocket::is_upgrade(request) && is_ws_path(request)) {
    handed_over_ = true;
    context_.connections.remove(*this);
    stream_.expires_never();
    std::make_shared<WsSession>(std::move(stream_), context_)->start(std::move(request));
    return;
  }

  response_ = context_.site.answer(request);
  stream_.expires_after(context_.settings.response_timeout);
  http::async_write(stream_, response_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
}

void HttpSession::on_write(beast::error_code ec, std::size_t) {
  if (ec) return;
  if (!response_.keep_alive()) {
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  response_ = {};
  do_read();
}

// WebSocket -----------------------------------------------------------------

WsSession::WsSession(beast::tcp_stream stream, Context& context)
    : ws_(std::move(stream)), context_(context), join_timer_(ws_.get_executor()) {
  context_.connections.add(*this);
}

WsSession::~WsSession() {
  context_.connections.remove(*this);
}

void WsSession::start(Request request) {
  const Settings& s = context_.settings;
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = s.handshake_timeout;
  // Beast pings after half the idle time and gives up after the whole.
  timeout.idle_timeout = 2 * s.ping_interval;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  ws_.read_message_max(s.max_message);
  // Every frame leaves as one message, whatever its size.
  ws_.auto_fragment(false);
  ws_.text(true);

  request_ = std::move(request);
  ws_.async_accept(request_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
}

void WsSession::on_accept(beast::error_code ec) {
  request_ = {};
  if (ec || context_.connections.closing()) return stop();
  join_timer_.expires_after(context_.settings.join_timeout);
  join_timer_.async_wait([weak = weak_from_this()](beast::error_code timer_ec) {
    if (timer_ec) return;
    if (auto self = weak.lock(); self && !self->joined_) self->stop();
  });
  do_read();
}

void WsSession::do_read() {
  ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
}

void WsSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) return stop();
  if (stopped_) return;
  // Binary messages carry nothing the protocol knows; Beast has already
  // checked that text messages are UTF-8.
  if (ws_.got_text()) {
    const auto data = buffer_.cdata();
    context_.registry.receive(member_, {static_cast<const char*>(data.data()), data.size()});
    if (!joined_ && member_.joined()) {
      joined_ = true;
      join_timer_.cancel();
    }
  }
  buffer_.consume(buffer_.size());
  // One large message must not keep its buffer for the life of the socket.
  if (buffer_.capacity() > shrink_above) buffer_.shrink_to_fit();
  do_read();
}

void WsSession::send(const Frame& frame) {
  if (stopped_ || behind_) return;
  if (queued_bytes_ + frame.size() > context_.settings.max_send_queue) {
    // Called from inside the registry: close later, never from here.
    behind_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->stop(); });
    return;
  }
  queue_.push_back(frame);
  queued_bytes_ += frame.size();
  if (!writing_) do_write();
}

void WsSession::do_write() {
  writing_ = true;
  const std::string_view text = queue_.front().text();
  ws_.async_write(asio::buffer(text.data(), text.size()),
                  beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
}

void WsSession::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) return stop();
  queued_bytes_ -= queue_.front().size();
  queue_.pop_front();
  if (!stopped_ && !queue_.empty()) do_write();
}

void WsSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  context_.registry.leave(member_);
  join_timer_.cancel();
  beast::get_lowest_layer(ws_).close();
}

}  // namespace zell::relay
