// Delivering a dictation into another application on a real X server: our clipboard owner, the
// paste chord through XTest and an editor-like client that reads the clipboard on Ctrl+V. Runs on
// an Xvfb of its own, since synthetic keys and clicks would reach other tests' windows.
#include "dictation/paste.hpp"
#include "platform/desktop_input.hpp"
#include "tests/support/private_display.hpp"
#include "tests/support/test_timers.hpp"

// Google Test before Xlib: Xlib's None and Status are macros.
#include <gtest/gtest.h>

#include "tests/support/x11_clients.hpp"

#include <X11/extensions/XTest.h>
#undef Status

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace tolvarin::dictation {
namespace {

using namespace test_support;

// Every X client of this process, the process-wide clipboard owner included, talks to the
// private display. Made before the first owner, so it goes after it at exit.
bool private_display_ready() { return use_private_display(); }

std::string bytes_of(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 131 + seed);
    return out;
}

// Presses (or lets go of) a key the way a user's keyboard would.
void hold_key(KeySym key, bool down) {
    Display* d = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// Nobody owns the clipboard afterwards (what a fresh session looks like).
void empty_clipboard() {
    Display* d = XOpenDisplay(nullptr);
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

class X11PasteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_display_ready()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
        devices_.clipboard = platform::x11_clipboard();
        devices_.keyboard = platform::x11_keyboard();
        devices_.trusted = [this] { return trusted_; };
        devices_.timers = &test_support::test_timers();
    }

    PasteDevices devices_;
    bool trusted_ = true;
};

TEST_F(X11PasteTest, TheFocusedWindowGetsTheTextAndEveryPreviousFormatComesBack) {
    const platform::ClipboardContents previous{
        {"UTF8_STRING", "copied before"},
        {"text/html", "<b>copied before</b>"},
        {"image/png", bytes_of(1024 * 1024, 5)},  // past one request: read and served back by INCR
    };
    // Modifiers the user still holds when the text arrives must not turn Ctrl+V into another chord.
    const std::vector<KeySym> held_cases[] = {{}, {XK_Shift_L}, {XK_Alt_L, XK_Super_L}};
    for (const auto& held : held_cases) {
        SCOPED_TRACE(::testing::Message() << held.size() << " modifiers held");
        auto other = std::make_unique<OtherOwner>(previous);
        PasteTarget editor;
        for (KeySym key : held) hold_key(key, true);

        auto pasted = paste_text(devices_, "dictated text", settings::DictationOutput::Paste);
        ASSERT_TRUE(pasted.ok()) << pasted.error().display();
        EXPECT_TRUE(*pasted);
        ASSERT_TRUE(editor.wait_pastes(1));
        const auto pastes = editor.pastes();
        ASSERT_EQ(pastes.size(), 1u);
        EXPECT_EQ(pastes[0].text, "dictated text");  // served during the wait
        EXPECT_EQ(pastes[0].modifiers, unsigned(ControlMask));
        EXPECT_EQ(keys_down(), std::vector<int>{});  // no key stays down, the user's included

        other.reset();  // the other application quits: the restored copy lives on in us
        for (const auto& entry : previous) {
            auto back = paste_target(entry.type.c_str());
            ASSERT_TRUE(back) << entry.type;
            EXPECT_TRUE(*back == entry.data) << entry.type << ": " << back->size() << " bytes back";
        }
    }
}

TEST_F(X11PasteTest, AnEmptyClipboardStaysEmpty) {
    empty_clipboard();
    PasteTarget editor;
    ASSERT_TRUE(paste_text(devices_, "only for the paste", settings::DictationOutput::Paste).ok());
    ASSERT_TRUE(editor.wait_pastes(1));
    EXPECT_EQ(editor.pastes()[0].text, "only for the paste");
    EXPECT_EQ(clipboard_owner(), Window(None));
    EXPECT_EQ(paste_target("UTF8_STRING"), std::nullopt);
}

TEST_F(X11PasteTest, ACopyMadeDuringTheWaitIsKept) {
    OtherOwner before(platform::ClipboardContents{{"UTF8_STRING", "old"}});
    std::unique_ptr<OtherOwner> meanwhile;
    // The application copies something of its own right after it pasted.
    PasteTarget editor([&] { meanwhile = std::make_unique<OtherOwner>(platform::ClipboardContents{{"UTF8_STRING", "new"}}); });
    ASSERT_TRUE(paste_text(devices_, "dictated", settings::DictationOutput::Paste).ok());
    ASSERT_TRUE(editor.wait_pastes(1));
    EXPECT_EQ(editor.pastes()[0].text, "dictated");
    ASSERT_TRUE(meanwhile);
    EXPECT_FALSE(meanwhile->lost());
    EXPECT_EQ(paste_target("UTF8_STRING"), "new");
}

TEST_F(X11PasteTest, ClipboardModeAndAnUntrustedSessionLeaveTheTextOnTheClipboard) {
    struct Case {
        const char* name;
        settings::DictationOutput output;
        bool trusted;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"clipboard mode", settings::DictationOutput::Clipboard, true, std::nullopt},
        {"untrusted", settings::DictationOutput::Paste, false,
         std::string(kUntrustedText) + kOnClipboardSuffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = std::make_unique<OtherOwner>(platform::ClipboardContents{{"UTF8_STRING", "old"}});
        PasteTarget editor;
        trusted_ = c.trusted;
        auto result = paste_text(devices_, std::string("for ") + c.name, c.output);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().display(), *c.error);
        } else {
            ASSERT_TRUE(result.ok());
            EXPECT_FALSE(*result);
        }
        EXPECT_TRUE(eventually([&] { return other->lost(); }));
        other.reset();  // it stays ours to serve after the copying application quit
        EXPECT_EQ(paste_target("UTF8_STRING"), std::string("for ") + c.name);
        EXPECT_TRUE(editor.pastes().empty());  // no keystroke was sent
    }
}

