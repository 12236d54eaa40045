/*
 * Checks how relay command-line arguments and environment variables become an Options value, and
 * how the TURN credential, the TURN entry and the HTTP address are built from plain inputs. Most
 * tests send a list of arguments through the local parse helper, then look either at the fields of
 * the result or at a fragment of the error text. The environment tests look one step earlier: they
 * give environment_arguments a fake lookup and compare the arguments it would add. Options that
 * read a file get one written to the test folder, which must exist while parse runs.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <zell/relay/options.hpp>

namespace zell::relay {
namespace {

// Taking the vector by value lets a test write its arguments as a brace list. The views own
// nothing, so their characters must live elsewhere for the whole call: in literals, or in a named
// string such as `at`.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(Options, DefaultsAndForms) {
  const auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->host, "127.0.0.1");
  EXPECT_EQ(none->port, 8080);
  // Compared as text, so the default must be one entry holding two URLs in this order, not two
  // entries.
  EXPECT_EQ(boost::json::serialize(none->ice_servers),
            R"([{"urls":["stun:stun.l.google.com:19302","stun:stun.cloudflare.com:3478"]}])");
  EXPECT_FALSE(none->help);

  // An explicit empty list replaces the built-in STUN servers; it does not fall back to them.
  const auto no_ice = parse({"--ice-servers", "[]"});
  ASSERT_TRUE(no_ice);
  EXPECT_TRUE(no_ice->ice_servers.empty());

  // Both ways to give a value are accepted in one command line: as the next argument, or after an
  // equals sign.
  const auto both = parse({"--listen", "0.0.0.0:0", "--ice-servers=[{\"urls\":[\"stun:a\"]}]"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->host, "0.0.0.0");
  // Port 0 is a legal value here. The program tests rely on it to have the system pick a free
  // port.
  EXPECT_EQ(both->port, 0);
  EXPECT_EQ(boost::json::serialize(both->ice_servers), R"([{"urls":["stun:a"]}])");

  // The brackets separate the address from the port and are not part of the host. --help is only
  // recorded, and the option beside it is still parsed.
  const auto v6 = parse({"--listen=[::1]:9000", "--help"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 9000);
  EXPECT_TRUE(v6->help);
}

TEST(Options, BadArgumentsAreClearErrors) {
  // The second half of a pair is a fragment that the error must contain. The listen cases sit at
  // the edges: 65536 is one above the highest port, "8o" starts with a digit but does not end with
  // one, and "::1:80" has no brackets to show where the address stops. Entries are counted from 0,
  // so a good first entry and a bad second one report entry 1.
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{"--port", "1"}, "unknown option \"--port\""},
      {{"--help=yes"}, "--help takes no value"},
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
    // front() needs at least one argument, which the cases above have.
    ASSERT_FALSE(got) << args.front();
    EXPECT_NE(got.error().find(message), std::string::npos) << got.error();
  }
}

TEST(Options, IceServersKeepEveryNumberAJsonReaderCanTakeBack) {
  // The key "1e999" and the value "2.5e958" look like numbers out of range but are strings, so
  // they must pass. 0e5 is a true zero, unlike 1e-999, which only becomes zero by underflow.
  // 4e-320 is subnormal yet not zero, and 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds.
  const std::string_view text =
      R"([{"urls":"stun:a","1e999":"2.5e958","n":[0,-0,0e5,4e-320,1.5,18446744073709551616]}])";
  const auto got = parse({"--ice-servers", text});
  ASSERT_TRUE(got) << got.error();
  // Values are compared, not text, because the serializer may spell the same number in another
  // way.
  EXPECT_EQ(boost::json::parse(boost::json::serialize(got->ice_servers)), boost::json::parse(text));
}

TEST(Options, IceServersFromAFile) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "zell-relay-ice.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before parse opens it.
  std::ofstream(path) << R"([{"urls":"turn:t","username":"u","credential":"c"}])";
  const std::string arg = "@" + path.string();
  const auto got = parse({"--ice-servers", arg});
  // Removed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(boost::json::serialize(got->ice_servers),
            R"([{"urls":"turn:t","username":"u","credential":"c"}])");
}

// A file under the test folder holding `text`, removed again at the end of scope.
struct TempFile {
  // Binary mode keeps line ends as given, which matters for the "\r\n" file below.
  explicit TempFile(std::string_view name, std::string_view text)
      : path(std::filesystem::path(::testing::TempDir()) / name) {
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string arg() const { return "@" + path.string(); }
  std::filesystem::path path;
};

TEST(Options, TurnUrlsSecretAndTtl) {
  // Lives to the end of the test, because the calls below read the file again.
  const TempFile secret("zell-relay-turn-secret", "north wind\n");
  const std::string at = secret.arg();

  const auto plain = parse({"--turn-url", "turn:t.example:3478", "--turn-secret", at});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->turn.urls, std::vector<std::string>{"turn:t.example:3478"});
  EXPECT_EQ(plain->turn.secret, "north wind");  // the line end is not part of it
  // One day, 24 * 3600 seconds, when no --turn-ttl is given.
  EXPECT_EQ(plain->turn.ttl, std::chrono::seconds(86'400));

  // a list in one value, more by repeating, and a ttl
  const auto many = parse({"--turn-url=turn:a:3478?transport=udp, turns:a:5349", "--turn-ttl",
                           "600", "--turn-secret=" + at, "--turn-url", "turn:b:3478"});
  ASSERT_TRUE(many) << many.error();
  // URLs keep the order of the command line, across the list and the repeated option. The first
  // value also shows that an argument is split at its first equals sign only, as "?transport=udp"
  // survives, and that the space after the comma is dropped.
  EXPECT_EQ(many->turn.urls,
            (std::vector<std::string>{"turn:a:3478?transport=udp", "turns:a:5349", "turn:b:3478"}));
  EXPECT_EQ(many->turn.ttl, std::chrono::seconds(600));
  EXPECT_EQ(parse({"--turn-url", "turn:a", "--turn-secret", at, "--turn-ttl", "0"})->turn.ttl,
            std::chrono::seconds(0));

  // without a TURN server the secret is not needed, nor read
  const auto unused = parse({"--turn-secret", "@/nonexistent/secret"});
  ASSERT_TRUE(unused) << unused.error();
  EXPECT_TRUE(unused->turn.urls.empty());
  EXPECT_TRUE(unused->turn.secret.empty());
}

TEST(Options, BadTurnOptionsAreClearErrorsThatNeverShowTheSecret) {
  // Holds only a line end, so nothing is left of the secret once that is stripped.
  const TempFile empty("zell-relay-turn-empty", "\r\n");
  // 5000 bytes, above the limit of 4096. The repeated letter makes a leak into an error easy to
  // search for.
  const TempFile huge("zell-relay-turn-huge", std::string(5000, 'k'));
  const std::string e = empty.arg();
  const std::string h = huge.arg();
  // Several cases have two faults and so fix which one is reported: a stun: URL with an empty
  // secret file must complain about the URL. " , " holds separators but no URL and counts as no
  // value. 4294967296 is 2^32, one more than 32 bits can hold.
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{"--turn-url", "stun:a:3478", "--turn-secret", e}, "wants a turn: or turns: URL"},
      {{"--turn-url", "turn:", "--turn-secret", e}, "wants a turn: or turns: URL"},
      {{"--turn-url", " , "}, "--turn-url needs a value"},
      {{"--turn-url", "turn:a"}, "--turn-url needs --turn-secret"},
      {{"--turn-url", "turn:a", "--turn-secret", "hunter2"}, "--turn-secret wants @FILE"},
      {{"--turn-secrett=hunter2"}, "unknown option \"--turn-secrett\""},
      {{"--turn-url", "turn:a", "--turn-secret", "@"}, "--turn-secret wants @FILE"},
      {{"--turn-url", "turn:a", "--turn-secret", "@/nonexistent/s"},
       "/nonexistent/s cannot be read"},
      {{"--turn-url", "turn:a", "--turn-secret", "@/"}, "/ is a directory"},
      {{"--turn-url", "turn:a", "--turn-secret", e}, "is empty"},
      {{"--turn-url", "turn:a", "--turn-secret", h}, "is longer than 4096 bytes"},
      {{"--turn-ttl", "-1"}, "--turn-ttl wants whole seconds"},
      {{"--turn-ttl", "1.5"}, "--turn-ttl wants whole seconds"},
      {{"--turn-ttl", ""}, "--turn-ttl wants whole seconds"},
      {{"--turn-ttl", "4294967296"}, "--turn-ttl wants whole seconds"},
  };
  for (const auto& [args, message] : cases) {
    const auto got = parse(args);
    ASSERT_FALSE(got) << args.back();
    EXPECT_NE(got.error().find(message), std::string::npos) << got.error();
    // "hunter2" stands for a secret typed on the command line, even behind a misspelt option, and
    // "kkkk" for the contents of the oversized file.
    EXPECT_EQ(got.error().find("hunter2"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().find("kkkk"), std::string::npos) << got.error();
  }
}

TEST(Options, MessageRateIsAWholeNumberAndZeroLiftsTheLimit) {
  const auto none = parse({});
  ASSERT_TRUE(none);
  // Compared with the default in Settings instead of a number, so the two cannot drift apart.
  EXPECT_EQ(none->message_rate, Settings{}.message_rate);
  const std::vector<std::pair<std::vector<std::string_view>, unsigned>> good = {
      {{"--message-rate", "0"}, 0},
      {{"--message-rate=250"}, 250},
      {{"--message-rate", "1000000"}, 1'000'000},
  };
  for (const auto& [args, rate] : good) {
    const auto options = parse(args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->message_rate, rate) << args.back();
  }
  // Together with the list above this fixes the upper bound: 1000000 is accepted and 1000001 is
  // not. 99999999999 does not fit in 32 bits and must be refused, not wrapped, and the last case
  // has a trailing space.
  for (const std::string_view bad : {"", "-1", "1.5", "ten", "1000001", "99999999999", "5 "}) {
    const auto options = parse({"--message-rate", bad});
    ASSERT_FALSE(options) << bad;
    EXPECT_NE(options.error().find("--message-rate wants a whole number"), std::string::npos)
        << options.error();
  }
  // The value "0" counts as given, unlike an empty or blank one.
  const auto from_env = environment_arguments({}, [](const char* name) -> const char* {
    return std::string_view(name) == "ZELL_RELAY_MESSAGE_RATE" ? "0" : nullptr;
  });
  EXPECT_EQ(from_env, std::vector<std::string>{"--message-rate=0"});
}

TEST(Options, TheEnvironmentStandsInForOptionsNotGiven) {
  const std::map<std::string, std::string> env = {
      {"ZELL_RELAY_LISTEN", "0.0.0.0:9000"},
      {"ZELL_RELAY_ICE_SERVERS", "  "},  // blank: the default
      {"ZELL_RELAY_TURN_URLS", "turn:a turn:b"},
      {"ZELL_RELAY_TURN_SECRET", ""},  // empty: the default
      {"ZELL_RELAY_TURN_TTL", "60"},
      {"ZELL_RELAY_OTHER", "x"},
  };
  const auto getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    // The pointer leads into a string of `env`, which is const and outlives the calls. A null
    // pointer means unset, as with the real getenv.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  using Args = std::vector<std::string_view>;
  using Out = std::vector<std::string>;
  // Results are compared in order, and a value is passed on whole: "turn:a turn:b" stays one
  // argument, to be split later by the option parser. ZELL_RELAY_OTHER adds nothing. With
  // --version or --help the result is empty even though other variables are set.
  const std::vector<std::pair<Args, Out>> cases = {
      {{}, {"--listen=0.0.0.0:9000", "--turn-url=turn:a turn:b", "--turn-ttl=60"}},
      // the command line wins, in either form
      {{"--listen", "127.0.0.1:1", "--turn-url=turn:c"}, {"--turn-ttl=60"}},
      {{"--turn-ttl=5", "--ice-servers", "[]"},
       {"--listen=0.0.0.0:9000", "--turn-url=turn:a turn:b"}},
      {{"--version"}, {}},
      {{"--listen", "127.0.0.1:1", "--help"}, {}},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(environment_arguments(args, getenv), expected) << args.size();
  }
  EXPECT_TRUE(
      environment_arguments({}, [](const char*) -> const char* { return nullptr; }).empty());
}

TEST(Turn, CredentialIsTheBase64HmacSha1OfTheUsername) {
  // RFC 2202-style vector, and one in the form coturn checks
  EXPECT_EQ(turn_credential("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
  // The secret is the key and the username is the message; swapping them gives another credential.
  EXPECT_EQ(turn_credential("north", "1700000000:zell"), "ZxmmG/IwPGVVgmoUJrWx6Q6EywG=");

  const Turn turn{{"turn:a:3478", "turns:a:5349"}, "north", std::chrono::seconds(86'400)};
  // The expected credential is the same string as just above, since the secret and the username
  // are the same.
  EXPECT_EQ(boost::json::serialize(turn_entry(turn, 1'699'913'601)),
            R"({"urls":["turn:a:3478","turns:a:5349"],"username":"1700000000:zell",)"
            R"("credential":"ZxocU/XtDLJKqkzCTqKf5B3KbfU="})");
}

TEST(Options, UrlBracketsIpv6) {
  // The brackets are needed only around an IPv6 address, where the colon before the port would
  // otherwise be one of many.
  EXPECT_EQ(http_url("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(http_url("::1", 1), "http://[::1]:1");
}

}  // namespace
}  // namespace zell::relay
