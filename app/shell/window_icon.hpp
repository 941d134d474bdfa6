// The window icon the program carries: 32 × 32 pixels of 8-bit RGBA, rows top to bottom, made at
// build time from the app's icon file (korvala_icon_embed). Constant data; any thread.
#pragma once

#include <array>
#include <cstddef>

namespace korvala_app_lib::gtk {

inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

extern const std::array<unsigned char, kWindowIconBytes> kWindowIconRgba;

}  // namespace korvala_app_lib::gtk
