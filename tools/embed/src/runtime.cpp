/*
 * Maps request targets to entries of the embedded table and unpacks their brotli bytes. A target
 * is cut, decoded once and then tried as a series of candidate paths through the table's own find
 * function. No state is kept here: the pointers and spans handed back refer to the caller's
 * tables, while decompress returns a fresh string.
 */
#include <brotli/decode.h>

#include <string>
#include <zell/embedded.hpp>

namespace zell::embedded {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the end is copied as it is. Decoded
    // output is not scanned again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

const File* resolve(const Tables& tables, std::string_view target) {
  // The cut comes before decoding, so an escaped "%3F" stays part of the path.
  if (auto cut = target.find_first_of("?#"); cut != std::string_view::npos) {
    target = target.substr(0, cut);
  }
  if (!target.empty() && target.back() == '/') target.remove_suffix(1);
  std::string path = percent_decode(target);
  // The table's keys carry their leading "/"; so does every lookup.
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  // "/docs/help" is tried as itself, then as "/docs/help.html", then as "/docs/help/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const File* f = tables.find(candidate)) return f;
  }
  return tables.find("/index.html");
}

std::span<const std::string_view> page_sources(const Tables& tables, std::string_view path) {
  for (const auto& page : tables.page_hashes) {
    if (page.path == path) return page.sources;
  }
  return {};
}

bool is_html(const File& file) {
  return file.path.ends_with(".html");
}

std::expected<std::string, std::string> decompress(const File& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  // `size` now holds the bytes written; a stream shorter than the table claims is an error too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return std::unexpected("corrupt embedded file " + std::string(file.path));
  }
  return out;
}

}  // namespace zell::embedded
