// Opening, revealing and deleting one media file, and opening a media folder.
#pragma once

#include <expected>
#include <fw/app.hpp>
#include <string>
#include <string_view>

namespace zell::files {

using Done = std::expected<void, std::string>;

// Opening finishes when the system's opener has: `done` gets the outcome, at
// once for a failure before the opener starts.
void media_open(const fw::AppRef& app, std::string_view kind, std::string_view name,
                fw::Launched done);
Done media_reveal(const fw::AppRef& app, std::string_view kind, std::string_view name);
Done media_delete(const fw::AppRef& app, std::string_view kind, std::string_view name);
void media_folder(const fw::AppRef& app, std::string_view kind, fw::Launched done);

}  // namespace zell::files