// ---- the middle-button hook ----

int threads_named(const std::string& name) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    if (dir) ::closedir(dir);
    return count;
}

void middle(Display* d, bool down) {
    XTestFakeButtonEvent(d, Button2, down ? True : False, CurrentTime);
    XSync(d, False);
}

TEST(X11MiddleButtonHookOnItsOwnDisplay, ACoreGrabElsewhereRefusesUntilLetGoThenClicksLandAtThePointer) {
    if (!private_display_ready()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    // Another program's core passive grab of the middle button (any modifiers) on the root.
    Display* holder = XOpenDisplay(nullptr);
    XGrabButton(holder, Button2, AnyModifier, DefaultRootWindow(holder), False, ButtonPressMask | ButtonReleaseMask,
                GrabModeAsync, GrabModeAsync, None, None);
    XSync(holder, False);

    std::atomic<int> downs{0}, ups{0};
    auto take_all = [&](bool down, std::optional<platform::MiddleButtonHook::ScreenPoint>,
                        std::optional<platform::MiddleButtonHook::ServerTime>) {
        (down ? downs : ups)++;
        return true;
    };
    auto hook = platform::x11_middle_button_hook();
    auto refused = hook->install(take_all);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "The X server refused the mouse hook: another program holds the middle button.");
    EXPECT_EQ(threads_named("dictation-mouse"), 0);
    XCloseDisplay(holder);  // it lets go

    ASSERT_TRUE(hook->install(take_all).ok());
    ASSERT_TRUE(hook->install(take_all).ok());
    EXPECT_EQ(threads_named("dictation-mouse"), 1);

    ClickTarget target;
    target.move_pointer(123, 77);
    Display* mouse = XOpenDisplay(nullptr);
    // A long hold: taken from press to release, the application never sees it.
    middle(mouse, true);
    ASSERT_TRUE(eventually([&] { return downs == 1; }));
    target.move_pointer(300, 200);  // the pointer moves while the button is held
    middle(mouse, false);
    ASSERT_TRUE(eventually([&] { return ups == 1; }));
    EXPECT_EQ(target.presses(), 0);
    // A short one given back: once, where the pointer is.
    middle(mouse, true);
    middle(mouse, false);
    ASSERT_TRUE(eventually([&] { return ups == 2; }));
    ASSERT_TRUE(hook->click().ok());
    ASSERT_TRUE(eventually([&] { return target.presses() >= 1; }));
    EXPECT_EQ(target.positions(), (std::vector<std::pair<int, int>>{{300, 200}}));
    EXPECT_EQ(downs, 2);  // the click we posted was not asked about
    XCloseDisplay(mouse);
    EXPECT_EQ(threads_named("dictation-mouse"), 1);
}

}  // namespace
}  // namespace tolvarin::dictation
