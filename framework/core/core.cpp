/*
 * Does the work behind the handles an application holds and routes what the platform reports back
 * to it. WindowRef and AppRef share the Core and forward to its Platform, moving window requests
 * and events to the main thread when they come from another one. A bridge request enters at
 * Core::bridge_request, goes to a framework command or to the application's handler, and is
 * answered once through a Responder. Links from launch arguments and from later launches go
 * through the same URL normalisation before their schemes are compared.
 */
#include "core.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstdlib>

namespace fw {

std::string type_name(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it came, so the result is never empty because of a
  // failure.
  std::string out = status == 0 && readable != nullptr ? readable : mangled;
  // __cxa_demangle allocates with malloc, so the buffer is freed with free and only after the
  // copy; free accepts null.
  std::free(readable);
  return out;
}

std::string app_url(std::string_view page) {
  return std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + "/" + std::string(page);
}

namespace {

bool uri_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// boost::urls::parse_uri, less two ways in which Boost.URL 1.81 fails an
// assertion: a byte no URI may hold (RFC 3986 allows unreserved, reserved and
// "%"), and a scheme with one character after it that starts no path ("a:|",
// "a:#"). Of the latter only "?" and "#" make a URI: an empty query or fragment.
std::optional<boost::urls::url> parse_uri(std::string_view text) {
  if (!std::ranges::all_of(text, uri_byte)) return std::nullopt;
  const auto colon = text.find(':');
  // True when exactly one character follows the first colon: in "a:#" the colon is at 1 and the
  // size is 3.
  if (colon != std::string_view::npos && colon + 2 == text.size()) {
    const char last = text.back();
    if (last == '?' || last == '#') {
      // Parses "a:" alone, then puts the empty part back. The shortened text has nothing after its
      // colon, so this recursion goes one level deep at most.
      auto bare = parse_uri(text.substr(0, colon + 1));
      if (!bare) return std::nullopt;
      if (last == '?')
        bare->set_encoded_query("");
      else
        bare->set_encoded_fragment("");
      return bare;
    }
    if (std::string_view("[]").find(last) != std::string_view::npos) return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result is a view into text; building a url from it makes a copy that may outlive the
  // caller's string.
  return boost::urls::url(*parsed);
}

// The URL with scheme and host in lower case; percent escapes stay as they came.
std::optional<boost::urls::url> parse_normalized(std::string_view text) {
  auto url = parse_uri(text);
  if (!url) return std::nullopt;
  url->normalize_scheme();
  if (url->has_authority()) {
    // Copied out first, because encoded_host points into the buffer that set_encoded_host
    // rewrites.
    std::string host(url->encoded_host());
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url->set_encoded_host(host);
  }
  return url;
}

}  // namespace

std::optional<std::string> normalized_url(std::string_view text) {
  auto url = parse_normalized(text);
  if (!url) return std::nullopt;
  return std::string(url->buffer());
}

// Percent-encodes every byte outside 0x21 to 0x7E, then normalises: a space becomes "%20" and the
// UTF-8 bytes C3 A9 become "%C3%A9". "%" is left alone, so existing escapes are not encoded twice.
// Printable characters that no URI may hold, such as "<", pass the loop and make normalized_url
// answer nothing.
std::optional<std::string> link_url(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte <= 0x7e) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0xf];
    }
  }
  return normalized_url(encoded);
}

std::optional<UrlOrigin> url_origin(std::string_view text) {
  auto url = parse_normalized(text);
  if (!url) return std::nullopt;
  return UrlOrigin{std::string(url->scheme()), std::string(url->encoded_host())};
}

bool is_local_page(std::string_view text) {
  // Compares whole parsed parts rather than a text prefix, so a longer host that merely begins
  // with APP_HOST does not match. Both parts arrive in lower case, so the constants must be lower
  // case too.
  auto origin = url_origin(text);
  return origin && origin->scheme == APP_SCHEME && origin->host == APP_HOST;
}

// One answer for a request that covers both devices: a single Deny wins, Allow needs both, and
// Allow with Default gives Default.
MediaPermissionDecision combine_decisions(MediaPermissionDecision microphone,
                                          MediaPermissionDecision camera) {
  using enum MediaPermissionDecision;
  if (microphone == Deny || camera == Deny) return Deny;
  if (microphone == Allow && camera == Allow) return Allow;
  return Default;
}

// --- handles -------------------------------------------------------------

