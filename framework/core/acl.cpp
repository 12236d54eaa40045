// Access control for the framework's own commands and the link opener.
#include <boost/json/value_to.hpp>

#include "core.hpp"

namespace fw {
namespace {

// "*" matches any run of characters, "/" included.
bool glob(std::string_view pattern, std::string_view text) {
  // star is the latest "*" seen and mark is where the text after its run begins. Going back to the
  // latest star is enough, so no recursion is needed.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch: let the star swallow one more character and retry. With "a*c" on "abcc", the
      // star first takes "b", then "bc", and the match succeeds at the end of the text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The windows are alternatives, and an entry with an empty list applies to no caller.
bool entry_applies(const GrantEntry& entry, const Caller& caller) {
  if (entry.local_only && !is_local_page(caller.url)) return false;
  for (const auto& w : entry.windows) {
    if (glob(w, caller.window)) return true;
  }
  return false;
}

const Scope* scope_of(const AccessControl& acl, std::string_view facility) {
  for (const auto& [name, scope] : acl.global_scopes) {
    if (name == facility) return &scope;
  }
  return nullptr;
}

// Deny is checked before allow, so a URL matching both is refused. Without a scope, or with no
// matching allow entry, the answer is also no. Entries that are not objects with a string "url"
// match nothing.
bool url_in_scope(const Scope* scope, std::string_view url) {
  if (scope == nullptr) return false;
  auto matches = [&](const boost::json::value& v) {
    const auto* obj = v.if_object();
    const auto* pattern = obj ? obj->if_contains("url") : nullptr;
    return pattern && pattern->is_string() && glob(pattern->as_string(), url);
  };
  for (const auto& v : scope->deny) {
    if (matches(v)) return false;
  }
  for (const auto& v : scope->allow) {
    if (matches(v)) return true;
  }
  return false;
}

// Empty when the body is not a JSON object, or the key is missing or not a string. An empty string
// still counts as a value.
std::optional<std::string> text_arg(const RequestBody& body, std::string_view key) {
  const auto* args = std::get_if<boost::json::object>(&body);
  if (args == nullptr) return std::nullopt;
  const auto* v = args->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// Returns the message to reject with, or nullopt when the command may run. One applicable refusal
// outweighs any number of grants, and a command listed in neither is refused with the same text.
std::optional<std::string> Core::acl_refusal(const Caller& caller, std::string_view command) const {
  const auto refused = "Command " + std::string(command) + " not allowed by ACL";
  for (const auto& r : context.acl.refusals) {
    if (r.command != command) continue;
    for (const auto& e : r.entries) {
      if (entry_applies(e, caller)) return refused;
    }
  }
  for (const auto& g : context.acl.grants) {
    if (g.command != command) continue;
    for (const auto& e : g.entries) {
      if (entry_applies(e, caller)) return std::nullopt;
    }
  }
  return refused;
}

void Core::framework_command(const Caller& caller, std::string_view command,
                             const RequestBody& body, Responder responder) {
  // Comes before the arguments are read, so a caller without a grant learns nothing about them.
  // Each path below answers the responder exactly once.
  if (auto refusal = acl_refusal(caller, command)) {
    responder.reject(*refusal);
    return;
  }
  const Scope* scope = scope_of(context.acl, "launcher");
  if (command == CMD_OPEN_EXTERNAL) {
    auto url = text_arg(body, "url");
    if (!url) {
      responder.reject("invalid args `url` for command `open_external`: expected a string");
      return;
    }
    // The ACL decides who may use the command; the scope then decides which URLs it may open.
    if (!url_in_scope(scope, *url)) {
      responder.reject("Not allowed to open url " + *url);
      return;
    }
    auto opened = platform->open_url(*url);
    if (opened) {
      responder.resolve(nullptr);
    } else {
      responder.reject(opened.error());
    }
    return;
  }
  // Whatever is not CMD_OPEN_EXTERNAL ends up here, so a further command needs its own branch
  // above.
  auto path = text_arg(body, "path");
  if (!path) {
    responder.reject("invalid args `path` for command `reveal_path`: expected a string");
    return;
  }
  auto revealed = platform->reveal_path(*path);
  if (revealed) {
    responder.resolve(nullptr);
  } else {
    responder.reject(revealed.error());
  }
}

}  // namespace fw
