/*
 * Checks the text frames of the relay protocol in both directions: client text parsed into Join,
 * Msg or Ping, and the replies written back as JSON. The main test runs a set of "msg" texts
 * through the relay's parser and through a simple reference reader built on a full JSON tree, and
 * demands the same answer. For texts that parse, it also sends the payload back out through
 * message, with and without the parser's own mark that no escapes are needed.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <zell/relay/protocol.hpp>

namespace zell::relay::protocol {
namespace {

TEST(Protocol, ReadsJoinAndMsg) {
  // Handed to parse along with the text and used again for the next one, so a frame is checked
  // before the following call.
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
  // A missing "to" is distinct from an empty one: the optional itself is unset.
  EXPECT_FALSE(std::get<Msg>(*all).to);
  EXPECT_EQ(std::get<Msg>(*all).d, "");
}

// A "msg" as a full parse tree reads it: {to, d}, or nullopt.
using Read = std::optional<std::pair<std::optional<std::string>, std::string>>;

// The reference for the test below. It favours plainness over speed and treats a null "to" like a
// missing one, while another type there spoils the whole message.
Read read_with_tree(std::string_view text) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
  const auto* t = o->if_contains("t");
  const auto* d = o->if_contains("d");
  if (!t || !t->is_string() || t->get_string() != "msg" || !d || !d->is_string()) {
    return std::nullopt;
  }
  std::optional<std::string> to;
  if (const auto* v_to = o->if_contains("to"); v_to && !v_to->is_null()) {
    if (!v_to->is_string()) return std::nullopt;
    to = std::string(v_to->get_string());
  }
  return std::pair{to, std::string(d->get_string())};
}

TEST(Protocol, MsgReadsAsTheParseTreeDoes) {
  // The texts cover spacing, key order, escapes, repeated keys, extra members and cut-off input. A
  // raw tab inside a string is not valid JSON, so that text must be refused by both readers.
  const std::string_view cases[] = {
      R"({"t":"msg","d":"plain"})",
      R"( { "t" : "msg" ,
          "d" : "x" , "to" : null } )",
      R"({"to":"peer","d":"x","t":"msg"})",
      R"({"t":"msg","d":"a\"b\\c"})",
      R"({"t":"msg","d":"\u0041\/"})",
      "{\"t\":\"msg\",\"d\":\"\xc3\xa9\"}",
      "{\"t\":\"msg\",\"d\":\"raw\ttab\"}",
      R"({"t":"msg","d":"x","to":1})",
      R"({"t":"msg","d":"x","to":null,"to":"peer"})",
      R"({"t":"msg","d":"x","to":"peer","to":null})",
      R"({"t":"msg","d":"x","t":"join"})",
      R"({"t":"msg","d":"x","extra":[1,{"d":2}]})",
      R"({"t":"msg","d":"x"} junk)",
      R"({"t":"msg","d":"x",})",
      R"({"t":"msg","d":"x")",
      R"({"t":"msg","d":"x})",
      R"({"t":"msg"})",
      R"({"t":"msg","d":7})",
      R"(["t","msg"])",
      "",
  };
  for (const std::string_view text : cases) {
    boost::json::value storage;
    const auto frame = parse(text, 64, storage);
    // Null both for a refused text and for a frame of another kind, and either way `got` stays
    // empty.
    const Msg* msg = frame ? std::get_if<Msg>(&*frame) : nullptr;
    Read got;
    if (msg)
      got = std::pair{msg->to ? std::optional<std::string>(*msg->to) : std::nullopt,
                      std::string(msg->d)};
    EXPECT_EQ(got, read_with_tree(text)) << text;
    // What the read marks as needing no escapes goes out as the serializer writes it.
    if (msg) {
      // If the parser marked a payload as plain although it needs escaping, the two texts would
      // differ.
      EXPECT_EQ(message("id", msg->d, msg->plain).text(), message("id", msg->d).text()) << text;
    }
  }
}

TEST(Protocol, ReadsPingAndWritesPong) {
  boost::json::value storage;
  for (const std::string_view text : {R"({"t":"ping"})", R"( {"t":"ping","n":1} )"}) {
    const auto frame = parse(text, 64, storage);
    ASSERT_TRUE(frame) << text;
    EXPECT_TRUE(std::holds_alternative<Ping>(*frame)) << text;
  }
  // The type is matched by case, and a pong is something only the relay sends.
  EXPECT_FALSE(parse(R"({"t":"PING"})", 64, storage));
  EXPECT_FALSE(parse(R"({"t":"pong"})", 64, storage));
  EXPECT_EQ(pong().text(), R"({"t":"pong"})");
}

TEST(Protocol, RoomIdLengthIsBounded) {
  boost::json::value storage;
  // The limit is inclusive: four characters pass with a limit of 4, five do not.
  EXPECT_TRUE(parse(R"({"t":"join","room":"abcd"})", 4, storage));
  EXPECT_FALSE(parse(R"({"t":"join","room":"abcde"})", 4, storage));
}

TEST(Protocol, RejectsInvalidUtf8AndEscapesOnTheWayOut) {
  boost::json::value storage;
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(parse("{\"t\":\"msg\",\"d\":\"\xff\"}", 64, storage));

  EXPECT_EQ(message("id", "q\"\\\n\x01").text(), R"({"t":"msg","from":"id","d":"q\"\\\n\u0001"})");
  EXPECT_EQ(message("id", "plain \x7f\xc3\xa9").text(),
            "{\"t\":\"msg\",\"from\":\"id\",\"d\":\"plain \x7f\xc3\xa9\"}");
  EXPECT_EQ(welcome("me", std::vector<std::string_view>{"a", "b"}).text(),
            R"({"t":"welcome","id":"me","peers":["a","b"]})");
  EXPECT_EQ(joined("x").text(), R"({"t":"join","id":"x"})");
  EXPECT_EQ(left("x").text(), R"({"t":"leave","id":"x"})");
  EXPECT_EQ(error("full").text(), R"({"t":"error","code":"full"})");
}

}  // namespace
}  // namespace zell::relay::protocol
