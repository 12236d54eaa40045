/*
 * Turns a media kind and a bare file name into a path inside the application's own folder.
 * media_path runs the steps in turn: parse_media_kind, check_media_name, then media_dir, which
 * creates the folder when it is missing; the first failure ends the chain and its text is
 * returned. The name check is what keeps the joined path directly inside that folder.
 */
#include "files/folders.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "files/text.hpp"

namespace zell::files {
namespace {

constexpr std::array<std::string_view, 2> VIDEO_EXTENSIONS = {"mp4", "webm"};
constexpr std::array<std::string_view, 2> PICTURE_EXTENSIONS = {"png", "jpg"};

// ASCII only: '/' and NUL are left out, and every byte of a multi-byte UTF-8 character fails as
// well.
bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing folder is success; anything else in the way is the
// error of the failed creation.
std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  // A missing parent is made first, then the folder is tried again: with only /a present, /a/b/c
  // creates /a/b and then /a/b/c. The parent_path() comparison ends the recursion at the root,
  // which is its own parent.
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_folders(path.parent_path()); !parent) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    error = errno;
  }
  // A link to a folder passes too, since stat follows it; a plain file of that name does not.
  if (is_folder(path)) return {};
  return std::unexpected(os_error_text(error));
}

}  // namespace

std::string_view kind_text(MediaKind kind) {
  return kind == MediaKind::Video ? "video" : "picture";
}

std::span<const std::string_view> allowed_extensions(MediaKind kind) {
  if (kind == MediaKind::Video) return VIDEO_EXTENSIONS;
  return PICTURE_EXTENSIONS;
}

std::expected<MediaKind, std::string> parse_media_kind(std::string_view text) {
  if (text == "video") return MediaKind::Video;
  if (text == "picture") return MediaKind::Picture;
  return std::unexpected(std::string(UNKNOWN_FOLDER));
}

std::expected<std::string, std::string> check_media_name(MediaKind kind, std::string_view name) {
  const auto invalid = std::unexpected(std::string(INVALID_FILE_NAME));
  if (name.empty() || name.size() > MAX_NAME_BYTES) return invalid;
  for (char c : name) {
    if (!allowed_char(c)) return invalid;
  }
  // With only these characters, no separator can occur; "." and ".." fail here.
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return invalid;
  const auto dot = name.rfind('.');
  // For "clip.final.MP4" this leaves "MP4", compared as "mp4"; the returned name keeps its
  // capitals.
  const std::string_view raw = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string extension(raw);
  for (auto& c : extension) c = ascii_lower(c);
  for (auto allowed : allowed_extensions(kind)) {
    if (extension == allowed) return std::string(name);
  }
  return invalid;
}

std::expected<std::filesystem::path, std::string> media_dir(const fw::AppRef& app, MediaKind kind) {
  auto base =
      app.user_folder(kind == MediaKind::Video ? fw::UserFolder::Videos : fw::UserFolder::Pictures);
  // Without a folder of its own the kind falls back to Downloads, where both kinds may share one
  // subfolder; their extensions still tell them apart.
  if (!base) base = app.user_folder(fw::UserFolder::Downloads);
  if (!base) return std::unexpected(base.error());
  auto dir = *base / MEDIA_SUBFOLDER;
  if (auto made = create_folders(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> media_path(const fw::AppRef& app,
                                                             std::string_view kind,
                                                             std::string_view name) {
  auto parsed = parse_media_kind(kind);
  if (!parsed) return std::unexpected(parsed.error());
  // The name is checked before media_dir runs, so a refused request creates no folder.
  auto checked = check_media_name(*parsed, name);
  if (!checked) return std::unexpected(checked.error());
  auto dir = media_dir(app, *parsed);
  if (!dir) return std::unexpected(dir.error());
  return *dir / *checked;
}

}  // namespace zell::files
