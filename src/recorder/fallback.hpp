// The recorder used when the shell has no native one.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace zell::recorder::fallback {

inline constexpr std::string_view UNSUPPORTED = "unsupported";

// Registered so the recorder commands have a state of their own; it holds nothing.
struct RecState {};

using Answer = std::expected<boost::json::value, std::string>;

Answer rec_supported();
Answer rec_sources();
Answer rec_start();
Answer rec_stop();
Answer rec_status();
Answer rec_set_mic(bool on);

}  // namespace zell::recorder::fallback
