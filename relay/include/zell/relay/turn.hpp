// Time-limited TURN credentials in the shared-secret scheme that coturn checks
// with `use-auth-secret`: the username is "<expiry>:<anything>", the password
// the base64 of HMAC-SHA1 over the username under the secret.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zell::relay {

struct Turn {
  std::vector<std::string> urls;  // turn: and turns: URLs
  std::string secret;
  std::chrono::seconds ttl{86'400};
};

// base64(HMAC-SHA1(secret, username)).
std::string turn_credential(std::string_view secret, std::string_view username);

// The ICE server entry for a client asking at `now` (seconds since the epoch),
// valid for at most `turn.ttl`.
boost::json::object turn_entry(const Turn& turn, std::int64_t now);

// "turn:" or "turns:" and something after it.
bool is_turn_url(std::string_view url);

// The secret from FILE: its bytes without trailing line ends; an empty or
// unreadable file is an error that names the file, never its content.
std::expected<std::string, std::string> read_turn_secret(const std::string& path);

}  // namespace zell::relay
