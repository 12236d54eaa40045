#include "loop.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>

#include "http_session.hpp"
#include "ws_session.hpp"

namespace zell::relay {

namespace asio = boost::asio;

namespace {

// Room for the largest message in one read, with its header.
constexpr std::size_t scratch_slack = 64;
// Small frames of one write, side by side: a few hundred of chat size.
constexpr std::size_t outgoing_size = 64 * 1024;

// The time limits are checked this often: a quarter of the shortest, within bounds.
Clock::duration sweep_interval(const Settings& s) {
  const auto shortest = std::min({s.join_timeout, s.ping_interval, s.handshake_timeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5),
                                     std::chrono::seconds(1));
}

}  // namespace

void Connections::add(Connection& c) {
  if (c.listed_) return;
  c.listed_ = true;
  c.prev_ = nullptr;
  c.next_ = head_;
  if (head_) head_->prev_ = &c;
  head_ = &c;
  ++size_;
}

void Connections::remove(Connection& c) {
  if (!c.listed_) return;
  c.listed_ = false;
  if (c.prev_) c.prev_->next_ = c.next_;
  if (c.next_) c.next_->prev_ = c.prev_;
  if (head_ == &c) head_ = c.next_;
  c.prev_ = c.next_ = nullptr;
  --size_;
}

void Connections::close_all() {
  closing_ = true;
  std::vector<Connection*> all;
  all.reserve(size_);
  for (Connection* c = head_; c; c = c->next_) all.push_back(c);
  for (Connection* c : all) c->shutdown();
}

void Connections::tick_all(Clock::time_point now) {
  // A connection that ends in its tick takes only itself off the list.
  for (Connection* c = head_; c;) {
    Connection* next = c->next_;
    c->tick(now);
    c = next;
  }
}

Loop::Loop(const std::vector<std::unique_ptr<Loop>>& all, const Settings& s, const Site& site)
    : settings(s),
      registry(settings),
      site(site),
      scratch(settings.max_message + ws::max_header + 4 + scratch_slack),
      outgoing(outgoing_size),
      all_(all),
      sweep_every_(sweep_interval(settings)),
      sweep_(io),
      work_(asio::make_work_guard(io)) {
  start_sweep();
}

Loop& Loop::for_room(std::string_view room) const {
  return *all_[std::hash<std::string_view>{}(room) % all_.size()];
}

void Loop::mark_dirty(std::shared_ptr<WsSession> session) {
  dirty_.push_back(std::move(session));
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(io, [this] { flush(); });
}

void Loop::flush() {
  flush_posted_ = false;
  // Sessions marked while these write go into the next round.
  std::swap(dirty_, flushing_);
  for (const auto& session : flushing_) session->flush();
  flushing_.clear();
}

void Loop::start_sweep() {
  sweep_.expires_after(sweep_every_);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec || connections.closing()) return;
    connections.tick_all(Clock::now());
    start_sweep();
  });
}

void Loop::stop_now() {
  if (connections.closing()) return;
  sweep_.cancel();
  poller.stop();
  work_.reset();
  connections.close_all();
}

}  // namespace zell::relay
