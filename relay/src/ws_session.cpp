#include "ws_session.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <zell/relay/protocol.hpp>

namespace zell::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One gather write takes at most this many pieces.
constexpr std::size_t max_iov = 1024;
// Frames up to this size are copied side by side into one piece before a
// write: the kernel copies one long piece far faster than dozens of short
// ones, and on loopback that copy is most of a write's cost.
constexpr std::size_t small_frame = 2048;
// Reads in a row from one socket before the others get their turn.
constexpr int read_rounds = 4;
// Why a socket that kept sending past its rate was closed.
constexpr std::string_view too_fast = "Too many messages";

// Owns a descriptor on its way to another loop; closes it if it never arrives.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

WsSession::WsSession(tcp::socket socket, Loop& loop)
    : loop_(&loop), owner_(&loop), reader_(loop.settings.max_message) {
  error_code ec;
  // Out of the reactor: the loop's poller watches it from here on.
  Descriptor fd(socket.release(ec));
  if (ec || !loop.poller.add(fd.get(), *this)) {
    state_ = State::closed;
    return;
  }
  fd_ = fd.release();
  loop_->connections.add(*this);
}

WsSession::~WsSession() {
  if (loop_) loop_->connections.remove(*this);
  if (fd_ >= 0) ::close(fd_);  // dropped between loops, at the end
}

void WsSession::start(std::string early) {
  opened_ = heard_ = Clock::now();
  if (state_ == State::closed) return;
  self_ = shared_from_this();
  if (!early.empty() && !consume(early)) return;
  read_now();
}

// Reading --------------------------------------------------------------------

void WsSession::heard() {
  heard_ = Clock::now();
  pinged_ = false;
}

void WsSession::on_ready(std::uint32_t events) {
  // Closed, or gone to another loop, earlier in this batch.
  if (state_ == State::closed || fd_ < 0) return;
  if (waiting_write_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    waiting_write_ = false;
    write_now();
    if (behind_) return abort();
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) read_now();
}

// Edge-triggered: reads until the socket is empty, or hands itself the rest.
void WsSession::read_now() {
  // A socket that moves or waits for a busy one reads again when that ends;
  // so does a turn it handed itself before a hold began.
  if (state_ == State::closed || moving_to_ || holds_ > 0) return;
  if (held_back_) return list_held_back();
  if (parked_ && !parked_->rest.empty()) {
    // What was read ahead while it waited goes before anything newer.
    std::string rest = take_rest();
    if (!consume(rest)) return;
  }
  std::vector<char>& buffer = loop_->scratch;
  const int fd = fd_;
  for (int round = 0; round < read_rounds;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      heard();
      if (!consume({buffer.data(), static_cast<std::size_t>(n)})) return;
      // A short read emptied the socket; anything later comes as a new event.
      if (static_cast<std::size_t>(n) < buffer.size()) return;
      ++round;
      continue;
    }
    if (n == 0) return abort();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // All read within the rate: no longer held back.
      over_since_ = {};
      return;
    }
    return abort();
  }
  // Still more: the other sockets of the loop get their turn first.
  read_later();
}

void WsSession::read_later() {
  Loop& loop = *loop_;
  asio::post(loop.io, [self = shared_from_this(), &loop] {
    if (self->on(loop)) self->read_now();
  });
}

bool WsSession::consume(std::span<char> data) {
  if (state_ == State::closed) return false;
  if (state_ == State::closing) return true;  // only waiting for the peer to go
  loop_->reading = this;
  const std::size_t used = reader_.feed(data, *this);
  loop_->reading = nullptr;
  if (state_ == State::closed) return false;
  if (reader_.state() != ws::Reader::State::open) {
    close_with(reader_.close_code());
    return true;
  }
  if (moving_to_ || holds_ > 0 || held_back_) {
    parked().rest.assign(data.data() + used, data.size() - used);
    // It goes once nothing of it is left to write here.
    if (moving_to_ && head_ == queue_.size() && !dirty_ && !waiting_write_) finish_move();
    return false;
  }
  return true;
}

