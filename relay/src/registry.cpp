/*
 * Keeps the rooms of one loop and passes frames between their members. receive() parses a text and
 * hands it to join(), forward() or the shared pong; leave() takes a member out and ends the room
 * once it is empty. A room and its members point at each other, Room::members one way and
 * Member::room_ the other, so both sides change together in join() and leave(). depart() and
 * adopt() carry a whole room from one registry to another, with Member::registry_ null in between.
 */
#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>
#include <zell/relay/protocol.hpp>
#include <zell/relay/registry.hpp>

namespace zell::relay {

// The member pointers own nothing. A joined Member takes itself out through leave() in its
// destructor, which keeps this list from dangling.
struct Room {
  std::string id;
  std::vector<Member*> members;  // in joining order
  // Ids handed out here, oldest first. Searched one by one: joins are rare
  // and a plain list costs a room little memory.
  std::vector<RelayId> issued;
  std::uint64_t frames = 0;  // sent since the loop last looked

  Member* find(std::string_view id) const {
    for (Member* m : members) {
      if (m->id() == id) return m;
    }
    return nullptr;
  }
};

namespace {

// With 96 random bits one collision already means a broken random source.
constexpr int id_attempts = 8;

// Turns three bytes at a time into four characters, so random_bytes must be a multiple of three:
// 96 bits are 12 bytes and give 16 characters. The bytes 0, 0, 1 make v = 1, whose four 6-bit
// groups are 0, 0, 0, 1, written "AAAB".
RelayId encode(std::span<const unsigned char, RelayId::random_bytes> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  RelayId id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id.chars[out++] = alphabet[(v >> shift) & 63];
  }
  return id;
}

}  // namespace

RandomBytes system_random() {
  return [](std::span<unsigned char> out) { arc4random_buf(out.data(), out.size()); };
}

// registry_ is null for a member that never joined, has left, or outlived its registry, and then
// there is nothing to undo.
Member::~Member() {
  if (registry_) registry_->leave(*this);
}

// The full and pong frames are the same for all members, so they are built once and sent again and
// again. The scratch buffer leaves 16 KiB beyond the largest message for the parsed tree.
Registry::Registry(const Settings& settings, RandomBytes random)
    : settings_(settings),
      random_(std::move(random)),
      scratch_size_(settings.max_message + 16 * 1024),
      scratch_(new unsigned char[scratch_size_]),
      full_(protocol::error("full")),
      pong_(protocol::pong()) {}

Registry::~Registry() {
  // Members that outlive the registry must not reach back into it.
  for (auto& [name, room] : rooms_) {
    for (Member* m : room->members) {
      m->registry_ = nullptr;
      m->room_ = nullptr;
    }
  }
}

void Registry::receive(Member& member, std::string_view text) {
  // Every frame is parsed into the same buffer: no allocation for one that fits.
  boost::json::monotonic_resource memory(scratch_.get(), scratch_size_);
  const boost::json::storage_ptr parsed_in(&memory);
  boost::json::value storage(parsed_in);
  const auto frame = protocol::parse(text, settings_.max_room_id, storage);
  if (!frame) return;
  if (const auto* join_frame = std::get_if<protocol::Join>(&*frame)) {
    join(member, join_frame->room);
  } else if (const auto* msg = std::get_if<protocol::Msg>(&*frame)) {
    // A message from a member without a room is dropped inside forward(), so no check is needed
    // here.
    forward(member, *msg);
  } else if (member.joined()) {
    member.out_->send(pong_);
  }
}

// Looks through the current members as well as the issued list: join() trims that list, so a
// member who stays long may hold an id that is no longer in it.
std::optional<RelayId> Registry::fresh_id(const Room& room) {
  std::array<unsigned char, RelayId::random_bytes> bytes;
  for (int attempt = 0; attempt < id_attempts; ++attempt) {
    random_(bytes);
    const RelayId id = encode(bytes);
    if (std::find(room.issued.begin(), room.issued.end(), id) == room.issued.end() &&
        !room.find(id.view())) {
      return id;
    }
  }
  return std::nullopt;
}

