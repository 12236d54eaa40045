/*
 * Serves one connection, first as HTTP and, after an upgrade, as a WebSocket. HttpSession reads a
 * request, answers it from the site and reads the next; on an upgrade it passes the bare socket
 * and any bytes read too far to a WsSession. That one feeds what it receives to the frame reader,
 * hands texts to the loop's registry, and queues outgoing frames until the loop calls flush(). If
 * the first "join" names a room of another loop, the session moves there with its descriptor. A
 * session is touched by the thread of its current loop alone, and its state goes from open to
 * closing to closed, or straight to closed.
 */
#include "sessions.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <zell/relay/protocol.hpp>

namespace zell::relay {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One gather write takes at most this many frames.
constexpr std::size_t max_iov = 1024;
// Reads in a row from one socket before the others get their turn.
constexpr int read_rounds = 4;
// A queue that grew past this many entries gives its memory back once empty.
constexpr std::size_t keep_queue = 64;

// The query is not part of the comparison: "/ws?x=1" matches.
bool is_ws_path(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  return target && target->encoded_path() == "/ws";
}

Response refused(const Request& request, http::status status, std::string_view why) {
  Response res{status, request.version()};
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  // The body has to be in place before prepare_payload() takes its length for the header.
  res.body() = std::string(why) + "\n";
  res.prepare_payload();
  return res;
}

// Why an upgrade request cannot become a WebSocket, as the answer to send;
// nothing when it can.
std::optional<Response> check_upgrade(const Request& request) {
  // The checks below run in order, and the first to fail gives the answer.
  const auto bad = [&](std::string_view why) {
    return refused(request, http::status::bad_request, why);
  };
  if (request.version() != 11) return bad("Bad HTTP version");
  if (request.method() != http::verb::get) return bad("Wrong method");
  if (request.find(http::field::host) == request.end()) return bad("Missing Host");
  // Browsers may send a list such as "keep-alive, Upgrade", so one token is searched for rather
  // than the whole value compared.
  if (!http::token_list{request[http::field::connection]}.exists("upgrade")) {
    return bad("Missing Connection: upgrade");
  }
  if (!http::token_list{request[http::field::upgrade]}.exists("websocket")) {
    return bad("Missing Upgrade: websocket");
  }
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return bad("Missing Sec-WebSocket-Key");
  // Sixteen bytes take 24 characters in base64, so a longer value cannot be a key.
  if (key->value().size() > 24) return bad("Bad Sec-WebSocket-Key");
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return bad("Missing Sec-WebSocket-Version");
  if (version->value() != "13") {
    Response res =
        refused(request, http::status::upgrade_required, "Unsupported Sec-WebSocket-Version");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  return std::nullopt;
}

// Owns a descriptor on its way to another loop; closes it if it never arrives.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // The source is left with -1, so one object at a time closes the descriptor.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The caller owns the descriptor from here on and must close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// HTTP ----------------------------------------------------------------------

HttpSession::HttpSession(tcp::socket socket, Loop& loop) : stream_(std::move(socket)), loop_(loop) {
  loop_.connections.add(*this);
}

// After an upgrade the session has already been removed in on_upgraded(), so remove() is called a
// second time for it.
HttpSession::~HttpSession() {
  loop_.connections.remove(*this);
}

// Closing the stream ends the pending operation with an error, and its handler then lets go of the
// session. After the handover the socket belongs to the WsSession.
void HttpSession::shutdown() {
  if (!handed_over_) stream_.close();
}

// A parser takes one message, so each request gets a new one. buffer_ stays, because it may
// already hold the start of the next request. The timeout covers the whole head, not single reads,
// so sending slowly does not extend it.
void HttpSession::do_read() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(loop_.settings.max_header_bytes));
  stream_.expires_after(loop_.settings.header_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  // The client finished cleanly between two requests. On other errors nothing new is started, so
  // the last reference goes and the socket closes.
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec || loop_.connections.closing()) return;

