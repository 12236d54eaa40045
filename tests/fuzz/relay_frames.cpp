// The relay's frame reader and its join/msg handling.
//
// The input is a script for three clients of one registry. Each step is a
// control byte (bits 0-1: the client, bit 2: pause after every text message
// and hand the rest back, bit 3: the client drops its socket and comes back),
// a length byte, and that many bytes of the client's stream as it arrives.
// Whatever comes out is checked: text messages are UTF-8 by an independent
// check and within the limit, a failure names a proper close code, rooms
// never pass their capacity, and every frame the registry sends is sound
// JSON of the protocol, never a member's own message back to it.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <zell/relay/frame.hpp>
#include <zell/relay/protocol.hpp>
#include <zell/relay/registry.hpp>
#include <zell/relay/websocket.hpp>

#include "check.hpp"
#include "utf8_reference.hpp"

namespace {

using namespace zell::relay;
using zell::fuzz::broken;
using zell::fuzz::strict_utf8;

constexpr std::size_t max_message = 600;

struct Client;

struct World {
  Settings settings;
  std::uint64_t counter = 0;
  Registry registry;
  std::set<std::string> rooms;  // every room a join named
  std::unique_ptr<Client> clients[3];

  World();
};

Settings small_settings() {
  Settings s;
  s.max_message = max_message;
  s.room_capacity = 2;
  s.max_room_id = 8;
  s.remembered_ids = 4;
  return s;
}

struct Client final : ws::Reader::Sink, Outbox {
  explicit Client(World& w) : world(w) {}

  World& world;
  ws::Reader reader{max_message};
  Member member{*this};
  bool pause = false;

  bool on_text(std::string_view text) override {
    if (text.size() > max_message) broken("text past the limit");
    if (!strict_utf8(text)) broken("text that is not UTF-8 got through");
    boost::json::value storage;
    const auto parsed = protocol::parse(text, world.settings.max_room_id, storage);
    if (parsed) {
      if (const auto* join = std::get_if<protocol::Join>(&*parsed)) world.rooms.emplace(join->room);
    }
    world.registry.receive(member, text);
    for (const std::string& room : world.rooms) {
      if (world.registry.member_count(room) > world.settings.room_capacity) {
        broken("room past capacity");
      }
    }
    return !pause;
  }

  void on_ping(std::string_view payload) override {
    if (payload.size() > 125) broken("control frame past 125 bytes");
  }

  void send(const Frame& frame) override {
    const std::string_view wire = frame.wire();
    const auto b0 = static_cast<unsigned char>(wire[0]);
    if (b0 != 0x81) broken("registry frame is not one final text frame");
    if (!wire.ends_with(frame.text())) broken("wire form does not end with the text");
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(frame.text(), ec);
    if (ec || !v.is_object()) broken("registry frame is not a JSON object");
    const auto& o = v.get_object();
    const auto* t = o.if_contains("t");
    if (!t || !t->is_string()) broken("registry frame without t");
    const std::string_view type = t->get_string();
    if (type == "msg") {
      if (!member.joined()) broken("msg to a socket outside any room");
      if (o.at("from").as_string() == member.id()) broken("msg back to its sender");
    } else if (type == "pong") {
      if (!member.joined()) broken("pong to a socket outside any room");
      if (o.size() != 1) broken("pong carries more than its type");
    } else if (type != "welcome" && type != "join" && type != "leave" && type != "error") {
      broken("unknown frame type");
    }
  }
};

World::World()
    : settings(small_settings()), registry(settings, [this](std::span<unsigned char> out) {
        // Few distinct ids, so that collisions and the "busy" path come up.
        const auto v = static_cast<unsigned char>(counter++ % 5);
        std::memset(out.data(), v, out.size());
      }) {
  for (auto& c : clients) c = std::make_unique<Client>(*this);
}

void feed(Client& c, std::string chunk) {
  std::span<char> rest(chunk.data(), chunk.size());
  while (!rest.empty() && c.reader.state() == ws::Reader::State::open) {
    const std::size_t used = c.reader.feed(rest, c);
    if (used > rest.size()) broken("reader used more than it was given");
    if (c.reader.state() == ws::Reader::State::open && used < rest.size() && !c.pause) {
      broken("reader stopped early without a pause");
    }
    if (used == 0 && c.reader.state() == ws::Reader::State::open) broken("reader made no progress");
    rest = rest.subspan(used);
  }
  if (c.reader.state() == ws::Reader::State::failed) {
    const std::uint16_t code = c.reader.close_code();
    if (code != 1002 && code != 1007 && code != 1009) broken("failure with an odd close code");
  }
  if (c.reader.state() == ws::Reader::State::closed &&
      !ws::valid_close_code(c.reader.close_code())) {
    broken("close echoed with an invalid code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World world;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    at += 2;
    auto& slot = world.clients[control & 3 ? (control & 3) - 1 : 0];
    if (control & 8) {
      world.registry.leave(slot->member);
      slot = std::make_unique<Client>(world);
    }
    slot->pause = (control & 4) != 0;
    if (slot->reader.state() == ws::Reader::State::open) {
      feed(*slot, std::string(reinterpret_cast<const char*>(data + at), length));
    } else {
      world.registry.leave(slot->member);  // a failed socket goes, as the relay closes it
    }
    at += length;
  }
  return 0;
}
