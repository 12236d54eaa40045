// Media kinds, their folders and the file-name rule: the page never hands the
// shell a path, only a kind and a bare name.
#pragma once

#include <expected>
#include <filesystem>
#include <fw/app.hpp>
#include <span>
#include <string>
#include <string_view>

namespace zell::files {

enum class MediaKind { Video, Picture };

inline constexpr std::string_view MEDIA_SUBFOLDER = "zell chat";
inline constexpr std::size_t MAX_NAME_BYTES = 120;
inline constexpr std::string_view UNKNOWN_FOLDER = "unknown folder";
inline constexpr std::string_view INVALID_FILE_NAME = "invalid file name";

// Both kinds, in the order the listing walks them.
inline constexpr MediaKind MEDIA_KINDS[] = {MediaKind::Video, MediaKind::Picture};

std::string_view kind_text(MediaKind kind);
std::span<const std::string_view> allowed_extensions(MediaKind kind);

std::expected<MediaKind, std::string> parse_media_kind(std::string_view text);
std::expected<std::string, std::string> check_media_name(MediaKind kind, std::string_view name);
// The kind's folder, created with its missing parents.
std::expected<std::filesystem::path, std::string> media_dir(const fw::AppRef& app, MediaKind kind);
// The folder joined with the checked name; the file itself is not touched.
std::expected<std::filesystem::path, std::string> media_path(const fw::AppRef& app,
                                                             std::string_view kind,
                                                             std::string_view name);

}  // namespace zell::files
