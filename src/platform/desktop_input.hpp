#pragma once
// The desktop's clipboard, synthetic keystrokes and the middle mouse button, as dictation needs
// them. X11 backends (x11_clipboard.cpp, x11_mouse_hook.cpp) and recording fakes for tests.
//
//   auto clipboard = platform::x11_clipboard();     // one owner per process, serving while we run
//   clipboard->set_text("hello");                   // other programs can paste it now
//   platform::x11_keyboard()->paste_chord();        // Ctrl+V to the focused window

#include "core/error.hpp"

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::platform {

// One format of the clipboard's contents: its target name ("UTF8_STRING", "image/png"...) and bytes.
struct ClipboardEntry {
    std::string type;
    std::string data;
    bool operator==(const ClipboardEntry&) const = default;
};
using ClipboardContents = std::vector<ClipboardEntry>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Every format the current owner offers whose data could be read; empty when nobody owns it.
    virtual ClipboardContents contents() = 0;
    // Takes the clipboard with the text and serves it until someone else takes it.
    virtual Status set_text(const std::string& text) = 0;
    // Takes it with these formats; empty contents give the clipboard up (it is empty then).
    virtual Status set_contents(ClipboardContents contents) = 0;
    // Moves on every change of owner, ours included.
    virtual std::uint64_t change_count() = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // The paste chord (Ctrl+V) to the focused window. Errors: "cannot create an event source",
    // "cannot create a key event".
    virtual Status paste_chord() = 0;
};

// The middle mouse button, held back from the applications while dictation wants it.
class MiddleButtonHook {
public:
    // Where on the screen an event happened, in the desktop's pixels (as the pointer's position).
    using ScreenPoint = std::pair<double, double>;
    // When an event happened on the display server's own clock (milliseconds, X's Time): only
    // the difference of two is meaningful.
    using ServerTime = std::chrono::milliseconds;
    // Called on the hook's thread for each press (true) and release (false) of the middle button,
    // with where and when it happened; answers whether the event is taken (the applications never
    // see it) or passed on. Must not block; it may ask for a click(), given right after it returns.
    using Decide = std::function<bool(bool down, std::optional<ScreenPoint> at, std::optional<ServerTime> when)>;
    virtual ~MiddleButtonHook() = default;
    // Starts watching on a thread of its own and waits until it watches; the error is the refusal.
    virtual Status install(Decide decide) = 0;
    // A middle click at the pointer that the hook itself lets through.
    virtual Status click() = 0;
    // Whether presses are taken at all (the default once installed); when not, the button is left
    // to the applications and `decide` is not asked. A press already held stays taken.
    virtual Status take(bool on) = 0;
};

std::shared_ptr<Clipboard> x11_clipboard();
std::shared_ptr<Keyboard> x11_keyboard();
std::shared_ptr<MiddleButtonHook> x11_middle_button_hook();

// ---- fakes for tests and the test bridge ----

class FakeClipboard final : public Clipboard {
public:
    ClipboardContents contents() override;
    Status set_text(const std::string& text) override;
    Status set_contents(ClipboardContents contents) override;
    std::uint64_t change_count() override;
    // What another program copying does.
    void copy_elsewhere(ClipboardContents contents);
    std::string text() const;  // the UTF8_STRING entry, or ""

private:
    mutable std::mutex mutex_;
    ClipboardContents contents_;
    std::uint64_t changes_ = 0;
};

class FakeKeyboard final : public Keyboard {
public:
    Status paste_chord() override;
    // Called on each chord (the clipboard as the receiving application reads it).
    std::function<void()> on_chord;
    std::string error;  // the chord fails with it when not empty
    int chords() const;

private:
    mutable std::mutex mutex_;
    int chords_ = 0;
};

class FakeMiddleButtonHook final : public MiddleButtonHook {
public:
    Status install(Decide decide) override;
    Status click() override;
    Status take(bool on) override;
    // What the desktop does with a real press or release: true when the hook took it.
    bool press(bool down, std::optional<ScreenPoint> at = std::nullopt, std::optional<ServerTime> when = std::nullopt);
    std::string refusal;  // install fails with it when not empty
    int installs() const;
    int clicks() const;

private:
    mutable std::mutex mutex_;
    Decide decide_;
    bool taking_ = true;
    bool held_ = false;  // a press taken and not yet released
    int installs_ = 0;
    int clicks_ = 0;
};

}  // namespace tolvarin::platform
