// The page's bridge calls as the backend receives them: JSON named arguments
// or base64 raw bytes, and the headers beside them.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fw/platform.hpp>

namespace fw {
namespace {

TEST(BridgeCall, JsonArgumentsBecomeTheBodyAndHeadersFoldToLowerCase) {
  // The numeric `X-Append` is dropped because its value is not a string: three headers go in and
  // two come out. Only names are folded; values stay as sent.
  const auto call =
      decode_bridge_call(R"({"kind":"video","n":[1,2]})",
                         R"({"X-Kind":"video","x-NAME":"a.webm","X-Append":1})", false);
  ASSERT_TRUE(call) << call.error();
  const auto* body = std::get_if<boost::json::object>(&call->body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(boost::json::serialize(*body), R"({"kind":"video","n":[1,2]})");
  EXPECT_EQ(call->headers, (Headers{{"x-kind", "video"}, {"x-name", "a.webm"}}));
}

TEST(BridgeCall, RawBytesComeFromBase64) {
  struct Case {
    std::string_view base64;
    std::string bytes;
  };
  // The lengths cover each padding: 5 bytes end in one "=", 4 in two and 3 in none. The explicit
  // length 4 is needed because the bytes begin with a NUL, where a plain literal would end and
  // give an empty string.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"aGVsbG8=", "hello"},
                                         {"aGVsbA==", "hell"},
                                         {"aGVs", "hel"},
                                         {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
                                         {"+/+/", "\xfb\xff\xbf"}}) {
    SCOPED_TRACE(c.base64);
    const auto call = decode_bridge_call(c.base64, R"({"x-append":"1"})", true);
    ASSERT_TRUE(call) << call.error();
    const auto* raw = std::get_if<RawRequest>(&call->body);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->body, c.bytes);
    EXPECT_EQ(call->headers, (Headers{{"x-append", "1"}}));
  }
}

TEST(BridgeCall, MalformedArgumentsAreTheErrorAndMalformedHeadersAreLeftOut) {
  // The last payload is a whole object followed by a second one, so text after the first value
  // must be refused too.
  for (const std::string_view payload : {"", "[1]", "\"x\"", "null", "{", R"({"a":1}{})"}) {
    SCOPED_TRACE(payload);
    const auto call = decode_bridge_call(payload, "{}", false);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "invalid arguments: expected a JSON object");
  }
  // Two of these differ from good base64 only in unused bits. In "aGVsbG8=" the last digit is 8,
  // value 60, whose two low bits are zero; 9 is 61 and sets one of them. "aGVsbB==" does the same
  // with B where A belongs. Taking them would give one byte string several spellings.
  for (const std::string_view payload :
       {"aGVsbG8", "aGV sbG8=", "aGVsbG8=\n", "a===", "====", "=AAA",
        "aGVsbG9=", "aGVsbB==", "aGVsbG8=aGVs", "aGVs-_==", "\xc3\xa9\xc3\xa9"}) {
    SCOPED_TRACE(payload);
    const auto call = decode_bridge_call(payload, "{}", true);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "invalid arguments: the raw body is not base64");
  }
  // Bad headers do not fail the call, unlike a bad payload: the arguments still arrive, with no
  // headers beside them.
  for (const std::string_view headers :
       {"", "not json", "[]", R"("x-kind")", R"({"x-kind":["video"]})", R"({"x-kind":null})"}) {
    SCOPED_TRACE(headers);
    const auto call = decode_bridge_call("{}", headers, false);
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->headers.empty());
  }
  // The same name twice in other cases: the later one holds.
  const auto twice = decode_bridge_call("{}", R"({"X-Kind":"video","x-kind":"picture"})", false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->headers, (Headers{{"x-kind", "picture"}}));
}

}  // namespace
}  // namespace fw