// Enters the member in the room, creating the room if needed. The checks that can turn the member
// away come before anything about the member changes, so a refused one stays unjoined.
Registry::JoinResult Registry::join(Member& member, std::string_view room_id) {
  if (member.joined()) return JoinResult::already_joined;

  auto it = rooms_.find(room_id);
  // Remembered so that a room made by this call can be taken away again if no id is found for its
  // first member.
  const bool created = it == rooms_.end();
  if (created) {
    auto room = std::make_unique<Room>();
    room->id = room_id;
    it = rooms_.emplace(std::string(room_id), std::move(room)).first;
  }
  Room& room = *it->second;

  if (room.members.size() >= settings_.room_capacity) {
    member.out_->send(full_);
    return JoinResult::full;
  }
  const std::optional<RelayId> id = fresh_id(room);
  if (!id) {
    if (created) {
      rooms_.erase(it);
      // The room is already out of the map when the callback runs. room_id belongs to the caller,
      // so erasing the room does not touch it.
      if (ended_) ended_(room_id);
    }
    member.out_->send(protocol::error("busy"));
    return JoinResult::no_id;
  }

  room.issued.push_back(*id);
  if (room.issued.size() > settings_.remembered_ids) {
    // Drops the oldest ids and keeps the newest remembered_ids. With a limit of 3 and 4 ids in the
    // list, begin to end - 3 is one entry.
    room.issued.erase(room.issued.begin(),
                      room.issued.end() - static_cast<std::ptrdiff_t>(settings_.remembered_ids));
  }

  // Collected before the newcomer is added, so the welcome names the others and not the member
  // itself. The views point into the members' own ids.
  std::vector<std::string_view> peers;
  peers.reserve(room.members.size());
  for (const Member* m : room.members) peers.push_back(m->id());

  // Set before the welcome is built, because that frame carries member.id().
  member.id_ = *id;
  member.room_ = &room;
  member.registry_ = this;
  member.out_->send(protocol::welcome(member.id(), peers));

  const Frame hello = protocol::joined(member.id());
  // The newcomer joins the list after this loop and so gets no notice of its own arrival. The same
  // frame goes to each of the others.
  for (Member* m : room.members) m->out_->send(hello);
  room.members.push_back(&member);
  return JoinResult::joined;
}

// Sends to one member when the message names a target, else to all but the sender. A target that
// is unknown, or is the sender, is dropped without an answer.
void Registry::forward(Member& from, const protocol::Msg& msg) {
  Room* room = from.room_;
  if (!room) return;
  if (msg.to) {
    Member* target = room->find(*msg.to);
    if (!target || target == &from) return;
    target->out_->send(protocol::message(from.id(), msg.d, msg.plain));
    ++room->frames;
    return;
  }
  if (room->members.size() < 2) return;
  // frames counts deliveries, not messages: one message to a room of five adds 4.
  room->frames += room->members.size() - 1;
  const Frame frame = protocol::message(from.id(), msg.d, msg.plain);
  for (Member* m : room->members) {
    if (m != &from) m->out_->send(frame);
  }
}

// May be called twice: the first call clears room_, and the second returns at once. Sessions call
// it when they close, and the Member destructor may follow.
void Registry::leave(Member& member) {
  Room* room = member.room_;
  if (!room) return;
  member.room_ = nullptr;
  member.registry_ = nullptr;
  std::erase(room->members, &member);
  if (room->members.empty()) {
    // The name alone is not enough. After depart() a new room may have been opened here under the
    // same name, and comparing the pointers keeps it from being erased in place of the departed
    // one.
    const auto it = rooms_.find(std::string_view(room->id));
    if (it == rooms_.end() || it->second.get() != room) return;  // never adopted here
    // The name is moved out first, since erasing the entry destroys the Room that holds it and the
    // callback still needs it.
    const std::string id = std::move(room->id);
    rooms_.erase(it);
    if (ended_) ended_(id);
    return;
  }
  // The leaver is already off the list, so the notice goes to those who stay.
  const Frame bye = protocol::left(member.id_.view());
  for (Member* m : room->members) m->out_->send(bye);
}

// Defined here because deleting a Room needs its full type, which this source file defines.
void Registry::Departure::Drop::operator()(Room* room) const {
  delete room;
}

// Takes a room out without ending it: nobody is told, and the members keep their room_ and ids. An
// unknown name gives an empty Departure.
Registry::Departure Registry::depart(std::string_view room_id) {
  Departure out;
  const auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return out;
  // Ownership must pass to the Departure before the erase, which would otherwise destroy the room.
  out.room.reset(it->second.release());
  rooms_.erase(it);
  out.members.reserve(out.room->members.size());
  for (Member* m : out.room->members) {
    m->registry_ = nullptr;  // in no registry's hands until adopted
    out.members.push_back(m->out_);
  }
  return out;
}

// Puts a departed room into this registry. If there is no room to take, or one of that name exists
// here, it returns false and leaves the departure as it was, still owning its room.
bool Registry::adopt(Departure& departure) {
  Room* room = departure.room.get();
  if (!room || rooms_.contains(std::string_view(room->id))) return false;
  std::string id = room->id;
  rooms_.emplace(std::move(id), std::unique_ptr<Room>(departure.room.release()));
  for (Member* m : room->members) m->registry_ = this;
  return true;
}

void Registry::take_work(std::vector<RoomWork>& out) {
  out.clear();
  for (auto& [id, room] : rooms_) {
    // Reading a count also sets it to zero, so a delivery is reported in one call and not again in
    // the next. Rooms without traffic since then are left out.
    if (room->frames > 0) out.push_back({room->id, std::exchange(room->frames, 0)});
  }
}

std::size_t Registry::member_count(std::string_view room) const {
  const auto it = rooms_.find(room);
  return it == rooms_.end() ? 0 : it->second->members.size();
}

}  // namespace zell::relay
