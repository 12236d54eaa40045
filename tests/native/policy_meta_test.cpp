// The policy as the first element of every served page's head, for the
// backend whose scheme replies cannot carry headers.
#include <gtest/gtest.h>

#include <fw/platform.hpp>
#include <zell/embedded.hpp>

#include "config.hpp"

namespace zell {
namespace {

// Must match what with_policy_meta writes for the policy text used in the loop below; change one
// and the other has to follow.
constexpr std::string_view meta =
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)";

TEST(PolicyMeta, GoesFirstIntoTheHeadWhereverThatBegins) {
  const std::string m(meta);
  // The mark must stay the very first bytes of the page, so the element goes after it even when
  // there is no head tag.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // A '>' inside a quoted attribute does not end the head tag, and longer names such as header or
  // headline do not count as one. A head tag or comment that is never closed is treated as
  // ordinary content, so the element goes in front of it. An existing policy stays, behind the new
  // one.
  const std::vector<Case> cases = {
      {"a plain head", "<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>" + m + "<title>t</title></head></html>"},
      {"odd casing", "<!DOCTYPE html><HTML><HeAd><TITLE>t</TITLE>",
       "<!DOCTYPE html><HTML><HeAd>" + m + "<TITLE>t</TITLE>"},
      {"head attributes, one holding '>'", R"(<head data-x="a>b" lang='e>n' id=x>)",
       R"(<head data-x="a>b" lang='e>n' id=x>)" + m},
      {"a self-closing head", "<html><head/><title>t</title>",
       "<html><head/>" + m + "<title>t</title>"},
      {"a byte-order mark", bom + "<!doctype html>\n<head>\n",
       bom + "<!doctype html>\n<head>" + m + "\n"},
      {"a policy already there",
       R"(<head><meta http-equiv="Content-Security-Policy" content="img-src *">)",
       "<head>" + m + R"(<meta http-equiv="Content-Security-Policy" content="img-src *">)"},
      {"a head named in a comment first", "<!-- <head> --><html>\n<head>",
       "<!-- <head> --><html>\n<head>" + m},
      {"an XML declaration", R"(<?xml version="1.0"?><html><head>)",
       R"(<?xml version="1.0"?><html><head>)" + m},
      // Without a head start tag the parser opens the head at the first thing
      // that is not white space, a comment, the doctype or <html>.
      {"no head", "<!doctype html>\n<html lang=\"en\">\n<body><p>x",
       "<!doctype html>\n<html lang=\"en\">\n" + m + "<body><p>x"},
      {"no head, a header element", "<!doctype html><body><header>x</header>",
       "<!doctype html>" + m + "<body><header>x</header>"},
      {"no head, a headline element", "<headline>x", m + "<headline>x"},
      {"no head, text first", "<html>hello<head>", "<html>" + m + "hello<head>"},
      {"no head, a byte-order mark", bom + "<p>x", bom + m + "<p>x"},
      {"an empty document", "", m},
      {"a head that never ends", "<!doctype html><head lang=\"en",
       "<!doctype html>" + m + "<head lang=\"en"},
      {"a comment that never ends", "<!doctype html><!-- <head>",
       "<!doctype html>" + m + "<!-- <head>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole page also proves that nothing else in it was altered.
    EXPECT_EQ(fw::with_policy_meta(c.html, "default-src 'self'"), c.want);
  }
}

// A bare double quote would end the content attribute early, and the rest of the policy would be
// read as markup. The ampersands that the escapes bring in must not be escaped a second time.
TEST(PolicyMeta, ThePolicyIsEscapedForItsAttribute) {
  EXPECT_EQ(
      fw::with_policy_meta("<head>", R"(a "b" & <c>)"),
      R"(<head><meta http-equiv="Content-Security-Policy" content="a &quot;b&quot; &amp; &lt;c&gt;">)");
}

TEST(PolicyMeta, EveryEmbeddedPageGetsItRightAfterItsHeadTag) {
  const auto& tables = embedded::generated();
  std::size_t pages = 0;
  for (const auto& file : tables.files) {
    if (!embedded::is_html(file)) continue;
    SCOPED_TRACE(file.path);
    ++pages;
    const std::string html = embedded::decompress(file).value();
    const std::size_t at = fw::policy_meta_position(html);
    // The text before the insert position must end in a bare lower-case head tag, so an embedded
    // page that gives its head tag attributes fails here.
    EXPECT_TRUE(html.substr(0, at).ends_with("<head>")) << html.substr(0, at);
  }
  // Without this, an empty table or a filter that matches no file would let the loop pass with
  // nothing checked.
  EXPECT_GT(pages, 0u);
}

}  // namespace
}  // namespace zell
