// The accelerator parser, and the X11 global-shortcut facility on an Xvfb display of the test's
// own, driven with XTest keys.

#include "platform/global_shortcuts.hpp"
#include "tests/support/private_display.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macros would shadow names of this code base.
#undef Status
#undef None
#undef Bool

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <atomic>
#include <regex>
#include <thread>

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;

// ---- parser ----

TEST(AcceleratorParser, NamesModifiersAndKeys) {
    struct Case {
        const char* text;
        unsigned modifiers;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+D", kModControl | kModShift, XK_d},
        {"CommandOrControl+\\", kModControl, XK_backslash},
        {"Ctrl+Alt+1", kModControl | kModAlt, XK_1},
        {"control+option+F12", kModControl | kModAlt, XK_F12},
        {"Super+K", kModSuper, XK_k},
        {"Meta+Cmd+Command+Up", kModSuper, XK_Up},
        {" Shift + Alt + K ", kModShift | kModAlt, XK_k},
        {"CmdOrCtrl+Shift+Enter", kModControl | kModShift, XK_Return},
        {"Alt+Escape", kModAlt, XK_Escape},
        {"Ctrl+`", kModControl, XK_grave},
        {"Ctrl+PageDown", kModControl, XK_Page_Down},
        {"Ctrl+Space", kModControl, XK_space},
        {"Ctrl+F35", kModControl, XK_F35},
        {"Q", 0, XK_q},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().display();
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    }
}

TEST(AcceleratorParser, RejectsWithTheUsersMessage) {
    const std::string format_tail =
        "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
    const std::pair<const char*, std::string> cases[] = {
        {"+Up", "Found empty token while parsing hotkey: +Up"},
        {"", "Found empty token while parsing hotkey: "},
        {"Ctrl++", "Found empty token while parsing hotkey: Ctrl++"},
        {"Ctrl+ +K", "Found empty token while parsing hotkey: Ctrl+ +K"},
        {"K+Shift", "Invalid hotkey format: \"K+Shift" + format_tail},
        {"Ctrl+A+B", "Invalid hotkey format: \"Ctrl+A+B" + format_tail},
        {"Ctrl+Shift", "Invalid hotkey format: \"Ctrl+Shift" + format_tail},
        {"Ctrl+Banana", "Couldn't recognize \"Banana\" as a valid key for hotkey"},
        {"Ctrl+F36", "Couldn't recognize \"F36\" as a valid key for hotkey"},
        {"Hyper+K", "Couldn't recognize \"Hyper\" as a valid key for hotkey"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().display(), message) << text;
    }
}

