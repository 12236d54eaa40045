// The relay's reading of request heads, the upgrade check and the plain
// answers, over a client's bytes as they arrive.
//
// The first byte seeds where the rest is cut into reads. The stream is read
// as the relay reads a connection: head after head until one is refused or
// becomes a WebSocket. Cut anywhere, it must come to the same requests and
// refusals as when it arrives whole, as far as both get; no request that
// passes may frame a body.
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zell/relay/site.hpp>
#include <zell/relay/websocket.hpp>

#include "check.hpp"
#include "request.hpp"

namespace {

using namespace zell::relay;
using zell::fuzz::require;
namespace http = boost::beast::http;
namespace embedded = zell::embedded;

constexpr std::size_t header_limit = 1024;

const embedded::Tables& no_files() {
  static const embedded::Tables tables{
      {}, [](std::string_view) -> const embedded::File* { return nullptr; }, {}, {}};
  return tables;
}

// One request that passed: what it may not hold, and what is answered.
std::string serve(const Request& request) {
  require(request.count(http::field::transfer_encoding) == 0, "a Transfer-Encoding got through");
  const auto length = request.find(http::field::content_length);
  require(length == request.end() || length->value().find_first_not_of('0') == std::string::npos,
          "a body got through");
  if (is_ws_upgrade(request)) {
    if (auto refusal = upgrade_refusal(request)) {
      require(!refusal->keep_alive(), "a refused upgrade keeps the connection");
      return "upgrade refused " + std::to_string(refusal->result_int());
    }
    const auto key = request[http::field::sec_websocket_key];
    require(is_websocket_key(key), "an upgrade with a bad key passed");
    require(ws::accept_key(key).size() == 28, "an accept key of the wrong size");
    return "upgraded";
  }
  static const Site site(no_files(), {});
  const Response res = site.answer(request);
  require(res.result_int() >= 200 && res.result_int() < 600, "an odd status");
  return std::to_string(res.result_int()) + " " + std::string(request.target());
}

// What the stream comes to, read in pieces whose sizes come from `seed`
// (whole when it is 0).
std::vector<std::string> outcomes(std::string_view stream, unsigned seed) {
  std::vector<std::string> out;
  std::string buffer;
  std::size_t at = 0;
  std::optional<HeadReader> reader(std::in_place, header_limit);
  for (unsigned step = seed;;) {
    std::size_t used = 0;
    const auto got = reader->read(buffer, used);
    require(used <= buffer.size(), "more bytes taken than there were");
    buffer.erase(0, used);
    if (got == HeadReader::Step::refused) {
      const Response refusal = reader->take_refusal();
      require(!refusal.keep_alive(), "a refusal keeps the connection");
      require(refusal.result_int() == 400 || refusal.result_int() == 431, "an odd refusal");
      // Which fault of a broken head the parser sees first may depend on the pieces.
      out.push_back("refused");
      return out;
    }
    if (got == HeadReader::Step::request) {
      out.push_back(serve(reader->take_request()));
      if (out.back().starts_with("upgrade")) return out;
      reader.emplace(header_limit);
      continue;
    }
    if (at == stream.size()) return out;  // the client went quiet
    const std::size_t piece =
        seed == 0 ? stream.size() : std::min<std::size_t>(stream.size() - at, 1 + step % 61);
    buffer.append(stream.substr(at, piece));
    at += piece;
    step = step * 33 + 7;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = outcomes(stream, 0);
  const auto cut = outcomes(stream, data[0] | 1u);
  // Whole, a head may be refused before its end arrived; in pieces the parser
  // waits for the end first. Up to there both agree.
  const std::size_t both = std::min(whole.size(), cut.size());
  require(std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(both), cut.begin()),
          "the same bytes read in other pieces came to something else");
  return 0;
}
