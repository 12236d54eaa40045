// A native reference relay for the benchmark: the zell protocol ("join",
// "msg", "welcome", "join", "leave", "error") with the same limits, on
// uWebSockets and uSockets. One thread. Frames for a socket are gathered
// during a loop turn and written after it in one corked write, each outgoing
// frame serialised once for all its recipients.
//
//   relay-uws [--listen HOST:PORT]   (default 127.0.0.1:0)
// Prints "uws listening on http://HOST:PORT" once it listens.
#include <App.h>
#include <sys/random.h>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {
namespace json = boost::json;

// Counts the members already in the room: the sixteenth join succeeds, and the seventeenth gets
// the "full" error.
constexpr std::size_t room_capacity = 16;
constexpr std::size_t max_room_id = 64;
constexpr unsigned max_message = 64 * 1024;
// Limit in bytes, 1 MiB, on what may wait unsent for one socket. With closeOnBackpressureLimit
// set, a reader that falls further behind is disconnected, so it cannot make the relay's memory
// grow without end.
constexpr unsigned max_send_queue = 1024 * 1024;
constexpr std::size_t id_length = 16;

struct Room;

// Per-connection state, held in the socket's user data. room stays null until a join succeeds, and
// join and on_message both use that to tell whether the socket is in a room.
struct Member {
  Room* room = nullptr;
  // Not null-terminated: read it through relay_id(), which supplies the length.
  char id[id_length] = {};
  // This turn's frames for the socket: a chain through Turn::entries.
  std::int32_t first = -1;
  std::int32_t last = -1;
  // Index of this socket in Turn::dirty, or -1 when nothing is queued for it.
  std::int32_t dirty_slot = -1;

  std::string_view relay_id() const { return {id, id_length}; }
};

using Socket = uWS::WebSocket<false, true, Member>;

// key repeats the map's key so that on_close can erase the room from a Room pointer alone. The
// member pointers are not owned; on_close takes each one out when its socket closes.
struct Room {
  std::string key;
  std::vector<Socket*> members;
};

// What one loop turn has to write. Frames live until the turn's writes are
// done; each socket holds a chain of entries pointing at them.
struct Turn {
  // One frame for one recipient, with next as the index of that socket's following entry, or -1 at
  // the end. A message to 15 others costs one string in frames and 15 entries. Indexes stay valid
  // when the vector grows, as pointers would not.
  struct Entry {
    std::string_view frame;
    std::int32_t next;
  };
  // A deque, because appending to it never moves the strings already there, and the views handed
  // out by keep() point into them.
  std::deque<std::string> frames;
  std::vector<Entry> entries;
  std::vector<Socket*> dirty;

  std::string_view keep(std::string frame) { return frames.emplace_back(std::move(frame)); }

  // Appends to the socket's chain in constant time. Frames queued for A, B, A take entries 0, 1,
  // 2: A gets first 0 and last 2, entry 0 links to 2, and A is in dirty only once. The frame's
  // bytes must last until flush() ends, so pass a kept frame or a literal.
  void queue(Socket* ws, std::string_view frame) {
    Member& m = *ws->getUserData();
    const auto at = static_cast<std::int32_t>(entries.size());
    entries.push_back({frame, -1});
    if (m.last >= 0) {
      entries[static_cast<std::size_t>(m.last)].next = at;
    } else {
      m.first = at;
      m.dirty_slot = static_cast<std::int32_t>(dirty.size());
      dirty.push_back(ws);
    }
    m.last = at;
  }

  void forget(Member& m) {
    // The slot is blanked instead of removed, since removal would shift the slots that other
    // members have recorded.
    if (m.dirty_slot >= 0) dirty[static_cast<std::size_t>(m.dirty_slot)] = nullptr;
    m.first = m.last = m.dirty_slot = -1;
  }

