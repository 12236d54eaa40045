#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <zell/relay/options.hpp>

namespace zell::relay {
namespace {

std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(Options, DefaultsAndForms) {
  const auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->host, "127.0.0.1");
  EXPECT_EQ(none->port, 8080);
  EXPECT_EQ(boost::json::serialize(none->ice_servers),
            R"([{"urls":["stun:stun.l.google.com:19302","stun:stun.cloudflare.com:3478"]}])");
  EXPECT_FALSE(none->help);

  const auto no_ice = parse({"--ice-servers", "[]"});
  ASSERT_TRUE(no_ice);
  EXPECT_TRUE(no_ice->ice_servers.empty());

  const auto both = parse({"--listen", "0.0.0.0:0", "--ice-servers=[{\"urls\":[\"stun:a\"]}]"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->host, "0.0.0.0");
  EXPECT_EQ(both->port, 0);
  EXPECT_EQ(boost::json::serialize(both->ice_servers), R"([{"urls":["stun:a"]}])");

  const auto v6 = parse({"--listen=[::1]:9000", "--help"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 9000);
  EXPECT_TRUE(v6->help);
}

TEST(Options, BadArgumentsAreClearErrors) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{"--port", "1"}, "unknown option \"--port\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "8080"}, "--listen wants HOST:PORT"},
      {{"--listen", "host:"}, "--listen wants HOST:PORT"},
      {{"--listen", ":80"}, "--listen wants HOST:PORT"},
      {{"--listen", "host:65536"}, "--listen wants HOST:PORT"},
      {{"--listen", "host:8o"}, "--listen wants HOST:PORT"},
      {{"--listen", "::1:80"}, "--listen wants HOST:PORT"},
      {{"--ice-servers", "{\"urls\":\"stun:a\"}"}, "expected a JSON array"},
      {{"--ice-servers", "[1"}, "not valid JSON"},
      {{"--ice-servers", "[{}]"}, "entry 0 needs \"urls\""},
      {{"--ice-servers", "[{\"urls\":\"a\"},{\"urls\":[]}]"}, "entry 1 needs \"urls\""},
      {{"--ice-servers", "[{\"urls\":[3]}]"}, "entry 0 needs \"urls\""},
      {{"--ice-servers", "@/nonexistent/ice.json"}, "cannot read /nonexistent/ice.json"},
      {{"--ice-servers", "@/"}, "--ice-servers: / is a directory, not a file"},
      // Numbers JSON readers cannot take back: /config.json would not parse.
      {{"--ice-servers", R"([{"urls":"stun:a","x":2.5e958}])"}, "out of range for JSON readers"},
      {{"--ice-servers", R"([{"urls":"stun:a","x":{"y":[-1e999]}}])"}, ": -1e999"},
      {{"--ice-servers", R"([{"urls":"stun:a","x":1e-999}])"}, ": 1e-999"},
      {{"--ice-servers", R"([{"urls":"stun:a","x":1.8e308}])"}, ": 1.8e308"},
  };
  for (const auto& [args, message] : cases) {
    const auto got = parse(args);
    ASSERT_FALSE(got) << args.front();
    EXPECT_NE(got.error().find(message), std::string::npos) << got.error();
  }
}

TEST(Options, IceServersKeepEveryNumberAJsonReaderCanTakeBack) {
  const std::string_view text =
      R"([{"urls":"stun:a","1e999":"2.5e958","n":[0,-0,0e5,4e-320,1.5,18446744073709551616]}])";
  const auto got = parse({"--ice-servers", text});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(boost::json::parse(boost::json::serialize(got->ice_servers)), boost::json::parse(text));
}

TEST(Options, IceServersFromAFile) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "zell-relay-ice.json";
  std::ofstream(path) << R"([{"urls":"turn:t","username":"u","credential":"c"}])";
  const std::string arg = "@" + path.string();
  const auto got = parse({"--ice-servers", arg});
  std::filesystem::remove(path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(boost::json::serialize(got->ice_servers),
            R"([{"urls":"turn:t","username":"u","credential":"c"}])");
}

TEST(Options, UrlBracketsIpv6) {
  EXPECT_EQ(http_url("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(http_url("::1", 1), "http://[::1]:1");
}

}  // namespace
}  // namespace zell::relay
