#include "links.hpp"

#include <boost/json/parse.hpp>
#include <fw/platform.hpp>
#include <iterator>

#include "config.hpp"

namespace zell::links {

std::optional<fw::WindowRef> main_window(const fw::AppRef& app) {
  return app.window_by_label(MAIN_WINDOW);
}

void focus_main_window(const fw::AppRef& app) {
  auto window = main_window(app);
  if (!window) return;
  // Each request is tried even when the one before failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

bool passes_intake(std::string_view link) {
  const std::string prefix = std::string(LINK_SCHEME) + ":";
  return link.size() >= prefix.size() && link.substr(0, prefix.size()) == prefix &&
         link.size() <= MAX_LINK_BYTES;
}

void accept_link(const fw::AppRef& app, std::string_view link) {
  if (!passes_intake(link)) return;
  {
    auto& pending = app.state<Pending>();
    std::lock_guard lock(pending.mutex);
    // While the queue is full the new link is dropped and the oldest stay.
    if (pending.urls.size() < MAX_WAITING) pending.urls.emplace_back(link);
  }
  // The page is told even when the full queue dropped the link.
  focus_main_window(app);
  if (auto window = main_window(app)) (void)window->eval(std::string(LINK_EVENT_SCRIPT));
}

void deep_link_listener(const fw::AppRef& app, const fw::Event& event) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(event.payload, ec);
  if (ec || !parsed.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& v : parsed.as_array()) {
    if (!v.is_string()) return;
    auto url = fw::link_url(v.as_string());
    if (!url) return;  // one bad element spoils the whole announcement
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) accept_link(app, url);
}

std::expected<void, std::string> app_setup(fw::AppRef app) {
  // An error from the launch links is dropped; later links still arrive.
  if (auto launch = app.current_urls(); launch && *launch) {
    for (const auto& url : **launch) accept_link(app, url);
  }
  // The application keeps its listeners, so this one holds the application
  // only weakly: a strong hold would keep both alive for good.
  app.listen_event("urls-opened", [core = std::weak_ptr(app.core())](const fw::Event& e) {
    if (auto alive = core.lock()) deep_link_listener(fw::AppRef(std::move(alive)), e);
  });
  return {};
}

void on_second_instance(fw::AppRef app, std::vector<std::string>, std::string) {
  // Its links, if any, arrive through the deep-link facility.
  focus_main_window(app);
}

std::vector<std::string> take(Pending& pending) {
  std::lock_guard lock(pending.mutex);
  std::vector<std::string> out(std::make_move_iterator(pending.urls.begin()),
                               std::make_move_iterator(pending.urls.end()));
  pending.urls.clear();  // keeps its storage for later links
  return out;
}

}  // namespace zell::links
