// Delivering a dictation's text: onto the clipboard, or pasted with the previous clipboard put
// back.

#include "dictation/paste.hpp"

namespace tolvarin::dictation {

namespace {

AppError on_clipboard(platform::Clipboard& clipboard, const std::string& text, const std::string& reason) {
    if (auto copied = clipboard.set_text(text); !copied.ok()) return copied.error();
    return AppError::message(reason + kOnClipboardSuffix);
}

}  // namespace

Result<bool> paste_text(const PasteDevices& devices, const std::string& text, settings::DictationOutput output) {
    platform::Clipboard& clipboard = *devices.clipboard;
    if (output == settings::DictationOutput::Clipboard) {
        TRY(clipboard.set_text(text));
        return false;
    }
    if (!devices.trusted || !devices.trusted()) return on_clipboard(clipboard, text, kUntrustedText);

    platform::ClipboardContents saved = clipboard.contents();
    TRY(clipboard.set_text(text));
    const std::uint64_t ours = clipboard.change_count();
    if (auto sent = devices.keyboard->paste_chord(); !sent.ok()) {
        return on_clipboard(clipboard, text, sent.error().display());
    }
    // The application reads the clipboard now; the clipboard's owner keeps answering meanwhile.
    (void)devices.timers->sleep_for(kRestoreWait);
    if (clipboard.change_count() == ours) ignore(clipboard.set_contents(std::move(saved)), "clipboard not restored");
    return true;
}

}  // namespace tolvarin::dictation
