// The application put together from fakes only: every desktop facility handed to the builder is
// the one in its slot (none is replaced by a real one), and the commands that reach the desktop
// answer from those fakes.

#include "lib/run.hpp"

#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "llm/cli/claude_session.hpp"
#include "platform/audio_converter.hpp"
#include "platform/audio_devices.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_input.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/os_info.hpp"
#include "platform/permissions.hpp"
#include "platform/process_control.hpp"
#include "platform/screen_grab.hpp"
#include "runtime/runtime.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/lib/fake_backend.hpp"
#include "tests/support/test_timers.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

namespace tolvarin::lib {
namespace {

// Each fake is kept under its own type, so a test can script it beforehand and look into it
// afterwards, while the application works on the same object through facilities().
struct Fakes {
    std::shared_ptr<platform::FakeProcessControl> process = std::make_shared<platform::FakeProcessControl>();
    std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<platform::OsInfo> os = std::make_shared<platform::OsInfo>();
    std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<platform::FakeKeyboard> keyboard = std::make_shared<platform::FakeKeyboard>();
    std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeAudioDevices> audio_devices = std::make_shared<platform::FakeAudioDevices>();
    // Points at programs that do not exist: a conversion would fail rather than run ffmpeg.
    std::shared_ptr<platform::AudioConverter> converter =
        std::make_shared<platform::AudioConverter>(test_support::test_timers(), "/nonexistent/ffmpeg", "/nonexistent/ffprobe");
    std::shared_ptr<platform::FakeScreenGrabber> grabber = std::make_shared<platform::FakeScreenGrabber>();
    std::shared_ptr<platform::FakeMiddleButtonHook> mouse_hook = std::make_shared<platform::FakeMiddleButtonHook>();
    std::shared_ptr<keychain::MemoryStore> keyring = std::make_shared<keychain::MemoryStore>();

    // The braces fill Facilities by position, so this list has to follow the order of its members.
    // The pointers are copied, which leaves the test its own hold on each object.
    Facilities facilities() const {
        return {process, notifier, os, autostart, shortcuts, clipboard, keyboard,
                permissions, audio_devices, converter, grabber, mouse_hook, keyring};
    }
};

// Adds the fakes and a runtime of the test's own to the folder and backend of FakeShellTest, so
// that both can be compared with what the application ends up holding.
class FakesOnlyRootTest : public testing::FakeShellTest {
protected:
    // The base goes first because it makes the data folder. Microphone and screen get opposite
    // states, so an answer that mixed up the two would fail the test.
    void SetUp() override {
        FakeShellTest::SetUp();
        fakes_.permissions->set(platform::Permission::Microphone, platform::PermissionState::Denied);
        fakes_.permissions->set(platform::Permission::ScreenRecording, platform::PermissionState::Granted);
        fakes_.permissions->set(platform::Permission::Accessibility, platform::PermissionState::Denied);
        // The default is named by the id in this list; the match is what makes the device come out
        // with isDefault true.
        fakes_.audio_devices->set_devices({{"fake-mic", "Fake Microphone"}});
        fakes_.audio_devices->set_default("fake-mic");
    }

    // Hides the base's build, hence the qualified call. A failed assertion in there returns from
    // that function only and leaves application_ null, so callers need ASSERT_NO_FATAL_FAILURE
    // here too.
    void build() {
        BuildOptions o = options();
        o.runtime = runtime_;
        o.setup.facilities = fakes_.facilities();
        FakeShellTest::build(std::move(o));
    }

    // Sends a command and waits for its answer. The application must have been built, as
    // application_ is dereferenced unchecked; a command without arguments gets an empty object.
    shell::Answer call(const std::string& command, json::Value args = json::Value::object()) {
        return commands::testing::send_to(application_->app(), command, std::move(args)).wait();
    }

    // Members of this class are destroyed before those of the base, but by then TearDown has
    // already reset the application that uses them.
    Fakes fakes_;
    std::shared_ptr<runtime::Runtime> runtime_ =
        std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 4, "fakes-root-test", nullptr});
};

// The pointers are compared, not what they point at, so another object of the same type in a slot
// would fail.
TEST_F(FakesOnlyRootTest, EveryFacilitySlotHoldsTheFakeHandedIn) {
    ASSERT_NO_FATAL_FAILURE(build());
    const auto& services = application_->app().services();
    EXPECT_EQ(services.runtime, runtime_);
    // What waits with a deadline waits on the runtime's timers.
    ASSERT_TRUE(services.claude_sessions);
    // timers() gives a reference, so its address is compared; the updater holds a pointer already.
    // Both owners are asserted first because they are dereferenced here.
    EXPECT_EQ(&services.claude_sessions->timers(), &runtime_->timers());
    ASSERT_TRUE(services.updater);
    EXPECT_EQ(services.updater->timers, &runtime_->timers());
    EXPECT_EQ(services.process, fakes_.process);
    EXPECT_EQ(services.notifier, fakes_.notifier);
    EXPECT_EQ(services.os, fakes_.os);
    EXPECT_EQ(services.autostart, fakes_.autostart);
    EXPECT_EQ(services.global_shortcuts, fakes_.shortcuts);
    EXPECT_EQ(services.clipboard, fakes_.clipboard);
    EXPECT_EQ(services.keyboard, fakes_.keyboard);
    EXPECT_EQ(services.permissions, fakes_.permissions);
    EXPECT_EQ(services.audio_devices, fakes_.audio_devices);
    EXPECT_EQ(services.audio_converter, fakes_.converter);
    EXPECT_EQ(services.screen_grabber, fakes_.grabber);
    EXPECT_EQ(services.mouse_hook, fakes_.mouse_hook);
    EXPECT_EQ(services.keyring, fakes_.keyring);
    // Start-up registered the default shortcuts with the fake.
    EXPECT_FALSE(fakes_.shortcuts->registered().empty());
}

// The first three commands must report what SetUp scripted; the last one must leave its mark in
// the fake.
TEST_F(FakesOnlyRootTest, CommandsThatReachTheDesktopAnswerFromTheFakes) {
    ASSERT_NO_FATAL_FAILURE(build());

    auto status = call("permissions_status");
    ASSERT_EQ(status.kind, shell::Answer::Kind::Json) << status.value.dump();
    EXPECT_EQ(status.value["microphone"], "denied");
    EXPECT_EQ(status.value["screenRecording"], "granted");

    auto devices = call("audio_input_devices");
    ASSERT_EQ(devices.kind, shell::Answer::Kind::Json) << devices.value.dump();
    // The whole text is compared, so an extra field, such as the device's id, would fail as well.
    EXPECT_EQ(json::compact(devices.value), R"([{"name":"Fake Microphone","isDefault":true}])");

    auto dictation = call("dictation_status");
    ASSERT_EQ(dictation.kind, shell::Answer::Kind::Json) << dictation.value.dump();
    // The Denied that SetUp gave accessibility is a plain false in this answer.
    EXPECT_EQ(dictation.value["accessibility"], false);

    // The braces build {"patch": {"behavior": {"launchAtLogin": true}}}: the settings change sits
    // under the command's own "patch" argument.
    auto patched = call("settings_patch", {{"patch", {{"behavior", {{"launchAtLogin", true}}}}}});
    ASSERT_EQ(patched.kind, shell::Answer::Kind::Json) << patched.value.dump();
    // Asks the fake itself, not the answer. If it has no value to give, that counts as off and the
    // check fails.
    EXPECT_EQ(fakes_.autostart->is_enabled().value_or(false), true);
}

}  // namespace
}  // namespace tolvarin::lib
