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

void give_click(platform::MiddleButtonHook& hook) {
    if (auto given = hook.click(); !given.ok()) {
        log::warn(kLogTarget, "dictation click not given back: {}", given.error().display());
    }
}

// Turns the hook's events into presses and releases, in order, until the runtime shuts down.
// start blocks until the microphone opened: the release waits in the channel meanwhile, with the
// moment it happened, so the hold it ends is measured as the user made it.
void mouse_hook_task(std::shared_ptr<DictationManager> manager, std::shared_ptr<platform::MiddleButtonHook> hook,
                     runtime::Receiver<MouseTrigger::Event> events, runtime::CancelToken shutdown) {
    for (;;) {
        auto event = events.recv(shutdown);
        if (!event.ok()) return;
        if (!manager) continue;
        if (event->down) {
            // The pill opens where this press was, wherever the pointer went while earlier
            // presses were handled.
            start(*manager, event->at, event->time);
        } else if (release(*manager, event->time) == ReleaseOutcome::TooShort && !event->click_given) {
            give_click(*hook);
        }
    }
}

}  // namespace

bool MouseTrigger::decide(bool down, std::optional<platform::MiddleButtonHook::ScreenPoint> at,
                          std::optional<platform::MiddleButtonHook::ServerTime> when) {
    const Clock& clock = dictation_ ? *dictation_->env().clock : Clock::system();
    const auto now = clock.monotonic();
    std::lock_guard lock(events_m_);
    if (!events_.valid()) return false;
    if (down) {
        if (!armed_.load(std::memory_order_acquire)) return false;
        if (!events_.send(Event{true, at, now, false})) return false;
        holding_ = true;
        pressed_at_ = now;
        pressed_when_ = when;
        return true;
    }
    if (!holding_.exchange(false)) return false;
    // The server's two times say how long the button was down even when this thread was slow to
    // hear of either; the X clock wraps every 49 days, hence the unsigned difference.
    std::chrono::steady_clock::duration held = now - pressed_at_;
    if (when && pressed_when_) {
        const auto ms = static_cast<std::uint32_t>(when->count() - pressed_when_->count());
        held = std::chrono::milliseconds(ms);
    }
    Event release{false, at, pressed_at_ + held, false};
    if (held < kMinHold) {
        give_click(*hook_);
        release.click_given = true;
    }
    (void)events_.send(std::move(release));
    return true;
}

Status MouseTrigger::set_mouse_hook() {
    const settings::Settings settings = settings_ ? settings_->get() : settings::Settings::defaults();
    const bool middle =
        settings.dictation.enabled && settings.dictation.trigger == settings::DictationTrigger::MiddleMouse;
    armed_.store(middle, std::memory_order_release);
    // Disarmed, the button goes back to the applications; the hook stays for the next arming.
    if (auto taking = hook_->take(middle); !taking.ok()) return taking;
    // Armed, the next press may come at any moment and may fail at once (no speech key): its pill
    // must be listening by then to say why.
    if (middle && dictation_ && dictation_->env().prepare_pill) dictation_->env().prepare_pill();
    if (!middle || installed()) return {};

    auto [tx, rx] = runtime::unbounded_channel<Event>();
    {
        std::lock_guard lock(events_m_);
        events_ = std::move(tx);
    }
    if (auto watching = hook_->install([this](bool down, std::optional<platform::MiddleButtonHook::ScreenPoint> at,
                                              std::optional<platform::MiddleButtonHook::ServerTime> when) {
            return decide(down, at, when);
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