// Every key name the Shortcuts page can give (its table in ui/src), with each modifier it can put
// in front, parses.
TEST(AcceleratorParser, EveryAcceleratorThePageCanProduceParses) {
    const char* source_dir = std::getenv("TOLVARIN_SOURCE_DIR");
    if (!source_dir) GTEST_SKIP() << "TOLVARIN_SOURCE_DIR is not set";
    std::ifstream file(std::string(source_dir) + "/ui/src/lib/accelerator.ts");
    ASSERT_TRUE(file) << "ui/src/lib/accelerator.ts";
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The table: `  Code: "Name",` lines between the markers.
    auto begin = text.find("KEY_NAMES");
    ASSERT_NE(begin, std::string::npos);
    auto end = text.find("};", begin);
    std::string table = text.substr(begin, end - begin);
    std::regex row(R"re(\s(\w+):\s*"((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> names;
    for (std::sregex_iterator it(table.begin(), table.end(), row), stop; it != stop; ++it) {
        std::string name = (*it)[2];
        if (name == "\\\\") name = "\\";
        names.push_back(name);
    }
    ASSERT_GE(names.size(), 20u);
    for (char c = 'A'; c <= 'Z'; ++c) names.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
    for (int n = 1; n <= 35; ++n) names.push_back("F" + std::to_string(n));
    for (const auto& modifiers : {"CmdOrCtrl", "Super", "Alt", "Shift", "CmdOrCtrl+Super+Alt+Shift"}) {
        for (const auto& name : names) {
            std::string accelerator = std::string(modifiers) + "+" + name;
            auto parsed = parse_accelerator(accelerator);
            EXPECT_TRUE(parsed.ok()) << accelerator << ": " << (parsed.ok() ? "" : parsed.error().display());
        }
    }
}

// ---- the fake ----

TEST(FakeGlobalShortcuts, RecordsRefusesAndFires) {
    FakeGlobalShortcuts fake;
    auto d = *parse_accelerator("Ctrl+Shift+D");
    auto s = *parse_accelerator("Ctrl+Shift+S");
    fake.refuse(s);
    int presses = 0;
    EXPECT_TRUE(fake.register_shortcut(d, [&](ShortcutState st) { presses += st == ShortcutState::Pressed; }).ok());
    auto refused = fake.register_shortcut(s, [](ShortcutState) {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), FakeGlobalShortcuts::kRefusedText);
    EXPECT_FALSE(fake.register_shortcut(d, [](ShortcutState) {}).ok());  // already there
    EXPECT_TRUE(fake.fire(d, ShortcutState::Pressed));
    EXPECT_FALSE(fake.fire(s, ShortcutState::Pressed));
    EXPECT_EQ(presses, 1);
    EXPECT_TRUE(fake.unregister_all().ok());
    EXPECT_FALSE(fake.is_registered(d));
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"register Ctrl+Shift+D", "register Ctrl+Shift+S",
                                                      "register Ctrl+Shift+D", "unregister all"}));
}

// ---- X11 ----