WindowRef::WindowRef(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Window requests from another thread are carried out on the main thread.
std::expected<void, std::string> on_window(
    const std::shared_ptr<Core>& core, const std::string& label,
    std::expected<void, std::string> (*op)(PlatformWindow&, const std::string&),
    std::string arg = {}) {
  // On the main thread the operation runs now and its own result is returned. op is a plain
  // function pointer, so its lambdas cannot capture; a value such as eval's script travels in arg.
  if (core->platform->on_main_thread()) {
    PlatformWindow* w = core->platform->window(label);
    if (w == nullptr) return std::unexpected("window not found");
    return op(*w, arg);
  }
  // Captures the label, not a PlatformWindow pointer, and looks the window up again when the job
  // runs. If it has closed by then, nothing happens.
  core->platform->post_main([core, label, op, arg] {
    if (PlatformWindow* w = core->platform->window(label)) (void)op(*w, arg);
  });
  // Success here means only that the request was queued; a later failure is not reported to the
  // caller.
  return {};
}

}  // namespace

std::expected<void, std::string> WindowRef::unminimize() const {
  return on_window(core_, label_,
                   [](PlatformWindow& w, const std::string&) { return w.unminimize(); });
}
std::expected<void, std::string> WindowRef::show() const {
  return on_window(core_, label_, [](PlatformWindow& w, const std::string&) { return w.show(); });
}
std::expected<void, std::string> WindowRef::set_focus() const {
  return on_window(core_, label_,
                   [](PlatformWindow& w, const std::string&) { return w.set_focus(); });
}
std::expected<void, std::string> WindowRef::eval(std::string script) const {
  return on_window(
      core_, label_, [](PlatformWindow& w, const std::string& s) { return w.eval(s); },
      std::move(script));
}
std::expected<std::string, std::string> WindowRef::url() const {
  PlatformWindow* w = core_->platform->window(label_);
  if (w == nullptr) return std::unexpected("window not found");
  return w->url();
}