bool WsSession::on_text(std::string_view text) {
  if (member_.joined()) {
    loop_->registry.receive(member_, text);
    return within_rate() && holds_ == 0;
  }
  boost::json::value storage;
  const auto frame = protocol::parse(text, loop_->settings.max_room_id, storage);
  const auto* join = frame ? std::get_if<protocol::Join>(&*frame) : nullptr;
  if (!join) return true;  // dropped before the "join", as the registry would
  Loop* home = loop_->move_for(join->room);
  if (!home) {
    loop_->registry.join(member_, join->room);
    return true;
  }
  moving_to_ = home;
  parked().room.assign(join->room);
  return false;
}

bool WsSession::within_rate() {
  const Settings& s = loop_->settings;
  if (s.message_rate == 0 || state_ != State::open) return true;
  const Clock::time_point now = Clock::now();
  if (bucket_.take(s.message_rate, s.message_burst, now)) return true;
  if (over_since_ == Clock::time_point{}) over_since_ = now;
  if (now - over_since_ >= s.flood_close) {
    close_with(1008, too_fast);
    return false;
  }
  held_back_ = true;
  list_held_back();
  return false;
}

void WsSession::list_held_back() {
  if (listed_on_ == loop_) return;
  listed_on_ = loop_;
  loop_->hold_back(shared_from_this());
}

void WsSession::wake(Clock::time_point now) {
  listed_on_ = nullptr;
  if (state_ != State::open || !held_back_) return;
  const Settings& s = loop_->settings;
  if (!bucket_.ready(s.message_rate, s.message_burst, now)) return list_held_back();
  held_back_ = false;
  read_now();
}

void WsSession::on_ping(std::string_view payload) {
  if (state_ != State::open) return;
  // The last answer goes first, so that a flood of pings never piles up pongs.
  if (pong_at_ != no_pong && !waiting_write_) write_now();
  if (waiting_write_ && pong_at_ != no_pong && (pong_at_ > head_ || head_written_ == 0)) {
    // The kernel takes nothing and the last answer has not begun to go: this
    // ping replaces it. A socket that keeps pinging meanwhile is closed.
    if (++unanswered_ > loop_->settings.max_unanswered_pings) return abort();
    Frame& pong = queue_[pong_at_];
    queued_bytes_ -= pong.size();
    pong = Frame(payload, Frame::Kind::pong);
    queued_bytes_ += pong.size();
  } else {
    unanswered_ = 0;
    pong_at_ = queue_.size();
    queue_.emplace_back(payload, Frame::Kind::pong);
    queued_bytes_ += queue_.back().size();
  }
  if (over_limit()) return;
  schedule_write();
}

// Holding readers ----------------------------------------------------------------

void WsSession::hold_reader() {
  WsSession* reader = loop_->reading;
  if (!reader || reader == this) return;
  if (!held_) held_ = std::make_unique<std::vector<std::shared_ptr<WsSession>>>();
  for (const auto& held : *held_) {
    if (held.get() == reader) return;
  }
  held_->push_back(reader->shared_from_this());
  ++reader->holds_;
}

void WsSession::release_held() {
  busy_ = false;
  if (!held_) return;
  const std::unique_ptr<std::vector<std::shared_ptr<WsSession>>> held = std::move(held_);
  for (auto& reader : *held) {
    if (--reader->holds_ == 0) reader->read_later();
  }
}

WsSession::Parked& WsSession::parked() {
  if (!parked_) parked_ = std::make_unique<Parked>();
  return *parked_;
}

std::string WsSession::take_rest() {
  if (!parked_) return {};
  std::string rest = std::exchange(parked_->rest, std::string());
  if (parked_->room.empty()) parked_.reset();
  return rest;
}

// Moving -----------------------------------------------------------------------

void WsSession::finish_move() {
  if (state_ != State::open || !moving_to_) return;
  Loop& target = *std::exchange(moving_to_, nullptr);
  loop_->connections.remove(*this);
  loop_->poller.remove(fd_);
  hand_over(*loop_, target, std::exchange(fd_, -1));
}

void WsSession::hand_over(Loop& from, Loop& target, int fd_to_hand) {
  belong_to(nullptr);  // in nobody's hands until it arrives
  Descriptor fd(fd_to_hand);
  // Handed over once this loop's batch of events is done, so that no event
  // of it reaches the session while the other loop has it.
  asio::post(from.io, [self = shared_from_this(), &target, fd = std::move(fd)]() mutable {
    asio::post(target.io, [self = std::move(self), &target, fd = std::move(fd)]() mutable {
      self->arrive(target, fd.release());
    });
  });
}

