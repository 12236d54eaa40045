// The real relay on 127.0.0.1 with a free port, driven by raw WebSocket and
// HTTP clients.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <zell/embedded.hpp>
#include <zell/relay/relay.hpp>

#include "client.hpp"
#include "conformance.hpp"

namespace zell::relay::test {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;

// Checks the relay from the client's side of the socket: a test starts a relay through the
// fixture, lets clients join a room or send HTTP requests, and compares what comes back with the
// exact answer expected. A read takes the next frame in line, so a test first has to consume the
// join notices caused by later members before it can look for messages. The relay runs on a thread
// of its own and TearDown stops it. The tests of bursts, moves and slow readers add client
// threads, which must be joined before their results are compared.
json::object msg_from(std::string_view from, std::string_view d) {
  return json::object({{"t", "msg"}, {"from", from}, {"d", d}});
}

// For the tests of queues and moves, whose senders go as fast as they can.
Settings unlimited() {
  Settings s;
  // Zero lifts the message limit. With a rate in force the relay would hold the senders back, and
  // the queues these tests want to fill might stay short.
  s.message_rate = 0;
  return s;
}

// Owns one relay at a time and the thread that runs it. Each test calls start() itself, so that it
// can pass its own settings, and may stop and start again within one test, as the config test
// does.
class Loopback : public ::testing::Test {
 protected:
  void start(const Settings& settings = {}, const json::array& ice = {}) {
    relay_ = std::make_unique<Relay>(settings, embedded::generated(), ice);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // chosen port is known only from the result, and clients connect to that one.
    const auto bound = relay_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_NE(bound->port, 0);
    port_ = bound->port;
    // The async policy forces a real thread. A deferred task would run only when waited on, and
    // wait_for() in stop() would then report it as deferred instead of ready.
    done_ = std::async(std::launch::async, [this] { relay_->run(); });
  }

  // Stops the relay and waits, within a bound, until every connection is gone.
  void stop() {
    // Makes a second call harmless: a test that has stopped the relay itself still gets the call
    // from TearDown.
    if (!relay_) return;
    relay_->stop();
    if (done_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not stop";
      // A failed check alone would not end the test here: run() still uses the relay, and the
      // destructor of a future from std::async blocks until its task is done. Aborting turns an
      // endless hang into a visible failure.
      std::abort();
    }
    // Only now has run() returned, so nothing uses the relay any more. The null pointer is also
    // what the check at the top of stop() looks for.
    relay_.reset();
  }

  void TearDown() override { stop(); }

  // Connects to the port of the relay started last, so start() has to come first. The pointer lets
  // a test keep clients in vectors and drop one connection by resetting it.
  std::unique_ptr<WsClient> client() { return std::make_unique<WsClient>(port_); }