  // One corked write per socket. A close during the writes may queue more
  // ("leave"), so this runs until nothing is left.
  void flush() {
    std::vector<Socket*> now;
    while (!dirty.empty()) {
      now.swap(dirty);
      dirty.clear();
      for (Socket* ws : now) {
        if (!ws) continue;
        Member& m = *ws->getUserData();
        std::int32_t at = m.first;
        // Reset before writing, so that a frame queued for this socket in the meantime starts a
        // new chain and a new dirty slot for the next round. The old chain is still reachable
        // through at.
        m.first = m.last = m.dirty_slot = -1;
        ws->cork([&] {
          for (; at >= 0; at = entries[static_cast<std::size_t>(at)].next) {
            ws->send(entries[static_cast<std::size_t>(at)].frame, uWS::OpCode::TEXT);
          }
        });
      }
      now.clear();
    }
    // Cleared only once no round is left, because chains queued during the writes share these
    // entries and frames.
    entries.clear();
    frames.clear();
  }
};

std::unordered_map<std::string, Room> rooms;
Turn turn;

bool is_room_id(std::string_view s) {
  if (s.empty() || s.size() > max_room_id) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// 12 random bytes in base64url: 16 characters.
void fresh_id(const Room& room, char* out) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (;;) {
    unsigned char raw[12];
    if (getrandom(raw, sizeof raw, 0) != sizeof raw) std::abort();
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t v =
          (std::uint32_t{raw[3 * i]} << 16) | (std::uint32_t{raw[3 * i + 1]} << 8) | raw[3 * i + 2];
      // Three bytes give four characters, highest six bits first: FF 00 01 yields indexes 63, 48,
      // 0, 1, which is "_wAB".
      for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = alphabet[(v >> (18 - 6 * k)) & 63];
    }
    const std::string_view id(out, id_length);
    bool taken = false;
    // The new member is not in room.members yet, so its id is not compared with itself.
    for (Socket* s : room.members) taken = taken || s->getUserData()->relay_id() == id;
    if (!taken) return;
  }
}

// Builds an object such as {"t":"join","id":"..."}. The value goes in unescaped, which suits relay
// ids because their alphabet has nothing that JSON must escape.
std::string simple(std::string_view type, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(32 + value.size());
  out.append(R"({"t":")").append(type).append(R"(",")").append(key).append(R"(":")");
  out.append(value).append("\"}");
  return out;
}

void join(Socket* ws, std::string_view id) {
  Member& me = *ws->getUserData();
  if (me.room || !is_room_id(id)) return;
  Room& room = rooms.try_emplace(std::string(id)).first->second;
  // Room ids are never empty, so an empty key marks a room that try_emplace has just created.
  if (room.key.empty()) room.key = id;
  if (room.members.size() >= room_capacity) {
    // A literal needs no keep(). me.room is still null here, so the client may try another room on
    // the same connection.
    turn.queue(ws, R"({"t":"error","code":"full"})");
    return;
  }
  fresh_id(room, me.id);
  std::string welcome = R"({"t":"welcome","id":")";
  welcome.append(me.relay_id()).append(R"(","peers":[)");
  // Runs before the newcomer is added, so peers lists only those who were there first, and the
  // "join" below goes only to them.
  for (std::size_t i = 0; i < room.members.size(); ++i) {
    welcome.append(i ? ",\"" : "\"")
        .append(room.members[i]->getUserData()->relay_id())
        .append("\"");
  }
  welcome.append("]}");
  turn.queue(ws, turn.keep(std::move(welcome)));
  const std::string_view hello = turn.keep(simple("join", "id", me.relay_id()));
  for (Socket* other : room.members) turn.queue(other, hello);
  room.members.push_back(ws);
  // Pointers to unordered_map elements survive a rehash, so this one holds until the room is
  // erased.
  me.room = &room;
}