void WsSession::arrive(Loop& target, int fd) {
  if (!target.connections.closing() && parked_) {
    // The room moved on while this socket travelled: after it.
    if (Loop* home = target.move_for(parked_->room)) return hand_over(target, *home, fd);
  }
  fd_ = fd;
  if (!settle(target)) {
    close_socket();
    state_ = State::closed;
    return let_go();
  }
  std::unique_ptr<Parked> parked = std::move(parked_);
  target.registry.join(member_, parked ? std::string_view(parked->room) : std::string_view());
  std::string rest = parked ? std::move(parked->rest) : std::string();
  parked.reset();
  if (!rest.empty() && !consume(rest)) return;
  read_now();
}

// Moving with the room ---------------------------------------------------------------

void WsSession::depart() {
  loop_->poller.remove(fd_);
  loop_->connections.remove(*this);
  belong_to(nullptr);
  // Copies of these frames may stay behind, and a frame's count is not
  // shared across loops: what still goes out takes bytes of its own.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  if (pong_at_ != no_pong) pong_at_ -= head_;
  head_ = 0;
  for (Frame& frame : queue_) frame = frame.alone();
  // The old loop's list of sockets to write skips it from here on.
  dirty_ = false;
}

bool WsSession::settle(Loop& loop) {
  belong_to(&loop);
  if (loop.connections.closing() || !loop.poller.add(fd_, *this)) return false;
  loop.connections.add(*this);
  // The new watch says when the kernel has room; a write finds out sooner.
  waiting_write_ = false;
  return true;
}

void WsSession::carry_on() {
  if (state_ != State::open) return;
  if (head_ < queue_.size() || behind_) schedule_write();
  read_now();
}

// Writing ----------------------------------------------------------------------

void WsSession::send(const Frame& frame) {
  if (state_ != State::open || behind_) return;
  queued_bytes_ += frame.size();
  if (queue_.capacity() == 0) queue_ = loop_->take_queue();
  queue_.push_back(frame);
  const Settings& s = loop_->settings;
  if (queued_bytes_ >= s.busy_queue) {
    // Only what the kernel will not take counts: try it first.
    if (!waiting_write_) write_now();
    if (over_limit()) return;
    if (queued_bytes_ >= s.busy_queue) {
      if (!busy_) {
        busy_ = true;
        progress_ = Clock::now();
      }
      hold_reader();
    }
  }
  schedule_write();
}

void WsSession::queue(Frame frame) {
  if (state_ != State::open) return;
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  schedule_write();
}

bool WsSession::over_limit() {
  if (queued_bytes_ <= loop_->settings.max_send_queue) return false;
  // Called from inside the registry: the close comes with the flush.
  behind_ = true;
  schedule_write();
  return true;
}

void WsSession::schedule_write() {
  if (dirty_ || (waiting_write_ && !behind_)) return;
  dirty_ = true;
  loop_->mark_dirty(shared_from_this());
}

void WsSession::flush() {
  dirty_ = false;
  if (state_ == State::closed) return;
  if (behind_) return abort();
  if (!waiting_write_) write_now();
}