void* AppRef::try_state_ptr(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

// For state the caller cannot do without: a missing type ends the process, where try_state_ptr
// answers null. The pointer stays owned by the core's map.
void* AppRef::state_ptr(std::type_index type, const char* name) const {
  if (void* p = try_state_ptr(type)) return p;
  std::fprintf(stderr, "state not managed for `%s`; register it before use\n",
               type_name(name).c_str());
  std::abort();
}

// The check holds for this moment only. The handle keeps the label, so its calls can still answer
// "window not found" later.
std::optional<WindowRef> AppRef::window_by_label(std::string_view label) const {
  if (core_->platform->window(label) == nullptr) return std::nullopt;
  return WindowRef(core_, std::string(label));
}

void AppRef::listen_event(std::string name, std::function<void(const Event&)> listener) const {
  core_->listeners[std::move(name)].push_back(std::move(listener));
}

// On the main thread the listeners have run by the time this returns; from another thread they run
// later, on a copy of the event, since the caller's reference may be gone.
void AppRef::emit_event(const Event& event) const {
  if (core_->platform->on_main_thread()) {
    core_->dispatch_event(event);
  } else {
    core_->platform->post_main([core = core_, event] { core->dispatch_event(event); });
  }
}

// Three outcomes: an error when app links were not registered, an empty optional when the launch
// carried no link, otherwise the links. Only this process's own launch arguments count; links from
// a later launch come as the "urls-opened" event.
std::expected<std::optional<std::vector<std::string>>, std::string> AppRef::current_urls() const {
  if (!core_->app_links) return std::unexpected("deep links are not set up");
  auto links = core_->scheme_links(core_->launch_args);
  if (links.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional(std::move(links));
}

std::expected<void, std::string> AppRef::open_url(std::string_view url) const {
  return core_->platform->open_url(url);
}
void AppRef::open_in_default_app(const std::filesystem::path& path, Launched done) const {
  core_->platform->open_path(path, std::move(done));
}
std::expected<void, std::string> AppRef::reveal_in_file_manager(
    const std::filesystem::path& path) const {
  return core_->platform->reveal_path(path);
}
std::expected<std::filesystem::path, std::string> AppRef::user_folder(UserFolder folder) const {
  return core_->platform->user_folder(folder);
}
void AppRef::spawn(std::function<void()> job) const {
  core_->platform->spawn(std::move(job));
}
void AppRef::run_on_main(std::function<void()> job) const {
  core_->platform->post_main(std::move(job));
}

// --- responder -----------------------------------------------------------

struct Responder::State {
  // Decides which answer counts: exchange hands false to one caller only, even when several
  // threads answer at once.
  std::atomic<bool> done{false};
  Deliver deliver;
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// Dropping an unanswered responder rejects the call, so the page is not left waiting. A moved-from
// responder has no state and stays silent, leaving the answer to its new owner.
Responder::~Responder() {
  if (state_ && !state_->done.load()) reject("the command ended without an answer");
}

void Responder::resolve(boost::json::value value) {
  if (!state_ || state_->done.exchange(true)) return;
  state_->deliver(true, std::move(value));
}

void Responder::reject(std::string error) {
  if (!state_ || state_->done.exchange(true)) return;
  state_->deliver(false, boost::json::value(error));
}

bool Responder::answered() const {
  // A moved-from responder counts as answered, since it can no longer deliver anything.
  return !state_ || state_->done.load();
}

// --- core ----------------------------------------------------------------

void Core::record(std::string what) {
  platform->registered(what);
}

void Core::dispatch_event(const Event& event) {
  auto it = listeners.find(event.name);
  if (it == listeners.end()) return;
  // A listener may add listeners; walk a copy.
  auto copy = it->second;
  // Listeners run in the order they were added; one added during this walk first hears the next
  // event of that name.
  for (auto& listener : copy) listener(event);
}

// Picks the arguments that are URLs of a configured scheme, in their normalised form. The schemes
// come from "deep-link", "desktop", "schemes" in the plugin configuration; if a level is absent or
// of the wrong type there are no schemes, and so no links.
std::vector<std::string> Core::scheme_links(const std::vector<std::string>& args) const {
  std::vector<std::string> schemes;
  if (auto* link = context.config.plugins.if_contains("deep-link")) {
    if (auto* desktop = link->is_object() ? link->as_object().if_contains("desktop") : nullptr) {
      if (auto* list = desktop->is_object() ? desktop->as_object().if_contains("schemes") : nullptr;
          list && list->is_array()) {
        for (const auto& s : list->as_array()) {
          if (s.is_string()) schemes.emplace_back(s.as_string());
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& arg : args) {
    auto url = link_url(arg);
    if (!url) continue;
    for (const auto& scheme : schemes) {
      if (url->starts_with(scheme + ":")) {
        out.push_back(*url);
        // Adds an argument once, even if its scheme is listed twice.
        break;
      }
    }
  }
  return out;
}

void Core::second_instance(std::vector<std::string> args, std::string cwd) {
  auto self = shared_from_this();
  // Links are announced before the arguments are moved into the hook's job below; the other order
  // would search an emptied list.
  if (app_links) {
    auto links = scheme_links(args);
    if (!links.empty()) {
      boost::json::array list;
      for (auto& l : links) list.emplace_back(l);
      // The payload is the text of a JSON array, even for a single link.
      AppRef(self).emit_event({"urls-opened", boost::json::serialize(list)});
    }
  }
  if (on_second_instance) {
    platform->spawn([self, args = std::move(args), cwd = std::move(cwd)]() mutable {
      (*self->on_second_instance)(AppRef(self), std::move(args), std::move(cwd));
    });
  }
}

MediaPermissionDecision Core::media_permission(const WebViewRef& view, MediaPermissionKind kind) {
  if (!permission_hook) return MediaPermissionDecision::Default;
  return (*permission_hook)(view, kind);
}

std::expected<ServedFile, std::string> Core::serve(std::string_view target) const {
  return serve_embedded(context, target);
}

void Core::bridge_request(Caller caller, std::string command, RequestBody body, Headers headers,
                          Responder::Deliver deliver) {
  if (const auto* raw = std::get_if<RawRequest>(&body)) {
    // emplace keeps an existing entry, so on a shared name the headers argument wins over the raw
    // request's own.
    for (const auto& [name, value] : raw->headers) headers.emplace(name, value);
  }
  auto self = shared_from_this();
  // Answers reach the page on the main thread, whichever thread answers.
  Responder responder([self, deliver = std::move(deliver)](bool ok, boost::json::value v) {
    if (self->platform->on_main_thread()) {
      deliver(ok, std::move(v));
    } else {
      self->platform->post_main(
          [deliver, ok, v = std::move(v)]() mutable { deliver(ok, std::move(v)); });
    }
  });
  // These two names are taken before the application's handler is looked at, so it never receives
  // them. Without system_launcher they are refused with the same words as an unknown command.
  if (command == CMD_OPEN_EXTERNAL || command == CMD_REVEAL_PATH) {
    if (!launcher) {
      responder.reject("command " + command + " not found");
      return;
    }
    framework_command(caller, command, body, std::move(responder));
    return;
  }
  if (!handler) {
    responder.reject("command " + command + " not found");
    return;
  }
  (*handler)(Invocation{AppRef(self), std::move(command), std::move(body), std::move(caller),
                        std::move(responder), std::move(headers)});
}

}  // namespace fw
