#include <gtest/gtest.h>

#include <zell/relay/protocol.hpp>

namespace zell::relay::protocol {
namespace {

TEST(Protocol, ReadsJoinAndMsg) {
  boost::json::value storage;
  const auto join = parse(R"({"t":"join","room":"abc-_XYZ09","extra":1})", 64, storage);
  ASSERT_TRUE(join);
  EXPECT_EQ(std::get<Join>(*join).room, "abc-_XYZ09");

  const auto to = parse(R"({"d":"sealed","to":"peer","t":"msg"})", 64, storage);
  ASSERT_TRUE(to);
  EXPECT_EQ(std::get<Msg>(*to).to, "peer");
  EXPECT_EQ(std::get<Msg>(*to).d, "sealed");

  const auto all = parse(R"({"t":"msg","d":""})", 64, storage);
  ASSERT_TRUE(all);
  EXPECT_FALSE(std::get<Msg>(*all).to);
  EXPECT_EQ(std::get<Msg>(*all).d, "");
}

TEST(Protocol, RoomIdLengthIsBounded) {
  boost::json::value storage;
  EXPECT_TRUE(parse(R"({"t":"join","room":"abcd"})", 4, storage));
  EXPECT_FALSE(parse(R"({"t":"join","room":"abcde"})", 4, storage));
}

TEST(Protocol, RejectsInvalidUtf8AndEscapesOnTheWayOut) {
  boost::json::value storage;
  EXPECT_FALSE(parse("{\"t\":\"msg\",\"d\":\"\xff\"}", 64, storage));

  EXPECT_EQ(message("id", "q\"\\\n\x01").text(), R"({"t":"msg","from":"id","d":"q\"\\\n\u0001"})");
  EXPECT_EQ(welcome("me", std::vector<std::string_view>{"a", "b"}).text(),
            R"({"t":"welcome","id":"me","peers":["a","b"]})");
  EXPECT_EQ(joined("x").text(), R"({"t":"join","id":"x"})");
  EXPECT_EQ(left("x").text(), R"({"t":"leave","id":"x"})");
  EXPECT_EQ(error("full").text(), R"({"t":"error","code":"full"})");
}

}  // namespace
}  // namespace zell::relay::protocol
