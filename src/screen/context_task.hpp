#pragma once
// Screen context: while a listening session runs with listen.screenContext on, the text on the
// screen is recognised every 20 seconds and kept for the answers of that meeting.
//
// A pass: no session or the setting off → the kept text is cleared; otherwise capture the display
// (the application's own windows blanked), recognise its text and keep it, even when empty.
// Failures are logged ("screen context: {}" at Info; "screen context task: {}" at Warn when the
// job itself broke) and the previous text stays; its age decides whether answers still use it.

#include "core/error.hpp"
#include "screen/image.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}
namespace tolvarin::shell {
class App;
}
namespace tolvarin::llm::engine {
class ScreenContext;
}
namespace tolvarin::platform {
class ScreenGrabber;
}

namespace tolvarin {
class ListeningStatus;
}

namespace tolvarin::screen {

inline constexpr std::chrono::seconds kContextInterval{20};

// Tesseract on the bytes of an encoded image (the capture's JPEG); one recognition at a time.
// Errors: "text recognition: {}".
Result<std::string> recognize_text(std::span<const std::uint8_t> image);

class ContextTask {
public:
    struct Deps {
        std::shared_ptr<settings::SettingsStore> settings;
        // Asked at every pass; null (nothing registered yet): no session runs.
        std::function<std::shared_ptr<ListeningStatus>()> listen_status;
        std::function<Result<ScreenshotImage>()> capture;
        std::function<Result<std::string>(std::span<const std::uint8_t>)> recognize = recognize_text;
        std::shared_ptr<llm::engine::ScreenContext> context;
        // Called after every pass (tests wait on it).
        std::function<void()> on_pass;
    };

    // The first pass runs 20 s after the start, each next one 20 s after the previous ended, on
    // the runtime's timer clock. Destroying the handle stops further passes (a pass in progress
    // ends first).
    static std::shared_ptr<ContextTask> start(runtime::Runtime& runtime, Deps deps);
    ~ContextTask();
    void stop();

    struct State;

private:
    ContextTask(std::shared_ptr<State> state, std::shared_ptr<runtime::PeriodicJob> job)
        : state_(std::move(state)), job_(std::move(job)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<runtime::PeriodicJob> job_;
};

// The task as the application runs it: `grabber`'s display under the overlay, with the overlay
// and the indicator `app` shows blanked, while `listening` has a session.
ContextTask::Deps context_task_deps(shell::App& app, std::shared_ptr<platform::ScreenGrabber> grabber,
                                    std::shared_ptr<settings::SettingsStore> settings,
                                    std::shared_ptr<ListeningStatus> listening,
                                    std::shared_ptr<llm::engine::ScreenContext> context);

}  // namespace tolvarin::screen
