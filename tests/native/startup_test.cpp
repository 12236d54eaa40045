/*
 * Runs the program's start-up against a fake shell and then reads what it left behind:
 * registrations, windows, scripts, error output and exit status. The shell's state is both input
 * and record, so a test that needs a special condition sets it there before calling start().
 * Context assembly and process preparation are called directly, without a shell.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "fixture.hpp"
#include "links.hpp"

namespace zell {
namespace {

using test::FakeShell;

TEST(Startup, RegistersFacilitiesStatesAndHooksInOrder) {
  FakeShell shell;
  ASSERT_EQ(shell.start(), 0);
  const std::vector<std::string> expected = {
      "InstanceGuard",
      "AppLinkSource",
      "SystemLauncher",
      "MediaPermissionHook",
      "ManagedState zell::links::Pending",
      "ManagedState zell::recorder::fallback::RecState",
      "SetupHook",
      "CommandHandler",
  };
  // The whole list is compared, so an added, missing or moved registration fails. Both managed
  // states come before the setup hook and the command handler.
  EXPECT_EQ(shell.state->registrations, expected);
  EXPECT_EQ(shell.state->identifier, "vave.zell.desktop");
}

TEST(Startup, OpensTheMainWindowOnTheEmbeddedPage) {
  FakeShell shell;
  shell.start();
  ASSERT_EQ(shell.state->windows.size(), 1u);
  auto* w = shell.main();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page_url, "zell://localhost/index.html");
  EXPECT_EQ(w->config.title, "zell chat");
  EXPECT_EQ(w->config.width, 1200);
  EXPECT_EQ(w->config.height, 780);
  EXPECT_EQ(w->config.min_width, 380);
  EXPECT_EQ(w->config.min_height, 560);
  EXPECT_TRUE(w->config.centered);
  EXPECT_EQ(w->config.background, (fw::Rgba{14, 14, 15, 255}));
  EXPECT_TRUE(w->config.background_throttling_disabled);
}

TEST(Startup, LaterLaunchHandsOverAndOpensNoWindow) {
  FakeShell shell;
  shell.state->other_instance_running = true;
  EXPECT_EQ(shell.start(), 0);
  EXPECT_TRUE(shell.state->windows.empty());
  EXPECT_EQ(shell.state->host, nullptr);  // the runtime never started
}

TEST(Startup, FailedBuildReportsAndEndsWith101) {
  struct Case {
    const char* what;
    void (*arrange)(fw::fake::State&);
    const char* report;
  };
  // A window failure is reported with the set-up wording, the other three with the starting
  // wording. A thrown exception reads just like a returned error, and all four end with 101.
  const Case cases[] = {
      {"runtime", [](fw::fake::State& s) { s.init_error = "no display"; },
       "error while starting zell chat: no display\n"},
      {"instance", [](fw::fake::State& s) { s.claim_error = "lock busy"; },
       "error while starting zell chat: lock busy\n"},
      {"window", [](fw::fake::State& s) { s.window_error = "no screen"; },
       "Failed to setup app: no screen\n"},
      {"exception", [](fw::fake::State& s) { s.init_exception = "bad_alloc"; },
       "error while starting zell chat: bad_alloc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeShell shell;
    c.arrange(*shell.state);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell.start(), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
}

TEST(Startup, ContextIsAssembledOnItsOwnThread) {
  auto context = assemble_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->config.product_name, "zell chat");
  EXPECT_EQ(context->config.package_name, "zell-chat");
  EXPECT_EQ(context->config.version, "0.5.0");
  EXPECT_EQ(context->package.version, (fw::SemVer{0, 5, 0}));
  EXPECT_EQ(context->default_icon.width, 32);
  // 4096 bytes are 32 x 32 pixels at 4 bytes each.
  EXPECT_EQ(context->default_icon.rgba.size(), 4096u);
  const auto& schemes = context->config.plugins.at("deep-link").at("desktop").at("schemes");
  // This is the scheme of links that come from outside; the app's own pages are served under
  // "zell" instead.
  EXPECT_EQ(schemes, (boost::json::array{"zell-chat"}));
}

fw::EmbeddedContext failing_context() {
  throw std::length_error("table too long");
}

// An exception that left the thread's function would end the process, so it has to be turned into
// an error value. The detail goes to stderr only, and the caller gets a fixed text.
TEST(Startup, AFailingContextThreadReportsAndIsAnError) {
  testing::internal::CaptureStderr();
  auto context = assemble_context(failing_context);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'context' failed: table too long\n");
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), "the built-in context failed while it was being created");
}

TEST(StartupDeathTest, AnExceptionNothingCatchesEndsWith101) {
  EXPECT_EXIT(
      {
        prepare_process();
        std::thread([] { throw std::runtime_error("lost on a worker"); }).join();
      },
      testing::ExitedWithCode(101), "fatal runtime error: lost on a worker\n");
}

TEST(Startup, TerminationSignalsEndTheLoopWithStatus0) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    FakeShell shell;
    // The signal is raised only while the loop runs; before start() its default action would kill
    // the test program.
    shell.state->while_running = [sig] { raise(sig); };
    ASSERT_EQ(shell.start(), 0);
    EXPECT_EQ(shell.state->quit_status, 0);  // quit by the loop, not just ended
    // Once the loop is over the signal has its default action again.
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(Startup, LaunchLinksAreQueuedInOrderBeforeLaterOnes) {
  FakeShell shell;
  // The flag is dropped because it is no link. The scheme is lower-cased, while query and fragment
  // stay as they were given.
  shell.state->launch_args = {"--flag", "ZELL-CHAT://join?s=a#one", "zell-chat://join#two"};
  shell.start();
  auto& pending = shell.state->host->app_ref().state<links::Pending>();
  EXPECT_EQ(pending.urls,
            (std::vector<std::string>{"zell-chat://join?s=a#one", "zell-chat://join#two"}));
  // One script for each of the two links.
  EXPECT_EQ(shell.main()->scripts.size(), 2u);
}

TEST(Startup, NothingWaitsWithoutLaunchLinks) {
  FakeShell shell;
  shell.start();
  EXPECT_TRUE(shell.state->host->app_ref().state<links::Pending>().urls.empty());
  EXPECT_TRUE(shell.main()->scripts.empty());
}

}  // namespace
}  // namespace zell
