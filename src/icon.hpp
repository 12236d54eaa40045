#pragma once

#include <cstdint>
#include <span>

namespace zell {
// 32 × 32 RGBA pixels of the window icon, generated from icons/32x32.rgba.
std::span<const std::uint8_t> window_icon_rgba();
}  // namespace zell