void relay(Socket* ws, const json::string& d, const json::string* to) {
  Member& me = *ws->getUserData();
  std::string out = R"({"t":"msg","from":")";
  out.append(me.relay_id()).append(R"(","d":)");
  // serialize() adds the quotes and escapes again, so d was left unquoted in the text above.
  out.append(json::serialize(d)).append("}");
  const std::string_view frame = turn.keep(std::move(out));
  for (Socket* other : me.room->members) {
    if (other == ws) continue;
    // An addressed message goes to the one member with that id. If nobody in the room has it,
    // nothing is sent and the sender is not told.
    if (to && other->getUserData()->relay_id() != std::string_view(*to)) continue;
    turn.queue(other, frame);
    if (to) return;
  }
}

void on_message(Socket* ws, std::string_view text, uWS::OpCode op) {
  if (op != uWS::OpCode::TEXT) return;
  // Parsed into a scratch buffer: no heap work for a frame that fits.
  alignas(std::max_align_t) static unsigned char scratch[max_message + 16 * 1024];
  // The parsed value lives in scratch, which the next message reuses, so anything kept beyond this
  // call must be copied, as join and relay do.
  json::monotonic_resource memory(scratch, sizeof scratch);
  json::error_code ec;
  const json::value v = json::parse(text, ec, &memory);
  if (ec || !v.is_object()) return;
  const json::object& f = v.get_object();
  const json::value* t = f.if_contains("t");
  if (!t || !t->is_string()) return;
  if (t->get_string() == "join") {
    const json::value* room = f.if_contains("room");
    if (room && room->is_string()) join(ws, room->get_string());
  } else if (t->get_string() == "msg") {
    if (!ws->getUserData()->room) return;
    const json::value* d = f.if_contains("d");
    if (!d || !d->is_string()) return;
    const json::value* to = f.if_contains("to");
    // A null "to" counts as absent and means everyone else in the room; any other non-string drops
    // the message.
    if (to && !to->is_null() && !to->is_string()) return;
    relay(ws, d->get_string(), to && to->is_string() ? &to->get_string() : nullptr);
  }
}

void on_close(Socket* ws) {
  Member& me = *ws->getUserData();
  // Done first, and also for a socket without a room, which may have an error frame queued: dirty
  // must not keep a pointer to a closed socket.
  turn.forget(me);
  Room* room = me.room;
  if (!room) return;
  me.room = nullptr;
  std::erase(room->members, ws);
  if (room->members.empty()) {
    // The last member takes the room with it, so room dangles from here on. A later join with the
    // same id starts afresh.
    rooms.erase(room->key);
    return;
  }
  const std::string_view bye = turn.keep(simple("leave", "id", me.relay_id()));
  for (Socket* other : room->members) turn.queue(other, bye);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto colon = value.rfind(':');
      if (colon == std::string_view::npos) {
        std::fprintf(stderr, "--listen takes HOST:PORT\n");
        return 2;
      }
      host = value.substr(0, colon);
      port = std::atoi(std::string(value.substr(colon + 1)).c_str());
    } else {
      std::fprintf(stderr, "usage: relay-uws [--listen HOST:PORT]\n");
      return 2;
    }
  }

  // Handlers only queue frames; this is what sends them. The first argument is just the key the
  // handler is registered under.
  uWS::Loop::get()->addPostHandler(&turn, [](uWS::Loop*) { turn.flush(); });
  uWS::App()
      .ws<Member>("/ws", {.compression = uWS::DISABLED,
                          .maxPayloadLength = max_message,
                          .idleTimeout = 60,
                          .maxBackpressure = max_send_queue,
                          .closeOnBackpressureLimit = true,
                          .message = on_message,
                          .close = [](Socket* ws, int, std::string_view) { on_close(ws); }})
      .any("/*", [](auto* res, auto*) { res->writeStatus("404 Not Found")->end("Not found\n"); })
      .listen(host, port,
              [&](us_listen_socket_t* listener) {
                if (!listener) {
                  std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port);
                  std::exit(1);
                }
                // With port 0 the system picks a free port, so the real one is read back for
                // whoever parses the line below.
                const int bound = us_socket_local_port(0, reinterpret_cast<us_socket_t*>(listener));
                std::printf("uws listening on http://%s:%d\n", host.c_str(), bound);
                std::fflush(stdout);
              })
      .run();
}
