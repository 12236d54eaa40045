// The media commands over real folders: writing, listing, open, reveal, delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_fixture.hpp"

namespace zell {
namespace {

namespace fs = std::filesystem;
using test::MediaShell;
using test::text;

// --- writing ---------------------------------------------------------------

using MediaWrite = MediaShell;

TEST_F(MediaWrite, ChunksReplaceThenAppendExactly) {
  const fs::path file = video_dir() / "rec.webm";
  fs::create_directories(video_dir());
  // Longer than the 6-byte first chunk, so a write that failed to cut the file would leave a
  // visible tail.
  test::write_file(file, "old content that must go");

  std::string all;
  // The length is given because the chunk contains a NUL, which would end it early as a C string.
  std::string chunk0("\x1a\x45\xdf\xa3\0\xff", 6);
  auto first = write("video", "rec.webm", chunk0, "0");
  ASSERT_TRUE(first.ok) << boost::json::serialize(first.value);
  EXPECT_EQ(first.value, text(file.string()));
  all += chunk0;
  for (int i = 1; i <= 5; ++i) {
    // Chunks of 1000 to 5000 bytes, each filled with its own letter from "b" to "f", so a lost,
    // repeated or swapped chunk changes the result.
    std::string chunk(static_cast<std::size_t>(1000 * i), static_cast<char>('a' + i));
    auto next = write("video", "rec.webm", chunk, "1");
    ASSERT_TRUE(next.ok) << boost::json::serialize(next.value);
    all += chunk;
  }
  EXPECT_EQ(test::read_file(file), all);
  EXPECT_TRUE(first.value.as_string().ends_with("/Videos/zell chat/rec.webm"));
}

TEST_F(MediaWrite, OnlyExactlyOneAppends) {
  const fs::path file = picture_dir() / "shot.png";
  struct Case {
    std::optional<std::string> append;
    bool appends;
  };
  // The header is compared byte for byte with "1": padding, a leading zero, "true", a stray byte
  // behind it or no header at all mean replacing, not an error.
  const Case cases[] = {
      {"1", true},   {"0", false},  {"", false},    {"true", false},       {"01", false},
      {" 1", false}, {"1 ", false}, {"1\t", false}, {std::nullopt, false}, {"\x31\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.append.value_or("(missing)"));
    // Restores the same content before each case, as the previous one has changed it.
    ASSERT_TRUE(write("picture", "shot.png", "base").ok);
    fw::RawRequest request{"+more", {{"x-kind", "picture"}, {"x-name", "shot.png"}}};
    // Built by hand and not with write(), which sends the header every time and so cannot leave it
    // out.
    if (c.append) request.headers["x-append"] = *c.append;
    ASSERT_TRUE(call("media_write", request).ok);
    EXPECT_EQ(test::read_file(file), c.appends ? "base+more" : "+more");
  }
}

TEST_F(MediaWrite, EmptyBodiesCreateOrLeaveTheFile) {
  const fs::path file = video_dir() / "empty.mp4";
  // Appending to a missing file creates it, even with no bytes to add.
  ASSERT_TRUE(write("video", "empty.mp4", "", "1").ok);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  ASSERT_TRUE(write("video", "empty.mp4", "data", "1").ok);  // append creates and adds
  ASSERT_TRUE(write("video", "empty.mp4", "", "1").ok);
  EXPECT_EQ(test::read_file(file), "data");
  // An empty body without appending still cuts the file, so "data" is gone afterwards.
  ASSERT_TRUE(write("video", "empty.mp4", "", "0").ok);
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(MediaWrite, BadRequestsAreRefusedInOrderAndWriteNothing) {
  struct Case {
    const char* what;
    fw::RequestBody body;
    const char* error;
  };
  const std::string accented = "caf\xc3\xa9.webm";
  // The order of the checks shows in the answers: the kind comes first, then the name. With no
  // headers both are missing and the folder is what is reported. Kinds are case-sensitive, and the
  // name's ending has to suit the kind. Fields in a JSON body do not stand in for headers, so the
  // last case fails on the kind.
  const Case cases[] = {
      {"no headers", fw::RawRequest{"x", {}}, "unknown folder"},
      {"kind music", fw::RawRequest{"x", {{"x-kind", "music"}, {"x-name", "clip.png"}}},
       "unknown folder"},
      {"kind Video", fw::RawRequest{"x", {{"x-kind", "Video"}, {"x-name", "clip.mp4"}}},
       "unknown folder"},
      {"no name", fw::RawRequest{"x", {{"x-kind", "video"}}}, "invalid file name"},
      {"picture name for video", fw::RawRequest{"x", {{"x-kind", "video"}, {"x-name", "clip.png"}}},
       "invalid file name"},
      {"escape", fw::RawRequest{"x", {{"x-kind", "video"}, {"x-name", "../../evil.webm"}}},
       "invalid file name"},
      {"absolute", fw::RawRequest{"x", {{"x-kind", "video"}, {"x-name", "/tmp/evil.webm"}}},
       "invalid file name"},
      {"non-ASCII name", fw::RawRequest{"x", {{"x-kind", "video"}, {"x-name", accented}}},
       "invalid file name"},
      {"JSON body", boost::json::object{{"x-kind", "video"}, {"x-name", "clip.webm"}},
       "unknown folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = call("media_write", c.body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, text(c.error));
  }
  // Both checks come before any folder is made, so a refused request leaves the disk as it was.
  EXPECT_FALSE(fs::exists(videos));
  EXPECT_FALSE(fs::exists(pictures));
  // Seen from Videos/zell chat, "../../evil.webm" would land here.
  EXPECT_FALSE(fs::exists(home.path / "evil.webm"));
}

TEST_F(MediaWrite, JsonArgumentsWithGoodHeadersAreRefusedAfterTheFolderIsMade) {
  // Uses invoke directly because call() has no way to send headers beside a JSON body. With kind
  // and name in order, the body's form is checked last: the folder exists by then, the file does
  // not.
  auto answer = fw::fake::invoke(*shell.state, "media_write", boost::json::object{{"data", "AAAA"}},
                                 "main", "zell://localhost/index.html",
                                 {{"x-kind", "video"}, {"x-name", "clip.webm"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, text("expected raw bytes"));
  EXPECT_TRUE(fs::is_directory(video_dir()));
  EXPECT_FALSE(fs::exists(video_dir() / "clip.webm"));
}

TEST_F(MediaWrite, FileSystemErrorsAreTheirTexts) {
  // A folder whose name passes as a video gets through the name check, so the refusal comes from
  // the system when the file is opened.
  fs::create_directories(video_dir() / "folder.webm");
  auto into_folder = write("video", "folder.webm", "x");
  EXPECT_FALSE(into_folder.ok);
  EXPECT_EQ(into_folder.value, text("Is a directory (os error 21)"));

  // A full device: the open works, the write fails with its own text.
  fs::create_symlink("/dev/full", video_dir() / "full.webm");
  // Writing goes through the link to the device. Replacing and appending both have to report the
  // failed write and not answer with success.
  for (const char* append : {"0", "1"}) {
    auto full = write("video", "full.webm", "some bytes", append);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.value, text("No space left on device (os error 28)"));
  }

  fs::create_directories(pictures);
  // An ordinary file sits where the kind's folder belongs, so creating the folder is the step that
  // fails.
  test::write_file(picture_dir(), "in the way");
  auto blocked = write("picture", "shot.png", "x");
  EXPECT_EQ(blocked.value, text("File exists (os error 17)"));
}

TEST_F(MediaWrite, NewFilesFollowTheCreationMask) {
  // The mask belongs to the whole process, so it is put back right after the write and before any
  // assertion that could leave the test early.
  const mode_t old = ::umask(077);
  auto answer = write("video", "masked.mp4", "x");
  ::umask(old);
  ASSERT_TRUE(answer.ok);
  struct stat st {};
  ASSERT_EQ(::stat((video_dir() / "masked.mp4").c_str(), &st), 0);
  // The mask 077 removes the bits of group and others: 0666 & ~077 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MediaWrite, TheAnsweredPathIsUtf8Even) {
  // The byte FF cannot occur in UTF-8. The literal is split so that the "de" after it is not read
  // as more hex digits.
  const fs::path odd = home.path /
                       "V\xff"
                       "deos";
  shell.state->folders[fw::UserFolder::Videos] = odd;
  auto answer = write("video", "clip.webm", "x");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, text((home.path / "V\xef\xbf\xbd"
                                            "deos/zell chat/clip.webm")
                                   .string()));
  // The file itself lies under the unchanged folder name; the replacement character appears in the
  // answer alone.
  EXPECT_EQ(test::read_file(odd / "zell chat" / "clip.webm"), "x");
}

// --- listing ---------------------------------------------------------------

struct Listing : MediaShell {
  // Writes a file and gives it a fixed modification time. The time has to be set after the
  // content, since writing would move it to the present.
  void touch(const fs::path& p, std::int64_t seconds, long nanos = 0, std::string_view body = "") {
    test::write_file(p, body);
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // Uses EXPECT because the helper returns a value, and ASSERT can leave void functions only.
  boost::json::value list() {
    auto answer = call("media_list");
    EXPECT_TRUE(answer.ok);
    return answer.value;
  }
  // Joins the names in listed order, each followed by a bar, so one string comparison checks both
  // content and order.
  static std::string names(const boost::json::value& v) {
    std::string out;
    for (const auto& e : v.as_array()) {
      out += std::string(e.at("name").as_string()) + "|";
    }
    return out;
  }
};

TEST_F(Listing, CreatesMissingFoldersAndAnswersEmpty) {
  EXPECT_EQ(boost::json::serialize(list()), "[]");
  EXPECT_TRUE(fs::is_directory(video_dir()));
  EXPECT_TRUE(fs::is_directory(picture_dir()));
}

TEST_F(Listing, KeepsOnlyRegularFilesOfTheFoldersKind) {
  fs::create_directories(video_dir());
  fs::create_directories(picture_dir());
  // The nanoseconds are cut to milliseconds: 1,700,000,000 s and 123,456,789 ns are listed as
  // 1700000000123.
  touch(video_dir() / "clip.mp4", 1'700'000'000, 123'456'789, "12345");
  touch(video_dir() / "Talk.WEBM", 1'600'000'000);
  // From here on, entries of the video folder break one rule each: wrong ending, hidden, a
  // picture's ending, not UTF-8, a name of 125 bytes, a folder, a link. Those with a set time are
  // newer than the valid files, so one let in by mistake would come first.
  touch(video_dir() / "notes.txt", 1'800'000'000);
  touch(video_dir() / ".hidden.mp4", 1'800'000'000);
  touch(video_dir() / "shot.png", 1'800'000'000);
  touch(video_dir() / "\xff\xfe.mp4", 1'800'000'000);
  touch(video_dir() / (std::string(121, 'a') + ".mp4"), 1'800'000'000);
  fs::create_directories(video_dir() / "old.mp4");
  fs::create_symlink(video_dir() / "clip.mp4", video_dir() / "link.mp4");
  touch(picture_dir() / "shot.png", 1'650'000'000);
  touch(picture_dir() / "clip.mp4", 1'800'000'000);

  const auto v = list();
  // The kinds are merged into one list by time and not grouped: the picture stands between the two
  // videos. The ending is matched without regard to case, and the name keeps its own.
  EXPECT_EQ(boost::json::serialize(v),
            R"([{"name":"clip.mp4","kind":"video","size":5,"modified":1700000000123},)"
            R"({"name":"shot.png","kind":"picture","size":0,"modified":1650000000000},)"
            R"({"name":"Talk.WEBM","kind":"video","size":0,"modified":1600000000000}])");
}

TEST_F(Listing, NewestFirstStableForEqualTimesVideosFirst) {
  fs::create_directories(video_dir());
  fs::create_directories(picture_dir());
  // 7919 leaves 19 when divided by 25, and 19 shares no factor with 25, so the 25 files get 25
  // different times from 1,000,000 to 1,002,400 in mixed order; v1 gets 1,001,900.
  for (int i = 0; i < 25; ++i) {
    // Scrambled times, distinct.
    touch(video_dir() / ("v" + std::to_string(i) + ".webm"), 1'000'000 + (i * 7919) % 25 * 100);
  }
  touch(picture_dir() / "same.png", 5'000'000);
  // Written after the picture with the same time, yet expected before it: on a tie videos come
  // first, whatever the order of creation.
  touch(video_dir() / "same.mp4", 5'000'000);
  touch(video_dir() / "before1970.mp4", -86400);

  const auto v = list();
  const auto& a = v.as_array();
  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(a[0].at("name"), text("same.mp4"));
  EXPECT_EQ(a[1].at("name"), text("same.png"));
  // Covers entries 2 to 26, the 25 scrambled files. The two equal ones at the front and the last
  // one are checked apart, so a strict comparison works here.
  for (std::size_t i = 2; i + 2 < a.size(); ++i) {
    EXPECT_GT(a[i].at("modified").to_number<std::uint64_t>(),
              a[i + 1].at("modified").to_number<std::uint64_t>());
  }
  EXPECT_EQ(a.back().at("name"), text("before1970.mp4"));
  // A time before 1970 is listed as 0 and not as a negative or wrapped number, and so sorts last.
  EXPECT_EQ(a.back().at("modified"), boost::json::value(0u));
}

TEST_F(Listing, OneUnusableFolderLeavesOnlyItsKindOut) {
  fs::create_directories(video_dir());
  touch(video_dir() / "clip.mp4", 1'700'000'000);
  fs::create_directories(pictures);
  // A file in the place of the picture folder makes that kind unreadable. The list still succeeds
  // with the videos.
  test::write_file(picture_dir(), "in the way");
  EXPECT_EQ(names(list()), "clip.mp4|");

  // Both kinds in the one Downloads folder: each file is listed once.
  shell.state->folders.erase(fw::UserFolder::Videos);
  // With neither user folder known, both kinds fall back to Downloads. The same folder then serves
  // twice, and the ending decides under which kind a file appears.
  shell.state->folders.erase(fw::UserFolder::Pictures);
  fs::create_directories(downloads / "zell chat");
  touch(downloads / "zell chat" / "a.webm", 2'000'000'000);
  touch(downloads / "zell chat" / "b.jpg", 1'000'000'000);
  const auto v = list();
  EXPECT_EQ(names(v), "a.webm|b.jpg|");
  EXPECT_EQ(v.as_array()[1].at("kind"), text("picture"));

  // Without Downloads there is no fallback left either, and the list is empty, not an error.
  shell.state->folders.clear();
  EXPECT_EQ(boost::json::serialize(list()), "[]");
}

// --- open, reveal, delete, folder --------------------------------------------

using MediaActions = MediaShell;

boost::json::object kind_name(const char* kind, const char* name) {
  return {{"kind", kind}, {"name", name}};
}

TEST_F(MediaActions, OpenAnExistingFileWithTheDefaultApplication) {
  ASSERT_TRUE(write("video", "clip.mp4", "x").ok);
  auto opened = call("media_open", kind_name("video", "clip.mp4"));
  ASSERT_TRUE(opened.ok);
  // Success is answered with a JSON null.
  EXPECT_EQ(opened.value, nullptr);
  EXPECT_EQ(shell.state->launched,
            std::vector<std::string>{"open:" + (video_dir() / "clip.mp4").string()});

  shell.state->launched.clear();
  // The file's existence is checked before the opener is called, so a missing one is an error and
  // nothing is launched.
  auto missing = call("media_open", kind_name("video", "gone.mp4"));
  EXPECT_EQ(missing.value, text("No such file or directory (os error 2)"));
  auto mov = call("media_open", kind_name("picture", "clip.mov"));
  EXPECT_EQ(mov.value, text("invalid file name"));
  // The name was refused before the picture folder would have been created.
  EXPECT_FALSE(fs::exists(pictures));
  EXPECT_TRUE(shell.state->launched.empty());

  // The opener's own text reaches the caller unchanged.
  shell.state->launch_error = "no application for clip.mp4";
  auto failed = call("media_open", kind_name("video", "clip.mp4"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, text("no application for clip.mp4"));
}

TEST_F(MediaActions, OpeningAnswersWhenTheOpenerHasFinished) {
  ASSERT_TRUE(write("video", "clip.mp4", "x").ok);
  // The backend now holds each open until finish_open, which lets the test look at the time in
  // between.
  shell.state->hold_opens = true;
  struct Case {
    const char* command;
    boost::json::object args;
    std::expected<void, std::string> outcome;
  };
  const Case cases[] = {
      {"media_open", kind_name("video", "clip.mp4"),
       std::unexpected("xdg-open failed with exit status 3")},
      {"media_folder", {{"kind", "picture"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<fw::fake::Answer> answer;
    // Goes through the host with a callback, because the answer is expected to stay out for a
    // while and its absence has to be observable. The callback writes to this round's answer, and
    // the open is finished within the same round.
    shell.state->host->bridge_request({"main", "zell://localhost/index.html"}, c.command, c.args,
                                      {}, [&](bool ok, boost::json::value v) {
                                        answer = fw::fake::Answer{ok, std::move(v)};
                                      });
    shell.state->pump();
    // Still unanswered after pumping: the reply waits for the outcome and not for the launch.
    EXPECT_FALSE(answer.has_value());
    // The window is not held up meanwhile.
    EXPECT_TRUE(call("rec_status").ok);
    shell.state->finish_open(c.outcome);
    shell.state->pump();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.outcome.has_value());
    // The same rule holds for both commands: null once the opener succeeded, otherwise its error
    // text.
    EXPECT_EQ(answer->value, c.outcome ? boost::json::value(nullptr) : text(c.outcome.error()));
  }
}

TEST_F(MediaActions, RevealShowsTheCanonicalPath) {
  ASSERT_TRUE(write("video", "clip.mp4", "x").ok);
  // The user folder reached through a symbolic link resolves to the real one.
  fs::create_directory_symlink(videos, home.path / "Movies");
  // Written under Videos, then looked up through Movies: the command has to answer with the real
  // path and not the one it was given.
  shell.state->folders[fw::UserFolder::Videos] = home.path / "Movies";
  auto shown = call("media_reveal", kind_name("video", "clip.mp4"));
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.value, nullptr);
  // The expected path is made canonical too, as the temporary folder may itself lie behind a link.
  EXPECT_EQ(shell.state->launched,
            std::vector<std::string>{"reveal:" + fs::canonical(video_dir() / "clip.mp4").string()});

  shell.state->launched.clear();
  // Removed so that the check below can tell that the command itself created the folder again.
  fs::remove_all(pictures);
  auto missing = call("media_reveal", kind_name("picture", "none.png"));
  EXPECT_EQ(missing.value, text("No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::is_directory(picture_dir()));  // the folder stays created
  EXPECT_TRUE(shell.state->launched.empty());

  // The file manager reports nothing back, even when it fails.
  shell.state->launch_error = "no file manager";
  EXPECT_TRUE(call("media_reveal", kind_name("video", "clip.mp4")).ok);
}

TEST_F(MediaActions, DeleteRemovesTheEntryOnce) {
  ASSERT_TRUE(write("video", "clip.mp4", "x").ok);
  EXPECT_TRUE(call("media_delete", kind_name("video", "clip.mp4")).ok);
  EXPECT_FALSE(fs::exists(video_dir() / "clip.mp4"));
  // A second delete is an error and not a silent success.
  auto again = call("media_delete", kind_name("video", "clip.mp4"));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, text("No such file or directory (os error 2)"));

  // A link goes, its target stays; a folder is not removed.
  test::write_file(home.path / "target.mp4", "keep");
  // The link is removed as an entry of its own. Following it would delete a file outside the media
  // folder.
  fs::create_symlink(home.path / "target.mp4", video_dir() / "link.mp4");
  EXPECT_TRUE(call("media_delete", kind_name("video", "link.mp4")).ok);
  EXPECT_FALSE(fs::is_symlink(video_dir() / "link.mp4"));
  EXPECT_EQ(test::read_file(home.path / "target.mp4"), "keep");
  fs::create_directories(video_dir() / "dir.mp4");
  // Refused by the system even though the folder is empty and its name passes as a video.
  EXPECT_EQ(call("media_delete", kind_name("video", "dir.mp4")).value,
            text("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(video_dir() / "dir.mp4"));

  test::write_file(home.path / "outside.mp4", "safe");
  // From the kind's folder this path would reach the file just written in home; the name check
  // stops it before the disk is touched.
  EXPECT_EQ(call("media_delete", kind_name("video", "../../outside.mp4")).value,
            text("invalid file name"));
  EXPECT_EQ(call("media_delete", kind_name("Video", "clip.mp4")).value, text("unknown folder"));
  EXPECT_TRUE(fs::exists(home.path / "outside.mp4"));
}

TEST_F(MediaActions, FolderCreatesAndOpensTheKindsFolder) {
  // This command looks at the kind alone, so a name that the others would refuse does no harm
  // here.
  auto opened = call("media_folder", kind_name("picture", "ignored/../name"));
  ASSERT_TRUE(opened.ok);
  EXPECT_TRUE(fs::is_directory(picture_dir()));
  EXPECT_EQ(shell.state->launched, std::vector<std::string>{"open:" + picture_dir().string()});
  EXPECT_EQ(call("media_folder", boost::json::object{{"kind", "Video"}}).value,
            text("unknown folder"));
  // All folders have to go, since a missing Videos alone would fall back to Downloads. Here the
  // failure is reported, while media_list answers the same state with an empty list.
  shell.state->folders.clear();
  EXPECT_EQ(call("media_folder", boost::json::object{{"kind", "video"}}).value,
            text("unknown path"));
}

}  // namespace
}  // namespace zell
