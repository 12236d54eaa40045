/*
 * Turns the command line and the environment variables that stand in for it into checked Options.
 * environment_arguments writes the variables as "--name=value" texts, which main puts in front of
 * the real arguments. parse_options walks the joined list, splits names from values and hands the
 * pairs to apply, which picks the parser for the option. The path of the TURN secret is just noted
 * on the way; finish_turn reads the file after the last argument. The first error ends the parse
 * and comes back as text in the std::expected.
 */
#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <zell/relay/options.hpp>

namespace zell::relay {
namespace json = boost::json;

// Fixed text: a limit or default that changes in the code has to be changed here by hand as well.
std::string_view usage() {
  return "Usage: zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--help]\n"
         "                  [--version] [--message-rate COUNT] [--turn-url URL...\n"
         "                  --turn-secret @FILE [--turn-ttl SECONDS]]\n"
         "\n"
         "Relays the sealed frames of zell chat rooms over WebSocket at /ws, answers\n"
         "/config.json and serves the web front end.\n"
         "\n"
         "  --listen HOST:PORT         address to listen on (default 127.0.0.1:8080;\n"
         "                             port 0 picks a free port)\n"
         "  --ice-servers JSON|@FILE   the iceServers list that /config.json hands out,\n"
         "                             as a JSON array or read from FILE (default: two\n"
         "                             public STUN servers; '[]' for none)\n"
         "  --message-rate COUNT       messages a second that one socket may send, in\n"
         "                             bursts of up to 500 (default 100; 0 for no limit);\n"
         "                             a faster socket is read more slowly, and closed\n"
         "                             when it keeps on for 30 s\n"
         "  --turn-url URL             a turn: or turns: URL of a TURN server that checks\n"
         "                             credentials with a shared secret; repeat it, or\n"
         "                             separate URLs by commas, for more than one\n"
         "  --turn-secret @FILE        the file holding that shared secret\n"
         "  --turn-ttl SECONDS         how long handed-out credentials last (default\n"
         "                             86400, a day)\n"
         "  --help                     show this text\n"
         "  --version                  show the version\n"
         "\n"
         "ZELL_RELAY_LISTEN, ZELL_RELAY_ICE_SERVERS, ZELL_RELAY_MESSAGE_RATE,\n"
         "ZELL_RELAY_TURN_URLS, ZELL_RELAY_TURN_SECRET and ZELL_RELAY_TURN_TTL stand in\n"
         "for options not given.\n";
}

// Splits at the last colon, or at "]:" for a bracketed IPv6 address, and gives the host without
// its brackets. Port 0 passes.
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text) {
  const auto bad = [&] {
    return std::unexpected("--listen wants HOST:PORT, not \"" + std::string(text) + "\"");
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "80".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address without brackets is refused, since its last group could be read as the port:
    // "::1:80" would split into "::1" and "80".
    if (host.find(':') != std::string_view::npos) return bad();
  }
  // Wider than a port, so that 70000 is read as a number and then refused by the range check
  // instead of wrapping in the cast below. The check on end refuses trailing text such as "80x".
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() ||
      value > 65535) {
    return bad();
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// One entry with a list of two URLs, a shape that parse_ice_servers accepts too.
json::array default_ice_servers() {
  return json::array{json::object{
      {"urls", json::array{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"}}}};
}

namespace {

// The first number of valid JSON text that a double cannot hold: one that
// reads as infinity, or as zero when it is not. JSON has no word for either,
// so /config.json would not parse for any page.
std::optional<std::string_view> out_of_range_number(std::string_view json_text) {
  // The text must already have parsed as JSON: the scan for a closing quote has no bounds check
  // and relies on the quote being there.
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '"') {
      // Digits inside strings are not numbers. The character after a backslash is skipped, so an
      // escaped quote does not end the string.
      for (++i; json_text[i] != '"'; ++i) {
        if (json_text[i] == '\\') ++i;
      }
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // The first character that cannot belong to a number ends it. When the number runs to the end
    // of the text, end is npos and substr cuts the oversized length down.
    const std::size_t end = json_text.find_first_not_of("0123456789+-.eE", i);
    const std::string_view number = json_text.substr(i, end - i);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports both 1e999 and 1e-999 as out of range and leaves value at 0 then, so the
    // error code has to be tested and not just the value.
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return number;
    // Stops one short because the loop's own ++i steps on to end.
    i = end == std::string_view::npos ? json_text.size() : end - 1;
  }
  return std::nullopt;
}

// The parser's own reading decides too: near the limits it may round a
// number to infinity that the one above still holds.
bool finite_numbers(const json::value& value) {
  // Integers, texts, booleans and null fall through to true; lists and objects are searched to
  // their full depth.
  if (value.is_double()) return std::isfinite(value.get_double());
  if (const json::array* list = value.if_array()) return std::ranges::all_of(*list, finite_numbers);
  if (const json::object* object = value.if_object()) {
    return std::ranges::all_of(*object, [](const auto& kv) { return finite_numbers(kv.value()); });
  }
  return true;
}

}  // namespace

// Takes the JSON itself or "@FILE", and checks no more than that it is an array whose entries have
// usable "urls". Other keys of an entry pass through unchecked.
std::expected<json::array, std::string> parse_ice_servers(std::string_view text) {
  std::string from_file;
  if (text.starts_with('@')) {
    const std::string path(text.substr(1));
    std::error_code fs_ec;
    // The overload with an error code does not throw. A path that does not exist counts as no
    // directory here and then fails at the open below.
    if (std::filesystem::is_directory(path, fs_ec)) {
      return std::unexpected("--ice-servers: " + path + " is a directory, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("--ice-servers: cannot read " + path);
    from_file.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::unexpected("--ice-servers: cannot read " + path);
    // text now points into from_file, which is declared outside this block so that it lives as
    // long as the parsing needs it.
    text = from_file;
  }
  json::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return std::unexpected("--ice-servers: not valid JSON: " + ec.message());
  // Runs after the parse has succeeded, because the scan counts on valid JSON. The result is a
  // view into text, so the error message copies it before returning.
  const auto number = out_of_range_number(text);
  if (number || !finite_numbers(value)) {
    std::string error = "--ice-servers: a number out of range for JSON readers";
    if (number) (error += ": ") += *number;
    return std::unexpected(std::move(error));
  }
  json::array* list = value.if_array();
  if (!list) return std::unexpected("--ice-servers: expected a JSON array of ICE servers");
  // Entries are counted from 0 in the message: for [{"urls":"stun:a"},{}] it names entry 1.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto bad = [&] {
      return std::unexpected("--ice-servers: entry " + std::to_string(i) +
                             " needs \"urls\", a text or a list of texts");
    };
    const json::object* entry = (*list)[i].if_object();
    const json::value* urls = entry ? entry->if_contains("urls") : nullptr;
    if (!urls) return bad();
    if (const json::array* many = urls->if_array()) {
      // An empty list would pass the loop below without a single check, so it is refused here.
      if (many->empty()) return bad();
      for (const json::value& u : *many) {
        if (!u.is_string()) return bad();
      }
    } else if (!urls->is_string()) {
      return bad();
    }
  }
  // list points into the local value, so the array is moved out before that goes.
  return std::move(*list);
}

namespace {

// Options that take a value, with the environment variable that stands in.
struct Valued {
  std::string_view option;
  const char* variable;
};
// Read by both takes_value and environment_arguments. A new entry needs its own branch in apply
// too, where the last else treats whatever remains as --turn-ttl.
constexpr std::array<Valued, 6> valued = {{
    {"--listen", "ZELL_RELAY_LISTEN"},
    {"--ice-servers", "ZELL_RELAY_ICE_SERVERS"},
    {"--message-rate", "ZELL_RELAY_MESSAGE_RATE"},
    {"--turn-url", "ZELL_RELAY_TURN_URLS"},
    {"--turn-secret", "ZELL_RELAY_TURN_SECRET"},
    {"--turn-ttl", "ZELL_RELAY_TURN_TTL"},
}};

bool takes_value(std::string_view option) {
  return std::ranges::any_of(valued, [&](const Valued& v) { return v.option == option; });
}

// "--name=value" or "--name": the name.
std::string_view option_name(std::string_view arg) {
  // "--listen=x" and "--listen" both give "--listen". An argument without the dashes gives an
  // empty name, which matches no option.
  return arg.starts_with("--") ? arg.substr(0, arg.find('=')) : std::string_view{};
}

// True for an empty text as well, so a variable that is set but empty counts as not set.
bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

// One URL or several, separated by commas or white space.
std::expected<void, std::string> add_turn_urls(std::vector<std::string>& urls,
                                               std::string_view text) {
  // Appends to urls, so a repeated --turn-url adds to the earlier ones. "turn:a, turn:b" is cut
  // into "turn:a" and "turn:b", with the comma and the space between them skipped.
  const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; };
  // Tracks this call alone: urls may already hold entries from an earlier option, which must not
  // hide that this text had none, as with "," or "".
  bool any = false;
  for (std::size_t i = 0; i < text.size();) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string_view url = text.substr(i, end - i);
    if (!is_turn_url(url)) {
      return std::unexpected("--turn-url wants a turn: or turns: URL, not \"" + std::string(url) +
                             "\"");
    }
    urls.emplace_back(url);
    any = true;
    i = end;
  }
  if (!any) return std::unexpected(std::string("--turn-url needs a value"));
  return {};
}

// Read as 64 bits, so that 3000000000 parses and is then refused for being above 2147483647. A
// minus sign parses too and is caught by the test for value < 0; 0 is accepted.
std::expected<std::chrono::seconds, std::string> parse_ttl(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0 ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected("--turn-ttl wants whole seconds, not \"" + std::string(text) + "\"");
  }
  return std::chrono::seconds(value);
}

// Up to a million a second: far past what a loop can read from one socket.
std::expected<unsigned, std::string> parse_rate(std::string_view text) {
  // With an unsigned target from_chars accepts no minus sign, so "-1" fails to parse instead of
  // wrapping to a huge rate.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 1'000'000) {
    return std::unexpected("--message-rate wants a whole number from 0 to 1000000, not \"" +
                           std::string(text) + "\"");
  }
  return value;
}

// The options read so far, with the secret's path beside them. Keeping the path until the end lets
// --turn-url and --turn-secret come in either order.
struct Parsed {
  Options options;
  std::string secret_file;
};

// Expects an option that takes_value has accepted. A later value replaces an earlier one, which is
// how the command line wins over the environment; --turn-url adds instead.
std::expected<void, std::string> apply(Parsed& parsed, std::string_view option,
                                       std::string_view value) {
  Options& options = parsed.options;
  if (option == "--listen") {
    auto listen = parse_listen(value);
    if (!listen) return std::unexpected(listen.error());
    options.host = std::move(listen->first);
    options.port = listen->second;
  } else if (option == "--ice-servers") {
    auto ice = parse_ice_servers(value);
    if (!ice) return std::unexpected(ice.error());
    options.ice_servers = std::move(*ice);
  } else if (option == "--message-rate") {
    auto rate = parse_rate(value);
    if (!rate) return std::unexpected(rate.error());
    options.message_rate = *rate;
  } else if (option == "--turn-url") {
    return add_turn_urls(options.turn.urls, value);
  } else if (option == "--turn-secret") {
    // A lone "@" names no file and is refused too. Unlike the other errors, this one does not
    // quote the value, which may be the secret itself.
    if (!value.starts_with('@') || value.size() < 2) {
      return std::unexpected(std::string(
          "--turn-secret wants @FILE: the secret itself never goes on the command line"));
    }
    parsed.secret_file = std::string(value.substr(1));
  } else {
    auto ttl = parse_ttl(value);
    if (!ttl) return std::unexpected(ttl.error());
    options.turn.ttl = *ttl;
  }
  return {};
}

// The secret is read only when there is a TURN server to hand out.
std::expected<void, std::string> finish_turn(Parsed& parsed) {
  if (parsed.options.turn.urls.empty()) return {};
  // Empty means that the option was not given, since apply refuses a path without characters.
  if (parsed.secret_file.empty())
    return std::unexpected(std::string("--turn-url needs --turn-secret"));
  auto secret = read_turn_secret(parsed.secret_file);
  if (!secret) return std::unexpected(secret.error());
  parsed.options.turn.secret = std::move(*secret);
  return {};
}

}  // namespace