  std::unique_ptr<Relay> relay_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

TEST_F(Loopback, MembersExchangeBroadcastAndDirectedMessages) {
  start();
  auto a = client(), b = client(), c = client();
  const std::string a_id = a->join(room_id());
  const std::string b_id = b->join(room_id());
  const std::string c_id = c->join(room_id());
  ASSERT_FALSE(a_id.empty());
  // A member hears only of those who join after it: a of b and c, b of c, and c of nobody. These
  // reads clear the notices, so the next frame each one gets is a message.
  EXPECT_EQ(a->read_json(), json::object({{"t", "join"}, {"id", b_id}}));
  EXPECT_EQ(a->read_json(), json::object({{"t", "join"}, {"id", c_id}}));
  EXPECT_EQ(b->read_json(), json::object({{"t", "join"}, {"id", c_id}}));

  ASSERT_TRUE(a->send_msg("to all"));
  EXPECT_EQ(b->read_json(), msg_from(a_id, "to all"));
  EXPECT_EQ(c->read_json(), msg_from(a_id, "to all"));

  // The directed message goes out before the broadcast on purpose: when a reads the broadcast as
  // its next frame below, that proves the directed one did not reach it.
  ASSERT_TRUE(b->send_msg("to c", c_id));
  ASSERT_TRUE(b->send_msg("to all again"));
  EXPECT_EQ(c->read_json(), msg_from(b_id, "to c"));
  EXPECT_EQ(c->read_json(), msg_from(b_id, "to all again"));
  EXPECT_EQ(a->read_json(), msg_from(b_id, "to all again"));
  EXPECT_TRUE(a->silent(100ms));  // never its own message back
}

TEST_F(Loopback, APingIsAnsweredAfterWhatTheSocketSentBeforeIt) {
  start();
  auto a = client(), b = client(), outsider = client();
  const std::string a_id = a->join(room_id());
  b->join(room_id());
  // Takes the notice of b's arrival, so that the next frame a reads can be the pong.
  a->read_json();

  // Not joined: no answer.
  ASSERT_TRUE(outsider->send_text(R"({"t":"ping"})"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->send_msg("m" + std::to_string(i)));
  ASSERT_TRUE(a->send_text(R"({"t":"ping"})"));
  EXPECT_EQ(a->read_json(), json::object({{"t", "pong"}}));
  // The pong means the relay read every earlier frame: they are on their way.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b->read_json(), msg_from(a_id, "m" + std::to_string(i)));
  // The ping is answered to its sender alone; b sees the three messages and nothing for it.
  EXPECT_TRUE(b->silent(100ms));
  EXPECT_TRUE(outsider->silent(100ms));
  EXPECT_TRUE(a->silent(100ms));
}

TEST_F(Loopback, OversizedMessageClosesWith1009AndTheRoomGoesOn) {
  start();
  auto a = client(), b = client(), c = client();
  const std::string a_id = a->join(room_id());
  const std::string b_id = b->join(room_id());
  c->join(room_id());
  a->read_json();
  a->read_json();
  b->read_json();

  // Exactly 64 KB passes.
  const std::string d(64 * 1024 - std::string_view(R"({"t":"msg","d":""})").size(), 'x');
  // The empty envelope is 18 bytes long, so d holds 65536 - 18 = 65518 characters and the whole
  // message is exactly 65536 bytes.
  ASSERT_TRUE(a->send_msg(d));
  EXPECT_EQ(b->read_json(), msg_from(a_id, d));
  EXPECT_EQ(c->read_json(), msg_from(a_id, d));

  // One byte more, 65537 in all, is the smallest message over the limit. Together with the one
  // above, this pins the limit from both sides.
  ASSERT_TRUE(a->send_msg(d + "x"));
  const Incoming closed = a->read();
  EXPECT_EQ(closed.kind, Incoming::Kind::closed);
  EXPECT_EQ(closed.close_code, 1009);

  // The others see an ordinary leave as their next frame, so no part of the oversized message was
  // passed on.
  EXPECT_EQ(b->read_json(), json::object({{"t", "leave"}, {"id", a_id}}));
  EXPECT_EQ(c->read_json(), json::object({{"t", "leave"}, {"id", a_id}}));
  ASSERT_TRUE(b->send_msg("still here"));
  EXPECT_EQ(c->read_json(), msg_from(b_id, "still here"));
}

TEST_F(Loopback, BinaryAndMalformedFramesAreDroppedAndTheSocketStays) {
  start();
  auto a = client(), b = client();
  const std::string a_id = a->join(room_id());
  const std::string b_id = b->join(room_id());
  a->read_json();

  // The content would be a valid message in a text frame, so only the frame type can be the reason
  // for dropping it.
  ASSERT_TRUE(a->send_binary(R"({"t":"msg","d":"binary"})"));
  // The explicit length keeps the zero byte; built from the literal alone, the string would end in
  // front of it.
  ASSERT_TRUE(a->send_binary(std::string("\xff\x00\x01", 3)));
  // One case for each way to be wrong: no JSON, no d, no t, a d that is not a string, an array in
  // place of an object, a second join for another room, and a recipient that does not exist.
  for (const std::string_view text :
       {"not json", "{\"t\":\"msg\"}", "{\"d\":\"no t\"}", "{\"t\":\"msg\",\"d\":5}", "[1,2]",
        "{\"t\":\"join\",\"room\":\"BBBBBBBBBBBBBBBBBBBBBB\"}",
        "{\"t\":\"msg\",\"to\":\"nobody\",\"d\":\"x\"}"}) {
    ASSERT_TRUE(a->send_text(text)) << text;
  }
  ASSERT_TRUE(a->send_msg("after the junk"));
  // Frames are handled in order, so anything let through would come first.
  EXPECT_EQ(b->read_json(), msg_from(a_id, "after the junk"));

  // The reply is the next frame a reads, so the junk brought it no error frames, and the second
  // join has not taken it out of its room.
  ASSERT_TRUE(b->send_msg("reply", a_id));
  EXPECT_EQ(a->read_json(), msg_from(b_id, "reply"));
}

TEST_F(Loopback, InvalidUtf8ClosesTheSenderAndReachesNobody) {
  start();
  auto a = client(), b = client(), c = client();
  const std::string a_id = a->join(room_id());
  const std::string b_id = b->join(room_id());
  c->join(room_id());
  a->read_json();
  a->read_json();
  b->read_json();

  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and no continuation
  // byte, so the text is invalid although the JSON around it is well formed.
  ASSERT_TRUE(a->send_text("{\"t\":\"msg\",\"d\":\"\xc3\x28\"}"));
  const Incoming closed = a->read();
  EXPECT_EQ(closed.kind, Incoming::Kind::closed);
  EXPECT_EQ(closed.close_code, 1007);

  // The leave comes first, with no message ahead of it, which is how the test knows that the bad
  // text reached nobody.
  EXPECT_EQ(b->read_json(), json::object({{"t", "leave"}, {"id", a_id}}));
  EXPECT_EQ(c->read_json(), json::object({{"t", "leave"}, {"id", a_id}}));
  ASSERT_TRUE(b->send_msg("fine"));
  EXPECT_EQ(c->read_json(), msg_from(b_id, "fine"));
}

TEST_F(Loopback, SeventeenthSocketIsToldFullAndKeepsItsSocket) {
  start();
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < 16; ++i) {
    members.push_back(client());
    ASSERT_FALSE(members.back()->join(room_id()).empty()) << i;
  }
  auto late = client();
  ASSERT_TRUE(late->send_text(R"({"t":"join","room":"AAAAAAAAAAAAAAAAAAAAAA"})"));
  EXPECT_EQ(late->read_json(), json::object({{"t", "error"}, {"code", "full"}}));

  // A member drops its connection; once the room has heard of it, the
  // refused socket can join.
  members.front().reset();
  // The last to join has no join notices waiting, so the leave is the first frame it reads. An
  // earlier member would have to read past the arrivals after it.
  WsClient& last = *members.back();
  // Waiting for the leave makes sure the seat is free. Without it the second join could overtake
  // the disconnect and be told the room is full again.
  EXPECT_EQ(last.read_json()["t"], "leave");
  const std::string id = late->join(room_id());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(last.read_json(), json::object({{"t", "join"}, {"id", id}}));
}

TEST_F(Loopback, ASlowReaderIsClosedPastItsQueueWhileTheRoomGoesOn) {
  start(unlimited());
  auto sender = client(), fast = client();
  auto slow = std::make_unique<WsClient>(port_, 4096);
  const std::string sender_id = sender->join(room_id());
  // The fast client joins before the slow one, so it hears both the arrival and, later, the leave
  // that ends the loop.
  fast->join(room_id());
  const std::string slow_id = slow->join(room_id());
  ASSERT_FALSE(slow_id.empty());
  EXPECT_EQ(fast->read_json()["t"], "join");

  // The slow socket never reads again; its kernel buffers and then its queue
  // fill up. The fast one keeps pace.
  const std::string d(60'000, 's');
  // The bound is 1000 messages of 60,000 characters, about 60 MB, far more than the slow client's
  // buffers should take; the loop normally ends long before that.
  bool slow_left = false;
  for (int i = 0; i < 1000 && !slow_left; ++i) {
    ASSERT_TRUE(sender->send_msg(d));
    // Sender and fast reader go in step, one message sent and one frame read, so the fast one
    // never falls behind and only the slow one can overrun its queue.
    const json::object got = fast->read_json();
    // The leave may arrive in place of the message just sent. That message is then still on its
    // way, which the reads after the loop allow for.
    if (got == json::object({{"t", "leave"}, {"id", slow_id}})) {
      slow_left = true;
    } else {
      ASSERT_EQ(got, msg_from(sender_id, d)) << i;
    }
  }
  EXPECT_TRUE(slow_left);

  ASSERT_TRUE(sender->send_msg("the room goes on"));
  json::object got = fast->read_json();
  // The last big message may still come before it.
  if (got == msg_from(sender_id, d)) got = fast->read_json();
  EXPECT_EQ(got, msg_from(sender_id, "the room goes on"));
}

// Reads frames until `want` messages have come, or for at most 20 s; keeps
// what a reader of a burst checks.
struct BurstReader {
  // Only a reference to the client is kept, so the client has to outlive the reader. The 20 s
  // start here, at construction, and not with the first read.
  BurstReader(RawClient& c, std::size_t w) : client(c), want(w) {}

  RawClient& client;
  std::size_t want;
  std::size_t got = 0;
  bool ended = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 20s;
  bool in_order = true;
  std::set<std::string> left;
  // A sender seen for the first time starts at 0, because operator[] value-initialises the count.
  // Senders therefore have to number their messages from 0.
  std::map<std::string, int> next;  // by sender: the number due

  void run() {
    while (step(10s)) {
    }
  }

  // One frame; false once all have come or the socket ends.
  bool step(std::chrono::milliseconds within) {
    if (got >= want || ended) return false;
    const auto f = client.read_frame(within);
    if (!f) {
      // An empty read before the deadline means only that nothing has come yet: step() returns
      // true and the caller tries again. Past the deadline it marks the reader as ended.
      ended = std::chrono::steady_clock::now() >= deadline;
      return !ended;
    }
    // Only text frames are counted. Pings and other control frames are passed over, yet step()
    // still reports that there is more to do.
    if (f->opcode == 0x1) take(f->payload);
    return got < want;
  }

  void take(std::string_view payload) {
    const json::object o = json::parse(payload).as_object();
    // Leaves are noted but do not count towards `want`, so a test can check afterwards that nobody
    // was cut off during the burst.
    if (o.at("t") == "leave") left.emplace(o.at("id").as_string());
    if (o.at("t") != "msg") return;
    const std::string_view d = o.at("d").as_string();
    int& due = next[std::string(o.at("from").as_string())];
    // The dot belongs to the comparison: without it a due number of 1 would also accept message
    // 12. in_order is never set back, so one gap or swap marks the whole run.
    if (!d.starts_with(std::to_string(due) + ".")) in_order = false;
    ++due;
    ++got;
  }
};

// Every loop with work hands rooms to a less busy one at every look, so the
// rooms below keep moving while their members send, receive and join.
Settings restless() {
  Settings s = unlimited();
  // Rooms can move only if there is more than one loop to move between.
  s.threads = 4;
  s.spread_above = 0;
  s.spread_below = 1001;
  s.load_look = 1ms;
  // A slow reader soon holds those who send to it.
  s.busy_queue = 4 * 1024;
  return s;
}

TEST_F(Loopback, RoomsMovingBetweenLoopsLoseNothingAndKeepTheirIds) {
  start(restless());
  constexpr std::size_t rooms = 6, per_room = 4;
  constexpr int count = 3000;
  std::vector<std::vector<std::unique_ptr<WsClient>>> members(rooms);
  std::vector<std::vector<std::string>> ids(rooms);
  for (std::size_t r = 0; r < rooms; ++r) {
    for (std::size_t k = 0; k < per_room; ++k) {
      // The first of each room only reads, and slowly: the relay holds those
      // who send to it while the room moves. (A receive buffer below the
      // loopback segment size would stall in the kernel's window probes.)
      members[r].push_back(std::make_unique<WsClient>(port_));
      // Each room gets a letter of its own, from a to f, so the six rooms are separate and can
      // move independently.
      ids[r].push_back(members[r].back()->join(room_id(static_cast<char>('a' + r))));
      ASSERT_FALSE(ids[r].back().empty());
    }
    // Member k has per_room - 1 - k arrivals waiting: three for the first, none for the last.
    // Reading them all here means that the newcomer's join is the only notice expected later on.
    for (std::size_t k = 0; k < per_room; ++k) {
      for (std::size_t later = k + 1; later < per_room; ++later) {
        ASSERT_EQ(members[r][k]->read_json(), json::object({{"t", "join"}, {"id", ids[r][later]}}));
      }
    }
  }

  // Members 1 to 3 of a room send `count` messages each; every third goes
  // only to the next member. What each hears from each sender, in order.
  const auto directed_to = [](std::size_t k) { return (k + 1) % per_room; };
  // Of 3000 messages, 1000 are directed and 2000 go to all. Sender 1 directs to member 2, so 2
  // expects all 3000 from it and member 3 expects 2000. Sender 3 directs to member 0, which thus
  // expects 2000 + 2000 + 3000 = 7000 in all. Member 0 sends nothing, and nobody hears itself.
  const auto expected = [&](std::size_t from, std::size_t to) {
    std::vector<int> out;
    if (from == 0 || from == to) return out;
    for (int n = 0; n < count; ++n) {
      if (n % 3 != 0 || directed_to(from) == to) out.push_back(n);
    }
    return out;
  };
  // Both tables are sized before the threads start, and each thread writes only its own [r][k]
  // slot, so no lock is needed. The main thread reads them after the joins.
  std::vector<std::vector<std::map<std::string, std::vector<int>>>> heard(
      rooms, std::vector<std::map<std::string, std::vector<int>>>(per_room));
  std::vector<std::vector<std::vector<std::string>>> others(
      rooms, std::vector<std::vector<std::string>>(per_room));
  // Counts the senders that have passed message 1500. With three in each of six rooms it ends at
  // 18, the value the newcomers wait for.
  std::atomic<std::size_t> halfway{0};
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < rooms; ++r) {
    for (std::size_t k = 0; k < per_room; ++k) {
      // r and k are copied because the loops go on changing them. The rest is taken by reference
      // and outlives the threads, which are joined before the test returns.
      threads.emplace_back([&, r, k] {
        WsClient& me = *members[r][k];
        std::size_t want = 0;
        for (std::size_t j = 0; j < per_room; ++j) want += expected(j, k).size();
        std::size_t got = 0;
        // Reads one frame at most and says whether to go on: true for a message and also for a
        // time-out, false once the connection has closed.
        const auto take = [&](std::chrono::milliseconds within) {
          const Incoming in = me.read(within);
          if (in.kind != Incoming::Kind::message) return in.kind == Incoming::Kind::timeout;
          const json::object o = json::parse(in.text).as_object();
          if (o.at("t") == "msg") {
            heard[r][k][std::string(o.at("from").as_string())].push_back(
                std::stoi(std::string(o.at("d").as_string())));
            // Member 0 pauses 1 ms after every fourth message, some 1750 pauses for its 7000,
            // which makes it the slow reader of the room.
            if (k == 0 && ++got % 4 == 0) std::this_thread::sleep_for(1ms);
          } else {
            others[r][k].push_back(json::serialize(o));
          }
          return true;
        };
        if (k != 0) {
          for (int n = 0; n < count; ++n) {
            std::string d = std::to_string(n) + ".";
            // Pads the text to 600 bytes. stoi in take() stops at the dot, so only the number is
            // recorded.
            d.resize(600, 'p');
            if (n % 3 == 0) {
              me.send_msg(d, ids[r][directed_to(k)]);
            } else {
              me.send_msg(d);
            }
            if (n == count / 2) ++halfway;
            // A sender picks up what has arrived after each message it sends. If it only sent, its
            // own incoming queue would fill and it would become a second slow reader.
            take(0ms);
          }
        }
        const auto deadline = Clock::now() + 20s;
        // Everything, and the newcomer's arrival.
        while (Clock::now() < deadline && take(100ms)) {
          std::size_t all = 0;
          for (const auto& [from, list] : heard[r][k]) all += list.size();
          // The newcomer's join may come after the last message, so the full count alone is not
          // enough to stop.
          if (all >= want && !others[r][k].empty()) break;
        }
      });
    }
  }
  // A newcomer per room while the rooms move.
  const auto until = Clock::now() + 20s;
  while (halfway < rooms * (per_room - 1) && Clock::now() < until) std::this_thread::yield();
  std::vector<std::unique_ptr<WsClient>> late;
  std::vector<std::string> late_ids(rooms);
  std::vector<std::vector<std::string>> late_peers(rooms);
  for (std::size_t r = 0; r < rooms; ++r) {
    late.push_back(std::make_unique<WsClient>(port_));
    // The join is written by hand because the test needs the whole welcome, with its list of
    // peers, and not just the id.
    late.back()->send_text(R"({"t":"join","room":")" + room_id(static_cast<char>('a' + r)) + "\"}");
    const json::object welcome = late.back()->read_json();
    // A missing field leaves the entry empty and fails the comparisons further down. An ASSERT
    // here would return while the threads are still joinable, and destroying a joinable
    // std::thread terminates the program.
    if (welcome.contains("id")) late_ids[r] = welcome.at("id").as_string();
    if (welcome.contains("peers")) {
      for (const auto& p : welcome.at("peers").as_array())
        late_peers[r].emplace_back(p.as_string());
    }
  }
  for (std::thread& t : threads) t.join();

