// The relay's command line and its --ice-servers list.
//
// The input is the arguments, split at NUL bytes. Whatever is accepted must
// make a /config.json that JSON readers take, with each entry an object whose `urls` is a text or a
// list of texts.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string_view>
#include <vector>
#include <zell/relay/options.hpp>

#include "check.hpp"

namespace {

namespace json = boost::json;
using zell::fuzz::require;

void check_config(const json::array& ice) {
  const std::string config = json::serialize(json::object{{"iceServers", ice}});
  json::error_code ec;
  (void)json::parse(config, ec);
  require(!ec, "/config.json does not parse");
  for (const json::value& entry : ice) {
    const json::value* urls = entry.is_object() ? entry.get_object().if_contains("urls") : nullptr;
    require(urls != nullptr, "an entry without urls");
    if (const json::array* many = urls->if_array()) {
      require(!many->empty(), "an empty urls list");
      for (const json::value& u : *many) require(u.is_string(), "a url that is not a text");
    } else {
      require(urls->is_string(), "urls neither a text nor a list");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  // "@FILE" would read this machine's files, /dev/zero among them.
  for (const std::string_view a : args) {
    if (a.starts_with('@') || a.find("=@") != std::string_view::npos) return 0;
  }
  if (const auto options = zell::relay::parse_options(args)) check_config(options->ice_servers);
  if (input.starts_with('@')) return 0;
  if (const auto ice = zell::relay::parse_ice_servers(input)) check_config(*ice);
  return 0;
}
