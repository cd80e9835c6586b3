#pragma once
// The default window icon: the application icon at 32 x 32 as raw RGBA pixels, row by row.

#include <span>

namespace tolvarin::shell {

inline constexpr int kWindowIconSize = 32;

// 32 * 32 * 4 = 4,096 bytes.
std::span<const unsigned char> window_icon_rgba();

}  // namespace tolvarin::shell
