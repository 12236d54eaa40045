// Opening, revealing and deleting one media file, and opening a media folder.
#pragma once

#include <expected>
#include <fw/app.hpp>
#include <string>
#include <string_view>

namespace zell::files {

using Done = std::expected<void, std::string>;

Done media_open(const fw::AppRef& app, std::string_view kind, std::string_view name);
Done media_reveal(const fw::AppRef& app, std::string_view kind, std::string_view name);
Done media_delete(const fw::AppRef& app, std::string_view kind, std::string_view name);
Done media_folder(const fw::AppRef& app, std::string_view kind);

}  // namespace zell::files
