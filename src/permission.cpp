#include "permission.hpp"

#include <fw/platform.hpp>

namespace zell {

bool is_app_origin(std::string_view text) {
  auto origin = fw::url_origin(text);
  if (!origin) return false;
  if (origin->host == "localhost" || origin->host == fw::LOCAL_APP_HOST) return true;
  return origin->scheme == fw::APP_SCHEME;
}

fw::MediaPermissionDecision media_permission_handler(const fw::WebViewRef& view,
                                                     fw::MediaPermissionKind kind) {
  using enum fw::MediaPermissionDecision;
  if (kind != fw::MediaPermissionKind::Microphone && kind != fw::MediaPermissionKind::Camera) {
    return Default;
  }
  auto url = view.url();
  // Never a refusal of our own: an unknown page is left to the web view's prompt.
  if (!url || !is_app_origin(*url)) return Default;
  return Allow;
}

}  // namespace zell
