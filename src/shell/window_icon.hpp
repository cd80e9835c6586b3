#pragma once
// The default window icons: the application icon at 16, 32, 48, 64 and 128 px as raw RGBA pixels,
// row by row, so window lists and switchers pick a sharp one at any size.

#include <span>

namespace tolvarin::shell {

struct WindowIcon {
    int size;                                 // width and height in pixels
    std::span<const unsigned char> rgba;      // size * size * 4 bytes
};

inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128};

// One per size of kWindowIconSizes, smallest first.
std::span<const WindowIcon> window_icons();

}  // namespace tolvarin::shell
