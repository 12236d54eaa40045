/*
 * Classifies front-end files by extension and prepares the hash sources for inline scripts.
 * inline_scripts cuts the script bodies out of a page, and hash_source turns a run of bytes into a
 * quoted SHA-256 source. The functions share no state, and the script views point into the
 * caller's HTML, which must outlive them.
 */
#include "scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace zell::embed {
namespace {

// Only `s` is lowered, so the suffix must be given in lower case.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::ranges::equal(s.substr(s.size() - suffix.size()), suffix, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_script_module(std::string_view path) {
  return ends_with_nocase(path, ".js") || ends_with_nocase(path, ".mjs");
}

bool is_html_path(std::string_view path) {
  return ends_with_nocase(path, ".html");
}

std::string_view mime_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // The dot is part of each suffix, so "a.mjs" does not match ".js" and the order of rows is free.
  for (auto [ext, type] : types) {
    if (ends_with_nocase(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 takes 4 characters for every 3 bytes begun, plus the terminating NUL, which the
  // returned count leaves out. A 32-byte digest gives 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  // Tags are searched in a lowered copy of equal length, so its offsets also hold in `html`.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    // An unclosed element ends the scan; bodies found earlier are still returned.
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src") != std::string_view::npos;
    // The body comes from the original text because the hash depends on its exact bytes. In
    // "<script>x</script>" tag_end is 7 and close is 9, which leaves the one byte at 8.
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

}  // namespace zell::embed
