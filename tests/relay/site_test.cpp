// HTTP answers over a small table of our own, where the real one has no case
// (an HTML page with its own script hashes, a nested page).
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <zell/relay/site.hpp>

namespace zell::relay {
namespace {

namespace http = boost::beast::http;
using embedded::File;

// One-shot compression into a buffer sized by the library's worst-case bound. `size` goes in as
// the capacity and comes back as the bytes written, which the final resize trims to.
std::vector<unsigned char> compress(std::string_view s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        s.size(), reinterpret_cast<const uint8_t*>(s.data()), &size, out.data());
  out.resize(size);
  return out;
}

constexpr std::string_view kIndex = "<!doctype html><title>t</title>";
constexpr std::string_view kHelp = "<!doctype html><title>help</title>";
constexpr std::string_view kScript = "export const x = 1;\n";

// A File holds only a span over its bytes, so the compressed vector has to outlive the table. The
// static also means the bytes are compressed once, however often they are asked for.
const std::vector<unsigned char>& index_br() {
  static const auto b = compress(kIndex);
  return b;
}
const std::vector<unsigned char>& help_br() {
  static const auto b = compress(kHelp);
  return b;
}
const std::vector<unsigned char>& script_br() {
  static const auto b = compress(kScript);
  return b;
}

// Kept in path order, "/docs" before "/index" before "/js", as Tables::files requires. The last
// field is the length before compression, not the size of the brotli bytes.
const std::array<File, 3>& files() {
  static const std::array<File, 3> f = {
      File{"/docs/help.html", "text/html; charset=utf-8", help_br(), kHelp.size()},
      File{"/index.html", "text/html; charset=utf-8", index_br(), kIndex.size()},
      File{"/js/x.js", "text/javascript; charset=utf-8", script_br(), kScript.size()},
  };
  return f;
}

// A linear search is enough for three entries. It matches the exact path and gives null on a miss,
// which is what lets resolve go on to its next candidate.
const File* find(std::string_view path) {
  for (const File& f : files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

constexpr std::array<std::string_view, 2> kHashes = {"'sha256-AAA='", "'sha256-BBB='"};
constexpr std::array<std::string_view, 1> kHelpSources = {"'sha256-PPP='"};
// The index page has an entry with an empty list, so its policy should end with the shared hashes;
// the help page adds one of its own.
const std::array<embedded::PageHashes, 2> kPages = {
    embedded::PageHashes{"/docs/help.html", kHelpSources},
    embedded::PageHashes{"/index.html", {}},
};

// Tables holds spans, not copies, so everything it points at has static storage.
const embedded::Tables& tables() {
  static const embedded::Tables t{files(), &find, kHashes, kPages};
  return t;
}

// 11 is Beast's number for HTTP/1.1. With an empty `accept_encoding` the header is left out
// altogether, rather than sent empty.
Request request(std::string_view target, http::verb method = http::verb::get,
                std::string_view accept_encoding = {}) {
  Request r{method, target, 11};
  if (!accept_encoding.empty()) r.set(http::field::accept_encoding, accept_encoding);
  return r;
}

TEST(Site, BrotliAcceptance) {
  // The rows fix three rules: the coding name is matched whole and without regard to case, a
  // weight of zero refuses it, and an entry for br outranks the wildcard. So "br;q=0, *" is
  // refused, while "gzip, *;q=0.2" is accepted because br is not named there.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"br", true},
      {"gzip, deflate, br", true},
      {"BR", true},
      {"gzip;q=1.0, br;q=0.5", true},
      {"br;q=0.1", true},
      {"*", true},
      {"", false},
      {"gzip", false},
      {"brotli", false},
      {"br;q=0", false},
      {"br ; q=0.000", false},
      {"*;q=0", false},
      {"br;q=0, *", false},
      {"gzip, *;q=0.2", true},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(accepts_brotli(header), expected) << header;
  }
}

TEST(Site, PolicyAddsTheScriptHashesAndThePagesOwn) {
  EXPECT_EQ(content_security_policy(tables(), "/docs/help.html"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP='; "
            "style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
            "connect-src 'self' http: https: ws: wss:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");

  const Site site(tables(), {});
  // No file has this path; the page is found by adding ".html". The request names no encoding, so
  // the body must come back as plain text although the table holds only brotli bytes.
  const Response help = site.answer(request("/docs/help"));
  EXPECT_EQ(help.body(), kHelp);
  EXPECT_NE(help["Content-Security-Policy"].find("'sha256-BBB=' 'sha256-PPP='; style-src"),
            std::string::npos);
  // An unknown path falls back to the index page, whose policy closes right after the shared
  // hashes.
  const Response index = site.answer(request("/no/such/page?x=1"));
  EXPECT_EQ(index.body(), kIndex);
  EXPECT_NE(index["Content-Security-Policy"].find("'sha256-BBB='; style-src"), std::string::npos);
  // A client that takes br gets the stored bytes untouched, labelled by Content-Encoding. A script
  // is not a page, so it carries no policy.
  const Response script = site.answer(request("/js/x.js", http::verb::get, "br"));
  EXPECT_EQ(script.find("Content-Security-Policy"), script.end());
  EXPECT_EQ(script[http::field::content_encoding], "br");
  EXPECT_EQ(script.body(), std::string(script_br().begin(), script_br().end()));
  // sub-resources are never stored; pages keep the browser's own rules
  EXPECT_EQ(script[http::field::cache_control], "no-store");
  EXPECT_EQ(index.find(http::field::cache_control), index.end());
}

TEST(Site, MethodsAndSpecialPaths) {
  boost::json::array ice;
  ice.emplace_back(boost::json::parse(R"({"urls":"stun:s"})"));
  const Site site(tables(), ice);

  const Response head = site.answer(request("/js/x.js", http::verb::head));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  // HEAD reports the length a GET with the same headers would send. Without br that is the
  // uncompressed size, 20 bytes for this script.
  EXPECT_EQ(head[http::field::content_length], std::to_string(kScript.size()));

  const Response post = site.answer(request("/config.json", http::verb::post));
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");

  const Response preflight = site.answer(request("/config.json", http::verb::options));
  EXPECT_EQ(preflight.result(), http::status::no_content);
  EXPECT_EQ(preflight[http::field::access_control_allow_origin], "*");

  // The query plays no part in choosing the answer. The body is compared as text, so the order of
  // the keys counts too.
  const Response config = site.answer(request("/config.json?v=2"));
  EXPECT_EQ(config.body(), R"({"iceServers":[{"urls":"stun:s"}],"pong":true})");

  // A plain GET on the socket path is told to upgrade, and a target in absolute form is refused.
  EXPECT_EQ(site.answer(request("/ws")).result(), http::status::upgrade_required);
  EXPECT_EQ(site.answer(request("http://elsewhere/")).result(), http::status::bad_request);
}

TEST(Site, ConfigAddsFreshTurnCredentialsToEachAnswer) {
  boost::json::array ice;
  ice.emplace_back(boost::json::parse(R"({"urls":"stun:s"})"));
  // One TURN address, the secret that signs the credentials, and a lifetime of 600 seconds.
  const Turn turn{{"turn:t:3478"}, "north", std::chrono::seconds(600)};
  const Site site(tables(), ice, turn);

  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read on both sides of the request, so the expiry is checked against a window and
  // a second ticking over in between does no harm. If both readings are 1000, the expiry must be
  // 1599.
  const std::int64_t before = now();
  const Response res = site.answer(request("/config.json"));
  const std::int64_t after = now();
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res.body().find("north"), std::string::npos);  // the secret stays here

  const boost::json::value body = boost::json::parse(res.body());
  const boost::json::array& servers = body.at("iceServers").as_array();
  // The configured server stays first and the TURN entry is appended. ASSERT stops the test here,
  // since the indexing below needs both.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], boost::json::parse(R"({"urls":"stun:s"})"));
  const boost::json::object& entry = servers[1].as_object();
  EXPECT_EQ(entry.at("urls"), boost::json::parse(R"(["turn:t:3478"])"));
  // The username starts with the expiry in Unix seconds, up to the colon.
  const std::string username(entry.at("username").as_string());
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos) << username;
  const std::int64_t expiry = std::stoll(username.substr(0, colon));
  // the last second in which it is good
  EXPECT_GE(expiry, before + 599);
  EXPECT_LE(expiry, after + 599);
  // The credential is recomputed from the username as sent, so the two must belong together.
  EXPECT_EQ(entry.at("credential").as_string(), turn_credential("north", username));

  // HEAD: the headers alone
  const Response head = site.answer(request("/config.json", http::verb::head));
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::cache_control], "no-store");
}

TEST(Site, WithoutAnIndexUnknownPathsAreNotFound) {
  // This find fails even for "/index.html", the one case in which resolve returns null.
  static const embedded::Tables empty{
      {}, [](std::string_view) -> const File* { return nullptr; }, {}, {}};
  const Site site(empty, {});
  const Response res = site.answer(request("/anything"));
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

}  // namespace
}  // namespace zell::relay
