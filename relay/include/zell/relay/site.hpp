// The relay's plain HTTP answers: "/config.json" and the embedded front end.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <zell/embedded.hpp>
#include <zell/relay/turn.hpp>

namespace zell::relay {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// True when an Accept-Encoding value admits brotli.
bool accepts_brotli(std::string_view accept_encoding);

// The page policy for one HTML file of the table.
std::string content_security_policy(const embedded::Tables& files, std::string_view path);

class Site {
 public:
  // "/config.json" hands out `ice_servers` as its `iceServers`, followed by
  // an entry for `turn` with credentials made for each request, and `pong`
  // true: the relay answers a socket's "ping" frame with "pong".
  Site(const embedded::Tables& files, const boost::json::array& ice_servers,
       std::optional<Turn> turn = std::nullopt);

  // Every request but the WebSocket upgrade.
  Response answer(const Request& request) const;

 private:
  Response config(const Request& request) const;
  Response file(const Request& request) const;

  const embedded::Tables& files_;
  std::string config_;
  boost::json::array ice_servers_;
  std::optional<Turn> turn_;
  std::unordered_map<std::string_view, std::string> policies_;  // by HTML path
};

}  // namespace zell::relay
