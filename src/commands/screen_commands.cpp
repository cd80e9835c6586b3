// screenshot_capture, screenshot_region: an image of the screen to attach to a question.

#include "commands/screen_commands.hpp"

#include "runtime/runtime.hpp"
#include "screen/capture.hpp"

#include <exception>

namespace tolvarin::commands {
namespace {

// Runs the capture on the blocking pool and answers the call from there.
template <class Capture>
Reply answer_from_blocking_pool(Call& call, Capture capture) {
    TRY(call.runtime())->spawn_blocking(
        [capture = std::move(capture), responder = call.responder]() mutable {
            Result<json::Value> answer = json::Value(nullptr);
            try {
                answer = capture();
            } catch (const std::exception& e) {
                answer = AppError::message(std::string("capture task: ") + e.what());
            } catch (...) {
                answer = AppError::message("capture task: the capture failed");
            }
            responder.answer(std::move(answer));
        },
        [] {});
    return Reply::answered();
}

}  // namespace

Reply screenshot_capture(Call& call) {
    return answer_from_blocking_pool(call, [app = &call.app()]() -> Result<json::Value> {
        auto image = TRY(screen::capture_display(*app));
        return image.to_json();
    });
}

Reply screenshot_region(Call& call) {
    return answer_from_blocking_pool(call, []() -> Result<json::Value> {
        auto image = TRY(screen::capture_region());
        if (!image) return json::Value(nullptr);
        return image->to_json();
    });
}

}  // namespace tolvarin::commands