  // Without at least one move the rest of the checks would pass and prove nothing about moving.
  EXPECT_GT(relay_->rooms_moved(), 0u);
  for (std::size_t r = 0; r < rooms; ++r) {
    SCOPED_TRACE(testing::Message() << "room " << r);
    // The newcomer is told of all four members in the order they joined, even though the room may
    // have changed loops since.
    EXPECT_EQ(late_peers[r], ids[r]);
    for (std::size_t k = 0; k < per_room; ++k) {
      SCOPED_TRACE(testing::Message() << "member " << k);
      for (std::size_t j = 1; j < per_room; ++j) {
        if (j == k) continue;
        // operator[] adds an empty list for a sender never heard, so a missing sender shows as a
        // mismatch here. It also means that the size check below can exceed its number only
        // through an id that is not in the room's list.
        EXPECT_EQ(heard[r][k][ids[r][j]], expected(j, k)) << "from member " << j;
      }
      EXPECT_EQ(heard[r][k].size(), k == 0 ? per_room - 1 : per_room - 2);  // from nobody else
      // The newcomer's arrival is the only other thing anyone hears.
      const std::string hello = json::serialize(json::object({{"t", "join"}, {"id", late_ids[r]}}));
      // An exact match of the list also rules out leaves, errors and a second copy of the join.
      EXPECT_EQ(others[r][k], std::vector<std::string>{hello});
    }
  }
}

TEST_F(Loopback, ABurstFromThirteenMembersCutsNobodyWhoReads) {
  start();
  constexpr int members = 15, senders = 13, count = 400;
  std::vector<std::unique_ptr<RawClient>> room;
  for (int i = 0; i < members; ++i) {
    // Small kernel buffers: the relay has to hold most of the burst itself.
    room.push_back(std::make_unique<RawClient>(port_, std::string_view{}, 4096));
    ASSERT_FALSE(room.back()->join(room_id()).empty());
  }

  std::vector<BurstReader> readers;
  readers.reserve(members);
  for (int i = 0; i < members; ++i) {
    // A sender gets nothing of its own back, so it waits for 12 * 400 = 4800 messages, while the
    // two members who only listen wait for 13 * 400 = 5200.
    readers.emplace_back(*room[i],
                         static_cast<std::size_t>((i < senders ? senders - 1 : senders) * count));
  }
  // One thread reads every member in turn, as a loaded client machine would.
  std::vector<std::thread> threads;
  threads.emplace_back([&readers] {
    for (bool more = true; more;) {
      more = false;
      // step() has to stand on the left of the ||. The other way round, one reader with more to do
      // would keep the readers after it from being read in that pass.
      for (BurstReader& r : readers) more = r.step(5ms) || more;
    }
  });
  // Each sender's 400 frames of about 300 B in one write, all at once.
  std::vector<std::string> bursts(senders);
  // The bursts are built before any thread starts, so after the latch the threads do nothing but
  // write.
  for (int s = 0; s < senders; ++s) {
    for (int n = 0; n < count; ++n) {
      std::string d = std::to_string(n) + ".";
      d.resize(300, 'b');
      bursts[s] += frame(msg(d));
    }
  }
  // Each thread writes its own element. A vector of bool packs several elements into one word, so
  // such writes would be a data race; with char they are separate objects.
  std::vector<char> sent(senders, 0);
  // Holds every sender until the thirteenth has arrived, so that the bursts hit the relay
  // together.
  std::latch go(senders);
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      go.arrive_and_wait();
      sent[s] = room[s]->write(bursts[s]);
    });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < members; ++i) {
    SCOPED_TRACE(i);
    if (i < senders) {
      EXPECT_TRUE(sent[i]);
    }
    EXPECT_EQ(readers[i].got, readers[i].want);
    EXPECT_TRUE(readers[i].in_order);
  }
  // Nobody has left.
  ASSERT_TRUE(room[0]->write(frame(msg("after"))));
  // Starts at 1, because member 0 sent the message and gets no copy of it.
  for (int i = 1; i < members; ++i) {
    SCOPED_TRACE(i);
    std::optional<RawClient::ServerFrame> f;
    json::object o;
    // Notices may be queued ahead of the message. A leave that came after the burst was counted is
    // added to the reader's list here, so it still fails the check below.
    do {
      f = room[i]->read_frame();
      ASSERT_TRUE(f);
      o = json::parse(f->payload).as_object();
      if (o.at("t") == "leave") readers[i].left.emplace(o.at("id").as_string());
    } while (o.at("t") != "msg");
    EXPECT_EQ(o.at("d"), "after");
    EXPECT_TRUE(readers[i].left.empty());
  }
}

