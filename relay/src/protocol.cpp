#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <string>
#include <zell/relay/protocol.hpp>

namespace zell::relay::protocol {
namespace json = boost::json;

namespace {

bool is_base64url(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const json::string* string_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

Frame build(json::object o) {
  return Frame(json::serialize(o));
}

// Appends `s` as a JSON string, quotes and escapes as the serializer writes them.
void append_string(std::string& out, std::string_view s) {
  thread_local json::serializer sr;
  sr.reset(s);
  while (!sr.done()) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + s.size() + 64, [&](char* buf, std::size_t size) {
      return at + sr.read(buf + at, size - at).size();
    });
  }
}

}  // namespace

std::optional<ClientFrame> parse(std::string_view text, std::size_t max_room_id,
                                 json::value& storage) {
  json::error_code ec;
  // Parsed into the caller's memory resource, which may be a scratch buffer.
  storage = json::parse(text, ec, storage.storage());
  if (ec) return std::nullopt;
  const json::object* o = storage.if_object();
  if (!o) return std::nullopt;
  const json::string* t = string_field(*o, "t");
  if (!t) return std::nullopt;

  if (*t == "join") {
    const json::string* room = string_field(*o, "room");
    if (!room || room->empty() || room->size() > max_room_id || !is_base64url(*room)) {
      return std::nullopt;
    }
    return Join{*room};
  }
  if (*t == "msg") {
    const json::string* d = string_field(*o, "d");
    if (!d) return std::nullopt;
    Msg msg{std::nullopt, *d};
    if (const json::value* to = o->if_contains("to"); to && !to->is_null()) {
      if (!to->is_string()) return std::nullopt;
      msg.to = to->get_string();
    }
    return msg;
  }
  return std::nullopt;
}

Frame welcome(std::string_view id, std::span<const std::string_view> peers) {
  json::array list;
  list.reserve(peers.size());
  for (const std::string_view p : peers) list.emplace_back(p);
  return build({{"t", "welcome"}, {"id", id}, {"peers", std::move(list)}});
}

Frame joined(std::string_view id) {
  return build({{"t", "join"}, {"id", id}});
}

Frame left(std::string_view id) {
  return build({{"t", "leave"}, {"id", id}});
}

Frame error(std::string_view code) {
  return build({{"t", "error"}, {"code", code}});
}

// The hot path: written straight into a reused buffer, in the order and form
// the serializer gives {"t":"msg","from":…,"d":…}.
Frame message(std::string_view from, std::string_view d) {
  thread_local std::string out;
  out.assign(R"({"t":"msg","from":)");
  append_string(out, from);
  out += R"(,"d":)";
  append_string(out, d);
  out += '}';
  return Frame(out);
}

}  // namespace zell::relay::protocol
