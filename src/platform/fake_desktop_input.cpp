// The clipboard, keyboard and middle-button hook of tests: what they were asked is kept, presses
// come by hand.

#include "platform/desktop_input.hpp"

namespace tolvarin::platform {

ClipboardContents FakeClipboard::contents() {
    std::lock_guard lock(mutex_);
    return contents_;
}

Status FakeClipboard::set_text(const std::string& text) { return set_contents({{"UTF8_STRING", text}}); }

Status FakeClipboard::set_contents(ClipboardContents contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
    // Counts writes, not differences: storing equal contents twice raises it by two.
    ++changes_;
    return {};
}

std::uint64_t FakeClipboard::change_count() {
    std::lock_guard lock(mutex_);
    return changes_;
}

void FakeClipboard::copy_elsewhere(ClipboardContents contents) { ignore(set_contents(std::move(contents)), "fake clipboard"); }

std::string FakeClipboard::text() const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : contents_) {
        if (entry.type == "UTF8_STRING") return entry.data;
    }
    return {};
}

Status FakeKeyboard::paste_chord() {
    {
        std::lock_guard lock(mutex_);
        if (!error.empty()) return AppError::message(error);
        ++chords_;
    }
    // Runs after the lock is released, so the callback may call chords() and finds this chord
    // already counted.
    if (on_chord) on_chord();
    return {};
}

int FakeKeyboard::chords() const {
    std::lock_guard lock(mutex_);
    return chords_;
}

Status FakeMiddleButtonHook::install(Decide decide) {
    std::lock_guard lock(mutex_);
    if (!refusal.empty()) return AppError::message(refusal);
    ++installs_;
    decide_ = std::move(decide);
    return {};
}

Status FakeMiddleButtonHook::click() {
    std::lock_guard lock(mutex_);
    ++clicks_;
    return {};
}

Status FakeMiddleButtonHook::take(bool on) {
    std::lock_guard lock(mutex_);
    taking_ = on;
    return {};
}

bool FakeMiddleButtonHook::press(bool down, std::optional<ScreenPoint> at, std::optional<ServerTime> when) {
    Decide decide;
    {
        std::lock_guard lock(mutex_);
        // Not taking: no grab, the applications get the press (a held one keeps its release).
        if (down ? !taking_ : !held_) return false;
        // A release clears this, so a second release in a row returns false without asking decide.
        held_ = down;
        decide = decide_;
    }
    return decide ? decide(down, at, when) : false;
}

int FakeMiddleButtonHook::installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
}

int FakeMiddleButtonHook::clicks() const {
    std::lock_guard lock(mutex_);
    return clicks_;
}

}  // namespace tolvarin::platform
