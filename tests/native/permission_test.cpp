/*
 * Checks how a page's address decides its microphone and camera requests, and how two answers
 * merge when both devices are asked for together. View stands in for a page and reports whatever
 * address or error a test gives it, so media_permission_handler runs without a real web view. The
 * last test passes the handler's two answers on to fw::combine_decisions, the path a joint request
 * takes.
 */
#include <gtest/gtest.h>

#include <fw/platform.hpp>

#include "permission.hpp"

namespace zell {
namespace {

struct View final : fw::WebViewRef {
  // Holds an address or an error text, so a page whose address cannot be read goes through the
  // same table as the others.
  std::expected<std::string, std::string> address;
  explicit View(std::expected<std::string, std::string> a) : address(std::move(a)) {}
  std::string label() const override { return "main"; }
  std::expected<std::string, std::string> url() const override { return address; }
};

TEST(MediaPermission, TrustsOnlyTheAppOriginForMicrophoneAndCamera) {
  using enum fw::MediaPermissionDecision;
  using K = fw::MediaPermissionKind;
  struct Case {
    std::expected<std::string, std::string> url;
    fw::MediaPermissionDecision mic, cam, other;
  };
  const Case cases[] = {
      {"zell://localhost/index.html", Allow, Allow, Default},
      {"zell://anything/else?x", Allow, Allow, Default},  // the app scheme alone
      {"https://localhost:8443/room", Allow, Allow, Default},
      {"http://LOCALHOST/", Allow, Allow, Default},
      {"http://zell.localhost/", Allow, Allow, Default},
      {"http://127.0.0.1:8080/", Default, Default, Default},
      {"https://example.com/", Default, Default, Default},
      {"https://localhost.example.com/", Default, Default, Default},
      {"not a url", Default, Default, Default},
      {std::unexpected("no page"), Default, Default, Default},
  };
  for (const auto& c : cases) {
    // The error row has no address to print, hence the substitute text.
    SCOPED_TRACE(c.url.value_or("<error>"));
    View view(c.url);
    EXPECT_EQ(media_permission_handler(view, K::Microphone), c.mic);
    EXPECT_EQ(media_permission_handler(view, K::Camera), c.cam);
    EXPECT_EQ(media_permission_handler(view, K::Other), c.other);
  }
}

TEST(MediaPermission, NeverDenies) {
  for (auto url : {"zell://localhost/", "https://evil.example/", "", "::"}) {
    View view{std::string(url)};
    // Plain numbers are cast so that the check does not depend on the named kinds alone.
    for (int kind : {0, 1, 15, 7}) {
      EXPECT_NE(media_permission_handler(view, static_cast<fw::MediaPermissionKind>(kind)),
                fw::MediaPermissionDecision::Deny);
    }
  }
}

}  // namespace
}  // namespace zell

namespace zell {
namespace {

TEST(MediaPermission, CameraAndMicrophoneTogetherCombineBothAnswers) {
  using enum fw::MediaPermissionDecision;
  struct Case {
    fw::MediaPermissionDecision mic, cam, both;
  };
  // Deny outweighs Default, and Default outweighs Allow, so only two Allows grant the request. The
  // pairs that mix Allow with another answer appear both ways round, to show that order does not
  // matter.
  const Case cases[] = {
      {Allow, Allow, Allow},       {Allow, Default, Default}, {Default, Allow, Default},
      {Default, Default, Default}, {Deny, Allow, Deny},       {Allow, Deny, Deny},
      {Deny, Default, Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::combine_decisions(c.mic, c.cam), c.both);

  // The app's own page asked for both at once: the hook's two answers grant.
  struct AppPage final : fw::WebViewRef {
    std::string label() const override { return "main"; }
    std::expected<std::string, std::string> url() const override {
      return "zell://localhost/index.html";
    }
  } page;
  EXPECT_EQ(
      fw::combine_decisions(media_permission_handler(page, fw::MediaPermissionKind::Microphone),
                            media_permission_handler(page, fw::MediaPermissionKind::Camera)),
      Allow);
}

}  // namespace
}  // namespace zell
