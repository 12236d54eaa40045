/*
 * Collects an application's registrations into one shared Core, then turns that Core into a
 * running App. Each registration call stores its value and reports a name to the platform through
 * record. build starts the platform, and App::run creates the windows and calls the setup hook
 * from inside the loop. The Core is passed on by shared_ptr, so handlers later see exactly what
 * was registered.
 */
#include <cstdio>

#include "core.hpp"

namespace fw {

Builder::Builder(std::unique_ptr<Platform> platform)
    : core_(std::make_shared<Core>(std::move(platform))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::instance_guard(SecondInstanceFn on_second_instance) {
  core_->on_second_instance = std::move(on_second_instance);
  core_->record("InstanceGuard");
  return *this;
}

Builder& Builder::app_link_source() {
  core_->app_links = true;
  core_->record("AppLinkSource");
  return *this;
}

Builder& Builder::system_launcher() {
  core_->launcher = true;
  core_->record("SystemLauncher");
  return *this;
}

Builder& Builder::media_permission_hook(MediaPermissionHook hook) {
  core_->permission_hook = std::move(hook);
  core_->record("MediaPermissionHook");
  return *this;
}

// The value is held as shared_ptr<void> under its type_index, which still runs the right
// destructor. AppRef::state_ptr finds it only by that same type.
Builder& Builder::manage_erased(std::type_index type, const char* name,
                                std::shared_ptr<void> value) {
  // A type is managed once; a second registration keeps the first value.
  if (core_->states.emplace(type, std::move(value)).second) {
    core_->record("ManagedState " + type_name(name));
  }
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  core_->record("SetupHook");
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  core_->record("CommandHandler");
  return *this;
}

std::expected<BuildResult, std::string> Builder::build(EmbeddedContext context) {
  auto& core = *core_;
  core.context = std::move(context);
  // Facilities start in the order they were registered; the instance guard is first.
  if (core.on_second_instance) {
    auto first = core.platform->claim_instance(core.context.config.identifier);
    if (!first) return std::unexpected(first.error());
    // A false claim ends the build before init, so this process gets no App and opens no windows.
    if (!*first) return BuildResult(HandedOver{});
  }
  core.launch_args = core.platform->launch_arguments();
  // Must precede init: init receives the core as Host, whose page_scripts returns this list.
  if (core.launcher) core.scripts.emplace_back(LINK_OPENER_SCRIPT);
  if (auto ok = core.platform->init(core.context, core); !ok) return std::unexpected(ok.error());
  return BuildResult(App(core_));
}

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

int App::run() {
  auto core = core_;
  // A session's end (logout, a terminal's Ctrl-C) quits the loop like the
  // last window closing does, so the engine writes its storage out.
  if (const int fd = catch_quit_signals(); fd >= 0) {
    // The callback holds its own reference to the core, and quits only if a signal byte was really
    // read.
    core->platform->watch_readable(fd, [core, fd] {
      if (drain_quit_signals(fd)) core->platform->quit(0);
    });
  }
  const int status = core->platform->run([core] {
    auto fail = [&](const std::string& error) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
      core->platform->quit(101);
    };
    try {
      // Windows come before the setup hook, so the hook can already find them by label. The first
      // failure stops the rest and quits with 101.
      for (const auto& window : core->context.config.windows) {
        if (auto ok = core->platform->create_window(window, app_url(window.page)); !ok) {
          return fail(ok.error());
        }
      }
      if (core->setup) {
        if (auto ok = (*core->setup)(AppRef(core)); !ok) return fail(ok.error());
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  // Only after the loop has returned, because the watch above uses this descriptor until then.
  release_quit_signals();
  return status;
}

}  // namespace fw
