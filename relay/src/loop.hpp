// One event loop of the relay and everything its connections share. A loop
// runs on one thread and nothing in it is locked; loops meet only through
// posts, when a socket moves to the loop of its room or a room moves to a
// less busy loop, and in the Placement.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <zell/relay/registry.hpp>
#include <zell/relay/settings.hpp>
#include <zell/relay/site.hpp>

#include "placement.hpp"
#include "poller.hpp"

namespace zell::relay {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // Closes the socket at once; the pending operations then end the connection.
  virtual void shutdown() = 0;
  // The loop's regular look at every connection, for its time limits.
  virtual void tick(Clock::time_point) {}

 protected:
  ~Connection() = default;

 private:
  friend class Connections;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool listed_ = false;
};

// The open connections of one loop, so that stopping can close them all.
class Connections {
 public:
  void add(Connection& c);
  void remove(Connection& c);
  bool closing() const { return closing_; }

  void close_all();
  void tick_all(Clock::time_point now);
  std::size_t size() const { return size_; }

 private:
  Connection* head_ = nullptr;
  std::size_t size_ = 0;
  bool closing_ = false;
};

class WsSession;

class Loop {
 public:
  // The loop joins `all` as its last entry.
  Loop(const std::vector<std::unique_ptr<Loop>>& all, Placement& placement,
       const Settings& settings, const Site& site);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Declared first: every I/O object below and in the sessions must go before it.
  boost::asio::io_context io{1};
  Poller poller{io};
  const Settings& settings;
  Registry registry;
  const Site& site;
  Connections connections;
  // What one read from any socket of this loop lands in before it is parsed.
  std::vector<char> scratch;
  // Where a write puts the small frames of one socket side by side; apart
  // from `scratch`, since a pong is written while a read is being parsed.
  std::vector<char> outgoing;
  // The socket whose frames are being handled now, if any.
  WsSession* reading = nullptr;

  // Queues of frames that emptied, kept for the next socket that needs one:
  // a quiet socket's queue fills and empties with every message it gets.
  std::vector<Frame> take_queue();
  // Leaves `queue` without a buffer, kept here or freed.
  void give_back(std::vector<Frame>&& queue);

  // Null when a "join" of `room` is taken here and now; otherwise the loop
  // the socket moves to first: the room's, or this one when the room is on
  // its way here.
  Loop* move_for(std::string_view room);
  // Rooms this loop has handed to others.
  std::atomic<std::size_t> rooms_moved{0};

  // The session has frames to write. They go out together, after the
  // handlers that are ready now have run: within this turn of the loop.
  void mark_dirty(std::shared_ptr<WsSession> session);

  // The session sent past its rate: the loop asks it now and then whether it
  // may read again, while it is still here.
  void hold_back(std::shared_ptr<WsSession> session);

  // Closes every connection; the loop's run() then ends.
  void stop_now();

 private:
  struct Arrival;

  void flush();
  void start_sweep();
  // Now and then, while there is work: how busy this loop has been, and
  // rooms handed on when that is too busy.
  void look();
  void spread(unsigned busy, Clock::time_point now);
  void move_room(const std::string& room, Loop& to);
  void adopt(Arrival& arrival);
  void wake_held_back();

  const std::vector<std::unique_ptr<Loop>>& all_;
  const std::size_t index_;
  Placement& placement_;
  Clock::time_point next_look_{};
  Clock::time_point looked_{};
  Clock::duration cpu_at_look_{};
  std::vector<Registry::RoomWork> room_work_;  // at the last look
  std::vector<std::shared_ptr<WsSession>> dirty_;
  std::vector<std::shared_ptr<WsSession>> flushing_;
  std::vector<std::vector<Frame>> spare_queues_;
  bool flush_posted_ = false;
  Clock::duration sweep_every_;
  boost::asio::steady_timer sweep_;
  std::vector<std::shared_ptr<WsSession>> held_back_;
  std::vector<std::shared_ptr<WsSession>> waking_;
  boost::asio::steady_timer held_back_timer_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace zell::relay
