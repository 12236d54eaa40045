// The framework's platform-neutral core: registrations, states, events, the
// bridge's routing and access control. Backends reach it through Host.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

#include "fw/app.hpp"
#include "fw/platform.hpp"

namespace fw {

class Core final : public Host, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::unique_ptr<Platform> platform) : platform(std::move(platform)) {}

  std::expected<ServedFile, std::string> serve(std::string_view target) const override;
  void bridge_request(Caller caller, std::string command, RequestBody body, Headers headers,
                      Responder::Deliver deliver) override;
  MediaPermissionDecision media_permission(const WebViewRef& view,
                                           MediaPermissionKind kind) override;
  void second_instance(std::vector<std::string> args, std::string cwd) override;
  const std::vector<std::string>& page_scripts() const override { return scripts; }
  AppRef app_ref() override { return AppRef(shared_from_this()); }

  void record(std::string what);
  void dispatch_event(const Event& event);
  std::optional<std::string> acl_refusal(const Caller& caller, std::string_view command) const;
  void framework_command(const Caller& caller, std::string_view command, const RequestBody& body,
                         Responder responder);
  std::vector<std::string> scheme_links(const std::vector<std::string>& args) const;

  std::unique_ptr<Platform> platform;
  EmbeddedContext context;
  std::optional<SecondInstanceFn> on_second_instance;
  bool app_links = false;
  bool launcher = false;
  std::optional<MediaPermissionHook> permission_hook;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::optional<SetupHook> setup;
  std::optional<CommandHandler> handler;
  std::vector<std::string> scripts;
  std::vector<std::string> launch_args;
  std::map<std::string, std::vector<std::function<void(const Event&)>>> listeners;
};

// The link opener's page script: qualifying link clicks go to open_external.
extern const char* const LINK_OPENER_SCRIPT;

// SIGTERM, SIGINT and SIGHUP are written to a pipe instead of ending the
// process; answers the pipe's reading end, or -1 when there is none.
int catch_quit_signals();
// Empties the pipe; true when a signal had arrived.
bool drain_quit_signals(int fd);
// The default actions back and the pipe closed.
void release_quit_signals();

}  // namespace fw
