#include "permission.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fw/context.hpp>

namespace zell {

bool is_app_origin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  std::string host(url.encoded_host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == fw::LOCAL_APP_HOST) return true;
  return url.scheme() == fw::APP_SCHEME;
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
