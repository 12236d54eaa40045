/*
 * Answers plain HTTP requests from tables of embedded files and hands out the ICE server list as
 * JSON. answer() checks the target and the method, then passes the request to config() or file()
 * or answers it on the spot. What stays the same between requests, the list without TURN and the
 * policy of each HTML page, is worked out in the constructor, so the const handlers just read it.
 * Responses start in base(), and those with a body get it and their length from finish().
 */
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <zell/relay/site.hpp>

namespace zell::relay {
namespace http = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower() is undefined for negative values, which a plain char above 0x7F can be, hence the
    // casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool refused(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Parameters other than a weight are skipped; the first weight found decides.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view q = trim(param.substr(2));
    if (q.empty() || q.front() != '0') return false;
    // "q=0" leaves nothing to test and counts as refused; in "q=0.5" the 5 fails the test, so the
    // coding stays allowed.
    return std::ranges::all_of(q.substr(1), [](char c) { return c == '.' || c == '0'; });
  }
  return false;
}

Response base(const Request& request, http::status status) {
  Response res{status, request.version()};
  res.keep_alive(request.keep_alive());
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

void finish(Response& res, const Request& request, std::string body) {
  // Taken before the move empties the string. A HEAD answer carries no body but still names the
  // length a GET would have sent.
  const std::size_t size = body.size();
  if (request.method() != http::verb::head) res.body() = std::move(body);
  res.content_length(size);
}

Response plain(const Request& request, http::status status, std::string_view text) {
  Response res = base(request, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  finish(res, request, std::string(text) + "\n");
  return res;
}

}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
  // Stays false for an empty header or one that names neither "br" nor "*", so the client gets
  // plain bytes. For "*, br;q=0" the star sets it to true, yet the explicit "br" then returns
  // false.
  bool any = false;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    // An explicit "br" decides; "*" stands in for codings not named.
    if (iequals(coding, "br")) return !refused(params);
    if (coding == "*") any = !refused(params);
  }
  return any;
}

std::string content_security_policy(const embedded::Tables& files, std::string_view path) {
  std::string scripts = "'self'";
  for (const std::string_view h : files.script_hashes) (scripts += ' ') += h;
  for (const std::string_view h : embedded::page_sources(files, path)) (scripts += ' ') += h;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
         "connect-src 'self' http: https: ws: wss:; object-src 'none'; base-uri 'none'; "
         "form-action 'none'";
}

Site::Site(const embedded::Tables& files, const boost::json::array& ice_servers,
           std::optional<Turn> turn)
    : files_(files),
      config_(
          boost::json::serialize(boost::json::object{{"iceServers", ice_servers}, {"pong", true}})),
      ice_servers_(ice_servers),
      turn_(std::move(turn)) {
  for (const embedded::File& f : files_.files) {
    if (embedded::is_html(f)) policies_.emplace(f.path, content_security_policy(files_, f.path));
  }
}

Response Site::answer(const Request& request) const {
  // Origin form is a path with an optional query, so "OPTIONS *" or an absolute URL gets a 400.
  // The path is compared still encoded and without its query: "/config.json?x=1" matches,
  // "/config%2Ejson" does not.
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return plain(request, http::status::bad_request, "Bad request");
  const std::string_view path = target->encoded_path();

  if (path == "/config.json") {
    // The preflight must be answered ahead of the method check below, which would refuse OPTIONS
    // with a 405.
    if (request.method() == http::verb::options) {
      Response res = base(request, http::status::no_content);
      res.set(http::field::access_control_allow_origin, "*");
      res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
      res.set(http::field::access_control_max_age, "86400");
      return res;
    }
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response res = plain(request, http::status::method_not_allowed, "Method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (path == "/config.json") return config(request);
  if (path == "/ws") {
    Response res = plain(request, http::status::upgrade_required, "Upgrade required");
    res.set(http::field::upgrade, "websocket");
    return res;
  }
  return file(request);
}

Response Site::config(const Request& request) const {
  Response res = base(request, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::cache_control, "no-store");
  if (!turn_) {
    finish(res, request, config_);
    return res;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A copy, because the entry with this moment's credential must not stay in the shared list. Each
  // request gets a fresh one, and no-store above keeps an old one from coming back out of a cache.
  boost::json::array ice = ice_servers_;
  ice.emplace_back(turn_entry(*turn_, now.count()));
  finish(
      res, request,
      boost::json::serialize(boost::json::object{{"iceServers", std::move(ice)}, {"pong", true}}));
  return res;
}

Response Site::file(const Request& request) const {
  const embedded::File* f = embedded::resolve(files_, request.target());
  if (!f) return plain(request, http::status::not_found, "Not found");

  std::string body;
  // The table holds brotli data: a client that takes it gets those bytes as they are, while any
  // other costs a decompression on each request.
  const bool brotli = accepts_brotli(request[http::field::accept_encoding]);
  if (brotli) {
    body.assign(reinterpret_cast<const char*>(f->brotli.data()), f->brotli.size());
  } else {
    auto bytes = embedded::decompress(*f);
    if (!bytes) return plain(request, http::status::internal_server_error, "Internal error");
    body = std::move(*bytes);
  }

  Response res = base(request, http::status::ok);
  res.set(http::field::content_type, f->mime);
  // Set on both forms, since a cache must not hand the brotli bytes to a client that cannot read
  // them.
  res.set(http::field::vary, "Accept-Encoding");
  if (brotli) res.set(http::field::content_encoding, "br");
  if (embedded::is_html(*f)) {
    const auto policy = policies_.find(f->path);
    res.set("Content-Security-Policy",
            policy != policies_.end() ? policy->second : content_security_policy(files_, f->path));
  } else {
    // Without validators a browser fetches these again for every page anyway;
    // no-store also keeps its memory cache from holding a second copy of
    // every module for as long as the page stays open.
    res.set(http::field::cache_control, "no-store");
  }
  finish(res, request, std::move(body));
  return res;
}

}  // namespace zell::relay
