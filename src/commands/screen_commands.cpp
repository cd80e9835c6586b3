// screenshot_capture, screenshot_region: an image of the screen to attach to a question.

#include "commands/screen_commands.hpp"

#include "runtime/runtime.hpp"
#include "screen/capture.hpp"

namespace tolvarin::commands {

Reply screenshot_capture(Call& call) {
    auto grabber = TRY(call.screen_grabber());
    return call.answer_from_pool(
        [app = &call.app(), grabber]() -> Reply {
            // The display under the overlay as it looks.
            auto image = TRY(screen::capture_display(*grabber, screen::own_windows(*app)));
            return image.to_json();
        },
        "capture task");
}

Reply screenshot_region(Call& call) {
    return call.answer_from_pool(
        []() -> Reply {
            auto image = TRY(screen::capture_region());
            if (!image) return nullptr;
            return image->to_json();
        },
        "capture task");
}

}  // namespace tolvarin::commands
