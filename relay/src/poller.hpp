// The WebSocket sockets of one loop, watched edge-triggered in an epoll set
// of their own. A socket is registered once for reading and writing, so
// waiting to read or write again costs no system call; the set itself waits
// in the loop's reactor, one re-arm per batch of ready sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>

namespace zell::relay {

class Poller {
 public:
  class Watcher {
   public:
    // `events`: the epoll bits that came up.
    virtual void on_ready(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Poller(boost::asio::io_context& io);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Whether the set exists; without it the loop takes no WebSocket.
  bool ok() const { return set_.is_open(); }
  // False, with errno, when the socket cannot be watched. The watcher must
  // outlive the batch of events in which it is removed.
  bool add(int fd, Watcher& watcher);
  void remove(int fd);
  // No more waits, so that the loop's run can end.
  void stop();

 private:
  void wait();
  void dispatch();

  boost::asio::posix::stream_descriptor set_;
  bool stopped_ = false;
};

}  // namespace zell::relay
