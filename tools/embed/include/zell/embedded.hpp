// The front end, compressed into the program at build time, and the lookups
// the shell and the relay share over it.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zell::embedded {

struct File {
  std::string_view path;                  // "/js/main.js": path below public/ with a leading "/"
  std::string_view mime;                  // content type from the file name
  std::span<const unsigned char> brotli;  // the file's bytes as one brotli stream
  std::size_t size;                       // uncompressed size
};

// Hash sources for the inline scripts of one HTML page.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> sources;
};

struct Tables {
  std::span<const File> files;                      // sorted by path
  const File* (*find)(std::string_view path);       // exact path, perfect hash
  std::span<const std::string_view> script_hashes;  // sorted "'sha256-…'"
  std::span<const PageHashes> page_hashes;
};

// The tables generated from public/ (library zell_embedded).
const Tables& generated();

// The file a request target names: cut at "?" or "#", drop one trailing "/",
// percent-decode, then try the path, path + ".html", path + "/index.html" and
// finally "index.html". Null only when the table has no index.html.
const File* resolve(const Tables& tables, std::string_view target);

// The page's own hash sources, or an empty list.
std::span<const std::string_view> page_sources(const Tables& tables, std::string_view path);

bool is_html(const File& file);

std::expected<std::string, std::string> decompress(const File& file);

}  // namespace zell::embedded
