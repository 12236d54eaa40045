/*
 * Checks the table of files compiled into the program against the public folder on disk, which
 * serves as the reference. Small helpers list that folder, turn a path into a table key and
 * compute script hashes with OpenSSL, apart from the code under test. The tests go from the raw
 * table and its exact lookup, through request resolution, types and hashes, to the served answer
 * with its content security policy. Much of the expected data is read afresh from disk, so a table
 * that lags behind the folder fails here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fw/platform.hpp>
#include <iterator>
#include <zell/embedded.hpp>

#include "config.hpp"
#include "scan.hpp"

namespace zell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for the comparison with the decompressed copy. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the quoted form that a policy's source list takes. The 32 digest bytes become 44 base64
// characters plus a final NUL, which fits the 64-byte buffer; n leaves the NUL out, so the string
// ends with the closing quote.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The order of the walk is unspecified, so callers look files up one by one or sort what they
// derive from them.
std::vector<fs::path> public_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(ZELL_PUBLIC_DIR)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// generic_string gives forward slashes on any platform, so js/main.js below the public folder
// becomes "/js/main.js", the form the table uses for its paths.
std::string key_of(const fs::path& p) {
  return "/" + fs::relative(p, ZELL_PUBLIC_DIR).generic_string();
}

TEST(Embedded, EveryFileIsFoundByItsExactPathAndRoundTrips) {
  const auto& t = embedded::generated();
  const auto files = public_files();
  // Equal counts, together with finding each disk file below, also rule out leftover entries for
  // files that are gone from the folder.
  ASSERT_EQ(t.files.size(), files.size());
  for (const auto& p : files) {
    SCOPED_TRACE(key_of(p));
    const auto* f = t.find(key_of(p));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, key_of(p));
    auto bytes = embedded::decompress(*f);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read(p));
  }
  // find compares whole paths: a missing leading slash, another case or a folder name gives null.
  // Falling back to the page is the work of resolve.
  for (auto missing : {"", "/", "index.html", "/INDEX.HTML", "/js", "/js/", "/nope.js"}) {
    EXPECT_EQ(t.find(missing), nullptr) << missing;
  }
  // The page, its icon, its style sheet and its 20 modules.
  const char* const expected[] = {
      "/index.html",     "/favicon.svg",       "/css/app.css",   "/js/vave.js",     "/js/crypto.js",
      "/js/endpoint.js", "/js/icons.js",       "/js/invite.js",  "/js/level.js",    "/js/main.js",
      "/js/native.js",   "/js/picker.js",      "/js/profile.js", "/js/recorder.js", "/js/room.js",
      "/js/settings.js", "/js/settings-ui.js", "/js/signal.js",  "/js/sounds.js",   "/js/stage.js",
      "/js/ui.js",       "/js/voice.js",       "/js/words.js",
  };
  // The loop above follows the folder whatever it holds; this fixed list makes an added or removed
  // file show up until the list is changed too.
  EXPECT_EQ(t.files.size(), std::size(expected));
  for (auto page : expected) EXPECT_NE(t.find(page), nullptr) << page;
}

TEST(Embedded, RequestsResolveInLookupOrder) {
  const auto& t = embedded::generated();
  // The query and fragment are cut off, a trailing or doubled slash is tolerated, and %6D is
  // decoded to "m". Whatever still matches no file, a broken escape such as %zz included, gets the
  // page and not a null.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?x#y", "/index.html"},
      {"/index", "/index.html"},
      {"/js/main.js", "/js/main.js"},
      {"/js/main.js?v=1", "/js/main.js"},
      {"/js/main.js/", "/js/main.js"},
      {"/js/%6Dain.js", "/js/main.js"},
      {"//js/main.js", "/js/main.js"},
      {"/no/such/file", "/index.html"},
      {"/%zz", "/index.html"},
      {"/#/js/main.js", "/index.html"},
  };
  for (auto [target, path] : cases) {
    const auto* f = embedded::resolve(t, target);
    ASSERT_NE(f, nullptr) << target;
    EXPECT_EQ(f->path, path) << target;
  }
}

TEST(Embedded, ContentTypesFollowFileNames) {
  const auto& t = embedded::generated();
  EXPECT_EQ(t.find("/index.html")->mime, "text/html; charset=utf-8");
  EXPECT_EQ(t.find("/js/main.js")->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(t.find("/css/app.css")->mime, "text/css; charset=utf-8");
  EXPECT_EQ(t.find("/favicon.svg")->mime, "image/svg+xml");
}

TEST(Embedded, ScriptHashesCoverEveryModuleSorted) {
  const auto& t = embedded::generated();
  std::vector<std::string> expected;
  for (const auto& p : public_files()) {
    if (p.extension() == ".js") expected.push_back(sha256_source(read(p)));
  }
  std::ranges::sort(expected);
  // Copied in table order and not sorted, so the comparison also proves that the stored hashes are
  // sorted.
  std::vector<std::string> actual(t.script_hashes.begin(), t.script_hashes.end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 20u);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u);
  ASSERT_EQ(t.page_hashes.size(), 1u);
  EXPECT_EQ(t.page_hashes[0].path, "/index.html");
  // The page has an entry although it holds no inline script: its list of sources is just empty.
  EXPECT_TRUE(t.page_hashes[0].sources.empty());
}

TEST(Embedded, InlineScriptsOfAPageAreHashed) {
  const std::string page =
      "<head><script type=module src=\"/js/main.js\"></script>"
      "<SCRIPT>alert(1)</SCRIPT><script type=\"text/javascript\">x()</script></head>";
  // The first element loads its code through src and has no inline text to hash. The other two
  // count, whatever the case of the tag or a type attribute.
  auto scripts = embed::inline_scripts(page);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "alert(1)");
  EXPECT_EQ(scripts[1], "x()");
  EXPECT_EQ(embed::hash_source("alert(1)"), sha256_source("alert(1)"));
}

TEST(Policy, StoredTextIsTheDirectivesInOrder) {
  EXPECT_EQ(policy_text(),
            "default-src 'self'; script-src 'self'; style-src 'self'; "
            "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
            "connect-src 'self' ipc: http://ipc.localhost http: https: ws: wss:; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(policy_text().size(), 244u);
}

TEST(Policy, HtmlAnswersCarryThePolicyWithExactlyTheModuleHashes) {
  const auto context = build_embedded_context(embedded::generated());
  std::vector<std::string> hashes;
  for (const auto& p : public_files()) {
    // Hashed from disk and not taken from the table, so both sides cannot share the same mistake.
    if (p.extension() == ".js") hashes.push_back(sha256_source(read(p)));
  }
  std::ranges::sort(hashes);
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) script_src += " " + h;
  std::string expected = policy_text();
  // 17 is the length of "script-src 'self'". The hashes land right behind 'self', and the other
  // directives stay as they are.
  expected.replace(expected.find("script-src 'self'"), 17, script_src);

  // An unknown path is answered with the page, so it has to carry the same policy as "/".
  for (auto target : {"/", "/index.html", "/index.html?x#y", "/unknown/path"}) {
    auto served = fw::serve_embedded(context, target);
    ASSERT_TRUE(served.has_value()) << target;
    EXPECT_EQ(served->path, "/index.html") << target;
    EXPECT_EQ(served->csp, expected) << target;
  }
  // Answers that are not HTML come with an empty policy.
  for (auto target : {"/js/main.js", "/css/app.css", "/favicon.svg"}) {
    auto served = fw::serve_embedded(context, target);
    ASSERT_TRUE(served.has_value()) << target;
    EXPECT_EQ(served->path, target);
    EXPECT_TRUE(served->csp.empty()) << target;
  }
}

}  // namespace
}  // namespace zell
