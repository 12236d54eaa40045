#include "files/text.hpp"

#include <cstring>

namespace zell::files {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r answers a text that may or may not live in `buffer`.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace zell::files
