// The media kinds, the file-name rule and the media folders.
#include <sys/stat.h>

#include "files/folders.hpp"
#include "media_fixture.hpp"

namespace zell {
namespace {

using files::MediaKind;
namespace fs = std::filesystem;
using test::MediaShell;

TEST(MediaKinds, OnlyTheTwoLowerCaseTextsAreKinds) {
  EXPECT_EQ(files::parse_media_kind("video"), MediaKind::Video);
  EXPECT_EQ(files::parse_media_kind("picture"), MediaKind::Picture);
  // Matching is exact, with no case folding and no trimming, so a capital letter or a single space
  // on either side is enough to make the text an unknown folder.
  for (std::string_view bad : {"Video", "VIDEO", "videos", " video", "video ", "", "music"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(files::parse_media_kind(bad), std::unexpected(std::string("unknown folder")));
  }
  // The explicit length of 6 keeps the trailing NUL in the view. Built from the plain literal, the
  // view would stop after five characters and equal the accepted "video".
  EXPECT_FALSE(files::parse_media_kind(std::string_view("video\0", 6)));
}

// An extension is accepted in either case, and a name made of nothing but the extension passes
// too. A leading space is allowed, yet a leading dot, a trailing space and a doubled dot are not.
// Each kind has its own extensions, so "clip.png" fails as a video although "shot.png" is a good
// picture.
TEST(MediaNames, RuleTable) {
  struct Case {
    MediaKind kind;
    std::string name;
    bool ok;
  };
  // 116 letters plus the 4 characters of ".mp4" make 120, the longest name that still passes. The
  // row that puts one more "a" in front has 121 and must fail.
  const std::string max_name = std::string(116, 'a') + ".mp4";
  const Case cases[] = {
      {MediaKind::Video, "clip.mp4", true},
      {MediaKind::Video, "Clip.MP4", true},
      {MediaKind::Video, "a.b.mp4", true},
      {MediaKind::Video, "my clip (2).webm", true},
      {MediaKind::Video, " clip.mp4", true},
      {MediaKind::Video, "zell chat 2024-05-01 12-30-00.webm", true},
      {MediaKind::Video, "zell chat 2024-05-01 12-30-00.mp4", true},
      {MediaKind::Video, "mp4", true},
      {MediaKind::Video, "WEBM", true},
      {MediaKind::Video, "snake_case-name.webm", true},
      {MediaKind::Video, max_name, true},
      {MediaKind::Video, "a" + max_name, false},
      {MediaKind::Video, std::string(300, 'a') + ".mp4", false},
      {MediaKind::Video, "clip.png", false},
      {MediaKind::Video, "clip.mov", false},
      {MediaKind::Video, "clip", false},
      {MediaKind::Video, "clip.", false},
      {MediaKind::Video, "clip.mp4.", false},
      {MediaKind::Video, "clip..mp4", false},
      {MediaKind::Video, ".clip.mp4", false},
      {MediaKind::Video, ".mp4", false},
      {MediaKind::Video, "clip.mp4 ", false},
      {MediaKind::Video, "a/b.mp4", false},
      {MediaKind::Video, "../x.mp4", false},
      {MediaKind::Video, "..", false},
      {MediaKind::Video, ".", false},
      {MediaKind::Video, "/etc/x.mp4", false},
      {MediaKind::Video, "a\\b.mp4", false},
      {MediaKind::Video, "a:b.mp4", false},
      {MediaKind::Video, "a,b.mp4", false},
      {MediaKind::Video, "caf\xc3\xa9.mp4", false},
      {MediaKind::Video, "\xff.mp4", false},
      {MediaKind::Video, "a\tb.mp4", false},
      {MediaKind::Video, "a\nb.mp4", false},
      {MediaKind::Video, std::string("a\0b.mp4", 7), false},
      {MediaKind::Video, "$(reboot).mp4", false},
      {MediaKind::Video, "a;b.mp4", false},
      {MediaKind::Video, "~.mp4", false},
      {MediaKind::Video, "*.mp4", false},
      {MediaKind::Video, "", false},
      {MediaKind::Picture, "shot.png", true},
      {MediaKind::Picture, "shot.JPG", true},
      {MediaKind::Picture, "shot.jpeg", false},
      {MediaKind::Picture, "shot.mp4", false},
      {MediaKind::Picture, "png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = files::check_media_name(c.kind, c.name);
    if (c.ok) {
      // Success hands the name back unchanged, so "Clip.MP4" keeps its capitals.
      EXPECT_EQ(checked, c.name);
    } else {
      // Refusals share one text, so a caller cannot tell from the error which part of the rule was
      // broken.
      EXPECT_EQ(checked, std::unexpected(std::string("invalid file name")));
    }
  }
}

using MediaFolders = MediaShell;

TEST_F(MediaFolders, AreCreatedWithTheirParentsAndOnceOnly) {
  auto dir = files::media_dir(app(), MediaKind::Video);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, video_dir());
  EXPECT_TRUE(fs::is_directory(video_dir()));
  // This file is the witness for the second call: if an existing folder were emptied or made anew,
  // the file would be gone when it is read back below.
  test::write_file(video_dir() / "keep.mp4", "x");
  auto again = files::media_dir(app(), MediaKind::Video);
  ASSERT_TRUE(again);
  EXPECT_EQ(test::read_file(video_dir() / "keep.mp4"), "x");

  auto picture = files::media_dir(app(), MediaKind::Picture);
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, picture_dir());
}

TEST_F(MediaFolders, NewFoldersFollowTheCreationMask) {
  // The mask belongs to the whole process, so it is put back straight after the call and before
  // any assertion that could leave the test early. Otherwise later tests would create their files
  // under 027.
  const mode_t old = ::umask(027);
  auto dir = files::media_dir(app(), MediaKind::Picture);
  ::umask(old);
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // A folder requested with 0777 under mask 027 loses group write and all rights for others, which
  // leaves 0750. Setting a fixed mode after creation would break this.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The steps build on each other, since an erased folder stays erased for the rest of the test.
// Each kind falls back by itself: with only Videos gone, pictures still go to their own folder.
TEST_F(MediaFolders, FallBackToDownloadsThenUnknownPath) {
  shell.state->folders.erase(fw::UserFolder::Videos);
  EXPECT_EQ(files::media_dir(app(), MediaKind::Video), downloads / "zell chat");
  EXPECT_EQ(files::media_dir(app(), MediaKind::Picture), picture_dir());
  shell.state->folders.erase(fw::UserFolder::Pictures);
  EXPECT_EQ(files::media_dir(app(), MediaKind::Picture), downloads / "zell chat");
  // With the last fallback gone there is nowhere left to put a video, and only then does the
  // lookup become an error. media_path hands on the same text, as its kind and name are both valid
  // here.
  shell.state->folders.erase(fw::UserFolder::Downloads);
  EXPECT_EQ(files::media_dir(app(), MediaKind::Video),
            std::unexpected(std::string("unknown path")));
  EXPECT_EQ(files::media_path(app(), "video", "clip.mp4"),
            std::unexpected(std::string("unknown path")));
}

TEST_F(MediaFolders, AFileInTheWayIsTheCreationError) {
  // Only the parent is made, so that a plain file can then take the name the media folder needs.
  fs::create_directories(videos);
  test::write_file(video_dir(), "not a folder");
  EXPECT_EQ(files::media_dir(app(), MediaKind::Video),
            std::unexpected(std::string("File exists (os error 17)")));
  EXPECT_EQ(files::media_path(app(), "video", "clip.mp4"),
            std::unexpected(std::string("File exists (os error 17)")));
  // The failed calls must neither remove nor overwrite what stands in the way.
  EXPECT_EQ(test::read_file(video_dir()), "not a folder");

  // A file where a parent folder should be.
  test::write_file(pictures, "in the way");
  // Here the parent itself is a file, so the system reports error 20 for the path instead of error
  // 17 for an existing entry.
  EXPECT_EQ(files::media_dir(app(), MediaKind::Picture),
            std::unexpected(std::string("Not a directory (os error 20)")));
}

TEST_F(MediaFolders, PathChecksKindThenNameBeforeTouchingAnyFolder) {
  struct Case {
    const char* kind;
    const char* name;
    const char* error;
  };
  // The row with "music" and "../../x" is wrong in both parts and must give the folder error,
  // which shows that the kind is checked before the name.
  const Case cases[] = {
      {"music", "clip.png", "unknown folder"},     {"music", "../../x", "unknown folder"},
      {"Video", "clip.mp4", "unknown folder"},     {"video", "../x.mp4", "invalid file name"},
      {"picture", "a/b.png", "invalid file name"}, {"video", "clip.png", "invalid file name"},
      {"video", "", "invalid file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.name);
    EXPECT_EQ(files::media_path(app(), c.kind, c.name), std::unexpected(std::string(c.error)));
  }
  // These checks have to come before the valid calls below, because a successful media_path
  // creates the folder it points into.
  EXPECT_FALSE(fs::exists(videos));
  EXPECT_FALSE(fs::exists(pictures));

  EXPECT_EQ(files::media_path(app(), "video", "Clip.MP4"), video_dir() / "Clip.MP4");
  EXPECT_EQ(files::media_path(app(), "picture", "shot.png"), picture_dir() / "shot.png");
}

}  // namespace
}  // namespace zell
