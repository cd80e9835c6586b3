#pragma once
// The interactive region tool: the user drags a rectangle (or clicks a window) and the tool writes
// it to a PNG file. On X11 that is maim, which draws its own selection and grabs the pointer.

#include "core/error.hpp"

#include <filesystem>
#include <string>

namespace tolvarin::platform {

// Runs `program -s -u -f png PATH` (no shell) and waits for it. True when it exited with 0,
// false for any other end (Escape, a right click, another selection already running). It cannot
// be started or waited for: "screencapture: {}".
Result<bool> select_region(const std::filesystem::path& path, const std::string& program = "maim");

}  // namespace tolvarin::platform
