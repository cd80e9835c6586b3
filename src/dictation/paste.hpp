#pragma once
// Delivering a dictation's text: onto the clipboard only, or pasted into the focused window with
// the paste chord, the user's previous clipboard put back afterwards unless it changed meanwhile.

#include "core/error.hpp"
#include "platform/desktop_input.hpp"
#include "runtime/cancel.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tolvarin::dictation {

// How long the receiving application has to read the clipboard before it is restored.
inline constexpr std::chrono::milliseconds kRestoreWait{400};
inline constexpr const char* kUntrustedText = "Pasting needs an X11 session with the XTest and XInput2 extensions.";
inline constexpr const char* kOnClipboardSuffix = " The text is on the clipboard.";

struct PasteDevices {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::Keyboard> keyboard;
    // Whether synthetic keystrokes reach other applications.
    std::function<bool()> trusted;
    runtime::TimerService* timers = nullptr;  // the restore wait's; required
};

// Blocking (at least the restore wait in paste mode). True when the chord was sent, false in
// clipboard mode; every failure leaves the text on the clipboard and says so.
Result<bool> paste_text(const PasteDevices& devices, const std::string& text, settings::DictationOutput output);

}  // namespace tolvarin::dictation
