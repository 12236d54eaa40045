/*
 * Watches sockets through an epoll set whose own descriptor waits in the Asio loop. When the set
 * turns readable, the handler from wait runs dispatch, which passes the events to their watchers,
 * and then waits again. After stop no new wait starts.
 */
#include "poller.hpp"

#include <sys/epoll.h>

#include <cerrno>

namespace zell::relay {

namespace {

// Ready sockets taken per look; more wait for the next, right after.
constexpr int batch = 256;

}  // namespace

Poller::Poller(boost::asio::io_context& io) : set_(io) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  // set_ stays closed, so ok() is false and add fails with EBADF.
  if (fd < 0) return;
  boost::system::error_code ec;
  set_.assign(fd, ec);
  if (ec) return;
  wait();
}

bool Poller::add(int fd, Watcher& watcher) {
  if (!ok()) {
    errno = EBADF;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::remove(int fd) {
  if (!ok()) return;
  epoll_event ev{};
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
}

void Poller::stop() {
  stopped_ = true;
  boost::system::error_code ec;
  set_.cancel(ec);
}

void Poller::wait() {
  if (stopped_) return;
  set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [this](boost::system::error_code ec) {
                    if (ec || stopped_) return;
                    dispatch();
                    wait();
                  });
}

void Poller::dispatch() {
  epoll_event events[batch];
  int n;
  do {
    // Timeout 0 keeps the loop from blocking here. On an error n is -1 and no watcher is called.
    n = ::epoll_wait(set_.native_handle(), events, batch, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) static_cast<Watcher*>(events[i].data.ptr)->on_ready(events[i].events);
}

}  // namespace zell::relay
