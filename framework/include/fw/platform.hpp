// The interface a backend (Qt, or the in-process fake) implements, and what
// the framework core offers the backend in return.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"
#include "fw/context.hpp"

namespace fw {

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> eval(const std::string& script) = 0;
  virtual std::expected<std::string, std::string> url() = 0;
};

// The core's side, called by the backend (main thread unless said otherwise).
class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<ServedFile, std::string> serve(std::string_view target) const = 0;
  // A request through the page's bridge; `deliver` runs once, on the main thread.
  virtual void bridge_request(Caller caller, std::string command, RequestBody body, Headers headers,
                              Responder::Deliver deliver) = 0;
  virtual MediaPermissionDecision media_permission(const WebViewRef& view,
                                                   MediaPermissionKind kind) = 0;
  // A later launch handed over its arguments (any thread).
  virtual void second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // Scripts the facilities want in every page of the application, at document creation.
  virtual const std::vector<std::string>& page_scripts() const = 0;
  virtual AppRef app_ref() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Tells a backend what was registered, in order (the fake keeps the list).
  virtual void registered(std::string_view what) { (void)what; }

  // Single instance: true when this process is the only copy (and now listens
  // for later launches), false when it handed its arguments to the running one.
  virtual std::expected<bool, std::string> claim_instance(const std::string& identifier) = 0;
  virtual std::vector<std::string> launch_arguments() = 0;

  // Creates the runtime before any window exists.
  virtual std::expected<void, std::string> init(const EmbeddedContext& context, Host& host) = 0;
  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const std::string& url) = 0;
  virtual PlatformWindow* window(std::string_view label) = 0;
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int status) = 0;

  virtual bool on_main_thread() const = 0;
  virtual void post_main(std::function<void()> job) = 0;
  virtual void spawn(std::function<void()> job) = 0;
  // Calls `on_readable` on the main thread whenever `fd` can be read, until the
  // loop ends.
  virtual void watch_readable(int fd, std::function<void()> on_readable) = 0;

  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Runs the system's opener on the path; `done` runs on the main thread once
  // it has finished, with its failure as a text.
  virtual void open_path(const std::filesystem::path& path, Launched done) = 0;
  virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
  virtual std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) = 0;
};

// The page address of an embedded file, e.g. "zell://localhost/index.html".
std::string app_url(std::string_view page);

// Serving rules of the embedded-file service, over any context.
std::expected<ServedFile, std::string> serve_embedded(const EmbeddedContext& context,
                                                      std::string_view target);
// The stored policy with `sources` appended to its "script-src".
std::string policy_with_scripts(std::string_view policy,
                                const std::vector<std::string_view>& sources);

// For a backend that cannot send the policy as a response header: the HTML
// with the policy as a <meta> element first in its head, and where it goes.
std::string with_policy_meta(std::string html, std::string_view csp);
std::size_t policy_meta_position(std::string_view html);

// What a later launch hands the running copy, as the text that travels
// between them; a text that is not such a message reads as nothing.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};
inline constexpr std::size_t MAX_INSTANCE_MESSAGE = 1 << 20;
std::string instance_message(const std::vector<std::string>& args, std::string_view cwd);
std::optional<InstanceMessage> parse_instance_message(std::string_view text);

// One call of the page's bridge as the backend received it: `payload` holds
// the JSON named arguments, or with `raw` the base64 of the body's bytes;
// `headers` a JSON object of texts, whose names fold to lower case (anything
// else in it is left out). The error text when the arguments cannot be read.
struct BridgeCall {
  RequestBody body;
  Headers headers;
};
std::expected<BridgeCall, std::string> decode_bridge_call(std::string_view payload,
                                                          std::string_view headers, bool raw);

}  // namespace fw

namespace fw {
// The web view's answer to one request for camera and microphone together,
// from the hook's two answers: a deny of either denies, two allows grant.
MediaPermissionDecision combine_decisions(MediaPermissionDecision microphone,
                                          MediaPermissionDecision camera);

// A URL text as the URL parser writes it (scheme and host in lower case), or
// nothing when it does not parse as an absolute URL.
std::optional<std::string> normalized_url(std::string_view text);
// A link handed to the application, as the web engine would serialise it:
// bytes outside 0x21-0x7E percent-encoded, then normalised as above.
std::optional<std::string> link_url(std::string_view text);
// Scheme and host of a URL text, both in lower case; nothing when it does not
// parse as an absolute URL.
struct UrlOrigin {
  std::string scheme;
  std::string host;
};
std::optional<UrlOrigin> url_origin(std::string_view text);

// True for a page the embedded-file service serves (app scheme and host).
bool is_local_page(std::string_view url);
// Framework commands the bridge answers itself, before the application's.
inline constexpr std::string_view CMD_OPEN_EXTERNAL = "open_external";
inline constexpr std::string_view CMD_REVEAL_PATH = "reveal_path";
}  // namespace fw
