#include "client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zell::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

const tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

}  // namespace

template <class Done>
bool WsClient::run_until(Done done, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    io_.restart();
    io_.run_one_for(deadline - now);
  }
  return true;
}

WsClient::WsClient(std::uint16_t port, std::optional<int> receive_buffer) : ws_(io_) {
  auto& stream = beast::get_lowest_layer(ws_);
  beast::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  if (ec) return;
  if (receive_buffer) {
    stream.socket().set_option(asio::socket_base::receive_buffer_size(*receive_buffer), ec);
  }
  bool done = false;
  stream.expires_after(5s);
  stream.async_connect(loopback(port), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until([&] { return done; }, 5s) || ec) return;
  stream.expires_never();
  stream.socket().set_option(tcp::no_delay(true), ec);

  websocket::stream_base::timeout timeout =
      websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeout.handshake_timeout = 5s;
  ws_.set_option(timeout);
  done = false;
  ws_.async_handshake("127.0.0.1", "/ws", [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  connected_ = run_until([&] { return done; }, 5s) && !ec;
}

bool WsClient::write(std::string_view data, bool binary) {
  if (!connected_) return false;
  ws_.binary(binary);
  bool done = false;
  beast::error_code ec;
  ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until([&] { return done; }, 5s)) {
    // Nothing may keep pointing at `done` once this returns.
    beast::get_lowest_layer(ws_).close();
    run_until([&] { return done; }, 5s);
    return false;
  }
  return !ec;
}

bool WsClient::send_text(std::string_view text) {
  return write(text, false);
}
bool WsClient::send_binary(std::string_view bytes) {
  return write(bytes, true);
}

Incoming WsClient::read(std::chrono::milliseconds within) {
  if (!connected_) {
    Incoming closed;
    closed.kind = Incoming::Kind::closed;
    return closed;
  }
  if (!reading_ && !ready_) {
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      Incoming in;
      if (ec) {
        in.kind = Incoming::Kind::closed;
        in.close_code = ws_.reason().code;
      } else {
        in.kind = Incoming::Kind::message;
        in.text = beast::buffers_to_string(buffer_.data());
        in.binary = ws_.got_binary();
        buffer_.consume(buffer_.size());
      }
      ready_ = std::move(in);
    });
  }
  if (!run_until([&] { return ready_.has_value(); }, within)) return Incoming{};
  Incoming in = std::move(*ready_);
  ready_.reset();
  if (in.kind == Incoming::Kind::closed) connected_ = false;
  return in;
}

json::object WsClient::read_json(std::chrono::milliseconds within) {
  const Incoming in = read(within);
  if (in.kind != Incoming::Kind::message) return {};
  json::error_code ec;
  json::value v = json::parse(in.text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

std::string WsClient::join(std::string_view room) {
  if (!send_text(json::serialize(json::object{{"t", "join"}, {"room", room}}))) return {};
  const json::object welcome = read_json();
  const json::value* t = welcome.if_contains("t");
  const json::value* id = welcome.if_contains("id");
  if (!t || *t != "welcome" || !id || !id->is_string()) return {};
  return std::string(id->get_string());
}

bool WsClient::send_msg(std::string_view d, std::optional<std::string_view> to) {
  json::object frame{{"t", "msg"}};
  if (to) frame["to"] = *to;
  frame["d"] = d;
  return send_text(json::serialize(frame));
}

std::optional<http::response<http::string_body>> http_request(
    std::uint16_t port, std::string_view target,
    std::vector<std::pair<std::string, std::string>> fields, http::verb method) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : fields) req.set(name, value);
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  beast::flat_buffer buffer;
  bool ok = false;

  stream.expires_after(5s);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return;
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code rec, std::size_t) { ok = !rec; });
    });
  });
  io.run_for(10s);
  if (!ok) return std::nullopt;
  return parser.release();
}

}  // namespace zell::relay::test
