#include "screen/context_task.hpp"

#include "chat/screen_text.hpp"
#include "core/listening_status.hpp"
#include "core/log.hpp"
#include "llm/cli/cli.hpp"
#include "platform/text_recognition.hpp"
#include "runtime/runtime.hpp"
#include "screen/capture.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"

#include <exception>
#include <mutex>

namespace tolvarin::screen {

Result<std::string> recognize_text(std::span<const std::uint8_t> image) {
    return platform::recognize_image_text(image);
}

struct ContextTask::State : std::enable_shared_from_this<State> {
    runtime::Runtime* runtime = nullptr;
    Deps deps;

    std::mutex mutex;
    bool stopped = false;
    runtime::TimerHandle next;

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    void schedule_next() {
        std::lock_guard lock(mutex);
        if (stopped) return;
        std::weak_ptr<State> weak = shared_from_this();
        next = runtime->timers().schedule_after(kContextInterval, [weak] {
            if (auto self = weak.lock()) self->runtime->spawn([self] { self->pass(); });
        });
    }

    // The next pass is scheduled before anyone hears of this one ending.
    void finish() {
        schedule_next();
        if (deps.on_pass) deps.on_pass();
    }

    bool wanted() {
        const bool on = deps.settings->get().listen.screen_context;
        auto status = deps.listen_status ? deps.listen_status() : nullptr;
        return on && status && status->listening_conversation_id().has_value();
    }

    void pass() {
        if (is_stopped()) return;
        if (!wanted()) {
            deps.context->clear();
            finish();
            return;
        }
        // The capture waits on the X server and the window shell, recognition takes most of a
        // second: both belong on the blocking pool.
        auto self = shared_from_this();
        runtime->spawn_blocking([self] { self->capture_and_recognize(); }, [] {});
    }

    void capture_and_recognize() {
        try {
            read_screen();
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "screen context task: {}", e.what());
        } catch (...) {
            log::warn(kLogTarget, "screen context task: {}", "unknown failure");
        }
        finish();
    }

    void read_screen() {
        auto shot = deps.capture();
        if (!shot.ok()) {
            log::info(kLogTarget, "screen context: {}", shot.error().display());
            return;
        }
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
    state->runtime = &runtime;
    state->deps = std::move(deps);
    state->schedule_next();
    return std::shared_ptr<ContextTask>(new ContextTask(state));
}

ContextTask::~ContextTask() { stop(); }

void ContextTask::stop() {
    runtime::TimerHandle next;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        next = std::move(state_->next);
    }
    next.cancel();
}

ContextTask::Deps context_task_deps(shell::App& app, std::shared_ptr<settings::SettingsStore> settings,
                                    std::shared_ptr<llm::engine::ScreenContext> context) {
    ContextTask::Deps deps;
    deps.settings = std::move(settings);
    deps.context = std::move(context);
    deps.listen_status = [&app] { return app.services().listening_status; };
    deps.capture = [&app]() -> Result<ScreenshotImage> {
        auto own = own_windows(app);
        return capture_display(*grabber(app), own, OwnWindowsInCapture::Blank);
    };
    return deps;
}

}  // namespace tolvarin::screen
