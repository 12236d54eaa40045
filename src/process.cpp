// Process preparation before the application starts.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app.hpp"

namespace zell {
namespace {

// Bounds of the main thread's guard area, read once before any fault.
char* guard_low = nullptr;
char* guard_high = nullptr;

void on_fault(int sig, siginfo_t* info, void*) {
  auto* addr = static_cast<char*>(info->si_addr);
  if (addr >= guard_low && addr < guard_high) {
    static constexpr char msg[] =
        "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  }
  // Back to the default action; the fault repeats and ends the process.
  signal(sig, SIG_DFL);
}

void watch_stack_overflow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const long page = sysconf(_SC_PAGESIZE);
  if (guard == 0) guard = static_cast<std::size_t>(page);
  guard_low = static_cast<char*>(base) - guard;
  guard_high = static_cast<char*>(base) + page;

  static char alt[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  if (sigaltstack(&ss, nullptr) != 0) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

// An exception that nothing caught, on any thread: a report and status 101
// in place of an abort.
[[noreturn]] void on_uncaught() {
  std::string what = "an exception that nothing caught";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "fatal runtime error: %s\n", what.c_str());
  std::_Exit(101);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd) std::abort();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_uncaught);
  watch_stack_overflow();
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace zell
