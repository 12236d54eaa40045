// What an application tells the framework about itself, built into the program.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <zell/embedded.hpp>

namespace fw {

// The scheme the window's pages are served under, and the framework's local app host.
inline constexpr std::string_view APP_SCHEME = "zell";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view LOCAL_APP_HOST = "zell.localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string page;  // embedded path loaded under the app scheme
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool centered = false;
  Rgba background;
  bool background_throttling_disabled = false;
  bool content_protected = false;  // excluded from other programs' screen capture
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string crate_name;
};

struct Icon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom
};

// Access control for the framework's own commands.
struct GrantEntry {
  bool local_only = true;             // the application's own pages, never a remote URL
  std::vector<std::string> windows;   // label patterns, "*" matches any run
  std::vector<std::string> webviews;  // label patterns
};

struct CommandGrant {
  std::string command;
  std::vector<GrantEntry> entries;
};

struct Scope {
  std::vector<boost::json::value> allow;
  std::vector<boost::json::value> deny;
};

struct Manifest {
  std::string name;
  std::vector<std::string> commands;
};

struct AccessControl {
  std::vector<Manifest> manifests;
  std::vector<CommandGrant> grants;
  std::vector<CommandGrant> refusals;
  std::vector<std::pair<std::string, Scope>> global_scopes;  // per facility
};

struct AppConfig {
  std::string product_name;
  std::string package_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  boost::json::object plugins;  // per-facility settings
};

struct EmbeddedContext {
  AppConfig config;
  const zell::embedded::Tables* assets = nullptr;
  Icon default_icon;
  PackageInfo package;
  AccessControl acl;
};

// One answer of the embedded-file service.
struct ServedFile {
  std::string path;  // the table entry answered
  std::string mime;
  std::string body;
  std::string csp;  // empty for anything but HTML
};

}  // namespace fw
