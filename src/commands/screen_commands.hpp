#pragma once
// screenshot_capture, screenshot_region: an image of the screen to attach to a question. Both
// run on the blocking pool; a job that breaks answers "capture task: " and what broke.

#include "commands/command.hpp"

namespace tolvarin::commands {

// The display under the overlay as a ScreenshotImage.
Reply screenshot_capture(Call& call);
// A dragged area as a ScreenshotImage, or null when the user cancelled.
Reply screenshot_region(Call& call);

}  // namespace tolvarin::commands
