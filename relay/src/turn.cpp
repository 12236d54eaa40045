/*
 * Makes short-lived TURN credentials and reads the secret behind them. The username carries its
 * expiry and the password is a keyed digest of that username, so nothing about a credential has to
 * be stored: whoever holds the same secret can recompute it. turn_entry() ties the two together as
 * one ICE server object.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/array.hpp>
#include <filesystem>
#include <fstream>
#include <zell/relay/turn.hpp>

namespace zell::relay {

namespace {

// A secret is a short line; anything longer is a wrong file.
constexpr std::size_t max_secret = 4096;

}  // namespace

std::string turn_credential(std::string_view secret, std::string_view username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(), &size);
  // Base64 turns 3 bytes into 4 characters: a SHA-1 digest of 20 bytes needs 4 * (22 / 3) = 28.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac.data(),
                                      static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

boost::json::object turn_entry(const Turn& turn, std::int64_t now) {
  // coturn accepts a username up to the end of the second it names: naming
  // the last second keeps a password to `ttl` seconds, and 0 to none.
  const std::string username = std::to_string(now + turn.ttl.count() - 1) + ":zell";
  boost::json::array urls;
  for (const std::string& url : turn.urls) urls.emplace_back(url);
  return boost::json::object{{"urls", std::move(urls)},
                             {"username", username},
                             {"credential", turn_credential(turn.secret, username)}};
}

bool is_turn_url(std::string_view url) {
  for (const std::string_view scheme : {"turn:", "turns:"}) {
    // A bare "turn:" is refused; what follows the scheme is not looked at.
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

std::expected<std::string, std::string> read_turn_secret(const std::string& path) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("--turn-secret: " + path + " " + std::string(why));
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot be read");
  // One byte over the limit, so that a file that is too long shows without being read to its end.
  std::string secret(max_secret + 1, '\0');
  in.read(secret.data(), static_cast<std::streamsize>(secret.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the usual case; badbit is
  // what marks a read error.
  if (in.bad()) return fail("cannot be read");
  secret.resize(static_cast<std::size_t>(in.gcount()));
  if (secret.size() > max_secret) return fail("is longer than 4096 bytes");
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return fail("is empty");
  return secret;
}

}  // namespace zell::relay
