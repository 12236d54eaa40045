// The zell-relay program itself: its command line, its one line of output and
// its end on a signal.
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

extern char** environ;

namespace zell::relay::test {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout and stderr
};

Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> all{ZELL_RELAY_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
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
    if (!until.empty() && text.find(until) != std::string::npos) break;
    pollfd p{child.out, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buf[4096];
    const ssize_t n = read(child.out, buf, sizeof buf);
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
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, &status, 0);
  close(child.out);
  return std::nullopt;
}

TEST(Program, HelpAndBadArguments) {
  Child help = spawn({"--help"});
  ASSERT_GT(help.pid, 0);
  EXPECT_NE(read_output(help).find(
                "Usage: zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--help]"),
            std::string::npos);
  EXPECT_EQ(wait_exit(help), 0);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--listen", "nowhere"},
                                               {"--ice-servers", "{}"},
                                               {"--ice-servers", R"([{"urls":"a","x":2.5e958}])"},
                                               {"--ice-servers", "@/"}}) {
    Child bad = spawn(args);
    ASSERT_GT(bad.pid, 0);
    EXPECT_NE(read_output(bad).find("zell-relay: "), std::string::npos) << args.front();
    EXPECT_EQ(wait_exit(bad), 2) << args.front();
  }
}

TEST(Program, ListensPrintsItsAddressAndEndsCleanlyOnASignal) {
  const auto ice = std::filesystem::path(::testing::TempDir()) / "zell-relay-program-ice.json";
  std::ofstream(ice) << R"([{"urls":"stun:stun.example:3478"}])";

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
    EXPECT_EQ(boost::json::parse(config->body()),
              boost::json::parse(R"({"iceServers":[{"urls":"stun:stun.example:3478"}]})"));
    WsClient member(port);
    EXPECT_FALSE(member.join(room_id()).empty());

    kill(relay.pid, sig);
    EXPECT_EQ(member.read().kind, Incoming::Kind::closed);
    const std::string rest = read_output(relay);
    EXPECT_EQ(wait_exit(relay), 0);
    EXPECT_EQ(rest, "");  // it logs nothing of its own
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
  const auto colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  const std::string port = line.substr(colon + 1, line.size() - colon - 2);

  Child second = spawn({"--listen", "127.0.0.1:" + port, "--ice-servers", "[]"});
  EXPECT_NE(read_output(second).find("zell-relay: cannot listen on 127.0.0.1:" + port),
            std::string::npos);
  EXPECT_EQ(wait_exit(second), 1);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

}  // namespace
}  // namespace zell::relay::test
