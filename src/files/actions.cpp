#include "files/actions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "files/folders.hpp"
#include "files/text.hpp"

namespace zell::files {
namespace {

// The launcher starts the default application detached and answers at once;
// a path that does not exist fails here first, with its own error.
Done open_existing(const fw::AppRef& app, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  return app.open_in_default_app(path);
}

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

Done media_open(const fw::AppRef& app, std::string_view kind, std::string_view name) {
  auto path = media_path(app, kind, name);
  if (!path) return std::unexpected(path.error());
  return open_existing(app, *path);
}

Done media_reveal(const fw::AppRef& app, std::string_view kind, std::string_view name) {
  auto path = media_path(app, kind, name);
  if (!path) return std::unexpected(path.error());
  std::unique_ptr<char, FreeText> canonical(::realpath(path->c_str(), nullptr));
  if (!canonical) return std::unexpected(os_error_text(errno));
  // The file manager reports nothing back; where none answers the folder opens.
  (void)app.reveal_in_file_manager(std::filesystem::path(canonical.get()));
  return {};
}

Done media_delete(const fw::AppRef& app, std::string_view kind, std::string_view name) {
  auto path = media_path(app, kind, name);
  if (!path) return std::unexpected(path.error());
  // The entry itself goes: a symbolic link is removed, its target stays.
  if (::unlink(path->c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

Done media_folder(const fw::AppRef& app, std::string_view kind) {
  auto parsed = parse_media_kind(kind);
  if (!parsed) return std::unexpected(parsed.error());
  auto dir = media_dir(app, *parsed);
  if (!dir) return std::unexpected(dir.error());
  return open_existing(app, *dir);
}

}  // namespace zell::files