  Request request = parser_->release();
  // An upgrade asked for at another path falls through and gets the site's ordinary answer.
  if (beast::websocket::is_upgrade(request) && is_ws_path(request)) return upgrade(request);

  // Kept in a member because the write runs on after this function has returned.
  response_ = loop_.site.answer(request);
  stream_.expires_after(loop_.settings.response_timeout);
  http::async_write(stream_, response_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
}

// Also follows a refused upgrade, whose response has keep_alive off and therefore ends the
// connection here.
void HttpSession::on_write(beast::error_code ec, std::size_t) {
  if (ec) return;
  if (!response_.keep_alive()) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  // Frees the last body before what may be a long wait for the next request.
  response_ = {};
  do_read();
}

// Nothing may keep a reference to `request`, which ends with on_read(). The accept key is
// therefore copied into switching_, a member that lives until the write is done.
void HttpSession::upgrade(const Request& request) {
  stream_.expires_after(loop_.settings.handshake_timeout);
  if (auto refusal = check_upgrade(request)) {
    response_ = std::move(*refusal);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
    return;
  }
  switching_ =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::accept_key(request[http::field::sec_websocket_key]) + "\r\n\r\n";
  asio::async_write(stream_, asio::buffer(switching_),
                    beast::bind_front_handler(&HttpSession::on_upgraded, shared_from_this()));
}

void HttpSession::on_upgraded(beast::error_code ec, std::size_t) {
  if (ec || loop_.connections.closing()) return;
  // From here shutdown() leaves the socket alone, and this session no longer counts among the
  // loop's connections; the WsSession adds itself instead.
  handed_over_ = true;
  loop_.connections.remove(*this);
  // The handshake deadline must not apply to the socket once it serves the WebSocket.
  stream_.expires_never();
  // A client may send its first frames right behind the request, and they were then read along
  // with it. They are copied, since buffer_ ends with this session.
  const auto early = buffer_.cdata();
  auto session = std::make_shared<WsSession>(stream_.release_socket(), loop_);
  session->start(std::string(static_cast<const char*>(early.data()), early.size()));
}

// WebSocket -----------------------------------------------------------------

WsSession::WsSession(tcp::socket socket, Loop& loop)
    : loop_(&loop),
      socket_(std::move(socket)),
      protocol_(tcp::v4()),
      reader_(loop.settings.max_message) {
  // A bare descriptor does not say whether it is IPv4 or IPv6, and arrive() has to name the
  // protocol to assign it. So it is noted while the socket is still whole.
  beast::error_code ec;
  const tcp::endpoint local = socket_->local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
  loop_->connections.add(*this);
}

WsSession::~WsSession() {
  // loop_ is null between two loops, when no loop has the session in its connections.
  if (loop_) loop_->connections.remove(*this);
}

// Separate from the constructor because the handlers need shared_from_this(). The early bytes came
// before anything still in the socket, so they are consumed first.
void WsSession::start(std::string early) {
  opened_ = heard_ = Clock::now();
  if (!early.empty() && !consume(early)) return;
  read_now();
}

// Reading --------------------------------------------------------------------

void WsSession::heard() {
  // Any received bytes count as a sign of life, not just a pong.
  heard_ = Clock::now();
  pinged_ = false;
}

// Reads straight from the descriptor without blocking. The scratch buffer is shared by the
// sessions of the loop, so consume() must be done with the bytes, or have copied them, before it
// returns.
void WsSession::read_now() {
  if (state_ == State::closed) return;
  std::vector<char>& buffer = loop_->scratch;
  const int fd = socket_->native_handle();
  for (int round = 0; round < read_rounds;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      heard();
      // False means closed or on the move. After finish_move() the other loop's thread may already
      // be using this session, so nothing of it is touched again here.
      if (!consume({buffer.data(), static_cast<std::size_t>(n)})) return;
      // A short read emptied the socket; anything later wakes the wait.
      if (static_cast<std::size_t>(n) < buffer.size()) return wait_readable();
      ++round;
      continue;
    }
    // Zero is the peer's end of the stream, which also ends a closing handshake. An interrupted
    // call below is repeated and does not count as a round.
    if (n == 0) return abort();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_readable();
    return abort();
  }
  // Still more: the other sockets of the loop get their turn first.
  asio::post(loop_->io, [self = shared_from_this()] { self->read_now(); });
}

