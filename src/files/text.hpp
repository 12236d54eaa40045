// Texts the media commands answer with: error texts and UTF-8 only answers.
#pragma once

#include <fw/app.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace zell::files {

// "<description> (os error N)" for an error of the operating system.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
using fw::utf8_lossy;

}  // namespace zell::files
