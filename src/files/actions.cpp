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

// A path that does not exist fails here first, with its own error; the
// opener's own failure arrives later.
void open_existing(const fw::AppRef& app, const std::filesystem::path& path, fw::Launched done) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return done(std::unexpected(os_error_text(errno)));
  app.open_in_default_app(path, std::move(done));
}

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

void media_open(const fw::AppRef& app, std::string_view kind, std::string_view name,
                fw::Launched done) {
  auto path = media_path(app, kind, name);
  if (!path) return done(std::unexpected(path.error()));
  open_existing(app, *path, std::move(done));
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

void media_folder(const fw::AppRef& app, std::string_view kind, fw::Launched done) {
  auto parsed = parse_media_kind(kind);
  if (!parsed) return done(std::unexpected(parsed.error()));
  auto dir = media_dir(app, *parsed);
  if (!dir) return done(std::unexpected(dir.error()));
  open_existing(app, *dir, std::move(done));
}

}  // namespace zell::files
