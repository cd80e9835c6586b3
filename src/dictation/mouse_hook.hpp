#pragma once
// The middle mouse button as the dictation trigger: while armed, its presses and releases are
// taken from the applications and turned into start and release; a click too short for a
// dictation is given back at the pointer.

#include "core/error.hpp"
#include "platform/desktop_input.hpp"
#include "runtime/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::runtime {
class Runtime;
}

namespace tolvarin::dictation {

class DictationManager;

class MouseTrigger {
public:
    // Presses and releases go to `dictation` (none: they are taken and dropped); the hook's
    // events are read on `runtime`'s blocking pool.
    MouseTrigger(std::shared_ptr<platform::MiddleButtonHook> hook, std::shared_ptr<settings::SettingsStore> settings,
                 runtime::Runtime& runtime, std::shared_ptr<DictationManager> dictation)
        : hook_(std::move(hook)), settings_(std::move(settings)), runtime_(runtime), dictation_(std::move(dictation)) {}

    // Arms or disarms from the current settings; installs the hook the first time it is armed.
    // Blocks until the hook answered. Callers take turns (start-up, a command, a settings patch).
    Status set_mouse_hook();
    // Set once the hook watches; never cleared.
    bool installed() const { return installed_.load(std::memory_order_acquire); }
    bool armed() const { return armed_.load(std::memory_order_acquire); }

    // The hook's question for each middle-button event (its thread): whether to take it. A release
    // that ends a click too short for a dictation has its click given back here and now, never
    // after the microphone has opened.
    bool decide(bool down, std::optional<platform::MiddleButtonHook::ScreenPoint> at = std::nullopt,
                std::optional<platform::MiddleButtonHook::ServerTime> when = std::nullopt);

    // A taken press or release, with where and when (on the dictation's clock) it happened.
    struct Event {
        bool down = false;
        std::optional<platform::MiddleButtonHook::ScreenPoint> at;
        std::chrono::steady_clock::time_point time{};
        bool click_given = false;  // a release whose click went back already
    };

private:
    std::shared_ptr<platform::MiddleButtonHook> hook_;
    std::shared_ptr<settings::SettingsStore> settings_;
    runtime::Runtime& runtime_;
    std::shared_ptr<DictationManager> dictation_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> installed_{false};
    // A press was taken: its release is taken too, armed or not, so the dictation always ends.
    std::atomic<bool> holding_{false};
    std::mutex events_m_;  // guards the three below
    runtime::UnboundedSender<Event> events_;
    // When the taken press happened, on the dictation's clock and on the server's.
    std::chrono::steady_clock::time_point pressed_at_{};
    std::optional<platform::MiddleButtonHook::ServerTime> pressed_when_;
};

// The trigger's set_mouse_hook; success when there is none.
Status set_mouse_hook(MouseTrigger* trigger);
// `mouseHook` of the readiness answers.
bool mouse_hook_installed(const MouseTrigger* trigger);

}  // namespace tolvarin::dictation
