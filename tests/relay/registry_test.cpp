// The room logic on its own: members with recording outboxes, no sockets.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <zell/relay/registry.hpp>

namespace zell::relay {
namespace {

namespace json = boost::json;

// Stands in for a connection by recording what the registry sends to one member.
struct Inbox : Outbox {
  std::vector<std::string> texts;
  // Kept only to compare addresses. They must not be read through, because a frame may be gone
  // once send has returned.
  std::vector<const char*> data;  // where each frame's text lives, to see sharing

  void send(const Frame& frame) override {
    // Copied, since the text belongs to the frame.
    texts.emplace_back(frame.text());
    data.push_back(frame.text().data());
  }
  // A JSON null when nothing has arrived, so a following at("t") fails instead of reading an empty
  // vector.
  json::value last() const { return texts.empty() ? json::value{} : json::parse(texts.back()); }
  std::vector<std::string> take() { return std::exchange(texts, {}); }
};

struct Socket {
  // Must be declared before `member`, which is built on it. Members are destroyed in reverse
  // order, so the inbox still exists while the member goes.
  Inbox inbox;
  Member member{inbox};
};

std::string join_text(std::string_view room) {
  return json::serialize(json::object{{"t", "join"}, {"room", room}});
}

// Without `to` the key is left out altogether. Passing an empty string does write it, and the
// registry has to treat that as an unknown id and not as a broadcast.
std::string msg_text(std::string_view d, std::optional<std::string_view> to = std::nullopt) {
  json::object o{{"t", "msg"}};
  if (to) o["to"] = *to;
  o["d"] = d;
  return json::serialize(o);
}

// Owns one registry and the sockets used with it. Tests feed in text with receive, as a connection
// would, and then read the inboxes.
class RegistryTest : public ::testing::Test {
 protected:
  explicit RegistryTest(RandomBytes random = system_random())
      : registry_(settings_, std::move(random)) {}

  // The sockets live on the heap, so a returned reference stays valid while others are added,
  // until its own entry is removed.
  Socket& add() { return *sockets_.emplace_back(std::make_unique<Socket>()); }

  // A socket that has joined `room` and whose inbox is empty again.
  Socket& joined(std::string_view room = kRoom) {
    Socket& s = add();
    registry_.receive(s.member, join_text(room));
    EXPECT_TRUE(s.member.joined());
    // Empties the inboxes of all sockets, not just the new one, to drop the join announcements.
    // Frames a test still wants to check must therefore be read before the next call.
    for (auto& other : sockets_) other->inbox.texts.clear();
    return s;
  }

