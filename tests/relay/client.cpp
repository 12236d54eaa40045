/*
 * Gives the relay tests three blocking clients with time limits: a WebSocket client on Beast, a
 * client on a bare socket that sends bytes as given and cuts server frames apart itself, and a
 * single HTTP request. WsClient starts asynchronous operations and runs its own io_ until their
 * handlers have set a flag or a result. RawClient polls its socket and collects input in in_. Both
 * connect in the constructor and do not throw on a refused connection: WsClient then leaves
 * connected_ false, RawClient leaves answer_ empty.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Runs handlers one at a time on the calling thread until done() holds. The condition is tested
// before the clock, so a result that is already there counts even when no time is left. A false
// return cancels nothing: the operation is still pending.
template <class Done>
bool WsClient::run_until(Done done, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // A context that has run out of work stays stopped, and without the restart the next run would
    // return at once.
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
  // The size has to be set between open and connect, because the window scaling that depends on it
  // is agreed while connecting.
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
  // The limit set for connecting would otherwise stay active on the socket; from here the
  // WebSocket layer keeps its own timeouts.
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

// The bytes are not copied, which works because the call returns only after the write has finished
// or been aborted. A read left pending by read() may complete during this time; its result then
// waits in ready_.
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
    // Closing makes the write complete with an error, and this second run lets its handler use the
    // locals while they still exist.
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

// Returns a message, a closed result, or a default Incoming when time runs out.
Incoming WsClient::read(std::chrono::milliseconds within) {
  if (!connected_) {
    Incoming closed;
    closed.kind = Incoming::Kind::closed;
    return closed;
  }
  // A read that timed out is still pending, and the stream allows only one at a time. The next
  // call therefore waits for that one, or takes the result that has arrived since.
  if (!reading_ && !ready_) {
    reading_ = true;
    // The handler can outlive this call, so it captures only the object and no locals.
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
        // Without this the next message would be appended to the current one.
        buffer_.consume(buffer_.size());
      }
      ready_ = std::move(in);
    });
  }
  if (!run_until([&] { return ready_.has_value(); }, within)) return Incoming{};
  Incoming in = std::move(*ready_);
  ready_.reset();
  // Cleared only when the close is handed out, so messages come first; later reads report closed
  // at once and writes fail.
  if (in.kind == Incoming::Kind::closed) connected_ = false;
  return in;
}

// A timeout, a close, bad JSON and a value that is not an object all give the same empty object.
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
  // The welcome must be the very next message; anything else makes the join fail with an empty id.
  const json::object welcome = read_json();
  const json::value* t = welcome.if_contains("t");
  const json::value* id = welcome.if_contains("id");
  if (!t || *t != "welcome" || !id || !id->is_string()) return {};
  return std::string(id->get_string());
}

bool WsClient::send_msg(std::string_view d, std::optional<std::string_view> to) {
  json::object frame{{"t", "msg"}};
  // Without a recipient the key is left out altogether, not sent as null.
  if (to) frame["to"] = *to;
  frame["d"] = d;
  return send_text(json::serialize(frame));
}

RawClient::RawClient(std::uint16_t port, std::string_view request,
                     std::optional<int> receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receive_buffer) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // An empty request stands for the normal upgrade; any other text is sent exactly as given.
  if (!write(request.empty() ? std::string_view(upgrade) : request)) return;
  const auto deadline = Clock::now() + 5s;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return;
  }
  answer_ = in_.substr(0, end + 4);
  // Bytes after the blank line may already belong to the first frames, so they stay in in_ for
  // read_frame().
  in_.erase(0, end + 4);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::write(std::string_view bytes) {
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A full send buffer is waited out here. The result of poll can be ignored, since the loop
    // tries again and checks the deadline itself.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// True means that at least one new byte was added to in_. False means either that time ran out or,
// with ended_ set, that the connection is over.
bool RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // An orderly end (0 bytes) and an error such as a reset count alike.
    ended_ = true;
    return false;
  }
}

std::optional<RawClient::ServerFrame> RawClient::read_frame(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    if (in_.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(in_[1]);
      // The low seven bits are the length itself up to 125. 126 means that two more bytes hold it,
      // high byte first: 0x01 0x00 gives 256, with the payload starting at offset 4. 127 means
      // eight more bytes.
      std::size_t length = b1 & 0x7F;
      std::size_t at = 2;
      if (length == 126 && in_.size() >= 4) {
        length = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        at = 4;
      } else if (length == 127 && in_.size() >= 10) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(in_[2 + i]);
        at = 10;
      }
      // at stays 2 until the extra length bytes have arrived, so a long frame is not cut by its
      // marker value.
      if ((b1 & 0x7F) < 126 || at > 2) {
        if (in_.size() >= at + length) {
          ServerFrame f{static_cast<std::uint8_t>(in_[0] & 0x0F), in_.substr(at, length)};
          // Only a complete frame is removed; after a timeout a partial one stays for the next
          // call.
          in_.erase(0, at + length);
          return f;
        }
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Whatever still arrives while waiting is kept in in_, so frames sent before the end can be read
// afterwards.
bool RawClient::ends(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (fill(deadline)) {
  }
  return ended_;
}

std::string RawClient::join(std::string_view room) {
  const std::string text = json::serialize(json::object{{"t", "join"}, {"room", room}});
  // 0x81 marks a final text frame. The second byte holds the mask bit, which a client must set,
  // and the length; the next four are the mask key field. Only lengths below 126 fit, and with 22
  // bytes of JSON around it a plain room name can have up to 103 characters.
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  if (text.size() >= 126 || !write(frame + text)) return {};
  // Other JSON objects that arrive before the welcome are skipped, unlike in WsClient::join.
  for (;;) {
    const auto f = read_frame();
    if (!f) return {};
    json::error_code ec;
    const json::value v = json::parse(f->payload, ec);
    if (ec || !v.is_object()) return {};
    const json::object& o = v.get_object();
    if (o.contains("t") && o.at("t") == "welcome") return std::string(o.at("id").as_string());
  }
}

std::optional<http::response<http::string_body>> http_request(
    std::uint16_t port, std::string_view target,
    std::vector<std::pair<std::string, std::string>> fields, http::verb method) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // set() replaces a field of the same name, so a caller can override the host, and of repeated
  // names the last one wins.
  for (const auto& [name, value] : fields) req.set(name, value);
  http::response_parser<http::string_body> parser;
  // A HEAD reply may announce a length but carries no body, and the parser would wait for one.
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
  // The stream's 5 seconds cover connecting, writing and reading together, so they run out before
  // this outer limit. An HTTP error status is still a response; only a failed exchange gives
  // nullopt.
  io.run_for(10s);
  if (!ok) return std::nullopt;
  return parser.release();
}

}  // namespace zell::relay::test
