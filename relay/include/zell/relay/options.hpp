// The command line of zell-relay.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zell/relay/settings.hpp>
#include <zell/relay/turn.hpp>

namespace zell::relay {

// What /config.json hands out unless told otherwise: the page's own built-in
// list of public STUN servers, so that calls across home routers work.
boost::json::array default_ice_servers();

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  boost::json::array ice_servers = default_ice_servers();
  // With URLs, every /config.json answer adds an entry with fresh credentials.
  Turn turn;
  // Text messages a second that one socket may send; 0: no limit.
  unsigned message_rate = Settings{}.message_rate;
  bool help = false;
  bool version = false;
};

std::string_view usage();

// The arguments after the program name. A bad one is the error text.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// The settings of the environment (ZELL_RELAY_LISTEN and the others) as
// arguments to go before the command line's, for each option the command line
// does not give; a variable that is unset, empty or blank counts for nothing.
// None when the command line asks for --help or --version.
std::vector<std::string> environment_arguments(
    std::span<const std::string_view> args, const std::function<const char*(const char*)>& getenv);

// "HOST:PORT" or "[V6HOST]:PORT".
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text);

// A JSON array of ICE server entries, each with `urls`; "@FILE" reads it from FILE.
std::expected<boost::json::array, std::string> parse_ice_servers(std::string_view text);

// "http://HOST:PORT", with brackets around an IPv6 host.
std::string http_url(std::string_view host, std::uint16_t port);

}  // namespace zell::relay
