// The invite-link intake: which links are queued, the window and the page event.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "links.hpp"

namespace zell {
namespace {

using test::FakeShell;

// The script carries no link, it just tells the page that something is waiting; the links
// themselves stay in the queue.
const std::string EVENT = "window.dispatchEvent(new Event('zell-link'))";

// Gives each test a shell that has already started. A failed start ends the test in SetUp, before
// its body can use a window that is not there.
struct Intake : ::testing::Test {
  FakeShell shell;
  void SetUp() override { ASSERT_EQ(shell.start(), 0); }
  fw::AppRef app() { return shell.state->host->app_ref(); }
  // Returns the application's own list by reference, so clear() in a test really empties the
  // queue.
  std::vector<std::string>& queue() { return app().state<links::Pending>().urls; }
  std::size_t events() { return shell.main()->scripts.size(); }
  // Sends the payload the way the deep-link side would, then pumps, so the checks that follow see
  // the finished result.
  void announce(std::string payload) {
    app().emit_event({"urls-opened", std::move(payload)});
    shell.state->pump();
  }
};

TEST_F(Intake, PrefixAndLengthTable) {
  const std::string long_ok = "zell-chat://join#" + std::string(2048 - 17, 'a');
  struct Case {
    std::string link;
    bool taken;
  };
  const Case cases[] = {
      {"zell-chat://join?s=relay.example#orbit-maple-sugar-velvet", true},
      {"zell-chat:", true},
      {"zell-chat:x", true},
      {long_ok, true},
      {long_ok + "a", false},
      {"zell-chat", false},
      {"zell-chat//join", false},
      {"zell-chatx:", false},
      {"ZELL-CHAT://join#x", false},  // the intake compares bytes; parsers lower the scheme first
      {" zell-chat://join", false},
      {"https://example.com/#zell-chat:", false},
      {"", false},
  };
  ASSERT_EQ(long_ok.size(), 2048u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    // The cases share one shell. Without the reset, earlier links would fill the queue and old
    // scripts and requests would hide a missing or extra one.
    queue().clear();
    shell.main()->scripts.clear();
    shell.main()->requests.clear();
    links::accept_link(app(), c.link);
    if (c.taken) {
      EXPECT_EQ(queue(), std::vector<std::string>{c.link});
      EXPECT_EQ(shell.main()->requests,
                (std::vector<std::string>{"unminimize", "show", "set_focus"}));
      EXPECT_EQ(shell.main()->scripts, std::vector<std::string>{EVENT});
    } else {
      // A refused link leaves no trace at all: it is not queued, the window is not raised and the
      // page gets no event.
      EXPECT_TRUE(queue().empty());
      EXPECT_TRUE(shell.main()->requests.empty());
      EXPECT_TRUE(shell.main()->scripts.empty());
    }
  }
  EXPECT_EQ(EVENT.size(), 44u);
}

TEST_F(Intake, EightWaitTheNinthIsDroppedButStillAnnounced) {
  // The limit of eight applies to the queue alone. The ninth link still raises the window and
  // fires the event, hence 9 events and 9 × 3 = 27 window requests.
  for (int i = 1; i <= 9; ++i) links::accept_link(app(), "zell-chat:" + std::to_string(i));
  EXPECT_EQ(queue(),
            (std::vector<std::string>{"zell-chat:1", "zell-chat:2", "zell-chat:3", "zell-chat:4",
                                      "zell-chat:5", "zell-chat:6", "zell-chat:7", "zell-chat:8"}));
  EXPECT_EQ(events(), 9u);
  EXPECT_EQ(shell.main()->requests.size(), 27u);
}

TEST_F(Intake, FailingWindowRequestsStopNothing) {
  // The requests are recorded even though they fail, which shows that one failure does not keep
  // the next request, the event or the queueing from happening.
  shell.main()->fail_requests = true;
  links::accept_link(app(), "zell-chat:a");
  EXPECT_EQ(shell.main()->requests, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(queue().size(), 1u);

  shell.state->windows.clear();  // no window at all: the link still waits
  links::accept_link(app(), "zell-chat:b");
  EXPECT_EQ(queue(), (std::vector<std::string>{"zell-chat:a", "zell-chat:b"}));
}

TEST_F(Intake, AnnouncementsAreTakenWholeOrNotAtAll) {
  // The payload has to be a JSON array of strings that all parse as URLs. A single bad entry, such
  // as 5, null or "not a url", discards the good ones beside it, while a valid URL of another
  // scheme is merely skipped.
  struct Case {
    const char* payload;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {R"(["zell-chat://join#a","zell-chat://join#b"])",
       {"zell-chat://join#a", "zell-chat://join#b"}},
      {" \n\t[\"zell-chat://join#a\"] \n", {"zell-chat://join#a"}},
      {R"(["ZELL-CHAT://join#Up"])", {"zell-chat://join#Up"}},
      {R"(["Zell-Chat:x"])", {"zell-chat:x"}},
      // As the engine writes them: bytes outside 0x21-0x7E percent-encoded.
      {R"(["zell-chat://join#orbit maple sugar velvet"])",
       {"zell-chat://join#orbit%20maple%20sugar%20velvet"}},
      {R"(["zell-chat://join?s=h\u00f6st#a\tb\u007f"])", {"zell-chat://join?s=h%C3%B6st#a%09b%7F"}},
      {R"(["zell-chat://join#100%20sure"])", {"zell-chat://join#100%20sure"}},
      {R"(["zell-chat://join#a","https://example.com/","mailto:x@example.com"])",
       {"zell-chat://join#a"}},
      {R"(["zell-chat://join#a","not a url"])", {}},
      {R"(["zell-chat://join#a",5])", {}},
      {R"(["zell-chat://join#a",null])", {}},
      {R"(["zell-chat://join#a"] x)", {}},
      {R"(["zell-chat://join#a"],)", {}},
      {R"({"urls":["zell-chat://join#a"]})", {}},
      {R"("zell-chat://join#a")", {}},
      {"[\"zell-chat://join#\xff\"]", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    queue().clear();
    shell.main()->scripts.clear();
    shell.main()->requests.clear();
    announce(c.payload);
    EXPECT_EQ(queue(), c.queued);
    // There is one event for each queued link, so an announcement that yields none stays silent.
    EXPECT_EQ(events(), c.queued.size());
    if (c.queued.empty()) {
      EXPECT_TRUE(shell.main()->requests.empty());
    }
  }
}

TEST_F(Intake, SecondLaunchOnlyBringsTheWindowForward) {
  // None of these arguments is a link: "zell-chat-not:" shares the first letters but is another
  // scheme.
  shell.state->host->second_instance({"--new-window", "/tmp/file", "zell-chat-not:x"}, "/tmp");
  shell.state->pump();
  EXPECT_EQ(shell.main()->requests, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(shell.main()->scripts.empty());

  // Its links come through the deep-link facility's announcement.
  shell.main()->requests.clear();
  // "zell-chat:|" and "zell-chat:[" are no URIs at all; "zell-chat:#" is one
  shell.state->host->second_instance({"ZELL-CHAT://join#later", "zell-chat:|", "zell-chat:[",
                                      "zell-chat:#", "zell-chat://join#a b"},
                                     "/");
  shell.state->pump();
  // Unlike in an announcement, an argument that does not parse is dropped by itself and the others
  // are kept.
  EXPECT_EQ(queue(), (std::vector<std::string>{"zell-chat://join#later", "zell-chat:#",
                                               "zell-chat://join#a%20b"}));
  EXPECT_EQ(events(), 3u);
}

TEST(IntakeAtLaunch, LaunchLinksComeFirstInTheirOrder) {
  FakeShell shell;
  // The arguments have to be set before start(), which is why this test does not use the Intake
  // fixture with its shell already running. The fourth has 17 + 2040 = 2057 bytes. The last grows
  // to 17 + 3 × 2020 = 6077 once each space is %20, so the limit applies to the encoded form.
  shell.state->launch_args = {"zell-chat://join#first", "--x", "ZELL-CHAT://join#second",
                              "zell-chat://join#" + std::string(2040, 'a'),
                              // 2,037 bytes as typed, too long once encoded
                              "zell-chat://join#" + std::string(2020, ' ')};
  ASSERT_EQ(shell.start(), 0);
  auto app = shell.state->host->app_ref();
  app.emit_event({"urls-opened", R"(["zell-chat://join#third"])"});
  shell.state->pump();
  EXPECT_EQ(app.state<links::Pending>().urls,
            (std::vector<std::string>{"zell-chat://join#first", "zell-chat://join#second",
                                      "zell-chat://join#third"}));
  // The two launch links are announced to the page as well, not just queued.
  EXPECT_EQ(shell.main()->scripts.size(), 3u);
}

}  // namespace
}  // namespace zell