TEST_F(Loopback, AHistoryHandOverOfFifteenFullFramesReachesANewcomer) {
  start();
  RawClient sender(port_);
  const std::string sender_id = sender.join(room_id());
  RawClient newcomer(port_, {}, 4096);
  const std::string newcomer_id = newcomer.join(room_id());
  ASSERT_FALSE(newcomer_id.empty());

  const std::string head = R"({"t":"msg","to":")" + newcomer_id + R"(","d":")";
  constexpr int count = 15;
  BurstReader reader(newcomer, count);
  // Reads while the main thread writes, so the relay can drain the newcomer's queue as the 15
  // messages, 983,040 bytes in all, come in.
  std::thread reading([&] { reader.run(); });
  bool sent = true;
  for (int n = 0; n < count && sent; ++n) {
    std::string d = std::to_string(n) + ".";
    // The 2 is for the closing quote and brace added on the next line.
    d.resize(64 * 1024 - head.size() - 2, 'h');  // each message exactly 64 KB
    sent = sender.write(frame(head + d + "\"}"));
  }
  reading.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(reader.got, std::size_t{count});
  EXPECT_TRUE(reader.in_order);
  EXPECT_TRUE(reader.left.empty());
}

TEST_F(Loopback, ALaggingReaderGetsSmallAndLargeFramesWholeAndInOrder) {
  start(unlimited());
  auto sender = client();
  const std::string sender_id = sender->join(room_id());
  WsClient reader(port_, 4096);
  ASSERT_FALSE(reader.join(room_id()).empty());
  ASSERT_EQ(sender->read_json().at("t"), "join");

  // Sizes on both sides of what the relay writes side by side, more than the
  // kernel's buffers hold while the reader waits, so that writes end inside
  // frames of each kind.
  const std::size_t sizes[] = {1, 299, 700, 2000, 2040, 2100, 1500, 7};
  std::vector<std::string> sent;
  for (int n = 0; n < 3000; ++n) {
    std::string d = std::to_string(n) + ":";
    // Every 40th message, starting with number 39, has 65,000 bytes, which makes 75 large ones
    // among the 3000; the others cycle through the eight small sizes.
    const std::size_t size = n % 40 == 39 ? 65000 : sizes[n % std::size(sizes)];
    // The filler depends on the position and on the message number, so bytes that are lost,
    // shifted or taken from another frame show up. If the number is already longer than the size,
    // nothing is added: message 0 has size 1 and stays at two characters.
    for (std::size_t i = d.size(); i < size; ++i) d += static_cast<char>('a' + (i * 7 + n) % 26);
    sent.push_back(std::move(d));
  }
  std::size_t got = 0;
  std::thread reading([&] {
    // The head start lets the kernel's buffers fill, so that the relay has a backlog before the
    // first read.
    std::this_thread::sleep_for(300ms);
    for (const std::string& d : sent) {
      const json::object frame = reader.read_json();
      if (frame != msg_from(sender_id, d)) {
        ADD_FAILURE() << "frame " << got << ": " << json::serialize(frame).substr(0, 120);
        break;
      }
      // Slowly, so that the kernel takes each write in small pieces.
      if (++got % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  bool sending = true;
  // The && skips the remaining sends once one has failed.
  for (const std::string& d : sent) sending = sending && sender->send_msg(d);
  reading.join();
  EXPECT_TRUE(sending);
  EXPECT_EQ(got, sent.size());
}

TEST_F(Loopback, APingFloodThatNeverReadsIsClosedAndTheRoomGoesOn) {
  start();
  auto peer = client();
  peer->join(room_id());
  RawClient flooder(port_, {}, 4096);
  const std::string flooder_id = flooder.join(room_id());
  ASSERT_FALSE(flooder_id.empty());
  EXPECT_EQ(peer->read_json(), json::object({{"t", "join"}, {"id", flooder_id}}));

  std::string pings;
  // Opcode 0x9 is a WebSocket ping, which the protocol requires the other side to answer with a
  // pong. The frames carry no payload, so 10,000 of them make a small write that asks for many
  // answers.
  for (int i = 0; i < 10'000; ++i) pings += frame("", {.opcode = 0x9});
  std::size_t sent = 0;
  // Bounded: far more than its kernel buffers and its queue could hold as pongs.
  for (int round = 0; round < 2'000 && flooder.write(pings); ++round) sent += 10'000;
  // All 2,000 rounds would add up to 20,000,000 pings. A smaller sum means that a write failed, so
  // the connection ended before the flood did.
  EXPECT_LT(sent, std::size_t{20'000'000});
  EXPECT_EQ(peer->read_json(), json::object({{"t", "leave"}, {"id", flooder_id}}));

  // What reached the flooder before the end: far fewer answers than pings.
  std::size_t pongs = 0;
  while (const auto f = flooder.read_frame(1s)) pongs += f->opcode == 0xA;
  // Opcode 0xA is a pong. Answering each ping would bring the count close to `sent`; less than
  // half shows that the relay did not go on answering a client that does not read.
  EXPECT_LT(pongs, sent / 2);

  auto later = client();
  const std::string later_id = later->join(room_id());
  EXPECT_EQ(peer->read_json(), json::object({{"t", "join"}, {"id", later_id}}));
}

TEST_F(Loopback, AFloodIsReadAtItsRateWhileTheOthersGoAtOnce) {
  Settings settings;
  settings.message_rate = 50;
  settings.message_burst = 20;
  // Taking in 200 messages at 50 a second needs about 3.6 s, so with 60 s the flooder is slowed
  // down but never closed for it.
  settings.flood_close = 60s;
  start(settings);
  RawClient flooder(port_), quiet(port_), reader(port_);
  const std::string flooder_id = flooder.join(room_id());
  const std::string quiet_id = quiet.join(room_id());
  ASSERT_FALSE(reader.join(room_id()).empty());

  constexpr int count = 200;
  std::string burst;
  for (int n = 0; n < count; ++n) burst += frame(msg(std::to_string(n) + "."));
  const auto sent_at = Clock::now();
  ASSERT_TRUE(flooder.write(burst));
  // Past the burst the flood trickles in; the quiet member's message, sent
  // now, overtakes the rest of it.
  BurstReader flood(reader, 30);
  flood.run();
  // Thirty is ten past the burst of 20, so by now the flooder is being held to its rate and most
  // of its messages are still waiting.
  ASSERT_EQ(flood.got, 30u);
  ASSERT_TRUE(quiet.write(frame(msg("quiet"))));
  bool quiet_came = false;
  int after_quiet = 0;
  // The same reader goes on with a higher goal, so its order check continues from number 30.
  flood.want = count;
  // Frames are read here and not through run(), because take() would count the quiet member's
  // message as part of the flood.
  while (flood.got < flood.want) {
    const auto f = reader.read_frame(10s);
    ASSERT_TRUE(f) << flood.got;
    const json::object o = json::parse(f->payload).as_object();
    if (o.at("t") == "msg" && o.at("from").as_string() == quiet_id) {
      quiet_came = true;
      continue;
    }
    flood.take(f->payload);
    // Adds 1 for each flood message that arrives after the quiet one. Of the 170 left when it was
    // sent, more than 100 have to come behind it.
    after_quiet += quiet_came;
  }
  // The clock started before the write, so the time covers the whole flood. The bound is (200 - 20
  // - 1) * 1000 / 50 = 3580 ms.
  const auto took = Clock::now() - sent_at;
  EXPECT_TRUE(quiet_came);
  EXPECT_GT(after_quiet, 100);
  EXPECT_TRUE(flood.in_order);
  EXPECT_TRUE(flood.left.empty());  // held back, not closed
  // No faster than the rate allows past the burst.
  EXPECT_GE(took, std::chrono::milliseconds((count - 20 - 1) * 1000 / 50));
}

TEST_F(Loopback, ASocketThatKeepsPastItsRateIsClosedWith1008) {
  Settings settings;
  settings.message_rate = 20;
  settings.message_burst = 5;
  // At 20 a second the 1000 messages would take almost 50 s, so the flooder is still far over its
  // rate when the 200 ms are up.
  settings.flood_close = 200ms;
  start(settings);
  auto peer = client();
  const std::string peer_id = peer->join(room_id());
  RawClient flooder(port_);
  const std::string flooder_id = flooder.join(room_id());
  ASSERT_FALSE(flooder_id.empty());
  EXPECT_EQ(peer->read_json(), json::object({{"t", "join"}, {"id", flooder_id}}));

  std::string burst;
  for (int n = 0; n < 1000; ++n) burst += frame(msg("f"));
  ASSERT_TRUE(flooder.write(burst));
  std::optional<RawClient::ServerFrame> f;
  int delivered = 0;
  // Skips everything up to the close frame, opcode 0x8. If the connection ends without one, f is
  // empty and the next check fails.
  while ((f = flooder.read_frame()) && f->opcode != 0x8) {
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, close_payload(1008, "Too many messages"));
  json::object o;
  // Counts what the peer got until the first frame that is not a message, which has to be the
  // leave.
  for (o = peer->read_json(); o["t"] == "msg"; o = peer->read_json()) ++delivered;
  EXPECT_EQ(o, json::object({{"t", "leave"}, {"id", flooder_id}}));
  // The burst and a few more, far from the thousand.
  EXPECT_GE(delivered, 5);
  // Five pass at once, and 200 ms at 20 a second adds about four. The wide upper bound leaves room
  // for a slow machine.
  EXPECT_LT(delivered, 100);

  auto later = client();
  const std::string later_id = later->join(room_id());
  EXPECT_EQ(peer->read_json(), json::object({{"t", "join"}, {"id", later_id}}));
  ASSERT_TRUE(later->send_msg("the room goes on"));
  EXPECT_EQ(peer->read_json(), msg_from(later_id, "the room goes on"));
}

TEST_F(Loopback, ARequestHeadPastTheLimitIsAnswered431) {
  start();
  // Apart from its length the head is valid, so only the size can be the reason for the refusal.
  const std::string request =
      "GET /config.json HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'f') + "\r\n\r\n";
  RawClient big(port_, request);
  EXPECT_TRUE(big.answer().starts_with("HTTP/1.1 431 ")) << big.answer();
  EXPECT_TRUE(big.ends());
}

// The relay takes no request bodies: a head that could frame one, or that a
// proxy in front may read otherwise, gets 400 and the end of the connection,
// and what follows it is never answered as a second request.
TEST_F(Loopback, AHeadThatCouldFrameABodyIsAnswered400AndNothingBehindIt) {
  start();
  // Both heads stop short of the blank line, so that each case can add its own fields and end the
  // head itself.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // A complete request put behind each head. If the relay read on after the refusal, its answer
  // would appear as a second status line.
  const std::string behind = "GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Transfer-Encoding: gzip", get + "Transfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding: identity", get + "Transfer-Encoding: identity\r\n\r\n"},
      {"Transfer-Encoding: chunked, identity",
       get + "Transfer-Encoding: chunked, identity\r\n\r\n"},
      {"Transfer-Encoding: chunked", get + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"an empty Transfer-Encoding", get + "Transfer-Encoding:\r\n\r\n"},
      {"Transfer-Encoding and Content-Length",
       get + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"an upgrade with Transfer-Encoding",
       upgrade + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a body", get + "Content-Length: 5\r\n\r\nhello"},
      {"a body not sent yet", get + "Content-Length: 5\r\n\r\n"},
      {"two Content-Length fields", get + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n"},
      {"a Content-Length list", get + "Content-Length: 0, 0\r\n\r\n"},
      {"Content-Length fields that differ", get + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n"},
      {"a negative Content-Length", get + "Content-Length: -1\r\n\r\n"},
      {"a Content-Length that is not a number", get + "Content-Length: zero\r\n\r\n"},
      {"a folded line", get + "X-Folded: a\r\n b\r\n\r\n"},
      {"a line folded with a tab", get + "Accept: */*\r\n\tb\r\n\r\n"},
      {"a folded Content-Length", get + "Content-Length:\r\n 5\r\n\r\nhello"},
      {"a space before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n"},
  };
  for (const auto& [name, head] : table) {
    SCOPED_TRACE(name);
    RawClient client(port_, head + behind);
    EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 400 ")) << client.answer();
    EXPECT_NE(client.answer().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.ends());
    // Whatever still arrives after the first answer must not contain the start of another
    // response.
    EXPECT_EQ(client.rest().find("HTTP/1.1"), std::string::npos) << client.rest();
  }

  // A Content-Length of 0 frames no body: both requests are answered.
  RawClient sound(port_, get + "Content-Length: 0\r\n\r\n" + behind);
  EXPECT_TRUE(sound.answer().starts_with("HTTP/1.1 200 ")) << sound.answer();
  // This is the counterpart of the table: the connection stays open and the request behind is
  // answered with 200, so its silence above comes from the refused head and not from the request
  // itself.
  EXPECT_FALSE(sound.ends(200ms));
  EXPECT_NE(sound.rest().find("HTTP/1.1 200 "), std::string::npos);
  EXPECT_NE(sound.rest().find(R"({"iceServers":[],"pong":true})"), std::string::npos);
}

TEST_F(Loopback, ASocketThatDoesNotJoinInTimeIsClosed) {
  Settings settings;
  settings.join_timeout = 1s;
  start(settings);
  auto idle = client(), member = client();
  ASSERT_TRUE(idle->connected());
  const std::string member_id = member->join(room_id());
  ASSERT_FALSE(member_id.empty());

  // idle has finished its upgrade but sent no join, so the open WebSocket alone does not stop the
  // timer.
  EXPECT_EQ(idle->read().kind, Incoming::Kind::closed);
  // Past the time-out the member is still there.
  auto other = client();
  const std::string other_id = other->join(room_id());
  EXPECT_EQ(member->read_json(), json::object({{"t", "join"}, {"id", other_id}}));
}

TEST_F(Loopback, KeepAlivePingsCloseASocketThatStopsAnswering) {
  Settings settings;
  settings.ping_interval = 500ms;
  start(settings);
  // Both sockets stay open at this end, so the missing pongs are the only sign by which the relay
  // can tell them apart.
  auto alive = client(), gone = client();
  alive->join(room_id());
  const std::string gone_id = gone->join(room_id());
  EXPECT_EQ(alive->read_json()["t"], "join");

  // `alive` keeps reading, which answers the pings; `gone` never runs again.
  EXPECT_EQ(alive->read_json(), json::object({{"t", "leave"}, {"id", gone_id}}));
  auto later = client();
  const std::string later_id = later->join(room_id());
  EXPECT_EQ(alive->read_json(), json::object({{"t", "join"}, {"id", later_id}}));
}

TEST_F(Loopback, RequestHeadersMustArriveInTime) {
  Settings settings;
  settings.header_timeout = 200ms;
  start(settings);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  // The blank line that ends a request head is left out, so the relay keeps waiting for the rest.
  asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
  char byte = 0;
  boost::system::error_code read_ec;
  bool ended = false;
  // An asynchronous read lets run_for() bound the wait; a blocking read would hang the test if the
  // relay kept the connection open.
  socket.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
    read_ec = ec;
    ended = true;
  });
  io.run_for(5s);
  EXPECT_TRUE(ended);
  // End of file without a byte before it: the relay closes the connection in an orderly way and
  // sends no answer first.
  EXPECT_EQ(read_ec, asio::error::eof);
}

TEST_F(Loopback, ConfigJsonIsOpenToOtherOriginsAndNeverCached) {
  json::array ice;
  ice.emplace_back(json::parse(R"({"urls":["stun:stun.example:3478"]})"));
  start({}, ice);
  const auto res = http_request(port_, "/config.json", {{"Origin", "app://localhost"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_EQ((*res)[http::field::content_type], "application/json");
  EXPECT_EQ((*res)[http::field::access_control_allow_origin], "*");
  EXPECT_EQ((*res)[http::field::cache_control], "no-store");
  // Both sides are parsed, so the order of the keys does not matter here, unlike in the text
  // comparison further down.
  EXPECT_EQ(json::parse(res->body()),
            json::parse(R"({"iceServers":[{"urls":["stun:stun.example:3478"]}],"pong":true})"));

  // The default is an empty list.
  stop();
  // start() replaces relay_ and done_, so the first relay has to be stopped before this call. The
  // new one gets its own port, which port_ now holds.
  start();
  const auto plain = http_request(port_, "/config.json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body(), R"({"iceServers":[],"pong":true})");
}

TEST_F(Loopback, FilesComeAsBrotliOnlyWhenAccepted) {
  start();
  const embedded::Tables& tables = embedded::generated();
  // The path is looked up in the embedded table, so the test does not depend on what the front
  // end's build calls its files.
  const auto script = std::ranges::find_if(
      tables.files, [](const embedded::File& f) { return f.path.ends_with(".js"); });
  ASSERT_NE(script, tables.files.end()) << "the front end has no module";

  const auto br = http_request(port_, script->path, {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->result(), http::status::ok);
  EXPECT_EQ((*br)[http::field::content_encoding], "br");
  // The stored Brotli bytes go out unchanged; nothing is compressed for the request.
  EXPECT_EQ(br->body(), std::string(script->brotli.begin(), script->brotli.end()));
  EXPECT_TRUE((*br)[http::field::content_type].starts_with("text/javascript"));
  EXPECT_EQ((*br)["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(br->find("Content-Security-Policy"), br->end());

  // A client that takes only gzip gets the decompressed file with no Content-Encoding, just as if
  // it had asked for no compression.
  const auto plain = http_request(port_, script->path, {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find(http::field::content_encoding), plain->end());
  EXPECT_EQ(plain->body(), embedded::decompress(*script).value());
  EXPECT_EQ((*plain)["X-Content-Type-Options"], "nosniff");
}

TEST_F(Loopback, HtmlCarriesThePolicyAndUnknownPathsAnswerTheIndex) {
  start();
  const embedded::Tables& tables = embedded::generated();
  const embedded::File* index = tables.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Builds the expected script sources in the relay's own order: 'self', then the hashes, then the
  // page's sources. The header is compared as one string, so order and spacing count.
  std::string scripts = "'self'";
  for (const std::string_view h : tables.script_hashes) (scripts += ' ') += h;
  for (const std::string_view h : embedded::page_sources(tables, "/index.html"))
    (scripts += ' ') += h;
  const std::string policy =
      "default-src 'self'; script-src " + scripts +
      "; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
      "connect-src 'self' http: https: ws: wss:; object-src 'none'; base-uri 'none'; "
      "form-action 'none'";
  const std::string page = embedded::decompress(*index).value();

  // The query is ignored when the file is looked up, and an unknown path gets the index with 200
  // and not 404, even when it looks like a script.
  for (const std::string_view target :
       {"/", "/index.html", "/index.html?x=1", "/no/such/file.js"}) {
    SCOPED_TRACE(target);
    const auto res = http_request(port_, target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::ok);
    EXPECT_EQ(res->body(), page);
    EXPECT_TRUE((*res)[http::field::content_type].starts_with("text/html"));
    EXPECT_EQ((*res)["Content-Security-Policy"], policy);
    EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(Loopback, StopClosesEveryConnection) {
  start();
  auto a = client();
  ASSERT_FALSE(a->join(room_id()).empty());
  auto half_open = client();  // upgraded, never joined
  ASSERT_TRUE(half_open->connected());
  // Called here and not left to TearDown, because the clients have to outlive the relay to see how
  // it ended their connections.
  stop();
  EXPECT_EQ(a->read().kind, Incoming::Kind::closed);
  EXPECT_EQ(half_open->read().kind, Incoming::Kind::closed);
}

}  // namespace
}  // namespace zell::relay::test
