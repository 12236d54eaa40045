/*
 * Stores a raw request body in a media file. media_write hands the request to write_media, which
 * takes the kind and name from headers, lets media_path check them and build the path, opens the
 * file and passes the body to write_all. The outcome goes back through the responder as the path
 * or an error text.
 */
#include "files/writing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/folders.hpp"
#include "files/text.hpp"

namespace zell::files {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), MAX_WRITE_CHUNK));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string(WRITE_ZERO));
    // A write may take only part: if 4 of 10 bytes went out, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> readable_header(const fw::Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  for (char c : it->second) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  // The view points into headers and is valid only as long as they are.
  return std::string_view(it->second);
}

std::expected<std::filesystem::path, std::string> write_media(const fw::AppRef& app,
                                                              const fw::Headers& headers,
                                                              const fw::RequestBody& body) {
  const auto kind = readable_header(headers, "x-kind").value_or("");
  const auto name = readable_header(headers, "x-name").value_or("");
  auto path = media_path(app, kind, name);
  if (!path) return path;
  // Checked before the file is opened, since O_TRUNC would otherwise empty an existing file for a
  // request that carries no raw body.
  const auto* raw = std::get_if<fw::RawRequest>(&body);
  if (raw == nullptr) return std::unexpected(std::string(EXPECTED_RAW_BYTES));
  // Only the exact value "1" appends; anything else, a missing header included, replaces the
  // contents.
  const bool append = readable_header(headers, "x-append") == std::optional<std::string_view>("1");

  Fd file;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  do {
    file.fd = ::open(path->c_str(), flags, 0666);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  // What was written before an error stays in the file.
  if (auto written = write_all(file.fd, raw->body); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

void media_write(fw::Invocation request) {
  auto written = write_media(request.app, request.headers, request.body);
  if (written) {
    request.responder.resolve(boost::json::value(utf8_lossy(written->string())));
  } else {
    request.responder.reject(utf8_lossy(written.error()));
  }
}

}  // namespace zell::files