// Never ends the session itself: it runs inside the registry's walks too.
void WsSession::write_now() {
  if (state_ == State::closed || behind_) return;
  const int fd = fd_;
  while (head_ < queue_.size()) {
    iovec iov[max_iov];
    std::size_t count = 0;
    std::size_t total = 0;
    if (head_ + 1 == queue_.size()) {
      // One frame, as in a quiet room: written from where it is.
      const std::string_view wire = queue_[head_].wire().substr(head_written_);
      iov[count++] = {const_cast<char*>(wire.data()), wire.size()};
      total = wire.size();
    } else {
      std::vector<char>& joined = loop_->outgoing;
      char* const joined_end = joined.data() + joined.size();
      char* at = joined.data();
      bool joining = false;  // the last piece is in `joined` and may grow
      for (std::size_t i = head_; i < queue_.size() && count < max_iov; ++i) {
        std::string_view wire = queue_[i].wire();
        if (i == head_) wire.remove_prefix(head_written_);
        total += wire.size();
        if (wire.size() <= small_frame &&
            static_cast<std::size_t>(joined_end - at) >= wire.size()) {
          std::memcpy(at, wire.data(), wire.size());
          if (joining) {
            iov[count - 1].iov_len += wire.size();
          } else {
            iov[count++] = {at, wire.size()};
            joining = true;
          }
          at += wire.size();
          continue;
        }
        iov[count++] = {const_cast<char*>(wire.data()), wire.size()};
        joining = false;
      }
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    const ssize_t n = count == 1 ? ::send(fd, iov[0].iov_base, iov[0].iov_len, flags)
                                 : ::sendmsg(fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
      behind_ = true;
      return schedule_write();
    }
    written(static_cast<std::size_t>(n));
    // A short write means the kernel's buffer is full.
    if (static_cast<std::size_t>(n) < total) return wait_writable();
  }
  drained();
}

void WsSession::written(std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t left = queue_[head_].wire().size() - head_written_;
    if (bytes < left) {
      head_written_ += bytes;
      break;
    }
    bytes -= left;
    queued_bytes_ -= queue_[head_].size();
    const Frame done = std::move(queue_[head_]);
    ++head_;
    head_written_ = 0;
  }
  if (busy_) {
    progress_ = Clock::now();
    if (queued_bytes_ < loop_->settings.busy_queue) release_held();
  }
  if (pong_at_ != no_pong && pong_at_ < head_) pong_at_ = no_pong;
  // Under a steady backlog the written front goes, now and then, in one move.
  if (head_ > 64 && head_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    if (pong_at_ != no_pong) pong_at_ -= head_;
    head_ = 0;
  }
}

void WsSession::drained() {
  // An idle socket keeps no buffer: the loop keeps it for the next, or frees it.
  if (queue_.capacity() > 0) loop_->give_back(std::move(queue_));
  head_ = 0;
  head_written_ = 0;
  pong_at_ = no_pong;
  if (state_ == State::closing && !write_shut_) {
    write_shut_ = true;
    ::shutdown(fd_, SHUT_WR);
  }
  if (moving_to_ && !dirty_) finish_move();
}

// Ending -----------------------------------------------------------------------

void WsSession::close_with(std::uint16_t code, std::string_view reason) {
  if (state_ != State::open) return;
  state_ = State::closing;
  moving_to_ = nullptr;
  loop_->registry.leave(member_);
  release_held();
  // Nothing more for the peer but the rest of a frame already begun.
  const std::size_t keep = head_ + (head_written_ > 0 ? 1 : 0);
  for (std::size_t i = keep; i < queue_.size(); ++i) queued_bytes_ -= queue_[i].size();
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep), queue_.end());
  if (pong_at_ >= keep) pong_at_ = no_pong;
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  queue_.push_back(Frame(payload, Frame::Kind::close));
  deadline_ = Clock::now() + loop_->settings.handshake_timeout;
  if (!dirty_ && !waiting_write_) {
    dirty_ = true;
    loop_->mark_dirty(shared_from_this());
  }
}

void WsSession::abort() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  moving_to_ = nullptr;
  if (!loop_) return;
  loop_->registry.leave(member_);
  loop_->connections.remove(*this);
  release_held();
  queue_ = std::vector<Frame>();
  pong_at_ = no_pong;
  parked_.reset();
  head_ = head_written_ = queued_bytes_ = 0;
  close_socket();
  let_go();
}

void WsSession::close_socket() {
  if (fd_ < 0) return;
  loop_->poller.remove(fd_);
  ::close(fd_);
  fd_ = -1;
}

void WsSession::let_go() {
  if (self_) asio::post(loop_->io, [keep = std::move(self_)] {});
}

void WsSession::tick(Clock::time_point now) {
  const Settings& s = loop_->settings;
  if (state_ == State::closing) {
    if (now >= deadline_) abort();
    return;
  }
  if (state_ != State::open) return;
  if (!member_.joined() && !moving_to_ && now - opened_ >= s.join_timeout) return abort();
  // Busy, and the kernel has taken nothing for a while: the peer does not read.
  if (busy_ && waiting_write_ && now - progress_ >= s.send_stall) return abort();
  // A ping after a quiet interval; a socket still quiet one interval later is gone.
  if (pinged_) {
    if (now >= deadline_) abort();
  } else if (now - heard_ >= s.ping_interval) {
    pinged_ = true;
    deadline_ = now + s.ping_interval;
    queue(Frame({}, Frame::Kind::ping));
  }
}

}  // namespace zell::relay
