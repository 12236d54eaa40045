// The framing table and the opening handshake against the real relay on
// loopback, and the relay's threads: rooms spread over event loops, sockets
// moving to their room's loop with whatever they sent behind the "join".
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>
#include <zell/embedded.hpp>
#include <zell/relay/relay.hpp>

#include "client.hpp"
#include "conformance.hpp"

namespace zell::relay::test {
namespace {

namespace json = boost::json;

// Builds the object a recipient must see when `from` sends msg(d); the tests compare it whole with
// what read_json() returns. Object equality in Boost.JSON ignores the order of keys but not their
// number, so a missing or an additional field fails the comparison. The tests follow one pattern:
// start a relay, join clients, read off the join notices, then check the exact sequence of what
// arrives.
json::object msg_from(std::string_view from, std::string_view d) {
  return json::object({{"t", "msg"}, {"from", from}, {"d", d}});
}

// A room id of its own for case `i`.
std::string nth_room(std::size_t i, char tag = 'C') {
  // The number overwrites the tail, so the id keeps its 22 characters: i = 12 with tag 'C' gives
  // twenty Cs and "12". Even the largest 64-bit index has 20 digits and fits.
  std::string id = room_id(tag);
  const std::string n = std::to_string(i);
  id.replace(id.size() - n.size(), n.size(), n);
  return id;
}

// Runs one relay per test on a background thread while the test body plays the clients. A test
// calls start() itself, because the number of threads differs between tests, and TearDown() takes
// the relay down after the body's clients have been destroyed.
class RelayOnLoopback : public ::testing::Test {
 protected:
  void start(std::size_t threads) {
    Settings settings;
    settings.threads = threads;
    relay_ = std::make_unique<Relay>(settings, embedded::generated(), json::array{});
    // Port 0 lets the system pick a free one, so runs side by side don't collide. The real port is
    // read back before run() starts.
    const auto bound = relay_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = bound->port;
    // The explicit policy is needed: a deferred task would not start until someone waited on it,
    // and the clients would find no running relay.
    done_ = std::async(std::launch::async, [this] { relay_->run(); });
  }

  void TearDown() override {
    // Nothing to stop when the test never called start().
    if (!relay_) return;
    relay_->stop();
    if (done_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not stop";
      // Going on is not possible here: the destructor of a future from std::async blocks until its
      // task ends, so the test would hang without a word, and the relay can't be destroyed while
      // run() is still using it.
      std::abort();
    }
    // Comes after the wait, so run() has returned and no longer touches the object.
    relay_.reset();
  }

