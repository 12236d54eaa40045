/*
 * Answers the requests of the page. dispatch_command checks the caller, finds the name in COMMANDS
 * and runs that entry, which reads its arguments from the JSON body and rejects the request at the
 * first bad one. An answer goes out at once through `r.responder`, later through a responder moved
 * into a callback, or from a spawned task that owns the whole request. After such a move the
 * handler must not use what it gave away.
 */
#include "commands.hpp"

#include <boost/json/array.hpp>
#include <fw/platform.hpp>
#include <memory>

#include "config.hpp"
#include "files/actions.hpp"
#include "files/listing.hpp"
#include "files/text.hpp"
#include "files/writing.hpp"
#include "links.hpp"
#include "recorder/fallback.hpp"

namespace zell {
namespace {

// For example, rec_set_mic called with a string gives "invalid args `on` for command
// `rec_set_mic`: expected a boolean". The command name goes in unconverted, as handlers run only
// once it has matched an entry of the table.
std::string arg_error(const fw::Invocation& r, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + r.command +
         "`: " + std::string(why);
}

// Null both for a body that is not a JSON object and for an absent key, so callers report either
// as a missing key. A key holding JSON null is found, and then fails the type check. The pointer
// leads into `r.body` and must not outlive it.
const boost::json::value* find_arg(const fw::Invocation& r, std::string_view key) {
  const auto* args = std::get_if<boost::json::object>(&r.body);
  return args == nullptr ? nullptr : args->if_contains(key);
}

std::expected<std::string, std::string> text_arg(const fw::Invocation& r, std::string_view key) {
  const auto* v = find_arg(r, key);
  if (v == nullptr)
    return std::unexpected(arg_error(r, key, "missing required key " + std::string(key)));
  if (!v->is_string()) return std::unexpected(arg_error(r, key, "expected a string"));
  return std::string(v->as_string());
}

// Nothing is converted: 1 or "true" is refused just like any other value that is not a boolean.
std::expected<bool, std::string> bool_arg(const fw::Invocation& r, std::string_view key) {
  const auto* v = find_arg(r, key);
  if (v == nullptr)
    return std::unexpected(arg_error(r, key, "missing required key " + std::string(key)));
  if (!v->is_bool()) return std::unexpected(arg_error(r, key, "expected a boolean"));
  return v->as_bool();
}

void answer(fw::Invocation& r, recorder::fallback::Answer a) {
  if (a) {
    r.responder.resolve(std::move(*a));
  } else {
    r.responder.reject(std::move(a.error()));
  }
}

// A launcher's text may quote a path, which need not be UTF-8.
void settle(fw::Responder& responder, const files::Done& done) {
  if (done) {
    responder.resolve(nullptr);
  } else {
    responder.reject(files::utf8_lossy(done.error()));
  }
}

void answer(fw::Invocation& r, const files::Done& done) {
  settle(r.responder, done);
}

// The answer of a command that finishes later, when the system's opener has.
fw::Launched answer_when_done(fw::Invocation& r) {
  // Shared ownership keeps the callback copyable and the responder alive after the handler has
  // returned. From here on `r.responder` is moved from, so every rejection has to come before this
  // call.
  auto responder = std::make_shared<fw::Responder>(std::move(r.responder));
  return [responder](files::Done done) { settle(*responder, done); };
}

struct KindAndName {
  std::string kind;
  std::string name;
};

// kind, then name: the first one missing or of the wrong type is the answer.
std::optional<KindAndName> kind_and_name(fw::Invocation& r) {
  auto kind = text_arg(r, "kind");
  if (!kind) {
    r.responder.reject(kind.error());
    return std::nullopt;
  }
  auto name = text_arg(r, "name");
  if (!name) {
    r.responder.reject(name.error());
    return std::nullopt;
  }
  return KindAndName{std::move(*kind), std::move(*name)};
}

void with_kind_and_name(fw::Invocation& r, files::Done (*body)(const fw::AppRef&, std::string_view,
                                                               std::string_view)) {
  // An empty result means that kind_and_name has already rejected the request; answering again
  // here would be a second answer.
  if (auto args = kind_and_name(r)) answer(r, body(r.app, args->kind, args->name));
}

void media_open(fw::Invocation& r) {
  if (auto args = kind_and_name(r)) {
    files::media_open(r.app, args->kind, args->name, answer_when_done(r));
  }
}

void media_folder(fw::Invocation& r) {
  auto kind = text_arg(r, "kind");
  if (!kind) return r.responder.reject(kind.error());
  files::media_folder(r.app, *kind, answer_when_done(r));
}

// The task owns the request and answers it; the handler does not wait.
void run_async(fw::Invocation& request, void (*body)(fw::Invocation)) {
  // Copied out first, because the next line moves the whole request away, `app` included.
  const fw::AppRef app = request.app;
  auto owned = std::make_shared<fw::Invocation>(std::move(request));
  // The task moves the request out of its shared holder, so it can run only once.
  app.spawn([owned, body] { body(std::move(*owned)); });
}

// With no links waiting the page gets an empty array, not a rejection. The state is there because
// build_app registers links::Pending with manage(); the null check covers an application built
// without it.
void take_links(fw::Invocation& r) {
  auto* pending = r.app.try_state<links::Pending>();
  if (pending == nullptr) {
    return r.responder.reject("state not managed for field `pending` on command `take_links`");
  }
  boost::json::array list;
  for (auto& link : links::take(*pending)) list.emplace_back(files::utf8_lossy(link));
  r.responder.resolve(std::move(list));
}

void rec_set_mic(fw::Invocation& r) {
  auto on = bool_arg(r, "on");
  if (!on) return r.responder.reject(on.error());
  answer(r, recorder::fallback::rec_set_mic(*on));
}

// `run` is a plain function pointer, so the lambdas in the table cannot capture anything; what
// they need must come from the request.
struct Command {
  std::string_view name;
  void (*run)(fw::Invocation&);
};

namespace fb = recorder::fallback;

// The application's thirteen commands; names are compared whole and exactly.
constexpr Command COMMANDS[] = {
    {"take_links", take_links},
    {"media_list", [](fw::Invocation& r) { run_async(r, files::media_list); }},
    {"media_write", [](fw::Invocation& r) { run_async(r, files::media_write); }},
    {"media_open", media_open},
    {"media_reveal", [](fw::Invocation& r) { with_kind_and_name(r, files::media_reveal); }},
    {"media_delete", [](fw::Invocation& r) { with_kind_and_name(r, files::media_delete); }},
    {"media_folder", media_folder},
    {"rec_supported", [](fw::Invocation& r) { answer(r, fb::rec_supported()); }},
    {"rec_sources", [](fw::Invocation& r) { answer(r, fb::rec_sources()); }},
    // Its arguments are never read.
    {"rec_start", [](fw::Invocation& r) { answer(r, fb::rec_start()); }},
    {"rec_stop", [](fw::Invocation& r) { answer(r, fb::rec_stop()); }},
    {"rec_status", [](fw::Invocation& r) { answer(r, fb::rec_status()); }},
    {"rec_set_mic", rec_set_mic},
};

}  // namespace

// Both halves count: the main window is refused once it shows a page that is not local, and so is
// a local page in another window.
bool trusted_caller(const fw::Caller& caller) {
  return caller.window == MAIN_WINDOW && fw::is_local_page(caller.url);
}

bool dispatch_command(fw::Invocation r) {
  // Another page or window learns nothing, not even which names exist.
  if (!trusted_caller(r.caller)) {
    r.responder.reject("Command " + files::utf8_lossy(r.command) + " not allowed from this page");
    return false;
  }
  for (const auto& command : COMMANDS) {
    if (command.name == r.command) {
      // The handler may have moved `r` away, so nothing reads it afterwards. True says only that
      // the name was found; the command itself may still have rejected the request.
      command.run(r);
      return true;
    }
  }
  // Reached when no entry matched, as for "Media_list", which differs from "media_list" in one
  // capital. Such a name is whatever the caller sent, hence the conversion to UTF-8 before it is
  // echoed.
  r.responder.reject("command " + files::utf8_lossy(r.command) + " not found");
  return false;
}

}  // namespace zell
