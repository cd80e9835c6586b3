// The middle mouse button as the dictation trigger: presses and releases turned into start and
// release.

#include "dictation/mouse_hook.hpp"

#include "core/log.hpp"
#include "dictation/dictation.hpp"
#include "dictation/finish.hpp"
#include "settings/settings_store.hpp"
#include "runtime/runtime.hpp"

namespace tolvarin::dictation {

namespace {

// Turns the hook's events into presses and releases, in order, until the runtime shuts down.
// start blocks until the microphone opened: the release waits in the channel meanwhile.
void mouse_hook_task(std::shared_ptr<DictationManager> manager, std::shared_ptr<platform::MiddleButtonHook> hook,
                     runtime::Receiver<MouseTrigger::Event> events, runtime::CancelToken shutdown) {
    for (;;) {
        auto event = events.recv(shutdown);
        if (!event.ok()) return;
        if (!manager) continue;
        if (event->down) {
            // The pill opens where this press was, wherever the pointer went while earlier
            // presses were handled.
            start(*manager, event->at);
        } else if (release(*manager) == ReleaseOutcome::TooShort) {
            if (auto given = hook->click(); !given.ok()) {
                log::warn(kLogTarget, "dictation click not given back: {}", given.error().display());
            }
        }
    }
}

}  // namespace

bool MouseTrigger::decide(bool down, std::optional<platform::MiddleButtonHook::ScreenPoint> at) {
    std::lock_guard lock(events_m_);
    if (!events_.valid()) return false;
    if (down) {
        if (!armed_.load(std::memory_order_acquire)) return false;
        if (!events_.send(Event{true, at})) return false;
        holding_ = true;
        return true;
    }
    if (!holding_.exchange(false)) return false;
    (void)events_.send(Event{false, at});
    return true;
}

Status MouseTrigger::set_mouse_hook() {
    const settings::Settings settings = settings_ ? settings_->get() : settings::Settings::defaults();
    const bool middle =
        settings.dictation.enabled && settings.dictation.trigger == settings::DictationTrigger::MiddleMouse;
    armed_.store(middle, std::memory_order_release);
    // Disarmed, the button goes back to the applications; the hook stays for the next arming.
    if (auto taking = hook_->take(middle); !taking.ok()) return taking;
    if (!middle || installed()) return {};

    auto [tx, rx] = runtime::unbounded_channel<Event>();
    {
        std::lock_guard lock(events_m_);
        events_ = std::move(tx);
    }
    if (auto watching = hook_->install([this](bool down, std::optional<platform::MiddleButtonHook::ScreenPoint> at) {
            return decide(down, at);
        }); !watching.ok()) {
        std::lock_guard lock(events_m_);
        events_ = runtime::UnboundedSender<Event>();
        return watching;
    }
    installed_.store(true, std::memory_order_release);
    runtime::Runtime& rt = runtime_;
    rt.spawn_blocking([manager = dictation_, hook = hook_, events = std::move(rx), shutdown = rt.shutdown_token()]() mutable {
        mouse_hook_task(std::move(manager), std::move(hook), std::move(events), shutdown);
    }, [] {});
    return {};
}

Status set_mouse_hook(MouseTrigger* trigger) {
    if (trigger) return trigger->set_mouse_hook();
    return {};
}

bool mouse_hook_installed(const MouseTrigger* trigger) { return trigger && trigger->installed(); }

}  // namespace tolvarin::dictation
