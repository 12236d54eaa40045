// Routing, arguments and answers of the thirteen commands, and who may call them.
#include "commands.hpp"
#include "files/text.hpp"
#include "links.hpp"
#include "media_fixture.hpp"

namespace zell {
namespace {

namespace fs = std::filesystem;
using test::MediaShell;
using test::text;

// OnlyTheMainWindowsOwnPageIsAnswered walks this list, so a command that is not added here is not
// covered by that test.
const char* const COMMANDS[] = {"take_links",   "media_list",   "media_open",   "media_write",
                                "media_reveal", "media_delete", "media_folder", "rec_supported",
                                "rec_sources",  "rec_start",    "rec_stop",     "rec_status",
                                "rec_set_mic"};

using Dispatch = MediaShell;

// Calls the handler directly, to see what it reports besides the answer.
std::pair<bool, fw::fake::Answer> handle(fw::AppRef app, std::string command,
                                         fw::RequestBody body = boost::json::object{}) {
  // Shared with the responder, because an asynchronous command may answer after this function has
  // returned; the lambda's own reference keeps the target alive until then.
  auto answer = std::make_shared<fw::fake::Answer>();
  fw::Responder responder([answer](bool ok, boost::json::value v) {
    *answer = {ok, std::move(v)};
  });
  const bool handled =
      dispatch_command(fw::Invocation{app,
                                      std::move(command),
                                      std::move(body),
                                      fw::Caller{"main", "zell://localhost/index.html"},
                                      std::move(responder),
                                      {}});
  // The answer is copied as it stands now. For a command whose task has not run yet it is still
  // the default one, so only `handled` means anything there.
  return {handled, *answer};
}

TEST_F(Dispatch, NamesMatchExactly) {
  for (const char* name : {"Take_links", "take_links ", " take_links", "", "media_lis",
                           "rec_set_mic2", "open_externa", "TAKE_LINKS"}) {
    SCOPED_TRACE(name);
    // An unknown name is reported twice over: the handler returns false and also fills in the
    // error. Case, surrounding spaces and a missing or extra letter each make a name unknown.
    auto [handled, answer] = handle(app(), name);
    EXPECT_FALSE(handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, text("command " + std::string(name) + " not found"));
  }
  for (const char* name : {"take_links", "rec_supported", "rec_status", "rec_stop"}) {
    EXPECT_TRUE(handle(app(), name).first) << name;
  }
  // The asynchronous ones are handled before their task has answered.
  EXPECT_TRUE(handle(app(), "media_list").first);
  // Lets the task queued by media_list finish while the fixture it works on still exists.
  shell.state->pump();
}

TEST_F(Dispatch, RecorderCommandsSayThereIsNoNativeRecorder) {
  struct Case {
    const char* command;
    fw::RequestBody body;
    bool ok;
    boost::json::value value;
  };
  // Complete arguments, so that "unsupported" cannot be blamed on them. The empty object and the
  // raw body below get the same answer, which shows that rec_start does not complain of its
  // arguments first.
  const boost::json::object start_args{
      {"args", boost::json::object{{"sourceId", "screen:0"}, {"fps", 30}, {"mic", true}}}};
  // Asking whether recording is supported, what its status is, or setting the microphone succeeds
  // even without a recorder; only the commands that need one fail.
  const Case cases[] = {
      {"rec_supported", boost::json::object{}, true, false},
      {"rec_supported", fw::RawRequest{}, true, false},
      {"rec_status", boost::json::object{}, true, nullptr},
      {"rec_sources", boost::json::object{}, false, "unsupported"},
      {"rec_start", start_args, false, "unsupported"},
      {"rec_start", boost::json::object{}, false, "unsupported"},
      {"rec_start", fw::RawRequest{}, false, "unsupported"},
      {"rec_stop", boost::json::object{}, false, "unsupported"},
      {"rec_set_mic", boost::json::object{{"on", false}}, true, nullptr},
      {"rec_set_mic", boost::json::object{{"on", true}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + boost::json::serialize(c.value));
    auto answer = call(c.command, c.body);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST_F(Dispatch, ArgumentsAreReadInOrderAndTheFirstBadOneIsTheAnswer) {
  struct Case {
    const char* command;
    boost::json::object args;
    const char* error;
  };
  // With `kind` 1 and `name` 2 both are wrong, yet only `kind` is named, since reading stops at
  // the first bad argument. A null counts as a value of the wrong type, not as a missing key.
  const Case cases[] = {
      {"rec_set_mic", {}, "invalid args `on` for command `rec_set_mic`: missing required key on"},
      {"rec_set_mic",
       {{"on", "true"}},
       "invalid args `on` for command `rec_set_mic`: expected a boolean"},
      {"rec_set_mic",
       {{"on", 1}},
       "invalid args `on` for command `rec_set_mic`: expected a boolean"},
      {"rec_set_mic",
       {{"on", nullptr}},
       "invalid args `on` for command `rec_set_mic`: expected a boolean"},
      {"media_open", {}, "invalid args `kind` for command `media_open`: missing required key kind"},
      {"media_open",
       {{"name", "clip.mp4"}},
       "invalid args `kind` for command `media_open`: missing required key kind"},
      {"media_open",
       {{"kind", "video"}},
       "invalid args `name` for command `media_open`: missing required key name"},
      {"media_reveal",
       {{"kind", 1}, {"name", 2}},
       "invalid args `kind` for command `media_reveal`: expected a string"},
      {"media_delete",
       {{"kind", "video"}, {"name", nullptr}},
       "invalid args `name` for command `media_delete`: expected a string"},
      {"media_folder",
       {{"name", "x"}},
       "invalid args `kind` for command `media_folder`: missing required key kind"},
      {"media_folder",
       {{"kind", false}},
       "invalid args `kind` for command `media_folder`: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + boost::json::serialize(c.args));
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, text(c.error));
  }
  // A raw body carries no named arguments.
  EXPECT_EQ(call("media_open", fw::RawRequest{"{}", {}}).value,
            text("invalid args `kind` for command `media_open`: missing required key kind"));
  EXPECT_TRUE(shell.state->launched.empty());
  // The videos folder was not even created, so the arguments are judged before the disk is
  // touched.
  EXPECT_FALSE(fs::exists(videos));
}

TEST_F(Dispatch, TakeLinksDrainsTheQueueOldestFirst) {
  EXPECT_EQ(boost::json::serialize(call("take_links").value), "[]");
  // Nine links are offered and eight come back: #0 to #7 fill the queue, and #8 is turned away
  // rather than pushing out the oldest.
  for (int i = 0; i < 9; ++i) links::accept_link(app(), "zell-chat://join#" + std::to_string(i));
  auto all = call("take_links");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(boost::json::serialize(all.value),
            R"(["zell-chat://join#0","zell-chat://join#1","zell-chat://join#2",)"
            R"("zell-chat://join#3","zell-chat://join#4","zell-chat://join#5",)"
            R"("zell-chat://join#6","zell-chat://join#7"])");
  EXPECT_EQ(boost::json::serialize(call("take_links").value), "[]");
  auto& pending = app().state<links::Pending>();
  // The queue held eight links before the drain, so a capacity below 8 would mean that taking them
  // gave the storage away.
  EXPECT_GE(pending.urls.capacity(), 8u);  // storage kept for later links
  // The queue must still accept links after a drain, and the bare scheme with nothing behind it
  // passes the intake.
  links::accept_link(app(), "zell-chat:");
  EXPECT_EQ(boost::json::serialize(call("take_links").value), R"(["zell-chat:"])");
}

TEST(DispatchWithoutQueue, TakeLinksRejectsNamingTheState) {
  auto state = std::make_shared<fw::fake::State>();
  // Built by hand instead of through the fixture, so that no links::Pending is registered and the
  // command has to report the missing state.
  fw::Builder builder(std::make_unique<fw::fake::Platform>(state));
  builder.command_handler(dispatch_command);
  auto built = builder.build(fw::EmbeddedContext{});
  ASSERT_TRUE(built);
  // std::get throws if build() gave the other alternative, which would fail the test here.
  std::get<fw::App>(*built).run();
  auto answer = fw::fake::invoke(*state, "take_links", boost::json::object{});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, text("state not managed for field `pending` on command `take_links`"));
}

TEST(Utf8Lossy, EachBrokenSequenceBecomesOneReplacement) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  // A cut-off but possible start of a character becomes one replacement: "\xe2\x82x" gives R and
  // "x". Where the second byte can never follow the first, each byte is replaced alone, so the
  // surrogate "\xed\xa0\x80" gives three. The literal "a\x80" "b" is split because "b" is a hex
  // digit and would join the escape.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
      {"\xff", R},
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"\xc0\xaf", R + R},                  // overlong
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xe2\x82", R},                      // cut short at the end
      {"\xe2\x82x", R + "x"},
      {"\xf0\x9f\x8e", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(files::utf8_lossy(c.in), c.out);
  }
}

TEST_F(Dispatch, AnswersAreAlwaysUtf8) {
  // The intake never takes such a text, but the answer must not break on one.
  app().state<links::Pending>().urls.push_back("zell-chat://join#\xff\xc3");
  // Two replacements are due: \xff can begin no character, and \xc3 is a lead byte whose second
  // byte never comes.
  auto answer = call("take_links");
  EXPECT_EQ(answer.value, (boost::json::array{"zell-chat://join#\xef\xbf\xbd\xef\xbf\xbd"}));
}

// Every command, from anywhere but the main window's own page: refused, and
// nothing happens.
TEST_F(Dispatch, OnlyTheMainWindowsOwnPageIsAnswered) {
  struct Caller {
    const char* window;
    const char* url;
  };
  // Each entry breaks one part of the match: the scheme, the host, a host that merely begins with
  // "localhost", or the window label. An empty URL or label does not pass either.
  const Caller callers[] = {
      {"main", "https://example.com/index.html"},
      {"main", "http://localhost/index.html"},
      {"main", "zell://evil.example/index.html"},
      {"main", "zell://localhost.evil.example/"},
      {"main", "data:text/html,hello"},
      {"main", "about:blank"},
      {"main", ""},
      {"other", "zell://localhost/index.html"},
      {"", "zell://localhost/index.html"},
  };
  // The waiting link and the file on disk are bait: a take_links, media_delete or media_write that
  // got through would change one of them, and the checks after the loop would see it.
  links::accept_link(app(), "zell-chat://join#secret");
  fs::create_directories(video_dir());
  test::write_file(video_dir() / "clip.mp4", "keep");
  // One set of arguments for all commands; each reads the keys it knows.
  const boost::json::object args{{"kind", "video"}, {"name", "clip.mp4"}, {"on", true}};
  for (const auto& c : callers) {
    for (const char* command : COMMANDS) {
      SCOPED_TRACE(std::string(c.window) + " " + c.url + " " + command);
      fw::RequestBody body = args;
      // media_write takes its bytes raw and the kind and name from headers, so it gets a
      // well-formed request aimed at the existing clip.
      if (std::string_view(command) == "media_write") {
        body = fw::RawRequest{"evil", {{"x-kind", "video"}, {"x-name", "clip.mp4"}}};
      }
      auto answer = fw::fake::invoke(*shell.state, command, body, c.window, c.url);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value,
                text("Command " + std::string(command) + " not allowed from this page"));
    }
  }
  // Checked after all 117 calls, 9 callers times 13 commands, since the link and the clip are set
  // up only once.
  EXPECT_EQ(test::read_file(video_dir() / "clip.mp4"), "keep");
  EXPECT_TRUE(shell.state->launched.empty());
  EXPECT_EQ(app().state<links::Pending>().urls.size(), 1u);

  // The same requests from the app's own page work; any path of that page counts.
  auto from_page = fw::fake::invoke(*shell.state, "take_links", boost::json::object{}, "main",
                                    "zell://localhost/some/route?x=1#room");
  // The link that the refused calls left in the queue is handed out now, so those refusals came
  // from the caller and not from the request.
  EXPECT_EQ(from_page.value, (boost::json::array{"zell-chat://join#secret"}));
}

}  // namespace
}  // namespace zell