void WsSession::wait_readable() {
  socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->read_now();
  });
}

// Feeds the reader, which calls on_text() and on_ping() as frames complete. Those calls can close
// the session, so the state is looked at again afterwards. The result says whether the caller
// should go on reading.
bool WsSession::consume(std::span<char> data) {
  if (state_ == State::closed) return false;
  if (state_ == State::closing) return true;  // only waiting for the peer to go
  const std::size_t used = reader_.feed(data, *this);
  if (state_ == State::closed) return false;
  if (reader_.state() != ws::Reader::State::open) {
    // The reader has met a close frame or an error. Reading goes on after this, so that the peer's
    // end is noticed; its data is ignored.
    close_with(reader_.close_code());
    return true;
  }
  if (moving_to_) {
    // The reader stopped at the "join", and the rest is for the new loop. Of 300 bytes with 40
    // used, 260 are copied, because the scratch buffer is about to serve other sockets.
    leftover_.assign(data.data() + used, data.size() - used);
    // It goes once nothing of it is left to write here.
    if (head_ == queue_.size() && !dirty_ && !waiting_write_) finish_move();
    return false;
  }
  return true;
}

// Before the member has joined, the text is parsed here rather than in the registry, because the
// room decides which loop's registry it belongs to. Returning false stops the reader so that later
// frames are not handled on the wrong loop.
bool WsSession::on_text(std::string_view text) {
  if (member_.joined()) {
    loop_->registry.receive(member_, text);
    return true;
  }
  boost::json::value storage;
  const auto frame = protocol::parse(text, loop_->settings.max_room_id, storage);
  const auto* join = frame ? std::get_if<protocol::Join>(&*frame) : nullptr;
  if (!join) return true;  // dropped before the "join", as the registry would
  Loop& home = loop_->for_room(join->room);
  if (&home == loop_) {
    loop_->registry.join(member_, join->room);
    return true;
  }
  moving_to_ = &home;
  // Copied for arrive(), since the parsed frame ends with this call.
  moving_room_.assign(join->room);
  return false;
}

void WsSession::on_ping(std::string_view payload) {
  // Pongs go through queue(), which does not apply the limit on queued bytes that send() does.
  queue(Frame(payload, Frame::Kind::pong));
}

// Moving -----------------------------------------------------------------------

void WsSession::finish_move() {
  // close_with() and abort() clear moving_to_, so a session that ended while its last bytes were
  // being written does not move.
  if (state_ != State::open || !moving_to_) return;
  Loop& target = *std::exchange(moving_to_, nullptr);
  loop_->connections.remove(*this);
  beast::error_code ec;
  // The socket is tied to this loop's io_context and cannot be moved, so just the descriptor
  // travels. Descriptor closes it if the posted handler is destroyed without running.
  Descriptor fd(socket_->release(ec));
  socket_.reset();
  if (ec) {
    state_ = State::closed;
    return;
  }
  loop_ = nullptr;  // in nobody's hands until it arrives
  // The handover itself: once posted, the target's thread may run arrive() at any moment, so this
  // has to be the last use of the session here.
  asio::post(target.io, [self = shared_from_this(), &target, fd = std::move(fd)]() mutable {
    self->arrive(target, fd.release());
  });
}

