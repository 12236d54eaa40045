// What a later launch hands the running copy, read and written without a
// second process.
#include <gtest/gtest.h>

#include <fw/platform.hpp>

namespace fw {
namespace {

// Compared as literal text, so key order, spacing and the presence of empty fields are all fixed;
// a round trip alone would not notice a change in them.
TEST(InstanceMessage, TheTextBetweenTwoCopiesKeepsItsForm) {
  // A running copy of another build reads this form too.
  EXPECT_EQ(instance_message({"zell-chat://join#a", "--x"}, "/home/u"),
            R"({"args":["zell-chat://join#a","--x"],"cwd":"/home/u"})");
  EXPECT_EQ(instance_message({}, ""), R"({"args":[],"cwd":""})");
}

TEST(InstanceMessage, ArgumentsAndFolderComeBackAsTheyWent) {
  // Covers an empty argument, the characters JSON must escape, control characters, and UTF-8
  // sequences of two, three and four bytes.
  const std::vector<std::string> args = {"",
                                         "a b",
                                         "quote \" and \\",
                                         "zell-chat://join#x y",
                                         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                         "tab\tnl\n"};
  const auto back = parse_instance_message(instance_message(args, "/tmp/d\xc3\xa9"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, args);
  EXPECT_EQ(back->cwd, "/tmp/d\xc3\xa9");
}

TEST(InstanceMessage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape would otherwise take the following "b" as a further
  // digit. The lone lead byte and the cut-off three-byte sequence each come back as one U+FFFD.
  const auto back = parse_instance_message(instance_message({"a\xff"
                                                             "b",
                                                             "\xc3"},
                                                            "/\xe2\x82"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                  "b",
                                                  "\xEF\xBF\xBD"}));
  EXPECT_EQ(back->cwd, "/\xEF\xBF\xBD");
}

TEST(InstanceMessage, MalformedMessagesReadAsNothingOrAsWhatIsSound) {
  // Each of these is refused whole: broken or cut-off JSON, a root that is no object, text after
  // the end, and a string that is not UTF-8.
  for (const std::string_view text : {"", "not json", "[]", "\"text\"", "null", R"({"args":["a"])",
                                      R"({}x)", "{\"args\":[\"\xff\"]}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_instance_message(text));
  }
  // Well-formed JSON, but the argument alone has the maximum length, so the text around it pushes
  // the message over the limit.
  const std::string huge = R"({"args":[")" + std::string(MAX_INSTANCE_MESSAGE, 'a') + R"("]})";
  EXPECT_FALSE(parse_instance_message(huge));

  struct Case {
    std::string_view text;
    std::vector<std::string> args;
    std::string cwd;
  };
  // Once the root is an object, a field of the wrong type reads as empty, list entries that are
  // not strings are left out, and unknown keys are ignored.
  for (const Case& c : std::vector<Case>{
           {"{}", {}, ""},
           {R"({"args":"zell-chat:x","cwd":5})", {}, ""},
           {R"({"args":[1,"a",null,["b"],{"c":"d"},"e"],"cwd":"/w"})", {"a", "e"}, "/w"},
           {R"({"cwd":"/x","args":["a"],"other":true})", {"a"}, "/x"},
       }) {
    SCOPED_TRACE(c.text);
    const auto got = parse_instance_message(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, c.args);
    EXPECT_EQ(got->cwd, c.cwd);
  }
}

}  // namespace
}  // namespace fw
