/*
 * Answers the media listing: list_media gathers the entries of both folders and sorts them, and
 * media_entries_json turns them into the reply that media_list sends. Names pass the same
 * check_media_name rule that media_path applies, so what is listed can be asked for again by kind
 * and name.
 */
#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <limits>
#include <memory>

#include "files/text.hpp"

namespace zell::files {
namespace {

std::uint64_t millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec > 999'999'999) return 0;
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (seconds > max / 1000) return max;
  // Whole milliseconds, the rest cut off: 2 s and 1,999,999 ns give 2001.
  return seconds * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

void list_folder(const std::filesystem::path& dir, MediaKind kind, std::vector<MediaEntry>& out) {
  std::unique_ptr<DIR, CloseDir> folder(::opendir(dir.c_str()));
  if (!folder) return;
  const int fd = ::dirfd(folder.get());
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // A name that is not UTF-8 gains U+FFFD, whose bytes the check refuses, so an accepted name
    // equals the one on disk.
    auto name = check_media_name(kind, utf8_lossy(raw));
    if (!name) continue;
    struct stat st {};
    // The link itself is examined, not its target, so symbolic links fail the regular-file test
    // below.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({std::move(*name), kind, static_cast<std::uint64_t>(st.st_size),
                   millis_since_epoch(st.st_mtim)});
  }
}

}  // namespace

std::vector<MediaEntry> list_media(const fw::AppRef& app) {
  std::vector<MediaEntry> entries;
  for (MediaKind kind : MEDIA_KINDS) {
    auto dir = media_dir(app, kind);
    // One folder that cannot be had does not hide the other.
    if (!dir) continue;
    list_folder(*dir, kind, entries);
  }
  // Equal times keep the order of gathering, videos before pictures.
  std::stable_sort(entries.begin(), entries.end(), [](const MediaEntry& a, const MediaEntry& b) {
    return a.modified > b.modified;
  });
  return entries;
}

boost::json::array media_entries_json(const std::vector<MediaEntry>& entries) {
  boost::json::array out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Insertion order is the key order of the answer.
    boost::json::object o;
    o["name"] = e.name;
    o["kind"] = kind_text(e.kind);
    o["size"] = e.size;
    o["modified"] = e.modified;
    out.push_back(std::move(o));
  }
  return out;
}

void media_list(fw::Invocation request) {
  auto entries = list_media(request.app);
  request.responder.resolve(media_entries_json(entries));
}

}  // namespace zell::files
