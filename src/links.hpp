// Invite links of the scheme "zell-chat": intake, queue and the window event.
#pragma once

#include <fw/app.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zell::links {

inline constexpr std::size_t MAX_LINK_BYTES = 2048;
inline constexpr std::size_t MAX_WAITING = 8;
inline constexpr std::string_view LINK_EVENT_SCRIPT =
    "window.dispatchEvent(new Event('zell-link'))";

// Links waiting for the page, oldest first. A std::mutex cannot be poisoned,
// and nothing here can fail while holding it.
struct Pending {
  std::mutex mutex;
  std::vector<std::string> urls;
};

// A link the intake takes: "zell-chat:" exactly, at most 2,048 bytes.
bool passes_intake(std::string_view link);
std::expected<void, std::string> app_setup(fw::AppRef app);
void deep_link_listener(const fw::AppRef& app, const fw::Event& event);
void accept_link(const fw::AppRef& app, std::string_view link);
void focus_main_window(const fw::AppRef& app);
std::optional<fw::WindowRef> main_window(const fw::AppRef& app);
void on_second_instance(fw::AppRef app, std::vector<std::string> args, std::string cwd);
// Moves every waiting link out, oldest first.
std::vector<std::string> take(Pending& pending);

}  // namespace zell::links
