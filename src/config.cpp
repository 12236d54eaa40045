/*
 * Assembles the fixed configuration the framework starts from: one window, the content policy,
 * icons, the link scheme and the command permissions. build_embedded_context fills it in, taking
 * the policy from policy_text, which flattens the table in policy_directives, and the permissions
 * from access_control. The result keeps a pointer to the caller's asset tables, so those must
 * outlive it.
 */
#include "config.hpp"

#include <boost/json/parse.hpp>

#include "icon.hpp"

namespace zell {

const std::vector<Directive>& policy_directives() {
  // Built on the first call and kept for good, so the returned reference stays valid.
  static const std::vector<Directive> directives = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"media-src", {"'self'", "blob:", "mediastream:"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", "http:", "https:", "ws:", "wss:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
  return directives;
}

std::string policy_text() {
  std::string out;
  for (const auto& [name, sources] : policy_directives()) {
    // The separator goes before every directive but the first, so the text begins "default-src
    // 'self'; script-src 'self'" and has none at the end.
    if (!out.empty()) out += "; ";
    out += name;
    for (auto s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

namespace {

fw::AccessControl access_control() {
  fw::AccessControl acl;
  // Every manifest is the framework's; none belongs to the application.
  for (auto name : {"core", "app", "event", "image", "menu", "path", "resources", "tray", "webview",
                    "window", "deep-link", "launcher"}) {
    acl.manifests.push_back({name, {}});
  }
  // back() is the last name of the list above, "launcher"; a name added after it would receive
  // these commands instead.
  acl.manifests.back().commands = {"open_external", "reveal_path"};
  const fw::GrantEntry main_only{true, {std::string(MAIN_WINDOW)}, {}};
  acl.grants.push_back({"open_external", {main_only}});
  acl.grants.push_back({"reveal_path", {main_only}});
  fw::Scope scope;
  for (auto pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    scope.allow.push_back(boost::json::object{{"url", pattern}});
  }
  acl.global_scopes.emplace_back("launcher", std::move(scope));
  return acl;
}

}  // namespace

fw::EmbeddedContext build_embedded_context(const embedded::Tables& files) {
  fw::EmbeddedContext ctx;
  auto& c = ctx.config;
  c.product_name = PRODUCT_NAME;
  c.package_name = PACKAGE_NAME;
  c.version = VERSION;
  c.identifier = IDENTIFIER;
  fw::WindowConfig main;
  main.label = MAIN_WINDOW;
  main.page = "index.html";
  main.title = PRODUCT_NAME;
  main.width = 1200;
  main.height = 780;
  main.min_width = 380;
  main.min_height = 560;
  main.centered = true;
  main.background = {14, 14, 15, 255};
  main.background_throttling_disabled = true;
  main.content_protected = true;
  c.windows.push_back(std::move(main));
  c.csp = policy_text();
  c.frontend_dist = "../../public";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins["deep-link"] = boost::json::object{
      {"desktop", boost::json::object{{"schemes", boost::json::array{LINK_SCHEME}}}}};
  ctx.assets = &files;
  ctx.default_icon = {32, 32, window_icon_rgba()};
  // The three numbers repeat VERSION, "0.5.0", and have to change together with it.
  ctx.package = {std::string(PRODUCT_NAME), {0, 5, 0}, std::string(PACKAGE_NAME)};
  ctx.acl = access_control();
  return ctx;
}

}  // namespace zell
