// What the Qt backend reads from the page and serves to it: the bridge's
// arguments and the policy's place in an HTML page.
//
// The first byte says whether the call carries raw bytes; the rest is its
// payload and, after a NUL byte, its headers. Raw bytes are read only from
// base64 exactly as the page writes it; the same bytes as an HTML page get
// the policy at one place, with nothing of the page lost.
#include <cctype>
#include <cstdint>
#include <fw/platform.hpp>
#include <string>
#include <string_view>

#include "check.hpp"

namespace {

using zell::fuzz::require;

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view payload = rest.substr(0, nul);
  const std::string_view headers =
      nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);

  const auto call = fw::decode_bridge_call(payload, headers, raw);
  if (call) {
    for (const auto& [name, value] : call->headers) {
      for (const char c : name)
        require(!std::isupper(static_cast<unsigned char>(c)), "a header name not in lower case");
    }
    if (raw) {
      const auto* body = std::get_if<fw::RawRequest>(&call->body);
      require(body != nullptr, "raw bytes became named arguments");
      require(base64(body->body) == payload, "raw bytes from base64 the page does not write");
    } else {
      require(std::holds_alternative<boost::json::object>(call->body),
              "named arguments became raw bytes");
    }
  } else if (raw) {
    // Every body the page can send reads.
    require(fw::decode_bridge_call(base64(payload), headers, true).has_value(),
            "base64 as the page writes it was refused");
  }

  const std::size_t at = fw::policy_meta_position(rest);
  require(at <= rest.size(), "the policy's place is past the page");
  const std::string served = fw::with_policy_meta(std::string(rest), "default-src 'self'");
  require(served.size() > rest.size() && served.starts_with(rest.substr(0, at)) &&
              served.ends_with(rest.substr(at)),
          "the page lost something to the policy");
  return 0;
}
