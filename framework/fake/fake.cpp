/*
 * Plays the part of a desktop backend inside one process: what the core asks for is recorded in a
 * shared State, and error texts placed there become the failures the core sees. Apart from spawned
 * threads nothing advances by itself; readable descriptors, posted jobs and finished workers are
 * handled when pump() turns, from run() or invoke(). A request enters through invoke(), goes to
 * the host that init() stored, and returns through a callback that fills the answer. The host
 * pointer starts null, so init() must have succeeded before invoke() is called.
 */
#include "fake.hpp"

#include <poll.h>

#include <stdexcept>

namespace fw::fake {

// The request is recorded before the flag is checked, so a failing "show" still appears in
// `requests` and yields "show failed".
std::expected<void, std::string> Window::request(const char* what) {
  requests.emplace_back(what);
  if (fail_requests) return std::unexpected(std::string(what) + " failed");
  return {};
}

std::expected<void, std::string> Window::eval(const std::string& script) {
  scripts.push_back(script);
  if (fail_requests) return std::unexpected("eval failed");
  return {};
}

// Each round does the first kind of work it finds: readable descriptors, else one posted job, else
// joining the workers. A posted job that spawns a worker which posts another job takes four
// rounds: job, join, job, and an idle round that returns true. `max_rounds` bounds the rounds, not
// the time, since a join waits as long as its thread runs.
bool State::pump(int max_rounds) {
  for (int round = 0; round < max_rounds; ++round) {
    bool woke = false;
    for (auto& [fd, on_readable] : watched) {
      pollfd p{fd, POLLIN, 0};
      // The zero timeout makes this a check without waiting. The callback has to read the
      // descriptor, or it stays readable and uses up every further round.
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
        on_readable();
        woke = true;
      }
    }
    if (woke) continue;
    std::function<void()> job;
    {
      // The lock covers only taking the job out. The job may call post_main() or spawn(), which
      // lock the same non-recursive mutex.
      std::lock_guard lock(mutex);
      if (!posted.empty()) {
        job = std::move(posted.front());
        posted.pop_front();
      }
    }
    if (job) {
      job();
      continue;
    }
    std::vector<std::thread> running;
    {
      // The threads are moved out and joined without the lock, because a worker that is still
      // running may need it to post its result.
      std::lock_guard lock(mutex);
      if (workers.empty()) return true;
      running = std::move(workers);
      workers.clear();
    }
    for (auto& t : running) t.join();
  }
  return false;
}

// Destroying a joinable std::thread terminates the program, so workers that pump() did not collect
// are joined here. Jobs still queued are dropped without running.
State::~State() {
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

std::expected<bool, std::string> Platform::claim_instance(const std::string& identifier) {
  s_->identifier = identifier;
  if (!s_->claim_error.empty()) return std::unexpected(s_->claim_error);
  return !s_->other_instance_running;
}

std::expected<void, std::string> Platform::init(const EmbeddedContext& context, Host& host) {
  // Both failures come before the pointers are stored. Only the addresses are kept, so context and
  // host must outlive their use here.
  if (!s_->init_error.empty()) return std::unexpected(s_->init_error);
  if (!s_->init_exception.empty()) throw std::runtime_error(s_->init_exception);
  s_->context = &context;
  s_->host = &host;
  if (s_->keep_app) s_->app = host.app_ref();
  return {};
}

std::expected<void, std::string> Platform::create_window(const WindowConfig& config,
                                                         const std::string& url) {
  if (!s_->window_error.empty()) return std::unexpected(s_->window_error);
  auto w = std::make_unique<Window>();
  w->label = config.label;
  w->page_url = url;
  w->config = config;
  s_->windows[config.label] = std::move(w);
  return {};
}

PlatformWindow* Platform::window(std::string_view label) {
  auto it = s_->windows.find(label);
  return it == s_->windows.end() ? nullptr : it->second.get();
}

// Nothing blocks here: each pump() drains the work and returns, and quit() merely records a
// status. quit(3) makes this return 3, while the initial -1, or another negative status, gives 0.
int Platform::run(std::function<void()> on_ready) {
  on_ready();
  s_->pump();
  if (s_->while_running) {
    s_->while_running();
    s_->pump();
  }
  s_->watched.clear();  // the loop has ended
  return s_->quit_status < 0 ? 0 : s_->quit_status;
}

void Platform::watch_readable(int fd, std::function<void()> on_readable) {
  s_->watched.emplace_back(fd, std::move(on_readable));
}

void Platform::post_main(std::function<void()> job) {
  std::lock_guard lock(s_->mutex);
  s_->posted.push_back(std::move(job));
}

void Platform::spawn(std::function<void()> job) {
  // Workers are joined on the main thread by pump().
  std::lock_guard lock(s_->mutex);
  s_->workers.emplace_back(std::move(job));
}

// A refused launch is not added to `launched`, unlike a failed window request, which is recorded.
std::expected<void, std::string> Platform::launch(std::string what) {
  if (!s_->launch_error.empty()) return std::unexpected(s_->launch_error);
  s_->launched.push_back(std::move(what));
  return {};
}

std::expected<void, std::string> Platform::open_url(std::string_view url) {
  return launch("url:" + std::string(url));
}
void Platform::open_path(const std::filesystem::path& path, Launched done) {
  auto started = launch("open:" + path.string());
  if (!started) {
    // The failure is also delivered through the queue, so `done` does not run inside open_path()
    // itself.
    post_main([done = std::move(done), started] { done(started); });
    return;
  }
  // Queued before the finishing job is posted, because finish_open() takes the oldest entry and
  // does nothing when there is none.
  s_->running_opens.push_back(std::move(done));
  if (!s_->hold_opens) post_main([s = s_] { s->finish_open({}); });
}

void State::finish_open(std::expected<void, std::string> result) {
  if (running_opens.empty()) return;
  auto done = std::move(running_opens.front());
  // Removed before the call, so that `done` may start or finish another open.
  running_opens.pop_front();
  done(std::move(result));
}
std::expected<void, std::string> Platform::reveal_path(const std::filesystem::path& path) {
  return launch("reveal:" + path.string());
}

std::expected<std::filesystem::path, std::string> Platform::user_folder(UserFolder folder) {
  auto it = s_->folders.find(folder);
  if (it == s_->folders.end()) return std::unexpected("unknown path");
  return it->second;
}

Answer invoke(State& state, std::string command, RequestBody body, std::string window,
              std::string url, Headers headers) {
  // Shared with the callback, so an answer that arrives after pump() has given up still writes to
  // live memory.
  auto answer = std::make_shared<std::optional<Answer>>();
  state.host->bridge_request(Caller{std::move(window), std::move(url)}, std::move(command),
                             std::move(body), std::move(headers),
                             [answer](bool ok, boost::json::value v) {
                               *answer = Answer{ok, std::move(v)};
                             });
  state.pump();
  if (!*answer) return Answer{false, boost::json::value("no answer")};
  return std::move(**answer);
}

}  // namespace fw::fake
