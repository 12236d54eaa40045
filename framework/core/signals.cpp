// Termination signals as events of the loop: the handler only writes the
// signal's number to a pipe, and the loop reads it and quits the normal way.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core.hpp"

namespace fw {
namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The handler can reach nothing else; written before any handler is installed.
int pipe_fds[2] = {-1, -1};

void on_quit_signal(int sig) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(sig);
  (void)!write(pipe_fds[1], &number, 1);
  errno = saved;
}

}  // namespace

int catch_quit_signals() {
  if (pipe_fds[0] >= 0) return pipe_fds[0];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_fds[0] = pipe_fds[1] = -1;
    return -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  // A second signal while the loop winds down ends the process at once.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : QUIT_SIGNALS) sigaction(sig, &sa, nullptr);
  return pipe_fds[0];
}

bool drain_quit_signals(int fd) {
  unsigned char buffer[16];
  bool any = false;
  while (read(fd, buffer, sizeof buffer) > 0) any = true;
  return any;
}

void release_quit_signals() {
  if (pipe_fds[0] < 0) return;
  for (int sig : QUIT_SIGNALS) signal(sig, SIG_DFL);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

}  // namespace fw
