// screenshot_capture, screenshot_region: an image of the screen to attach to a question.

#include "commands/screen_commands.hpp"

#include "runtime/runtime.hpp"
#include "screen/capture.hpp"

namespace tolvarin::commands {

Reply screenshot_capture(Call& call) {
    return call.answer_from_pool(
        [app = &call.app()]() -> Reply { return to_reply(screen::capture_display(*app)); }, "capture task");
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
