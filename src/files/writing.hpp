// Raw-body writes into a media file: replace it, or add to its end.
#pragma once

#include <expected>
#include <filesystem>
#include <fw/app.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zell::files {

inline constexpr std::string_view EXPECTED_RAW_BYTES = "expected raw bytes";
inline constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";
// The most one write call is handed at a time.
inline constexpr std::size_t MAX_WRITE_CHUNK = 2'147'483'647;

// A header's value when every byte is visible ASCII or a tab; else none. The
// framework hands header names over in lower case, so `name` is lower case too.
std::optional<std::string_view> readable_header(const fw::Headers& headers, std::string_view name);

// Writes the request's body and answers the written file's path.
std::expected<std::filesystem::path, std::string> write_media(const fw::AppRef& app,
                                                              const fw::Headers& headers,
                                                              const fw::RequestBody& body);

// The command body; runs on the asynchronous run time.
void media_write(fw::Invocation request);

}  // namespace zell::files
