// In-process backend for tests: records what the core asks of the platform
// and lets a test drive the bridge, events and second launches.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "fw/platform.hpp"

namespace fw::fake {

struct Window : PlatformWindow {
  std::string label;
  std::string page_url;
  WindowConfig config;
  std::vector<std::string> requests;  // "unminimize", "show", "set_focus"
  std::vector<std::string> scripts;   // evaluated in its page
  bool fail_requests = false;

  std::expected<void, std::string> unminimize() override { return request("unminimize"); }
  std::expected<void, std::string> show() override { return request("show"); }
  std::expected<void, std::string> set_focus() override { return request("set_focus"); }
  std::expected<void, std::string> eval(const std::string& script) override;
  std::expected<std::string, std::string> url() override { return page_url; }

 private:
  std::expected<void, std::string> request(const char* what);
};

// Everything a test can set up or read; shared between the test and the backend.
struct State {
  std::vector<std::string> registrations;
  std::vector<std::string> launch_args;
  bool other_instance_running = false;
  std::string claim_error;
  std::string init_error;
  std::string init_exception;  // thrown by the runtime's start
  std::string window_error;
  std::string identifier;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::vector<std::string> launched;  // "url:…", "open:…", "reveal:…"
  std::string launch_error;
  // With `hold_opens`, a path's opener stays running until the test finishes
  // it with `finish_open`; otherwise it finishes at the next turn of the loop.
  bool hold_opens = false;
  std::deque<Launched> running_opens;
  void finish_open(std::expected<void, std::string> result);
  // Runs inside the loop, after the windows exist and setup ran.
  std::function<void()> while_running;
  std::vector<std::pair<int, std::function<void()>>> watched;  // fd, callback
  std::map<UserFolder, std::filesystem::path> folders;
  Host* host = nullptr;
  const EmbeddedContext* context = nullptr;
  // With `keep_app`, the runtime's start puts the application in `app`, so
  // that a test can go on with it after its loop has ended.
  bool keep_app = false;
  std::optional<AppRef> app;
  int quit_status = -1;

  std::mutex mutex;  // guards `posted`
  std::deque<std::function<void()>> posted;
  std::vector<std::thread> workers;
  std::thread::id main_thread = std::this_thread::get_id();

  // Runs what was posted to the main thread until nothing is left and no
  // worker runs; true unless the bound was reached.
  bool pump(int max_rounds = 10000);
  ~State();
};

class Platform final : public fw::Platform {
 public:
  explicit Platform(std::shared_ptr<State> state) : s_(std::move(state)) {}

  void registered(std::string_view what) override { s_->registrations.emplace_back(what); }
  std::expected<bool, std::string> claim_instance(const std::string& identifier) override;
  std::vector<std::string> launch_arguments() override { return s_->launch_args; }
  std::expected<void, std::string> init(const EmbeddedContext& context, Host& host) override;
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::string& url) override;
  PlatformWindow* window(std::string_view label) override;
  int run(std::function<void()> on_ready) override;
  void quit(int status) override { s_->quit_status = status; }
  bool on_main_thread() const override { return std::this_thread::get_id() == s_->main_thread; }
  void post_main(std::function<void()> job) override;
  void spawn(std::function<void()> job) override;
  void watch_readable(int fd, std::function<void()> on_readable) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void open_path(const std::filesystem::path& path, Launched done) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) override;

 private:
  std::expected<void, std::string> launch(std::string what);
  std::shared_ptr<State> s_;
};

struct Answer {
  bool ok = false;
  boost::json::value value;
};

// Sends one request through the bridge as the page at `url` in window `label`
// would, and waits (bounded) for its answer.
Answer invoke(State& state, std::string command, RequestBody body, std::string window = "main",
              std::string url = "zell://localhost/index.html", Headers headers = {});

}  // namespace fw::fake
