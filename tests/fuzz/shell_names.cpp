// The media file-name rule, against a reading of the rule of its own.
//
// The first byte picks the kind. A name is taken exactly when it is 1 to 120
// bytes of letters, digits, space and ( ) - . _, does not begin with "." nor
// hold "..", and its extension (after the last dot, or the whole name) is
// the kind's, in any case; a taken name stays a bare file name in its folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.hpp"
#include "files/folders.hpp"

namespace {

using zell::fuzz::require;
namespace files = zell::files;

bool rule(files::MediaKind kind, std::string_view name) {
  if (name.empty() || name.size() > 120 || name[0] == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
    if (!ok && std::string_view(" ()-._").find(c) == std::string_view::npos) return false;
  }
  std::string ext(name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind == files::MediaKind::Video) return ext == "mp4" || ext == "webm";
  return ext == "png" || ext == "jpg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = (data[0] & 1) != 0 ? files::MediaKind::Picture : files::MediaKind::Video;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto checked = files::check_media_name(kind, name);
  require(checked.has_value() == rule(kind, name), "the name rule judged a name wrongly");
  if (!checked) {
    require(checked.error() == files::INVALID_FILE_NAME, "a refusal with another text");
    return 0;
  }
  require(*checked == name, "a taken name was changed");
  const std::filesystem::path folder = "/media/zell chat";
  const auto path = folder / *checked;
  require(path.parent_path() == folder && path.filename() == *checked,
          "a taken name leaves its folder");
  // The kind travels as a text too; only the two names are kinds.
  const auto parsed = files::parse_media_kind(name);
  require(!parsed || name == "video" || name == "picture", "a kind from another text");
  return 0;
}