// Accepts "--name=value" and "--name value". Finding --help or --version does not end the walk, so
// an error in a later argument still wins over them.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so later ones stay in the value: "--turn-secret=@a=b" gives "@a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" || arg == "--version") {
      if (has_value) return std::unexpected(std::string(arg) + " takes no value");
      (arg == "--help" ? parsed.options.help : parsed.options.version) = true;
      continue;
    }
    // Only the name: a mistyped option's value may be something secret.
    if (!takes_value(arg)) return std::unexpected("unknown option \"" + std::string(arg) + "\"");
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
      // Takes the next argument as the value whatever it looks like, and moves i past it.
      value = args[++i];
    }
    if (auto applied = apply(parsed, arg, value); !applied) return std::unexpected(applied.error());
  }
  // Has to wait for the end of the loop, when the URLs and the path are both known.
  if (auto turn = finish_turn(parsed); !turn) return std::unexpected(turn.error());
  return std::move(parsed.options);
}

// Gives arguments for the variables that are set, not blank and not overruled by args. The lookup
// is passed in, so the caller decides where the values come from.
std::vector<std::string> environment_arguments(
    std::span<const std::string_view> args, const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  const auto given = [&](std::string_view option) {
    return std::ranges::any_of(args, [&](std::string_view a) { return option_name(a) == option; });
  };
  // Without this, a bad value in the environment would make parse_options fail before the help or
  // version could be shown.
  if (given("--help") || given("--version")) return out;
  for (const Valued& v : valued) {
    const char* value = getenv(v.variable);
    // Dropping the variable matters most for --turn-url: its values add up, so placing the command
    // line later would not replace the URLs of the environment.
    if (!value || blank(value) || given(v.option)) continue;
    // Joined into one argument, so that a value starting with dashes cannot be taken for an
    // option.
    out.push_back(std::string(v.option) + "=" + value);
  }
  return out;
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
