// Screen context: while a session listens with screen context on, the screen's text is recognised
// and kept.

#include "screen/context_task.hpp"

#include "chat/screen_text.hpp"
#include "core/listening_status.hpp"
#include "core/log.hpp"
#include "llm/cli/cli.hpp"
#include "platform/text_recognition.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "screen/capture.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"

#include <exception>

namespace tolvarin::screen {

// Keeps a text copy of the screen fresh. A periodic job calls State::pass(), which checks the
// setting and the listening session, then either clears the kept text or goes through capture,
// Base64 decoding, recognition and storage. The job's closure shares ownership of State with the
// ContextTask handle, so Deps stay alive for as long as either needs them.
Result<std::string> recognize_text(std::span<const std::uint8_t> image) {
    return platform::recognize_image_text(image);
}

struct ContextTask::State {
    Deps deps;

    bool wanted() {
        // Both conditions are read afresh at each pass, so switching the setting off or ending the
        // session clears the kept text at the next pass, not at once.
        const bool on = deps.settings->get().listen.screen_context;
        auto status = deps.listen_status ? deps.listen_status() : nullptr;
        return on && status && status->listening_conversation_id().has_value();
    }

    // The capture waits on the X server and the window shell, recognition takes most of a
    // second: the whole pass runs on the blocking pool.
    void pass() {
        if (!wanted()) {
            deps.context->clear();
            return;
        }
        // An exception from the reading stops here, so pass() still returns and the job gets its
        // announcement; ordinary failed results are dealt with inside read_screen().
        try {
            read_screen();
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "screen context task: {}", e.what());
        } catch (...) {
            log::warn(kLogTarget, "screen context task: {}", "unknown failure");
        }
    }

    void read_screen() {
        auto shot = deps.capture();
        if (!shot.ok()) {
            log::info(kLogTarget, "screen context: {}", shot.error().display());
            return;
        }
        // The screenshot carries its JPEG as Base64 text, while recognition takes the raw image
        // bytes.
        auto jpeg = llm::decode_base64(shot.value().data);
        if (!jpeg.ok()) return;
        const auto& bytes = jpeg.value();
        auto text = deps.recognize(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!text.ok()) {
            log::info(kLogTarget, "screen context: {}", text.error().display());
            return;
        }
        deps.context->store(std::move(text).value());
    }
};

std::shared_ptr<ContextTask> ContextTask::start(runtime::Runtime& runtime, Deps deps) {
    auto state = std::make_shared<State>();
    state->deps = std::move(deps);
    // The next pass is armed before anyone hears of this one ending.
    auto job = runtime::PeriodicJob::start_announcing(
        runtime, kContextInterval, kContextInterval, runtime::PeriodicJob::Spacing::FromEnd,
        [state](const runtime::CancelToken&) {
            state->pass();
            return runtime::PeriodicJob::Announcement(state->deps.on_pass);
        });
    return std::shared_ptr<ContextTask>(new ContextTask(std::move(state), std::move(job)));
}

ContextTask::~ContextTask() { stop(); }

void ContextTask::stop() { job_->stop(); }

ContextTask::Deps context_task_deps(shell::App& app, std::shared_ptr<settings::SettingsStore> settings,
                                    std::shared_ptr<llm::engine::ScreenContext> context) {
    ContextTask::Deps deps;
    deps.settings = std::move(settings);
    deps.context = std::move(context);
    // This closure and the capture one hold app by reference and end up in the task's State, so
    // the App must outlive the passes.
    deps.listen_status = [&app] { return app.services().listening_status; };
    deps.capture = [&app]() -> Result<ScreenshotImage> {
        // Located anew for each capture, so the display choice and the blanking follow an overlay
        // moved since the last pass.
        auto own = own_windows(app);
        return capture_display(*grabber(app), own, OwnWindowsInCapture::Blank);
    };
    return deps;
}

}  // namespace tolvarin::screen
