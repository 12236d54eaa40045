/*
 * Sends page commands through a fake shell and checks both what the page is told and what was
 * launched. Each test starts its own FakeShell and calls fw::fake::invoke, then reads the returned
 * answer and the `launched` list in the fake's state, where an opened address appears as `url:`
 * plus its text and a revealed path as `reveal:` plus the path. A refusal has to show on both
 * sides: a failed answer and an empty list.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zell {
namespace {

using test::FakeShell;

boost::json::object url_arg(const char* url) {
  return boost::json::object{{"url", url}};
}

TEST(AccessControl, OpenExternalOpensOnlyWebMailAndPhoneAddresses) {
  FakeShell shell;
  shell.start();
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"zell-chat://join#x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    shell.state->launched.clear();
    auto answer = fw::fake::invoke(*shell.state, "open_external", url_arg(c.url));
    EXPECT_EQ(answer.ok, c.opens);
    if (c.opens) {
      EXPECT_EQ(shell.state->launched, (std::vector<std::string>{std::string("url:") + c.url}));
    } else {
      EXPECT_EQ(answer.value, boost::json::value(std::string("Not allowed to open url ") + c.url));
      EXPECT_TRUE(shell.state->launched.empty());
    }
  }
}

TEST(AccessControl, FrameworkCommandsAnswerOnlyTheMainWindowsOwnPage) {
  FakeShell shell;
  shell.start();
  struct Case {
    const char* command;
    const char* window;
    const char* url;
  };
  const Case refused[] = {
      {"open_external", "other", "zell://localhost/index.html"},
      {"open_external", "main", "https://example.com/"},
      {"open_external", "main", "http://localhost/"},
      {"reveal_path", "other", "zell://localhost/index.html"},
      {"reveal_path", "main", "https://example.com/"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + " " + c.url);
    // Both `url` and `path` are sent, so a refusal here cannot come from a missing argument of
    // either command.
    auto answer = fw::fake::invoke(
        *shell.state, c.command,
        boost::json::object{{"url", "https://example.com"}, {"path", "/tmp"}}, c.window, c.url);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              boost::json::value("Command " + std::string(c.command) + " not allowed by ACL"));
  }
  // Nothing clears the list inside the loop, so one check covers all five refusals.
  EXPECT_TRUE(shell.state->launched.empty());

  auto revealed =
      fw::fake::invoke(*shell.state, "reveal_path", boost::json::object{{"path", "/tmp/x"}});
  EXPECT_TRUE(revealed.ok);
  EXPECT_EQ(shell.state->launched, (std::vector<std::string>{"reveal:/tmp/x"}));
}

TEST(AccessControl, BadArgumentsAndUnknownCommandsReject) {
  FakeShell shell;
  shell.start();
  auto no_url = fw::fake::invoke(*shell.state, "open_external", boost::json::object{});
  EXPECT_FALSE(no_url.ok);
  EXPECT_TRUE(no_url.value.is_string());
  // The raw bytes are themselves an address, but a raw body has no argument named `url`, so the
  // call still fails.
  auto raw = fw::fake::invoke(*shell.state, "open_external", fw::RawRequest{"https://x", {}});
  EXPECT_FALSE(raw.ok);
  auto unknown = fw::fake::invoke(*shell.state, "no_such_command", boost::json::object{});
  EXPECT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_string());
  EXPECT_TRUE(shell.state->launched.empty());
}

}  // namespace
}  // namespace zell
