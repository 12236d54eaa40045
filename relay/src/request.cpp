/*
 * Turns the bytes of a client into one request head, or into the refusal to send back.
 * HeadReader::read() is called with more bytes until it reports a request or a refusal, and the
 * caller then takes the one or the other. is_ws_upgrade() picks out the requests meant for the
 * WebSocket, and upgrade_refusal() says whether the handshake may go on. Nothing here does I/O.
 */
#include "request.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

namespace zell::relay {

namespace http = boost::beast::http;

namespace {

// prepare_payload() derives the Content-Length from the body, so it comes after the body is set.
Response refused(unsigned version, http::status status, std::string_view why) {
  Response res{status, version};
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(why) + "\n";
  res.prepare_payload();
  return res;
}

// A line of the head that begins with a space or a tab: obsolete line
// folding, which the parser joins and a proxy in front may not. `bytes`
// begin at the start of a line.
bool folded(std::string_view bytes) {
  for (std::size_t at = 0;;) {
    // In "A: 1\r\n b" the line ends at 4, the next begins at 6, and the space there means folding.
    // Stopping at the empty line keeps bytes behind the head from being judged as part of it.
    const std::size_t end = bytes.find("\r\n", at);
    // The head goes on later, or the empty line ended it.
    if (end == std::string_view::npos || end == at) return false;
    at = end + 2;
    if (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) return true;
  }
}

// Stricter than a number parser: an empty value, a sign as in "+0" or a list as in "0, 0" fails.
bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HeadReader::HeadReader(std::size_t header_limit) {
  parser_.header_limit(static_cast<std::uint32_t>(header_limit));
}

HeadReader::Step HeadReader::refuse(unsigned status, std::string_view why) {
  // Version 11 is fixed because the head may have failed before its own version was read.
  refusal_ = refused(11, static_cast<http::status>(status), why);
  return Step::refused;
}

// The check for folding comes first, since the parser would join the lines and hide them. On
// `more`, the bytes beyond `used` must be passed in again with whatever arrives next.
HeadReader::Step HeadReader::read(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (folded(bytes)) return refuse(400, "Folded header lines are not accepted");
  boost::system::error_code ec;
  used = parser_.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return Step::more;
  if (ec == http::error::header_limit) return refuse(431, "Request header fields too large");
  if (ec) return refuse(400, "Bad request");
  if (!parser_.is_header_done()) return Step::more;

  const auto& head = parser_.get();
  if (head.count(http::field::transfer_encoding) != 0) {
    return refuse(400, "Transfer-Encoding is not accepted");
  }
  // Two lengths, even equal ones, could be read differently by a proxy. A single plain number gets
  // through to the check for zero below.
  if (head.count(http::field::content_length) > 1 ||
      (head.count(http::field::content_length) == 1 &&
       !digits(head[http::field::content_length]))) {
    return refuse(400, "Bad Content-Length");
  }
  if (parser_.content_length().value_or(0) != 0) {
    return refuse(400, "Request bodies are not accepted");
  }
  return Step::request;
}

// Compares the path alone, so "/ws?x=1" counts and "/ws/" does not. A target that is not in origin
// form is no upgrade either.
bool is_ws_upgrade(const Request& request) {
  if (!boost::beast::websocket::is_upgrade(request)) return false;
  const auto target = boost::urls::parse_origin_form(request.target());
  return target && target->encoded_path() == "/ws";
}

bool is_websocket_key(std::string_view key) {
  // 16 bytes are 22 characters of base64 and two of padding.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The size test comes first and makes key[21] valid. Of 128 bits, 21 characters hold 126, and
  // the last two sit on top of four zero bits: the values 0, 16, 32 and 48, which are A, Q, g and
  // w.
  return key.size() == 24 && key.ends_with("==") &&
         key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos &&
         // The last character carries two bits of the last byte and four
         // that must be zero.
         std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// The first check that fails decides the answer, so the order of the checks is the order in which
// a client learns of its mistakes.
std::optional<Response> upgrade_refusal(const Request& request) {
  const auto bad = [&](std::string_view why) {
    return refused(request.version(), http::status::bad_request, why);
  };
  if (request.version() != 11) return bad("Bad HTTP version");
  if (request.method() != http::verb::get) return bad("Wrong method");
  if (request.find(http::field::host) == request.end()) return bad("Missing Host");
  // The header may be a list such as "keep-alive, Upgrade", so a token is looked for, without
  // regard to case.
  if (!http::token_list{request[http::field::connection]}.exists("upgrade")) {
    return bad("Missing Connection: upgrade");
  }
  if (!http::token_list{request[http::field::upgrade]}.exists("websocket")) {
    return bad("Missing Upgrade: websocket");
  }
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return bad("Missing Sec-WebSocket-Key");
  if (request.count(http::field::sec_websocket_key) != 1 || !is_websocket_key(key->value())) {
    return bad("Bad Sec-WebSocket-Key");
  }
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return bad("Missing Sec-WebSocket-Version");
  if (version->value() != "13") {
    // Names the version that is spoken here, so that a client can try again with it.
    Response res = refused(request.version(), http::status::upgrade_required,
                           "Unsupported Sec-WebSocket-Version");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  return std::nullopt;
}

}  // namespace zell::relay