  static constexpr std::string_view kRoom = "AAAAAAAAAAAAAAAAAAAAAA";
  Settings settings_;
  Registry registry_;
  // Declared after registry_ and so destroyed first: a socket that is still joined leaves while
  // the registry exists.
  std::deque<std::unique_ptr<Socket>> sockets_;
};

TEST_F(RegistryTest, JoinWelcomesWithThePeersAndAnnouncesTheNewcomer) {
  Socket& a = add();
  registry_.receive(a.member, join_text(kRoom));
  ASSERT_TRUE(a.member.joined());
  EXPECT_EQ(a.inbox.texts,
            (std::vector<std::string>{R"({"t":"welcome","id":")" + std::string(a.member.id()) +
                                      R"(","peers":[]})"}));

  Socket& b = add();
  registry_.receive(b.member, join_text(kRoom));
  Socket& c = add();
  registry_.receive(c.member, join_text(kRoom));

  // Peers are listed in the order they joined, without the newcomer itself.
  EXPECT_EQ(c.inbox.last(), json::parse(json::serialize(json::object{
                                {"t", "welcome"},
                                {"id", c.member.id()},
                                {"peers", json::array{a.member.id(), b.member.id()}}})));
  const std::string join_b = R"({"t":"join","id":")" + std::string(b.member.id()) + R"("})";
  const std::string join_c = R"({"t":"join","id":")" + std::string(c.member.id()) + R"("})";
  // The first frame is compared with itself, as it was checked above. What counts is that exactly
  // the two announcements follow, in order.
  EXPECT_EQ(a.inbox.texts, (std::vector<std::string>{a.inbox.texts.front(), join_b, join_c}));
  // Its own welcome and the arrival of the third member; nobody is told of their own join.
  EXPECT_EQ(b.inbox.texts.size(), 2u);
  EXPECT_EQ(b.inbox.texts.back(), join_c);
  EXPECT_EQ(registry_.member_count(kRoom), 3u);
}

TEST_F(RegistryTest, SeventeenthIsToldFullAndMayJoinOnceThereIsRoom) {
  std::vector<Socket*> members;
  // Sixteen members fill a room under the default settings.
  for (int i = 0; i < 16; ++i) members.push_back(&joined());
  Socket& late = add();
  // Calls join directly, since receive does not hand back the result that is checked here.
  EXPECT_EQ(registry_.join(late.member, kRoom), Registry::JoinResult::full);
  EXPECT_EQ(late.inbox.take(), std::vector<std::string>{R"({"t":"error","code":"full"})"});
  EXPECT_FALSE(late.member.joined());
  for (Socket* m : members) EXPECT_TRUE(m->inbox.texts.empty());
  EXPECT_EQ(registry_.member_count(kRoom), 16u);

  // A "msg" from the refused socket goes nowhere.
  registry_.receive(late.member, msg_text("x"));
  for (Socket* m : members) EXPECT_TRUE(m->inbox.texts.empty());

  registry_.leave(members.front()->member);
  registry_.receive(late.member, join_text(kRoom));
  EXPECT_TRUE(late.member.joined());
  EXPECT_EQ(late.inbox.last().at("t"), "welcome");
  // One of sixteen left and the late socket took the place, so it sees the fifteen others.
  EXPECT_EQ(late.inbox.last().at("peers").as_array().size(), 15u);
}

TEST_F(RegistryTest, BroadcastReachesEveryOtherMemberOnceAndNeverTheSender) {
  Socket& a = joined();
  Socket& b = joined();
  Socket& c = joined();
  Socket& elsewhere = joined("BBBBBBBBBBBBBBBBBBBBBB");

  registry_.receive(a.member, msg_text("sealed"));
  const std::string expected =
      R"({"t":"msg","from":")" + std::string(a.member.id()) + R"(","d":"sealed"})";
  EXPECT_TRUE(a.inbox.texts.empty());
  EXPECT_EQ(b.inbox.texts, std::vector<std::string>{expected});
  EXPECT_EQ(c.inbox.texts, std::vector<std::string>{expected});
  EXPECT_TRUE(elsewhere.inbox.texts.empty());
  // Serialised once: both recipients hold the same bytes.
  EXPECT_EQ(b.inbox.data.back(), c.inbox.data.back());

  // A null `to` is the same as none.
  registry_.receive(b.member, R"({"t":"msg","to":null,"d":"x"})");
  EXPECT_EQ(a.inbox.texts.size(), 1u);
  EXPECT_EQ(c.inbox.texts.size(), 2u);
  EXPECT_EQ(b.inbox.texts.size(), 1u);
}

TEST_F(RegistryTest, PingIsAnsweredToItsSocketAloneOnceJoined) {
  Socket& a = joined();
  Socket& b = joined();
  Socket& early = add();
  registry_.receive(early.member, R"({"t":"ping"})");
  EXPECT_TRUE(early.inbox.texts.empty());
  EXPECT_FALSE(early.member.joined());

  registry_.receive(a.member, msg_text("first"));
  registry_.receive(a.member, R"({"t":"ping"})");
  // The sender gets no copy of its own message, so the pong is its only frame.
  EXPECT_EQ(a.inbox.texts, std::vector<std::string>{R"({"t":"pong"})"});
  EXPECT_EQ(b.inbox.texts.size(), 1u);  // the message, and no pong
  registry_.receive(b.member, R"({"t":"ping"})");
  EXPECT_EQ(a.inbox.texts.size(), 1u);
  EXPECT_EQ(b.inbox.texts.back(), R"({"t":"pong"})");
}

TEST_F(RegistryTest, DirectedMessageReachesOnlyItsMember) {
  Socket& a = joined();
  Socket& b = joined();
  Socket& c = joined();
  // Copied, because the id is needed after the member has left.
  const std::string b_id(b.member.id());

  registry_.receive(a.member, msg_text("for b", b_id));
  EXPECT_EQ(b.inbox.texts,
            std::vector<std::string>{R"({"t":"msg","from":")" + std::string(a.member.id()) +
                                     R"(","d":"for b"})"});
  EXPECT_TRUE(a.inbox.texts.empty());
  EXPECT_TRUE(c.inbox.texts.empty());

