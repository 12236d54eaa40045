// One event loop of the relay and everything its connections share. A loop
// runs on one thread and nothing in it is locked; loops meet only through
// posts, when a socket moves to the loop of its room.
#pragma once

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
  Loop(const std::vector<std::unique_ptr<Loop>>& all, const Settings& settings, const Site& site);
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

  // The loop that keeps `room`.
  Loop& for_room(std::string_view room) const;

  // The session has frames to write. They go out together, after the
  // handlers that are ready now have run: within this turn of the loop.
  void mark_dirty(std::shared_ptr<WsSession> session);

  // Closes every connection; the loop's run() then ends.
  void stop_now();

 private:
  void flush();
  void start_sweep();

  const std::vector<std::unique_ptr<Loop>>& all_;
  std::vector<std::shared_ptr<WsSession>> dirty_;
  std::vector<std::shared_ptr<WsSession>> flushing_;
  bool flush_posted_ = false;
  Clock::duration sweep_every_;
  boost::asio::steady_timer sweep_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace zell::relay
