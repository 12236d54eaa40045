// The zell-relay program itself: its command line and environment, its lines
// of output, and what signals do to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"

// POSIX leaves this declaration to the program. It must stay outside the namespaces to name the C
// library's variable.
extern char** environ;

namespace zell::relay::test {
namespace {

// A plain handle with no destructor: the caller ends it with one call of wait_exit, which reaps
// the process and closes the pipe.
struct Child {
  // Stays -1 when the spawn failed. Check it before calling kill, because kill with -1 signals
  // every process this user may signal.
  pid_t pid = -1;
  int out = -1;  // its stdout and stderr
};

// `env`: the whole environment of the child (NAME=VALUE), or this process's.
Child spawn(const std::vector<std::string>& args,
            const std::optional<std::vector<std::string>>& env = std::nullopt) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children. The copies made by dup2 below do not
  // inherit the flag, so descriptors 1 and 2 stay open in the program.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // posix_spawn does not search PATH, so this must be a usable path to the program. It also serves
  // as argv[0].
  std::vector<std::string> all{ZELL_RELAY_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once `all` is complete; a later insertion could move the strings
  // and leave them dangling.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, because envp needs writable char pointers. It must live until posix_spawn returns.
  // Without `env` it is empty and goes unused.
  std::vector<std::string> env_copy = env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  // posix_spawn returns an error number instead of setting errno, and leaves the pid unspecified
  // on failure, hence the reset below.
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(),
                  env ? envp.data() : environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report the end of the output after
  // the child exits.
  close(fds[1]);
  child.out = fds[0];
  return child;
}

// Output until `until` appears in it, the pipe closes or the time is up.
std::string read_output(const Child& child, std::string_view until = {},
                        std::chrono::milliseconds within = 10s) {
  std::string text;
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    // Tested before waiting, so that text already received ends the loop at once. What arrived
    // after `until` in the same read is returned too and will not be seen by a later call.
    if (!until.empty() && text.find(until) != std::string::npos) break;
    pollfd p{child.out, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline can pass between the loop test and this line. A negative timeout would make
    // poll wait for ever, so it is raised to 0.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buf[4096];
    const ssize_t n = read(child.out, buf, sizeof buf);
    // Zero means the write end is closed, normally because the child has ended.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The exit status, or nullopt (and the child killed) when it does not end in time.
std::optional<int> wait_exit(Child& child, std::chrono::milliseconds within = 10s) {
  const auto deadline = Clock::now() + within;
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      close(child.out);
      // A death by signal is reported as a shell does it: SIGTERM, number 15, gives 143. A test
      // that expects 0 therefore also proves that the program handled the signal itself.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no zombie.
  kill(child.pid, SIGKILL);
  waitpid(child.pid, &status, 0);
  close(child.out);
  return std::nullopt;
}

TEST(Program, HelpAndBadArguments) {
  Child help = spawn({"--help"});
  ASSERT_GT(help.pid, 0);
  // With no `until`, read_output collects everything up to the exit. It has to come before
  // wait_exit, which closes the pipe.
  EXPECT_NE(read_output(help).find(
                "Usage: zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--help]"),
            std::string::npos);
  EXPECT_EQ(wait_exit(help), 0);

  Child version = spawn({"--version"});
  ASSERT_GT(version.pid, 0);
  // Equality, not a search: nothing else may be printed. The version macro is a string literal
  // joined to its neighbours.
  EXPECT_EQ(read_output(version), "zell-relay " ZELL_VERSION "\n");
  EXPECT_EQ(wait_exit(version), 0);

  // These must fail before the relay listens, with exit status 2. Status 1 is what a busy port
  // gives further down.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"},
        {"--listen", "nowhere"},
        {"--ice-servers", "{}"},
        {"--ice-servers", R"([{"urls":"a","x":2.5e958}])"},
        {"--ice-servers", "@/"},
        {"--turn-url", "turn:127.0.0.1:3478", "--turn-secret", "hunter2"},
        {"--turn-url", "turn:127.0.0.1:3478"}}) {
    Child bad = spawn(args);
    ASSERT_GT(bad.pid, 0);
    const std::string out = read_output(bad);
    EXPECT_NE(out.find("zell-relay: "), std::string::npos) << args.front();
    // Only one case passes this word, as a secret typed directly instead of a file name. The error
    // must not repeat it.
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(wait_exit(bad), 2) << args.front();
  }
}

// The port of a relay from its first line, after checking that the line
// names the version; 0 when the line is not there.
std::uint16_t started(const Child& relay) {
  // Stops at the first line end, because a running relay keeps its pipe open and a full read would
  // last until the time is up.
  const std::string line = read_output(relay, "\n");
  std::smatch m;
  // The dots are escaped and the port is the only group, so m[1] holds just the digits.
  if (!std::regex_search(line, m,
                         std::regex(R"(^zell-relay )" ZELL_VERSION
                                    R"( listening on http://127\.0\.0\.1:([0-9]+)\n)"))) {
    ADD_FAILURE() << line;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

boost::json::value config_of(std::uint16_t port) {
  const auto res = http_request(port, "/config.json");
  // Becomes a JSON null, which equals none of the expected configurations, so a failed request
  // shows up as a mismatch.
  if (!res) return nullptr;
  return boost::json::parse(res->body());
}

TEST(Program, AHangUpChangesNothing) {
  // Port 0 lets the system choose, so tests do not compete for a fixed port. The real number is
  // read back from the first line.
  Child relay = spawn({"--listen", "127.0.0.1:0", "--ice-servers", "[]"});
  ASSERT_GT(relay.pid, 0);
  const auto port = started(relay);
  ASSERT_NE(port, 0);
  WsClient member(port);
  const std::string id = member.join(room_id());
  EXPECT_FALSE(id.empty());

  // Without a handler SIGHUP would end the process, and the checks that follow would fail.
  kill(relay.pid, SIGHUP);
  // still there, with the same socket in its room
  WsClient other(port);
  other.join(room_id());
  // A frame arriving on the first connection after the second joined shows that this connection
  // and its membership survived the signal.
  EXPECT_EQ(member.read().kind, Incoming::Kind::message);
  EXPECT_EQ(config_of(port), boost::json::parse(R"({"iceServers":[],"pong":true})"));

  kill(relay.pid, SIGTERM);
  // The first line was already consumed by started, so this is the whole remaining output.
  EXPECT_EQ(read_output(relay), "zell-relay stopped on SIGTERM\n");
  EXPECT_EQ(wait_exit(relay), 0);
}

TEST(Program, TheEnvironmentGivesWhatTheCommandLineDoesNot) {
  const std::string stun = R"([{"urls":"stun:env.example:3478"}])";
  const auto stun_list = boost::json::parse(stun);
  const auto defaults = boost::json::parse(
      R"({"iceServers":[{"urls":["stun:stun.l.google.com:19302","stun:stun.cloudflare.com:3478"]}],"pong":true})");
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    boost::json::value config;
  };
  // Each child gets exactly the listed variables, so settings of the machine running the tests
  // cannot leak in. In the last case the listen address "nowhere" would stop the relay from
  // starting, so a good start proves that the command line replaced it.
  const std::vector<Case> cases = {
      {{"ZELL_RELAY_LISTEN=127.0.0.1:0", "ZELL_RELAY_ICE_SERVERS=" + stun},
       {},
       boost::json::value{{"iceServers", stun_list}, {"pong", true}}},
      // empty or blank: the default, never an empty list
      {{"ZELL_RELAY_LISTEN=127.0.0.1:0", "ZELL_RELAY_ICE_SERVERS=", "ZELL_RELAY_TURN_URLS= "},
       {},
       defaults},
      // the command line wins
      {{"ZELL_RELAY_LISTEN=nowhere", "ZELL_RELAY_ICE_SERVERS=" + stun},
       {"--listen", "127.0.0.1:0", "--ice-servers=[]"},
       boost::json::parse(R"({"iceServers":[],"pong":true})")},
  };
  for (const Case& c : cases) {
    // Names the case in a failure by its last variable.
    SCOPED_TRACE(c.env.back());
    Child relay = spawn(c.args, c.env);
    ASSERT_GT(relay.pid, 0);
    const auto port = started(relay);
    ASSERT_NE(port, 0);
    EXPECT_EQ(config_of(port), c.config);
    kill(relay.pid, SIGTERM);
    EXPECT_EQ(wait_exit(relay), 0);
  }

  // A bad value from the environment is reported under the option it stands for. The text must
  // also mention the ZELL_RELAY_ names, so the user knows where to look.
  Child bad = spawn({}, std::vector<std::string>{"ZELL_RELAY_ICE_SERVERS=[1"});
  ASSERT_GT(bad.pid, 0);
  const std::string out = read_output(bad);
  EXPECT_NE(out.find("--ice-servers: not valid JSON"), std::string::npos) << out;
  EXPECT_NE(out.find("ZELL_RELAY_"), std::string::npos) << out;
  EXPECT_EQ(wait_exit(bad), 2);
}

TEST(Program, HandsOutTurnCredentialsAndNeverShowsTheSecret) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "zell-relay-program-secret";
  std::ofstream(file) << "s3cret-of-the-test\n";
  Child relay = spawn({"--listen", "127.0.0.1:0", "--ice-servers", "[]", "--turn-url",
                       "turn:127.0.0.1:3478", "--turn-secret", "@" + file.string()});
  ASSERT_GT(relay.pid, 0);
  const auto port = started(relay);
  ASSERT_NE(port, 0);
  const auto res = http_request(port, "/config.json");
  ASSERT_TRUE(res);
  // A prefix of the secret is enough to search for, and it would catch a shortened leak as well.
  EXPECT_EQ(res->body().find("s3cret"), std::string::npos);
  const boost::json::value config = boost::json::parse(res->body());
  const auto& servers = config.at("iceServers").as_array();
  // The configured ICE list is empty, so the entry built from the TURN options is the only one.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].at("urls"), boost::json::parse(R"(["turn:127.0.0.1:3478"])"));
  // The part before the colon depends on the clock, so only the fixed ending is checked.
  EXPECT_TRUE(servers[0].at("username").as_string().ends_with(":zell"));
  EXPECT_FALSE(servers[0].at("credential").as_string().empty());

  kill(relay.pid, SIGINT);
  const std::string rest = read_output(relay);
  // An exact match, which also proves that the secret was not printed while running or stopping.
  EXPECT_EQ(rest, "zell-relay stopped on SIGINT\n");
  EXPECT_EQ(wait_exit(relay), 0);
  std::filesystem::remove(file);
}

TEST(Program, ListensPrintsItsAddressAndEndsCleanlyOnASignal) {
  const auto ice = std::filesystem::path(::testing::TempDir()) / "zell-relay-program-ice.json";
  std::ofstream(ice) << R"([{"urls":"stun:stun.example:3478"}])";

  // A new relay for each signal, as either one ends the process.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child relay = spawn({"--listen", "127.0.0.1:0", "--ice-servers", "@" + ice.string()});
    ASSERT_GT(relay.pid, 0);
    const std::string line = read_output(relay, "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)\n)")))
        << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