// Runs on the target loop and takes ownership of fd. Until assign() succeeds no socket object owns
// it, so the early exits close it by hand.
void WsSession::arrive(Loop& target, int fd) {
  loop_ = &target;
  if (target.connections.closing()) {
    ::close(fd);
    state_ = State::closed;
    return;
  }
  beast::error_code ec;
  socket_.emplace(target.io);
  socket_->assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    socket_.reset();
    state_ = State::closed;
    return;
  }
  // loop_, the socket and the entry in connections are in place before the join, because the join
  // sends frames back through this session.
  target.connections.add(*this);
  target.registry.join(member_, moving_room_);
  moving_room_ = std::string();
  // Moved into a local because consume() may begin another move, if this join was refused and a
  // later one names a third loop, and would then assign to leftover_ while still reading these
  // bytes.
  std::string rest = std::move(leftover_);
  if (!rest.empty() && !consume(rest)) return;
  read_now();
}

// Writing ----------------------------------------------------------------------

void WsSession::send(const Frame& frame) {
  // Once behind, further frames are dropped, as the session is about to be aborted.
  if (state_ != State::open || behind_) return;
  // With a limit of 1000 and 900 bytes queued, a frame of 100 still fits and one of 101 does not.
  // Aborting right here would call registry.leave() and change the member list that the registry
  // is walking.
  if (queued_bytes_ + frame.size() > loop_->settings.max_send_queue) {
    // Called from inside the registry: the close comes with the flush.
    behind_ = true;
    schedule_write();
    return;
  }
  queued_bytes_ += frame.size();
  queue_.push_back(frame);
  schedule_write();
}

// For the session's own ping and pong frames: no limit is checked, and a session that is closing
// takes none.
void WsSession::queue(Frame frame) {
  if (state_ != State::open) return;
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  schedule_write();
}

void WsSession::schedule_write() {
  // One entry in the loop's list is enough for many frames, which then go out together. A pending
  // wait will write the queue by itself, but a session that fell behind still needs the flush,
  // since that is where it is aborted.
  if (dirty_ || (waiting_write_ && !behind_)) return;
  dirty_ = true;
  loop_->mark_dirty(shared_from_this());
}

void WsSession::flush() {
  dirty_ = false;
  if (state_ == State::closed) return;
  if (behind_) return abort();
  // With a wait pending the socket was full, so its handler continues the writing.
  if (!waiting_write_) write_now();
}

// Sends the queue from head_ on in gather writes until it is empty or the kernel takes no more.
void WsSession::write_now() {
  const int fd = socket_->native_handle();
  while (head_ < queue_.size()) {
    iovec iov[max_iov];
    std::size_t count = 0;
    std::size_t total = 0;
    for (std::size_t i = head_; i < queue_.size() && count < max_iov; ++i, ++count) {
      const std::string_view wire = queue_[i].wire();
      // Just the first frame can be partly written. If 30 of its 100 bytes are out, its entry
      // starts at byte 30 with length 70.
      const std::size_t skip = i == head_ ? head_written_ : 0;
      // iovec has no const form; sendmsg() does not write to the bytes.
      iov[count].iov_base = const_cast<char*>(wire.data() + skip);
      iov[count].iov_len = wire.size() - skip;
      total += wire.size() - skip;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a vanished peer into an error; without it SIGPIPE would end
    // the process by default.
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
      return abort();
    }
    written(static_cast<std::size_t>(n));
    // A short write means the kernel's buffer is full.
    if (static_cast<std::size_t>(n) < total) return wait_writable();
  }
  drained();
}

// Moves the write position on. With frames of 100 and 50 bytes and 30 of the first already out, 90
// more finish the first with 70 and leave head_written_ at 20 in the second.
void WsSession::written(std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t left = queue_[head_].wire().size() - head_written_;
    if (bytes < left) {
      head_written_ += bytes;
      return;
    }
    bytes -= left;
    queued_bytes_ -= queue_[head_].size();
    // Takes the frame out of its slot, so what it holds is let go now and not when the queue is
    // next compacted.
    const Frame done = std::move(queue_[head_]);
    ++head_;
    head_written_ = 0;
  }
  // Under a steady backlog the written front goes, now and then, in one move.
  if (head_ > keep_queue && head_ * 2 > queue_.size()) {
    // Runs when more than half of the entries are written: with head_ at 65 of 100, 35 move to the
    // front. Fewer entries move than were written, so the cost per frame stays small.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void WsSession::drained() {
  queue_.clear();
  head_ = 0;
  head_written_ = 0;
  // clear() keeps the capacity, so a large queue is replaced by a new one.
  if (queue_.capacity() > keep_queue) queue_ = std::vector<Frame>();
  // The close frame has gone out, so the sending side is shut. The receiving side stays open for
  // the peer to finish.
  if (state_ == State::closing && !write_shut_) {
    write_shut_ = true;
    beast::error_code ec;
    socket_->shutdown(tcp::socket::shutdown_send, ec);
  }
  // If the session is still marked dirty, the coming flush() leads back here and moves it then.
  // This stays the last step, as the session may belong to another thread afterwards.
  if (moving_to_ && !dirty_) finish_move();
}

