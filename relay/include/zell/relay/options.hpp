// The command line of zell-relay.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zell::relay {

// What /config.json hands out unless told otherwise: the page's own built-in
// list of public STUN servers, so that calls across home routers work.
boost::json::array default_ice_servers();

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  boost::json::array ice_servers = default_ice_servers();
  bool help = false;
};

std::string_view usage();

// The arguments after the program name. A bad one is the error text.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// "HOST:PORT" or "[V6HOST]:PORT".
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text);

// A JSON array of ICE server entries, each with `urls`; "@FILE" reads it from FILE.
std::expected<boost::json::array, std::string> parse_ice_servers(std::string_view text);

// "http://HOST:PORT", with brackets around an IPv6 host.
std::string http_url(std::string_view host, std::uint16_t port);

}  // namespace zell::relay
