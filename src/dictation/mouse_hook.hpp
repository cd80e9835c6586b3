#pragma once
// The middle mouse button as the dictation trigger: while armed, its presses and releases are
// taken from the applications and turned into start and release; a click too short for a
// dictation is given back at the pointer.

#include "core/error.hpp"
#include "platform/desktop_input.hpp"
#include "runtime/channel.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tolvarin::shell {
class App;
}

namespace tolvarin::dictation {

class MouseTrigger {
public:
    explicit MouseTrigger(std::shared_ptr<platform::MiddleButtonHook> hook) : hook_(std::move(hook)) {}

    // Arms or disarms from the current settings; installs the hook the first time it is armed.
    // Blocks until the hook answered. Callers take turns (start-up, a command, a settings patch).
    Status set_mouse_hook(shell::App& app);
    // Set once the hook watches; never cleared.
    bool installed() const { return installed_.load(std::memory_order_acquire); }
    bool armed() const { return armed_.load(std::memory_order_acquire); }

    // The hook's question for each middle-button event (its thread): whether to take it.
    bool decide(bool down);

private:
    std::shared_ptr<platform::MiddleButtonHook> hook_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> installed_{false};
    // A press was taken: its release is taken too, armed or not, so the dictation always ends.
    std::atomic<bool> holding_{false};
    std::mutex events_m_;
    runtime::UnboundedSender<bool> events_;
};

// The registered trigger's set_mouse_hook; success when none is registered and none is wanted.
Status set_mouse_hook(shell::App& app);
// `mouseHook` of the readiness answers.
bool mouse_hook_installed(shell::App& app);

}  // namespace tolvarin::dictation