    const auto config = http_request(port, "/config.json");
    ASSERT_TRUE(config);
    EXPECT_EQ(
        boost::json::parse(config->body()),
        boost::json::parse(R"({"iceServers":[{"urls":"stun:stun.example:3478"}],"pong":true})"));
    WsClient member(port);
    EXPECT_FALSE(member.join(room_id()).empty());

    kill(relay.pid, sig);
    // The relay must close its open connections on the way out; a connected member may not delay
    // the stop.
    EXPECT_EQ(member.read().kind, Incoming::Kind::closed);
    const std::string rest = read_output(relay);
    EXPECT_EQ(wait_exit(relay), 0);
    // one line when it stops, and nothing of what went through it
    EXPECT_EQ(rest, std::string("zell-relay stopped on ") +
                        (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n");
  }
  std::filesystem::remove(ice);
}

TEST(Program, WithoutIceServersConfigHandsOutThePagesOwnStunList) {
  Child relay = spawn({"--listen", "127.0.0.1:0"});
  ASSERT_GT(relay.pid, 0);
  const std::string line = read_output(relay, "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)\n)"))) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  const auto config = http_request(port, "/config.json");
  const auto page = http_request(port, "/js/main.js");
  ASSERT_TRUE(config && page);
  const boost::json::value body = boost::json::parse(config->body());
  const boost::json::array& servers = body.at("iceServers").as_array();
  ASSERT_EQ(servers.size(), 1u);
  const boost::json::array& urls = servers[0].at("urls").as_array();
  ASSERT_EQ(urls.size(), 2u);
  for (const auto& url : urls) {
    EXPECT_TRUE(url.as_string().starts_with("stun:"));
    // The quotes in the search make sure that the whole URL stands in the script as a string. This
    // ties the relay's default list to the page's own, so changing one without the other fails
    // here.
    EXPECT_NE(page->body().find("\"" + std::string(url.as_string()) + "\""), std::string::npos)
        << url;
  }
  kill(relay.pid, SIGTERM);
  EXPECT_EQ(wait_exit(relay), 0);
}

TEST(Program, ABusyPortIsAnError) {
  Child first = spawn({"--listen", "127.0.0.1:0", "--ice-servers", "[]"});
  ASSERT_GT(first.pid, 0);
  const std::string line = read_output(first, "\n");
  // The last colon of the line is the one before the port.
  const auto colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  // Drops the colon and the line end. For a line ending in ":4321\n" with the colon at position k,
  // the size is k + 6, so k + 6 - k - 2 = 4 characters remain.
  const std::string port = line.substr(colon + 1, line.size() - colon - 2);

  // The first relay must still be running here, since its open socket is what makes the port busy.
  Child second = spawn({"--listen", "127.0.0.1:" + port, "--ice-servers", "[]"});
  EXPECT_NE(read_output(second).find("zell-relay: cannot listen on 127.0.0.1:" + port),
            std::string::npos);
  EXPECT_EQ(wait_exit(second), 1);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

}  // namespace
}  // namespace zell::relay::test
