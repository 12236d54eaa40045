#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>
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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Printable ASCII but the quote and the backslash: a JSON string's bytes as
// they are, and as the serializer writes them back.
bool is_plain(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  // Signed bytes: below 0x20 takes in everything from 0x80 up as well.
  const __m128i low = _mm_set1_epi8(0x20), high = _mm_set1_epi8(0x7E);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmpgt_epi8(x, high)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The common "msg" read without a parse tree. Only a flat object of plain
// strings (and a null "to") with each key once is taken here; anything else,
// valid or not, is left to the full parser, so the answer never differs.
class QuickMsg {
 public:
  explicit QuickMsg(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Msg> read() {
    std::optional<std::string_view> t, d, to;
    bool null_to = false;
    skip_space();
    if (!take('{')) return std::nullopt;
    do {
      skip_space();
      const auto key = string();
      skip_space();
      if (!key || !take(':')) return std::nullopt;
      skip_space();
      std::optional<std::string_view>* slot = *key == "t"    ? &t
                                              : *key == "d"  ? &d
                                              : *key == "to" ? &to
                                                             : nullptr;
      if (!slot || *slot || (slot == &to && null_to)) return std::nullopt;
      if (slot == &to && literal("null")) {
        null_to = true;
      } else if (!(*slot = string())) {
        return std::nullopt;
      }
      skip_space();
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip_space();
    if (p_ != end_ || t != "msg" || !d) return std::nullopt;
    return Msg{to, *d, true};
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const char* begin = p_;
    const void* quote = std::memchr(begin, '"', end_ - begin);
    if (!quote) return std::nullopt;
    p_ = static_cast<const char*>(quote);
    const std::string_view s(begin, p_++ - begin);
    if (!is_plain(s)) return std::nullopt;
    return s;
  }

  const char* p_;
  const char* end_;
};

const json::string* string_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

Frame build(json::object o) {
  return Frame(json::serialize(o));
}

// Appends `s` as a JSON string, quotes and escapes as the serializer writes them.
void append_string(std::string& out, std::string_view s) {
  if (is_plain(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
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
  if (auto msg = QuickMsg(text).read()) return *msg;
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
  if (*t == "ping") return Ping{};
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

Frame pong() {
  return build({{"t", "pong"}});
}

// In the order and form the serializer gives {"t":"msg","from":…,"d":…}. The
// hot path, plain strings, is copied once straight into the frame.
Frame message(std::string_view from, std::string_view d, bool d_plain) {
  if (d_plain && is_plain(from)) {
    return Frame::text_of({R"({"t":"msg","from":")", from, R"(","d":")", d, R"("})"});
  }
  thread_local std::string out;
  out.assign(R"({"t":"msg","from":)");
  append_string(out, from);
  out += R"(,"d":)";
  append_string(out, d);
  out += '}';
  return Frame(out);
}

}  // namespace zell::relay::protocol
