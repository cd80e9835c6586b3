#pragma once
// System-wide keyboard shortcuts: the accelerator parser, the facility that grabs key combinations
// for the whole desktop and calls back on press and release, its X11 backend and a fake.
//
//   auto shortcuts = TRY(platform::X11GlobalShortcuts::open());
//   auto combo = TRY(platform::parse_accelerator("CmdOrCtrl+Shift+D"));
//   TRY(shortcuts->register_shortcut(combo, [](platform::ShortcutState s) { ... }));
//
// Handlers run on the facility's own event thread, one at a time, in key order: one press and one
// release per hold of the keys (auto-repeat never reaches them).

#include "core/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::platform {

// X11 modifier masks an accelerator may hold.
inline constexpr unsigned kModShift = 1u << 0;
inline constexpr unsigned kModControl = 1u << 2;
inline constexpr unsigned kModAlt = 1u << 3;    // Mod1
inline constexpr unsigned kModSuper = 1u << 6;  // Mod4

// A parsed key combination: modifier masks and the X keysym of its one main key.
struct Accelerator {
    unsigned modifiers = 0;
    std::uint32_t keysym = 0;
    bool operator==(const Accelerator& other) const = default;
};

// Modifiers first, then one main key, joined by "+"; tokens are trimmed and matched without regard
// to case. CmdOrCtrl, CommandOrControl, Ctrl, Control: Control; Alt, Option: Alt; Shift;
// Super, Meta, Cmd, Command: Super. The error is the message shown to the user.
Result<Accelerator> parse_accelerator(std::string_view text);
// "Ctrl+Shift+D", for logs and errors.
std::string describe(const Accelerator& accelerator);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Grabs the combination for the whole desktop. Fails when it is already registered here or
    // another program holds it; nothing stays grabbed then.
    virtual Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
    // Releases every combination this facility grabbed. A key held at that moment still gets its
    // release delivered to the handler that saw its press.
    virtual Status unregister_all() = 0;
    // Answers from the facility's own table.
    virtual bool is_registered(const Accelerator& accelerator) = 0;
    // Before the application goes: no handler runs after this returns.
    virtual void shutdown() { ignore(unregister_all(), "shutting down"); }
};

// The X11 backend: its own display connection and event thread; XGrabKey on the root window for
// every key code of the key, with the CapsLock and NumLock variants; detectable auto-repeat.
// Registration never waits for the event thread, so a handler may wait on the main thread while
// the main thread registers.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    // display_name: null for $DISPLAY. detectable_repeat false leaves the server's auto-repeat as
    // it is (a release and a press at one time stamp) to exercise the filter that servers without
    // detectable auto-repeat need.
    static Result<std::shared_ptr<X11GlobalShortcuts>> open(const char* display_name = nullptr,
                                                            bool detectable_repeat = true);
    ~X11GlobalShortcuts() override;

    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Status unregister_all() override;
    bool is_registered(const Accelerator& accelerator) override;
    // Stops the event thread (after the handler it runs, if any) and releases the grabs.
    void shutdown() override;

    // What the event thread has read so far.
    struct Stats {
        std::uint64_t key_events = 0;  // key presses and releases read from the server
        std::uint64_t repeats = 0;     // auto-repeats of held shortcut keys, dropped
    };
    Stats stats() const;

    struct Impl;
    explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Records what is asked of it; a test presses and releases registered combinations by hand and can
// make the "desktop" refuse one binding text.
class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    static constexpr const char* kRefusedText = "another program already uses this key combination";

    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Status unregister_all() override;
    bool is_registered(const Accelerator& accelerator) override;

    // Refuse registrations of this combination (as another program holding it would); none: refuse nothing.
    void refuse(std::optional<Accelerator> accelerator);
    // Calls the handler of a registered combination; false when none is registered.
    bool fire(const Accelerator& accelerator, ShortcutState state);
    // "register Ctrl+Shift+D", "unregister all", in order.
    std::vector<std::string> calls() const;
    std::vector<Accelerator> registered() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Accelerator, std::shared_ptr<ShortcutHandler>>> table_;
    std::optional<Accelerator> refused_;
    std::vector<std::string> calls_;
};

}  // namespace tolvarin::platform
