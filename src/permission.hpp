// Media-capture policy: the shell's own page gets microphone and camera.
#pragma once

#include <fw/app.hpp>
#include <string_view>

namespace zell {

// The shell's own page origins, recognised from a URL text.
bool is_app_origin(std::string_view url);

fw::MediaPermissionDecision media_permission_handler(const fw::WebViewRef& view,
                                                     fw::MediaPermissionKind kind);

}  // namespace zell