  std::unique_ptr<Relay> relay_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

// For each row a well-behaved peer watches the room while a raw sender writes the row's bytes. The
// peer shows what was let through, the sender's own socket shows pongs and the close.
TEST_F(RelayOnLoopback, ConformanceTable) {
  start(4);
  const auto cases = conformance_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh room per row keeps late messages or leaves of one row from reaching the next row's
    // peer.
    const std::string room = nth_room(i);
    WsClient peer(port_);
    ASSERT_FALSE(peer.join(room).empty());
    RawClient sender(port_);
    ASSERT_TRUE(sender.upgraded()) << sender.answer();
    const std::string id = sender.join(room);
    ASSERT_FALSE(id.empty());
    // Reading the join notice here leaves the peer's queue empty, so its next read is the first
    // effect of the row's bytes.
    ASSERT_EQ(peer.read_json(), json::object({{"t", "join"}, {"id", id}}));

    ASSERT_TRUE(sender.write(c.bytes));
    if (c.close == 0) {
      // Markers: the message and the pong that must come after everything else.
      ASSERT_TRUE(sender.write(frame(msg("end")) + frame("done", {.opcode = 0x9})));
    }
    // Reads are exact and in order, so a message that should have been dropped turns up in place
    // of the next expected one, at the latest in place of "end" or the leave notice. That is how
    // the binary rows prove that nothing was delivered.
    for (const std::string& d : c.delivered) EXPECT_EQ(peer.read_json(), msg_from(id, d));
    if (c.close == 0) {
      EXPECT_EQ(peer.read_json(), msg_from(id, "end"));
    } else {
      // A socket closed for a fault or by its own close frame must also leave its room.
      EXPECT_EQ(peer.read_json(), json::object({{"t", "leave"}, {"id", id}}));
    }

    for (const std::string& p : c.pongs) {
      const auto f = sender.read_frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 0xA);
      EXPECT_EQ(f->payload, p);
    }
    // A pong too many would show up here, in place of the "done" pong or the close frame.
    const auto last = sender.read_frame();
    ASSERT_TRUE(last);
    if (c.close == 0) {
      EXPECT_EQ(last->opcode, 0xA);
      EXPECT_EQ(last->payload, "done");
    } else {
      EXPECT_EQ(last->opcode, 0x8);
      // The payload must be the two code bytes and nothing else, so a client's reason is not
      // echoed: the row with 1001 and "bye" expects just 03 E9.
      EXPECT_EQ(last->payload, close_payload(c.close));
      EXPECT_TRUE(sender.ends());
    }
  }
}

// Each row is a name, a whole request and the start of the status line it must get. The last row
// is sound and is built from the same pieces, which shows that the refusals come from what the
// other rows leave out or change.
TEST_F(RelayOnLoopback, UpgradesThatCannotBeAnsweredAreRefused) {
  start(2);
  // Has no Connection field and no blank line at the end; each row that uses it adds both.
  const std::string head = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  // The sample key from RFC 6455, so the accept value checked below is the one the RFC gives for
  // it.
  const std::string good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> table = {
      {"no key", head + "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a key too long",
       head + "Connection: Upgrade\r\nSec-WebSocket-Key: " + std::string(25, 'k') +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two keys",
       head + "Connection: Upgrade\r\n" + good_key + good_key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 "},
      {"no version", head + "Connection: Upgrade\r\n" + good_key + "\r\n", "HTTP/1.1 400 "},
      {"another version",
       head + "Connection: Upgrade\r\n" + good_key + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 "},
      {"no host",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a sound one, Connection listing more",
       head + "Connection: keep-alive, Upgrade\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101 "},
  };
  for (const auto& [name, request, status] : table) {
    SCOPED_TRACE(name);
    RawClient client(port_, request);
    EXPECT_TRUE(client.answer().starts_with(status)) << client.answer();
    // A refusal over the version must also name the version the relay does speak, so that a client
    // could try again.
    if (status == "HTTP/1.1 426 ") {
      EXPECT_NE(client.answer().find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
    if (status == "HTTP/1.1 101 ") {
      EXPECT_NE(client.answer().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                std::string::npos);
    } else {
      // A refused upgrade does not leave the connection open for another request.
      EXPECT_TRUE(client.ends());
    }
  }
}

// A key must be the base64 of 16 bytes, nothing shorter, longer or looser.
TEST_F(RelayOnLoopback, AnUpgradeWhoseKeyIsNotSixteenBytesOfBase64IsRefused) {
  start(1);
  // Everything but the key is fixed and sound, so the key alone decides between 101 and 400.
  const auto upgrade = [](std::string_view key) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  // Sixteen bytes are 128 bits, but 22 base64 characters carry 132, so the last four bits must be
  // zero. 'A' (000000) and 'w' (110000) satisfy that; the 'B' (000001) in the list below does not.
  for (const auto& [key, accept] :
       {std::pair{"AAAAAAAAAAAAAAAAAAAAAA==", "ICX+Yqv66kxgM0FcWaLWlFLwTAI="},
        std::pair{"/////////////////////w==", "XXpj4jYzLM2yUE0C7TIgMwTQh2g="}}) {
    SCOPED_TRACE(key);
    RawClient client(port_, upgrade(key));
    EXPECT_TRUE(client.upgraded()) << client.answer();
    EXPECT_NE(client.answer().find("Sec-WebSocket-Accept: " + std::string(accept) + "\r\n"),
              std::string::npos);
  }
  for (const std::string_view key : {
           "", "!!!!",
           "AAAAAAAAAAAAAAAA",              // base64 of 12 bytes
           "AAAAAAAAAAAAAAAAAAAAAAA=",      // 17 bytes
           "AAAAAAAAAAAAAAAAAAAAAA",        // 16 bytes without the padding
           "AAAAAAAAAAAAAAAAAAAAAB==",      // bits set past the 16th byte
           "AAAAAAAAAAAAAAAAAAAA-_==",      // base64url, not base64
           "AAAAAAAAAAAA AAAAAAAAAA==",     // a space inside
           "dGhlIHNhbXBsZSBub25jZQ==AAAA",  // a sound key with more behind it
       }) {
    SCOPED_TRACE(key);
    RawClient client(port_, upgrade(key));
    EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 400 ")) << client.answer();
    EXPECT_TRUE(client.ends());
  }
}

TEST_F(RelayOnLoopback, EveryRoomStaysWholeAcrossLoops) {
  // Twelve rooms on four loops mean that some loops must keep several rooms, so rooms are tested
  // both beside each other on a loop and across loops.
  start(4);
  constexpr std::size_t rooms = 12, per_room = 3;
  std::vector<std::vector<std::unique_ptr<WsClient>>> members(rooms);
  std::vector<std::vector<std::string>> ids(rooms);
  for (std::size_t r = 0; r < rooms; ++r) {
    for (std::size_t k = 0; k < per_room; ++k) {
      members[r].push_back(std::make_unique<WsClient>(port_));
      ids[r].push_back(members[r].back()->join(nth_room(r, 'R')));
      ASSERT_FALSE(ids[r].back().empty());
    }
    // Everyone already there hears of each newcomer.
    EXPECT_EQ(members[r][0]->read_json(), json::object({{"t", "join"}, {"id", ids[r][1]}}));
    // The first member hears two joins, the second one and the third none. All are read off here,
    // so the later reads begin with the messages.
    EXPECT_EQ(members[r][0]->read_json(), json::object({{"t", "join"}, {"id", ids[r][2]}}));
    EXPECT_EQ(members[r][1]->read_json(), json::object({{"t", "join"}, {"id", ids[r][2]}}));
  }
  // All rooms send before any is read, so the traffic of the twelve rooms is under way together
  // and a mix-up would have a chance to show.
  for (std::size_t r = 0; r < rooms; ++r) {
    ASSERT_TRUE(members[r][0]->send_msg("room " + std::to_string(r)));
    // The directed message must reach the first member alone; the second member's silence below
    // checks that it was not sent to the whole room.
    ASSERT_TRUE(members[r][2]->send_msg("to the first", ids[r][0]));
  }
  for (std::size_t r = 0; r < rooms; ++r) {
    SCOPED_TRACE(r);
    const std::string text = "room " + std::to_string(r);
    EXPECT_EQ(members[r][1]->read_json(), msg_from(ids[r][0], text));
    EXPECT_EQ(members[r][2]->read_json(), msg_from(ids[r][0], text));
    EXPECT_EQ(members[r][0]->read_json(), msg_from(ids[r][2], "to the first"));
    // Also shows that a sender doesn't get its own message back. A read that times out stays
    // pending, so these clients can still be read after this.
    for (auto& m : members[r]) EXPECT_TRUE(m->silent(20ms));  // nothing from other rooms
  }
  // Destroying the client drops its connection; the two members left must each be told.
  members[3][1].reset();
  EXPECT_EQ(members[3][0]->read_json(), json::object({{"t", "leave"}, {"id", ids[3][1]}}));
  EXPECT_EQ(members[3][2]->read_json(), json::object({{"t", "leave"}, {"id", ids[3][1]}}));
}

// With four loops most of these rooms are kept by a loop other than the one
// that took the connection, so the socket moves with the frames behind its join.
TEST_F(RelayOnLoopback, FramesSentBehindTheJoinMoveWithTheSocketInOrder) {
  start(4);
  for (std::size_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    const std::string room = nth_room(r, 'M');
    // Must join before the burst is built: the last frame is addressed to its id, and it is the
    // witness for the order.
    WsClient peer(port_);
    const std::string peer_id = peer.join(room);
    ASSERT_FALSE(peer_id.empty());

    RawClient late(port_);
    ASSERT_TRUE(late.upgraded());
    std::string burst =
        frame("ping", {.opcode = 0x9}) + frame(R"({"t":"join","room":")" + room + "\"}");
    for (int i = 0; i < 20; ++i) burst += frame(msg("n" + std::to_string(i)));
    burst += frame(R"({"t":"msg","to":")" + peer_id + R"(","d":"directed"})");
    // A single write puts the whole burst behind the join without waiting for a welcome, so frames
    // can already have reached the relay when the socket changes loops.
    ASSERT_TRUE(late.write(burst));

    const json::object hello = peer.read_json();
    ASSERT_EQ(hello.at("t"), "join");
    // The late client has not read its welcome yet, so its id is taken from the join notice its
    // peer gets.
    const std::string late_id(hello.at("id").as_string());
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(peer.read_json(), msg_from(late_id, "n" + std::to_string(i)));
    EXPECT_EQ(peer.read_json(), msg_from(late_id, "directed"));

    // The pong was owed before the move and still comes, then the welcome.
    std::vector<std::uint8_t> opcodes;
    for (int i = 0; i < 2; ++i) {
      const auto f = late.read_frame();
      ASSERT_TRUE(f);
      opcodes.push_back(f->opcode);
    }
    // 0xA is the pong and 0x1 the text frame with the welcome. Comparing the whole list checks
    // their order too.
    EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{0xA, 0x1}));
  }
}

TEST_F(RelayOnLoopback, ASocketToldFullJoinsAnotherRoomOnItsLoop) {
  start(4);
  std::vector<std::unique_ptr<WsClient>> full;
  // Sixteen members fill the room; each must get in, so that the next one is the first to be
  // refused.
  for (int i = 0; i < 16; ++i) {
    full.push_back(std::make_unique<WsClient>(port_));
    ASSERT_FALSE(full.back()->join(nth_room(1, 'F')).empty());
  }
  WsClient elsewhere(port_);
  const std::string elsewhere_id = elsewhere.join(nth_room(2, 'F'));
  ASSERT_FALSE(elsewhere_id.empty());

  WsClient late(port_);
  // Sent as plain text because the answer here should be an error; join() waits for a welcome and
  // would give just an empty id.
  ASSERT_TRUE(late.send_text(R"({"t":"join","room":")" + nth_room(1, 'F') + "\"}"));
  EXPECT_EQ(late.read_json(), json::object({{"t", "error"}, {"code", "full"}}));
  // The same socket tries again, so a "full" answer must leave it open and in no room.
  const std::string late_id = late.join(nth_room(2, 'F'));
  ASSERT_FALSE(late_id.empty());
  EXPECT_EQ(elsewhere.read_json(), json::object({{"t", "join"}, {"id", late_id}}));
  // Being welcomed is not enough: the message must also arrive in the second room under the new
  // id.
  ASSERT_TRUE(late.send_msg("made it"));
  EXPECT_EQ(elsewhere.read_json(), msg_from(late_id, "made it"));
}

TEST_F(RelayOnLoopback, EachSendersOrderHoldsForEveryRecipientUnderLoad) {
  start(4);
  const std::string room = nth_room(0, 'O');
  std::vector<std::unique_ptr<WsClient>> members;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    members.push_back(std::make_unique<WsClient>(port_));
    ids.push_back(members.back()->join(room));
    ASSERT_FALSE(ids.back().empty());
  }
  // Member i hears of the 3 - i that came after it, so the first reads three joins and the last
  // none. Without this the joins would be mistaken for messages below.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) ASSERT_EQ(members[i]->read_json().at("t"), "join");
  }
  // Two senders interleave a description and its candidates; each of the
  // others must see every sender's own sequence unbroken.
  constexpr int count = 500;
  for (int n = 0; n < count; ++n) {
    for (int s = 0; s < 2; ++s) {
      ASSERT_TRUE(members[s]->send_msg((n == 0 ? "sdp " : "ice ") + std::to_string(n)));
    }
  }
  for (int r = 2; r < 4; ++r) {
    // One counter per sender: how the two streams mix is left open, but each must count up without
    // a gap.
    std::vector<int> next(2, 0);
    for (int k = 0; k < 2 * count; ++k) {
      const json::object got = members[r]->read_json();
      ASSERT_EQ(got.at("t"), "msg");
      // Just the first two members send, so whatever is not from ids[0] is counted as the second
      // sender's.
      const int s = got.at("from").as_string() == ids[0] ? 0 : 1;
      // The first message of a sender must be "sdp 0", the next "ice 1", then "ice 2". A lost,
      // repeated or swapped message makes the number differ from the counter.
      EXPECT_EQ(got.at("d").as_string(),
                (next[s] == 0 ? "sdp " : "ice ") + std::to_string(next[s]));
      ++next[s];
    }
  }
}

}  // namespace
}  // namespace zell::relay::test
