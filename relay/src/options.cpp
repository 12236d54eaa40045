#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <zell/relay/options.hpp>

namespace zell::relay {
namespace json = boost::json;

std::string_view usage() {
  return "Usage: zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--help]\n"
         "\n"
         "Relays the sealed frames of zell chat rooms over WebSocket at /ws, answers\n"
         "/config.json and serves the web front end.\n"
         "\n"
         "  --listen HOST:PORT         address to listen on (default 127.0.0.1:8080;\n"
         "                             port 0 picks a free port)\n"
         "  --ice-servers JSON|@FILE   the iceServers list that /config.json hands out,\n"
         "                             as a JSON array or read from FILE (default: two\n"
         "                             public STUN servers; '[]' for none)\n"
         "  --help                     show this text\n";
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text) {
  const auto bad = [&] {
    return std::unexpected("--listen wants HOST:PORT, not \"" + std::string(text) + "\"");
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() ||
      value > 65535) {
    return bad();
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

json::array default_ice_servers() {
  return json::array{json::object{
      {"urls", json::array{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"}}}};
}

namespace {

// The first number of valid JSON text that a double cannot hold: one that
// reads as infinity, or as zero when it is not. JSON has no word for either,
// so /config.json would not parse for any page.
std::optional<std::string_view> out_of_range_number(std::string_view json_text) {
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '"') {
      for (++i; json_text[i] != '"'; ++i) {
        if (json_text[i] == '\\') ++i;
      }
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t end = json_text.find_first_not_of("0123456789+-.eE", i);
    const std::string_view number = json_text.substr(i, end - i);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return number;
    i = end == std::string_view::npos ? json_text.size() : end - 1;
  }
  return std::nullopt;
}

// The parser's own reading decides too: near the limits it may round a
// number to infinity that the one above still holds.
bool finite_numbers(const json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (const json::array* list = value.if_array()) return std::ranges::all_of(*list, finite_numbers);
  if (const json::object* object = value.if_object()) {
    return std::ranges::all_of(*object, [](const auto& kv) { return finite_numbers(kv.value()); });
  }
  return true;
}

}  // namespace

std::expected<json::array, std::string> parse_ice_servers(std::string_view text) {
  std::string from_file;
  if (text.starts_with('@')) {
    const std::string path(text.substr(1));
    std::error_code fs_ec;
    if (std::filesystem::is_directory(path, fs_ec)) {
      return std::unexpected("--ice-servers: " + path + " is a directory, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("--ice-servers: cannot read " + path);
    from_file.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::unexpected("--ice-servers: cannot read " + path);
    text = from_file;
  }
  json::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return std::unexpected("--ice-servers: not valid JSON: " + ec.message());
  const auto number = out_of_range_number(text);
  if (number || !finite_numbers(value)) {
    std::string error = "--ice-servers: a number out of range for JSON readers";
    if (number) (error += ": ") += *number;
    return std::unexpected(std::move(error));
  }
  json::array* list = value.if_array();
  if (!list) return std::unexpected("--ice-servers: expected a JSON array of ICE servers");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto bad = [&] {
      return std::unexpected("--ice-servers: entry " + std::to_string(i) +
                             " needs \"urls\", a text or a list of texts");
    };
    const json::object* entry = (*list)[i].if_object();
    const json::value* urls = entry ? entry->if_contains("urls") : nullptr;
    if (!urls) return bad();
    if (const json::array* many = urls->if_array()) {
      if (many->empty()) return bad();
      for (const json::value& u : *many) {
        if (!u.is_string()) return bad();
      }
    } else if (!urls->is_string()) {
      return bad();
    }
  }
  return std::move(*list);
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" && !has_value) {
      options.help = true;
      continue;
    }
    if (arg != "--listen" && arg != "--ice-servers") {
      return std::unexpected("unknown option \"" + std::string(args[i]) + "\"");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
      value = args[++i];
    }
    if (arg == "--listen") {
      auto listen = parse_listen(value);
      if (!listen) return std::unexpected(listen.error());
      options.host = std::move(listen->first);
      options.port = listen->second;
    } else {
      auto ice = parse_ice_servers(value);
      if (!ice) return std::unexpected(ice.error());
      options.ice_servers = std::move(*ice);
    }
  }
  return options;
}

std::string http_url(std::string_view host, std::uint16_t port) {
  // Appends, not "[" + std::string: g++ 12 at -O3 warns of an overlap that is
  // not there (gcc.gnu.org/bugzilla/show_bug.cgi?id=105651).
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string url = "http://";
  if (v6) url += '[';
  url += host;
  if (v6) url += ']';
  url += ':';
  url += std::to_string(port);
  return url;
}

}  // namespace zell::relay
