// audio_input_devices over the fake device layer (the real server's answers are in tests/audio).

#include "platform/audio_devices.hpp"
#include "tests/commands/fixture.hpp"

namespace tolvarin::commands::testing {
namespace {

class AudioDevicesCommandTest : public CommandsTest {
protected:
    void SetUp() override {
        // The base fixture has to run first, because app_ is used right after it to put the fake
        // in place of the device layer.
        CommandsTest::SetUp();
        app_->services().audio_devices = fake_;
    }
    std::shared_ptr<platform::FakeAudioDevices> fake_ = std::make_shared<platform::FakeAudioDevices>();
};

TEST_F(AudioDevicesCommandTest, ListsDevicesInOrderWithEveryDefaultNameMarked) {
    // The device "odd" has no name and is missing from every answer below. Two devices share the
    // name "Microphone" under different ids.
    fake_->set_devices({{"usb", "USB Microphone"}, {"odd", std::nullopt}, {"a", "Microphone"}, {"b", "Microphone"}});
    struct Case {
        std::optional<std::string> default_id;
        const char* answer;
    } cases[] = {
        {"b", R"([{"name":"USB Microphone","isDefault":false},{"name":"Microphone","isDefault":true},)"
              R"({"name":"Microphone","isDefault":true}])"},
        {"usb", R"([{"name":"USB Microphone","isDefault":true},{"name":"Microphone","isDefault":false},)"
                R"({"name":"Microphone","isDefault":false}])"},
        // No default (or one without a name): nothing is marked.
        {std::nullopt, R"([{"name":"USB Microphone","isDefault":false},{"name":"Microphone","isDefault":false},)"
                       R"({"name":"Microphone","isDefault":false}])"},
        {"odd", R"([{"name":"USB Microphone","isDefault":false},{"name":"Microphone","isDefault":false},)"
                R"({"name":"Microphone","isDefault":false}])"},
    };
    for (const auto& c : cases) {
        // The default is given as an id but marked by name. With "b" the name is "Microphone", so
        // both "a" and "b" are marked; with "odd" there is no name to compare, so none is.
        fake_->set_default(c.default_id);
        EXPECT_EQ(json::compact(ok("audio_input_devices")), c.answer) << c.default_id.value_or("(none)");
    }
}

TEST_F(AudioDevicesCommandTest, AListThatCannotBeReadIsEmptyNotAnError) {
    fake_->set_devices({{"a", "Microphone"}});
    fake_->set_default("a");
    // A device and a default are set beforehand, so the empty list can only come from the failed
    // read. The second half gets the same answer from a list that really is empty.
    fake_->fail_list(true);
    EXPECT_EQ(json::compact(ok("audio_input_devices")), "[]");
    fake_->fail_list(false);
    fake_->set_devices({});
    EXPECT_EQ(json::compact(ok("audio_input_devices")), "[]");
}

}  // namespace
}  // namespace tolvarin::commands::testing
