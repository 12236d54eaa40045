// The relay's frames: reading what a client sends, building what it answers.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <zell/relay/frame.hpp>

namespace zell::relay::protocol {

// {"t":"join","room":…}
struct Join {
  std::string_view room;
};

// {"t":"msg","to":…,"d":…}; without `to` (or with null) it goes to the whole room.
struct Msg {
  std::optional<std::string_view> to;
  std::string_view d;
  // `d` is printable ASCII without quotes or backslashes: it goes out as it is.
  bool plain = false;
};

// {"t":"ping"}: answered {"t":"pong"} on the same socket, after everything
// it sent before, so that a page whose engine hides WebSocket pings can tell
// a live path from a dead one.
struct Ping {};

using ClientFrame = std::variant<Join, Msg, Ping>;

// Reads one text message from a client. The views point into `text` or into
// `storage`, which is parsed with its own memory resource. Not
// JSON, not an object, an unknown or missing `t`, a field of the wrong type or
// a room id that is not 1 to `max_room_id` base64url characters: nullopt.
std::optional<ClientFrame> parse(std::string_view text, std::size_t max_room_id,
                                 boost::json::value& storage);

Frame welcome(std::string_view id, std::span<const std::string_view> peers);
Frame joined(std::string_view id);
Frame left(std::string_view id);
Frame error(std::string_view code);
Frame pong();
Frame message(std::string_view from, std::string_view d, bool d_plain = false);

}  // namespace zell::relay::protocol
