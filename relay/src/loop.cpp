#include "loop.hpp"

#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>
#include <numeric>
#include <utility>

#include "http_session.hpp"
#include "ws_session.hpp"

namespace zell::relay {

namespace asio = boost::asio;

namespace {

// Room for the largest message in one read, with its header.
constexpr std::size_t scratch_slack = 64;
// Small frames of one write, side by side: a few hundred of chat size.
constexpr std::size_t outgoing_size = 64 * 1024;
// Emptied queues kept, and the largest kept: a few sockets' worth.
constexpr std::size_t spare_queues = 256;
constexpr std::size_t spare_queue_frames = 64;
// Room a fresh queue takes at once: a busy turn queues dozens, and growing
// from one frame would allocate at every doubling.
constexpr std::size_t first_queue = 16;

// The time limits are checked this often: a quarter of the shortest, within bounds.
Clock::duration sweep_interval(const Settings& s) {
  const auto shortest = std::min({s.join_timeout, s.ping_interval, s.handshake_timeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5),
                                     std::chrono::seconds(1));
}

// CPU time of the calling thread.
Clock::duration thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                     std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace

// A room on its way to a loop, with its members' sessions.
struct Loop::Arrival {
  std::string room;
  Registry::Departure departure;
  std::vector<std::shared_ptr<WsSession>> sessions;
};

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

Loop::Loop(const std::vector<std::unique_ptr<Loop>>& all, Placement& placement, const Settings& s,
           const Site& site)
    : settings(s),
      registry(settings),
      site(site),
      scratch(settings.max_message + ws::max_header + 4 + scratch_slack),
      outgoing(outgoing_size),
      all_(all),
      index_(all.size()),
      placement_(placement),
      sweep_every_(sweep_interval(settings)),
      sweep_(io),
      held_back_timer_(io),
      work_(asio::make_work_guard(io)) {
  registry.on_room_ended([this](std::string_view room) {
    if (all_.size() > 1) placement_.ended(room, index_);
  });
  start_sweep();
}

Loop* Loop::move_for(std::string_view room) {
  if (all_.size() == 1) return nullptr;
  const Placement::Home home = placement_.home(room);
  if (home.loop == index_ && !home.arriving) return nullptr;
  return all_[home.loop].get();
}

std::vector<Frame> Loop::take_queue() {
  if (spare_queues_.empty()) {
    std::vector<Frame> queue;
    queue.reserve(first_queue);
    return queue;
  }
  std::vector<Frame> queue = std::move(spare_queues_.back());
  spare_queues_.pop_back();
  return queue;
}

void Loop::give_back(std::vector<Frame>&& queue) {
  if (spare_queues_.size() >= spare_queues || queue.capacity() > spare_queue_frames) {
    queue = std::vector<Frame>();
    return;
  }
  queue.clear();
  spare_queues_.push_back(std::exchange(queue, {}));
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
  for (const auto& session : flushing_) {
    // One that left with its room since it was marked writes on its new loop.
    if (session->on(*this)) session->flush();
  }
  flushing_.clear();
  if (all_.size() > 1) look();
}

void Loop::look() {
  const Clock::time_point now = Clock::now();
  if (now < next_look_) return;
  next_look_ = now + settings.load_look;
  const Clock::duration cpu = thread_cpu();
  const Clock::duration wall = now - looked_;
  const Clock::duration used = cpu - cpu_at_look_;
  const bool first = looked_ == Clock::time_point{};
  looked_ = now;
  cpu_at_look_ = cpu;
  if (first || wall <= Clock::duration::zero()) return;
  const auto busy = static_cast<unsigned>(
      std::clamp<std::int64_t>(std::int64_t{1000} * used.count() / wall.count(), 0, 1000));
  placement_.report(index_, busy, now);
  // Counts start again from every look.
  registry.take_work(room_work_);
  if (busy > settings.spread_above) spread(busy, now);
}

void Loop::spread(unsigned busy, Clock::time_point now) {
  std::vector<Registry::RoomWork>& work = room_work_;
  const std::size_t to = placement_.least_busy(index_, now);
  const unsigned there = placement_.load(to, now);
  if (to == index_ || there >= settings.spread_below || there >= busy || work.empty()) return;
  const std::uint64_t total = std::accumulate(
      work.begin(), work.end(), std::uint64_t{0},
      [](std::uint64_t sum, const Registry::RoomWork& w) { return sum + w.frames; });
  // Half the difference, so that both end up about as busy; a room busier
  // than that stays, since moving it would only move the problem.
  const std::uint64_t want = total * (busy - there) / (2 * busy);
  std::sort(work.begin(), work.end(), [](const Registry::RoomWork& a, const Registry::RoomWork& b) {
    return a.frames > b.frames;
  });
  std::vector<std::string> moving;
  std::uint64_t taken = 0;
  for (const Registry::RoomWork& w : work) {
    if (taken >= want) break;
    if (taken + w.frames > want + want / 8) continue;
    taken += w.frames;
    moving.emplace_back(w.room);
  }
  if (moving.empty()) return;
  Loop& target = *all_[to];
  for (const std::string& room : moving) move_room(room, target);
  placement_.expect(to, static_cast<unsigned>(busy * taken / total));
}

void Loop::move_room(const std::string& room, Loop& to) {
  Arrival arrival{room, registry.depart(room), {}};
  if (!arrival.departure.room) return;
  arrival.sessions.reserve(arrival.departure.members.size());
  for (Outbox* member : arrival.departure.members) {
    // Every member of a room here is a socket of this loop.
    auto& session = static_cast<WsSession&>(*member);
    session.depart();
    arrival.sessions.push_back(session.shared_from_this());
  }
  placement_.move(room, to.index_, [&] {
    asio::post(to.io, [&to, arrival = std::move(arrival)]() mutable { to.adopt(arrival); });
  });
  rooms_moved.fetch_add(1, std::memory_order_relaxed);
}

void Loop::adopt(Arrival& arrival) {
  const bool adopted = registry.adopt(arrival.departure);
  placement_.arrived(arrival.room);
  // Every member is on this loop before any of them reads or writes.
  std::vector<bool> settled;
  settled.reserve(arrival.sessions.size());
  for (const auto& session : arrival.sessions) settled.push_back(session->settle(*this));
  for (std::size_t i = 0; i < arrival.sessions.size(); ++i) {
    if (!adopted || !settled[i]) arrival.sessions[i]->shutdown();
  }
  for (const auto& session : arrival.sessions) session->carry_on();
}

void Loop::start_sweep() {
  sweep_.expires_after(sweep_every_);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec || connections.closing()) return;
    connections.tick_all(Clock::now());
    start_sweep();
  });
}

void Loop::hold_back(std::shared_ptr<WsSession> session) {
  held_back_.push_back(std::move(session));
  if (held_back_.size() > 1) return;
  // About one token's time: a held-back socket reads again soon after its
  // bucket has one.
  const auto every = std::max<Clock::duration>(
      std::chrono::milliseconds(1), std::chrono::seconds(1) / std::max(settings.message_rate, 1u));
  held_back_timer_.expires_after(every);
  held_back_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec && !connections.closing()) wake_held_back();
  });
}

void Loop::wake_held_back() {
  std::swap(held_back_, waking_);
  const Clock::time_point now = Clock::now();
  // One still held back lists itself again; one that left the loop, with its
  // room, lists itself on the new one.
  for (const auto& session : waking_) {
    if (session->on(*this)) session->wake(now);
  }
  waking_.clear();
}

void Loop::stop_now() {
  if (connections.closing()) return;
  sweep_.cancel();
  held_back_timer_.cancel();
  poller.stop();
  work_.reset();
  connections.close_all();
}

}  // namespace zell::relay