// What the handlers of one test saw, in order: "D press", "D release"...
class Seen {
public:
    ShortcutHandler handler(std::string name) {
        return [this, name](ShortcutState state) {
            std::lock_guard lock(mutex_);
            events_.push_back(name + (state == ShortcutState::Pressed ? " press" : " release"));
            cv_.notify_all();
        };
    }
    // Waits (generous deadline) until `count` events were seen; answers them.
    std::vector<std::string> wait(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Synthetic keys on the display, through XTest.
class Keyboard {
public:
    explicit Keyboard(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() { return display_; }
    void down(KeySym sym) { send(sym, True); }
    void up(KeySym sym) { send(sym, False); }
    // Presses the keys in order and lets go of them in reverse.
    void chord(std::initializer_list<KeySym> keys) {
        for (auto k : keys) down(k);
        std::vector<KeySym> reverse(keys);
        for (auto it = reverse.rbegin(); it != reverse.rend(); ++it) up(*it);
    }

private:
    void send(KeySym sym, bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), press, CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

class X11ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "Xvfb could not be started";
        keyboard_ = std::make_unique<Keyboard>(display_.name());
        ASSERT_NE(keyboard_->display(), nullptr);
    }
    std::shared_ptr<X11GlobalShortcuts> open(bool detectable = true) {
        auto opened = X11GlobalShortcuts::open(display_.name().c_str(), detectable);
        EXPECT_TRUE(opened.ok()) << opened.error().display();
        return opened.ok() ? *opened : nullptr;
    }
    static Accelerator combo(const char* text) { return *parse_accelerator(text); }

    // Waits until the facility has read `count` key events from the server.
    static void wait_key_events(X11GlobalShortcuts& facility, std::uint64_t count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (facility.stats().key_events < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_GE(facility.stats().key_events, count);
    }

    test_support::PrivateDisplay display_;
    std::unique_ptr<Keyboard> keyboard_;
    Seen seen_;
};

TEST_F(X11ShortcutsTest, ALongHoldIsOnePressAndOneRelease) {
    for (bool detectable : {true, false}) {
        SCOPED_TRACE(detectable ? "detectable auto-repeat" : "server auto-repeat filtered");
        Seen seen;
        auto facility = open(detectable);
        ASSERT_TRUE(facility);
        ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+A"), seen.handler("A")).ok());
        // Fast repeats, so that a hold produces many of them in little time.
        XkbSetAutoRepeatRate(keyboard_->display(), XkbUseCoreKbd, 20, 10);
        XSync(keyboard_->display(), False);

        keyboard_->down(XK_Control_L);
        keyboard_->down(XK_Shift_L);
        keyboard_->down(XK_a);
        seen.wait(1);
        // Held until the server has repeated the key several times.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (facility->stats().repeats < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_GE(facility->stats().repeats, 5u);
        keyboard_->up(XK_a);
        keyboard_->up(XK_Shift_L);
        keyboard_->up(XK_Control_L);
        EXPECT_EQ(seen.wait(2), (std::vector<std::string>{"A press", "A release"}));
        facility->shutdown();
        EXPECT_EQ(seen.events().size(), 2u);
    }
}

// A second tap right after a let-go: the release and the new press reach the server together and
// carry the same time, which without detectable auto-repeat is how a repeat looks; with it, they
// are a release and a press like any other.
TEST_F(X11ShortcutsTest, ATapRightAfterALetGoIsANewPress) {
    auto facility = open();
    ASSERT_TRUE(facility);
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+D"), seen_.handler("D")).ok());
    keyboard_->down(XK_Control_L);
    keyboard_->down(XK_Shift_L);
    keyboard_->down(XK_d);
    seen_.wait(1);
    Display* d = keyboard_->display();
    const KeyCode key = XKeysymToKeycode(d, XK_d);
    for (int i = 0; i < 5; ++i) {
        // One request buffer: the server handles both within the same millisecond.
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XSync(d, False);
    }
    keyboard_->up(XK_d);
    keyboard_->up(XK_Shift_L);
    keyboard_->up(XK_Control_L);
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        expected.push_back("D press");
        expected.push_back("D release");
    }
    EXPECT_EQ(seen_.wait(12), expected);
}

TEST_F(X11ShortcutsTest, CapsLockAndNumLockDoNotStopAShortcut) {
    auto facility = open();
    ASSERT_TRUE(facility);
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Alt+K"), seen_.handler("K")).ok());
    auto locks = [&] {
        unsigned state = 0;
        XkbGetIndicatorState(keyboard_->display(), XkbUseCoreKbd, &state);
        return state & 3u;  // Caps Lock, Num Lock
    };
    keyboard_->chord({XK_Caps_Lock});
    EXPECT_EQ(locks(), 1u);
    keyboard_->chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_EQ(seen_.wait(2).size(), 2u) << "Caps Lock on";
    keyboard_->chord({XK_Caps_Lock});
    keyboard_->chord({XK_Num_Lock});
    EXPECT_EQ(locks(), 2u);
    keyboard_->chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_EQ(seen_.wait(4).size(), 4u) << "Num Lock on";
    keyboard_->chord({XK_Caps_Lock});
    EXPECT_EQ(locks(), 3u);
    keyboard_->chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_EQ(seen_.wait(6).size(), 6u) << "both on";
    keyboard_->chord({XK_Caps_Lock});
    keyboard_->chord({XK_Num_Lock});
}

TEST_F(X11ShortcutsTest, TheReleaseIsTheKeysOwnEvenWhenModifiersGoFirst) {
    auto facility = open();
    ASSERT_TRUE(facility);
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+D"), seen_.handler("D")).ok());
    const auto before = facility->stats().key_events;
    keyboard_->down(XK_Control_L);
    keyboard_->down(XK_Shift_L);
    keyboard_->down(XK_d);
    seen_.wait(1);
    keyboard_->up(XK_Control_L);
    keyboard_->up(XK_Shift_L);
    // The modifiers' releases were read (the keyboard is grabbed while D is down) and ended nothing.
    wait_key_events(*facility, before + 3);
    EXPECT_EQ(seen_.events(), (std::vector<std::string>{"D press"}));
    keyboard_->up(XK_d);
    EXPECT_EQ(seen_.wait(2), (std::vector<std::string>{"D press", "D release"}));
}

TEST_F(X11ShortcutsTest, AChordHeldByAnotherClientIsRefusedAndTheOthersWork) {
    Keyboard other(display_.name());
    // Another program holds Ctrl+Shift+S (with every lock variant, as we would grab it).
    Display* d = other.display();
    KeyCode s = XKeysymToKeycode(d, XK_s);
    for (unsigned variant : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(d, s, ControlMask | ShiftMask | variant, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(d, False);

    auto facility = open();
    ASSERT_TRUE(facility);
    auto refused = facility->register_shortcut(combo("Ctrl+Shift+S"), seen_.handler("S"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), FakeGlobalShortcuts::kRefusedText);
    EXPECT_FALSE(facility->is_registered(combo("Ctrl+Shift+S")));
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+M"), seen_.handler("M")).ok());
    EXPECT_TRUE(facility->is_registered(combo("Ctrl+Shift+M")));
    keyboard_->chord({XK_Control_L, XK_Shift_L, XK_m});
    EXPECT_EQ(seen_.wait(2), (std::vector<std::string>{"M press", "M release"}));
}

TEST_F(X11ShortcutsTest, AChangedBindingLeavesTheOldChordDead) {
    auto facility = open();
    ASSERT_TRUE(facility);
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+I"), seen_.handler("old")).ok());
    ASSERT_TRUE(facility->unregister_all().ok());
    EXPECT_FALSE(facility->is_registered(combo("Ctrl+Shift+I")));
    ASSERT_TRUE(facility->register_shortcut(combo("Alt+Shift+I"), seen_.handler("new")).ok());
    keyboard_->chord({XK_Control_L, XK_Shift_L, XK_i});
    keyboard_->chord({XK_Alt_L, XK_Shift_L, XK_i});
    // Events arrive in key order: once the new chord's pair is in, the old chord had its chance.
    EXPECT_EQ(seen_.wait(2), (std::vector<std::string>{"new press", "new release"}));
    // And the old combination is free for another program now.
    Display* d = keyboard_->display();
    XGrabKey(d, XKeysymToKeycode(d, XK_i), ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
}

// A handler that waits on the registering thread, pressed again and again while that thread
// registers again and again: both loops finish.
TEST_F(X11ShortcutsTest, KeysDuringReRegistrationsNeverDeadlock) {
    auto facility = open();
    ASSERT_TRUE(facility);
    std::mutex mutex;
    std::deque<std::function<void()>> main_work;  // served by the registering thread
    std::atomic<int> presses{0};
    ShortcutHandler handler = [&](ShortcutState state) {
        if (state != ShortcutState::Pressed) return;
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        {
            std::lock_guard lock(mutex);
            main_work.push_back([done] { done->set_value(); });
        }
        future.wait();
        ++presses;
    };
    ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+P"), handler).ok());

    // Presses until the registering side has done its passes and seen a few presses land.
    std::atomic<bool> typing{true};
    std::thread typist([&] {
        Keyboard keys(display_.name());
        while (typing) keys.chord({XK_Control_L, XK_Shift_L, XK_p});
    });
    auto serve = [&] {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(main_work);
        }
        for (auto& w : work) w();
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int passes = 0;
    while ((passes < 200 || presses < 5) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(facility->unregister_all().ok());
        ASSERT_TRUE(facility->register_shortcut(combo("Ctrl+Shift+P"), handler).ok());
        serve();
        ++passes;
    }
    typing = false;
    typist.join();
    // Stopping waits for a handler in flight, which waits for this thread: keep serving.
    std::atomic<bool> stopped{false};
    std::thread closer([&] {
        facility->shutdown();
        stopped = true;
    });
    while (!stopped) {
        serve();
        std::this_thread::yield();
    }
    closer.join();
    EXPECT_GE(passes, 200);
    EXPECT_GE(presses.load(), 5);
}

}  // namespace
}  // namespace tolvarin::platform