  // Unknown, empty, own and departed ids are dropped.
  registry_.receive(a.member, msg_text("x", "nobody"));
  // Were an empty id read as "everyone", the other members would receive a frame here and the
  // counts below would be off.
  registry_.receive(a.member, msg_text("x", ""));
  registry_.receive(a.member, msg_text("x", a.member.id()));
  registry_.leave(b.member);
  // Leaving was announced to both remaining members, and those frames would hide a wrongly
  // delivered message.
  c.inbox.texts.clear();
  a.inbox.texts.clear();
  registry_.receive(a.member, msg_text("x", b_id));
  EXPECT_TRUE(a.inbox.texts.empty());
  EXPECT_EQ(b.inbox.texts.size(), 1u);
  EXPECT_TRUE(c.inbox.texts.empty());
}

TEST_F(RegistryTest, MalformedFramesAreDroppedWithoutAnAnswer) {
  Socket& a = joined();
  Socket& b = joined();
  Socket& outsider = add();
  // One character more than the settings allow.
  const std::string long_room(settings_.max_room_id + 1, 'A');

  const std::vector<std::string> frames = {
      "",
      "not json",
      R"({"t":"msg","d":"x"} trailing)",
      R"({"t":"msg","d":"x")",
      "[]",
      "\"msg\"",
      "null",
      "{}",
      R"({"t":1,"d":"x"})",
      R"({"t":"MSG","d":"x"})",
      R"({"t":"welcome","id":"x","peers":[]})",
      R"({"t":"msg"})",
      R"({"t":"msg","d":7})",
      R"({"t":"msg","d":null})",
      R"({"t":"msg","to":7,"d":"x"})",
      R"({"t":"msg","to":["x"],"d":"x"})",
      R"({"t":"join"})",
      R"({"t":"join","room":7})",
      R"({"t":"join","room":""})",
      R"({"t":"join","room":"has space"})",
      R"({"t":"join","room":"slash/slash"})",
      R"({"t":"join","room":")" + long_room + R"("})",
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const std::string& f : frames) {
    SCOPED_TRACE(f);
    registry_.receive(a.member, f);
    // Both sockets are needed. The joined one would ignore even a valid join, so only the outsider
    // shows that the bad room names are refused, while only the joined one shows that the bad
    // messages are not passed on.
    registry_.receive(outsider.member, f);
    EXPECT_TRUE(a.inbox.texts.empty());
    EXPECT_TRUE(b.inbox.texts.empty());
    EXPECT_TRUE(outsider.inbox.texts.empty());
    EXPECT_FALSE(outsider.member.joined());
  }
  // A refused join must not leave an empty room behind.
  EXPECT_EQ(registry_.room_count(), 1u);

  registry_.receive(a.member, msg_text("still fine"));
  EXPECT_EQ(b.inbox.texts.size(), 1u);
}

TEST_F(RegistryTest, MsgBeforeJoinAndSecondJoinAreDropped) {
  Socket& a = joined();
  Socket& early = add();
  registry_.receive(early.member, msg_text("too soon"));
  EXPECT_TRUE(a.inbox.texts.empty());
  EXPECT_TRUE(early.inbox.texts.empty());

  const std::string id(a.member.id());
  // A second join is ignored both for the same room and for another one: no new id, no move and no
  // new room.
  registry_.receive(a.member, join_text(kRoom));
  registry_.receive(a.member, join_text("BBBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_TRUE(a.inbox.texts.empty());
  EXPECT_EQ(a.member.id(), id);
  EXPECT_EQ(registry_.room_count(), 1u);
  EXPECT_EQ(registry_.member_count(kRoom), 1u);
}

TEST_F(RegistryTest, LeaveTellsTheOthersAndTheLastOneTakesTheRoom) {
  Socket& a = joined();
  Socket& b = joined();
  const std::string b_id(b.member.id());
  registry_.leave(b.member);
  // Leaving twice is harmless, and the others are told only once, as the single frame below shows.
  registry_.leave(b.member);
  EXPECT_FALSE(b.member.joined());
  EXPECT_EQ(a.inbox.texts, std::vector<std::string>{R"({"t":"leave","id":")" + b_id + R"("})"});

  // Also clears the inboxes, so the last frame seen after the removal can only come from this
  // socket.
  joined();
  sockets_.pop_back();  // destroyed while joined: it leaves on its own
  EXPECT_EQ(a.inbox.last().at("t"), "leave");
  EXPECT_EQ(registry_.member_count(kRoom), 1u);

  registry_.leave(a.member);
  EXPECT_EQ(registry_.room_count(), 0u);
}

TEST_F(RegistryTest, IdsAreShortBase64urlAndUniqueOverManyJoins) {
  // Keeps the room in being for the whole loop, since a room goes away with its last member.
  Socket& stays = joined();
  std::set<std::string> seen{std::string(stays.member.id())};
  for (int i = 0; i < 2000; ++i) {
    // Destroyed at the end of each round, which makes it leave, so the room never fills up.
    Socket s;
    registry_.receive(s.member, join_text(kRoom));
    ASSERT_TRUE(s.member.joined());
    const std::string_view id = s.member.id();
    // Sixteen characters of six bits each carry 96 bits, so a repeat within 2000 joins would point
    // to a fault and not to chance.
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string_view::npos);
    ASSERT_TRUE(seen.emplace(id).second) << id;
  }
}

// A random source that replays a script, to force collisions.
class ScriptedIds : public RegistryTest {
 protected:
  // The lambda is handed over before script_ is constructed, because the base class comes first.
  // That holds only as long as the registry does not draw bytes while it is being built.
  ScriptedIds() : RegistryTest([this](std::span<unsigned char> out) { next(out); }) {}

  // Fills the whole request with one byte, so a script entry stands for one complete id: equal
  // entries give equal ids.
  void next(std::span<unsigned char> out) {
    const unsigned char b = script_.empty() ? fallback_++ : script_.front();
    if (!script_.empty()) script_.pop_front();
    std::fill(out.begin(), out.end(), b);
  }

  std::deque<unsigned char> script_;
  // Starts well above the scripted values, so ids drawn after the script has run out do not
  // collide with them.
  unsigned char fallback_ = 100;
};

TEST_F(ScriptedIds, ANewSocketNeverGetsAPresentOrDepartedId) {
  script_ = {1, 2};
  Socket& a = joined();
  Socket& b = joined();
  const std::string a_id(a.member.id());
  const std::string b_id(b.member.id());
  ASSERT_NE(a_id, b_id);

  registry_.leave(a.member);
  script_ = {1, 2, 3};  // a's old id, b's present id, then a fresh one
  Socket& c = joined();
  EXPECT_NE(c.member.id(), a_id);
  EXPECT_NE(c.member.id(), b_id);
  // Shows that the two taken ids were really drawn and rejected and that the third was used.
  // Without this check the test could pass without any collision.
  EXPECT_TRUE(script_.empty());

  // A message for the departed id does not reach the newcomer.
  registry_.receive(b.member, msg_text("old", a_id));
  EXPECT_TRUE(c.inbox.texts.empty());
}

TEST_F(ScriptedIds, ABrokenRandomSourceIsReportedNotLooped) {
  // The first join uses one of the 64 equal entries, which leaves 63 for the second. The registry
  // must give up within those, because after them the fallback would supply a fresh id and the
  // join would succeed.
  script_ = std::deque<unsigned char>(64, 7);
  Socket& a = joined();
  Socket& b = add();
  EXPECT_EQ(registry_.join(b.member, kRoom), Registry::JoinResult::no_id);
  EXPECT_FALSE(b.member.joined());
  // The refused socket is told so with a code of its own, distinct from "full", and the room hears
  // nothing.
  EXPECT_EQ(b.inbox.texts, std::vector<std::string>{R"({"t":"error","code":"busy"})"});
  EXPECT_TRUE(a.inbox.texts.empty());
}

}  // namespace
}  // namespace zell::relay
