// Rooms and their members: the relay's whole protocol, with no sockets in it.
// A socket owns a Member and feeds it the text messages it reads; whatever the
// registry answers goes to that socket's Outbox. One registry belongs to one
// event loop and is not locked.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <zell/relay/frame.hpp>
#include <zell/relay/settings.hpp>

namespace zell::relay {

namespace protocol {
struct Msg;
}

class Registry;
struct Room;

// Room ids as keys: a lookup takes a string_view and builds no string.
struct RoomIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using ByRoomId = std::unordered_map<std::string, T, RoomIdHash, std::equal_to<>>;

// 16 base64url characters carrying 96 random bits.
struct RelayId {
  static constexpr std::size_t random_bytes = 12;
  std::array<char, 16> chars{};

  std::string_view view() const { return {chars.data(), chars.size()}; }
  friend bool operator==(const RelayId&, const RelayId&) = default;
};

// One socket's place in the protocol: not yet joined, or in one room under a
// relay id. Leaves its room when destroyed.
class Member {
 public:
  explicit Member(Outbox& out) : out_(&out) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member();

  bool joined() const { return room_ != nullptr; }
  // Empty until joined.
  std::string_view id() const { return joined() ? id_.view() : std::string_view{}; }

 private:
  friend class Registry;
  Outbox* out_;
  Registry* registry_ = nullptr;
  Room* room_ = nullptr;
  RelayId id_;
};

using RandomBytes = std::function<void(std::span<unsigned char>)>;

// Bytes from the system's random source.
RandomBytes system_random();

class Registry {
 public:
  enum class JoinResult { joined, full, already_joined, no_id };

  explicit Registry(const Settings& settings, RandomBytes random = system_random());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // One text message from the member's socket. Anything malformed, a "msg"
  // or "ping" before the "join" and a second "join" are dropped without an
  // answer; a "ping" after it is answered "pong" to that socket alone.
  void receive(Member& member, std::string_view text);

  // The steps receive() takes, for callers that have parsed the frame already.
  JoinResult join(Member& member, std::string_view room);
  // To the member `to`, or without it to every other member; never back to
  // the sender. An unknown `to` is dropped.
  void forward(Member& from, const protocol::Msg& msg);
  // The socket is gone: the others of its room hear "leave". Safe to repeat.
  void leave(Member& member);

  std::size_t room_count() const { return rooms_.size(); }

  // A room that moves to another loop's registry goes as a whole: its
  // members keep their ids and hear nothing of the move.
  struct Departure {
    struct Drop {
      void operator()(Room* room) const;
    };
    std::unique_ptr<Room, Drop> room;
    std::vector<Outbox*> members;
  };
  // Out of this registry, with the outboxes of its members; empty when the
  // room is not here.
  Departure depart(std::string_view room);
  // Takes in a room from another registry. False when a room of that id is
  // here already; the room then stays with the caller.
  bool adopt(Departure& departure);
  // The frames each room has sent since the last call, for rooms that sent
  // any, into `out` (emptied first; its room is kept from call to call).
  struct RoomWork {
    std::string_view room;
    std::uint64_t frames;
  };
  void take_work(std::vector<RoomWork>& out);
  // Told whenever a room ends here, because its last member left.
  void on_room_ended(std::function<void(std::string_view)> ended) { ended_ = std::move(ended); }
  // Members of a room, 0 when it does not exist.
  std::size_t member_count(std::string_view room) const;

 private:
  std::optional<RelayId> fresh_id(const Room& room);

  Settings settings_;
  RandomBytes random_;
  std::size_t scratch_size_;
  std::unique_ptr<unsigned char[]> scratch_;  // parsing room for receive()
  ByRoomId<std::unique_ptr<Room>> rooms_;
  Frame full_;
  Frame pong_;
  std::function<void(std::string_view)> ended_;
};

}  // namespace zell::relay
