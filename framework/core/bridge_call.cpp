// A call of the page's bridge as a backend receives it: texts to be read
// into the request the core routes.
#include <array>
#include <boost/json/parse.hpp>
#include <cctype>

#include "fw/platform.hpp"

namespace fw {

namespace {

// Strict base64 with padding, as the page's btoa writes it; nothing when the
// text is not that.
std::optional<std::string> base64_bytes(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with('=')) {
    pad = 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const std::size_t v = alphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  // The last group: 2 or 3 characters for 1 or 2 bytes, with zero bits past them.
  if (pad == 2) {
    if ((bits & 0xF) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 4);
  } else if (pad == 1) {
    if ((bits & 0x3) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

Headers header_fields(std::string_view json) {
  Headers out;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(json, ec);
  if (ec || !parsed.is_object()) return out;
  for (const auto& [name, value] : parsed.as_object()) {
    if (!value.is_string()) continue;
    std::string key(name);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[key] = std::string(value.as_string());
  }
  return out;
}

}  // namespace

std::expected<BridgeCall, std::string> decode_bridge_call(std::string_view payload,
                                                          std::string_view headers, bool raw) {
  BridgeCall call{boost::json::object{}, header_fields(headers)};
  if (raw) {
    auto bytes = base64_bytes(payload);
    if (!bytes) return std::unexpected("invalid arguments: the raw body is not base64");
    call.body = RawRequest{std::move(*bytes), {}};
    return call;
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(payload, ec);
  if (ec || !parsed.is_object()) {
    return std::unexpected("invalid arguments: expected a JSON object");
  }
  call.body = std::move(parsed.as_object());
  return call;
}

}  // namespace fw