// waiting_write_ keeps flush() from writing, and so from starting a second wait, while this one is
// pending.
void WsSession::wait_writable() {
  waiting_write_ = true;
  socket_->async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->waiting_write_ = false;
    // An abort may have come between the wait and this handler, and it leaves the socket closed.
    if (!ec && self->state_ != State::closed) self->write_now();
  });
}

// Ending -----------------------------------------------------------------------

void WsSession::close_with(std::uint16_t code) {
  if (state_ != State::open) return;
  // Set before anything else, so that send() and queue() take no more frames.
  state_ = State::closing;
  moving_to_ = nullptr;
  loop_->registry.leave(member_);
  // Nothing more for the peer but the rest of a frame already begun.
  const std::size_t keep = head_ + (head_written_ > 0 ? 1 : 0);
  // With head_ at 3 and 10 bytes of that frame written, keep is 4: the peer must get the rest of
  // it or the close frame would land in its middle. With nothing written, keep is 3 and all
  // waiting frames go.
  for (std::size_t i = keep; i < queue_.size(); ++i) queued_bytes_ -= queue_[i].size();
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep), queue_.end());
  // The code goes out high byte first: 1000 is 0x03E8 and becomes 03 E8.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  // Pushed directly, since queue() refuses frames once the state is no longer open.
  queue_.push_back(Frame({payload, 2}, Frame::Kind::close));
  deadline_ = Clock::now() + loop_->settings.handshake_timeout;
  if (!dirty_ && !waiting_write_) {
    dirty_ = true;
    loop_->mark_dirty(shared_from_this());
  }
}

// Ends the session at once, without a close frame. A second call does nothing.
void WsSession::abort() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  moving_to_ = nullptr;
  if (!loop_) return;
  loop_->registry.leave(member_);
  loop_->connections.remove(*this);
  queue_ = std::vector<Frame>();
  head_ = head_written_ = queued_bytes_ = 0;
  // Closing the socket ends pending waits with an error, and their handlers then release the
  // session.
  if (socket_) {
    beast::error_code ec;
    socket_->close(ec);
  }
}

// Checks the session's time limits, so they are only as exact as the calls are frequent.
void WsSession::tick(Clock::time_point now) {
  const Settings& s = loop_->settings;
  if (state_ == State::closing) {
    // The peer had until the deadline set in close_with() to end the connection.
    if (now >= deadline_) abort();
    return;
  }
  if (state_ != State::open) return;
  // A session on its way to another loop has sent its "join" and is not held to the limit.
  if (!member_.joined() && !moving_to_ && now - opened_ >= s.join_timeout) return abort();
  // A ping after a quiet interval; a socket still quiet one interval later is gone.
  if (pinged_) {
    if (now >= deadline_) abort();
  } else if (now - heard_ >= s.ping_interval) {
    pinged_ = true;
    // With an interval of 30 seconds, a silent socket is pinged at 30 and aborted at 60; a byte
    // received in between clears pinged_. close_with() uses the same deadline_, which works
    // because the closing state is handled first.
    deadline_ = now + s.ping_interval;
    queue(Frame({}, Frame::Kind::ping));
  }
}

}  // namespace zell::relay
