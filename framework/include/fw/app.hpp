// The application-facing side of the framework: builder, handles, commands.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "fw/context.hpp"

namespace fw {

class Platform;
class Core;

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, one
// for each longest start of a sequence that could have become valid.
std::string utf8_lossy(std::string_view bytes);

// A window of the application, looked up by label.
class WindowRef {
 public:
  WindowRef(std::shared_ptr<Core> core, std::string label);
  const std::string& label() const { return label_; }
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> eval(std::string script) const;
  std::expected<std::string, std::string> url() const;

 private:
  std::shared_ptr<Core> core_;
  std::string label_;
};

enum class UserFolder { Videos, Pictures, Downloads, Home };

// The end of a launch that runs in the background: nothing, or the failure.
using Launched = std::function<void(std::expected<void, std::string>)>;

struct Event {
  std::string name;
  std::string payload;
};

// A cheap, copyable handle to the running application.
class AppRef {
 public:
  explicit AppRef(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The managed state of type T; using a type that was never registered is a
  // fault of the program and ends it with a report naming the type.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_ptr(std::type_index(typeid(T)), typeid(T).name()));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(try_state_ptr(std::type_index(typeid(T))));
  }

  std::optional<WindowRef> window_by_label(std::string_view label) const;
  void listen_event(std::string name, std::function<void(const Event&)> listener) const;
  void emit_event(const Event& event) const;

  // Deep links this launch was started with: none, a list, or an error.
  std::expected<std::optional<std::vector<std::string>>, std::string> current_urls() const;

  // System launcher. An address is opened detached: the answer says only
  // whether the launch started. A path is opened by the system's opener, and
  // `done` runs on the main thread when that has finished.
  std::expected<void, std::string> open_url(std::string_view url) const;
  void open_in_default_app(const std::filesystem::path& path, Launched done) const;
  std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) const;

  std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) const;

  // The asynchronous run time, and the way back to the main thread.
  void spawn(std::function<void()> job) const;
  void run_on_main(std::function<void()> job) const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  void* state_ptr(std::type_index type, const char* name) const;
  void* try_state_ptr(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

using Headers = std::map<std::string, std::string, std::less<>>;  // names in lower case

struct RawRequest {
  std::string body;
  Headers headers;  // merged into Invocation::headers; backends may pass them there instead
};

using RequestBody = std::variant<boost::json::object, RawRequest>;

// Where a request came from.
struct Caller {
  std::string window;  // label
  std::string url;     // the address of the page that sent it
};

// Answers one request exactly once; from any thread. Dropping it unanswered
// rejects the request, so a caller never waits forever.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, boost::json::value value)>;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();
  void resolve(boost::json::value value);
  void reject(std::string error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  AppRef app;
  std::string command;
  RequestBody body;
  Caller caller;
  Responder responder;
  Headers headers;  // the request's headers, with JSON arguments as with raw bytes
};

using CommandHandler = std::function<void(Invocation)>;
using SetupHook = std::function<std::expected<void, std::string>(AppRef)>;
using SecondInstanceFn =
    std::function<void(AppRef, std::vector<std::string> args, std::string cwd)>;

// A capture request of the web view.
enum class MediaPermissionKind : std::uint8_t { Microphone = 0, Camera = 1, Other = 15 };
enum class MediaPermissionDecision : std::uint8_t { Allow = 0, Deny = 1, Default = 2 };

// The web view whose page asks.
class WebViewRef {
 public:
  virtual ~WebViewRef() = default;
  virtual std::string label() const = 0;
  virtual std::expected<std::string, std::string> url() const = 0;
};

using MediaPermissionHook =
    std::function<MediaPermissionDecision(const WebViewRef&, MediaPermissionKind)>;

class App {
 public:
  explicit App(std::shared_ptr<Core> core);
  AppRef handle() const { return AppRef(core_); }
  // Hands the thread to the event loop; answers the exit status when it ends.
  int run();

 private:
  std::shared_ptr<Core> core_;
};

// What a build produced: an application to run, or a later launch that handed
// itself over to the running copy and must now end with status 0.
struct HandedOver {};
using BuildResult = std::variant<App, HandedOver>;

class Builder {
 public:
  explicit Builder(std::unique_ptr<Platform> platform);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& instance_guard(SecondInstanceFn on_second_instance);
  Builder& app_link_source();
  Builder& system_launcher();
  Builder& media_permission_hook(MediaPermissionHook hook);
  // State of type T, built in place from `args`.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    return manage_erased(std::type_index(typeid(T)), typeid(T).name(),
                         std::make_shared<T>(std::forward<Args>(args)...));
  }
  Builder& setup(SetupHook hook);
  Builder& command_handler(CommandHandler handler);

  std::expected<BuildResult, std::string> build(EmbeddedContext context);

 private:
  Builder& manage_erased(std::type_index type, const char* name, std::shared_ptr<void> value);
  std::shared_ptr<Core> core_;
};

// Readable name of a type, for registration records and fault reports.
std::string type_name(const char* mangled);

}  // namespace fw
