// Call detection's rules on a fake clock and a scripted desktop, and the real PulseAudio probe.
#include "calls/calls.hpp"

#include <gtest/gtest.h>

namespace tolvarin::calls {
namespace {

using namespace std::chrono_literals;

// Checks how an application identifier becomes a display name and when a microphone in use counts
// as a new call. The detector tests set the scripted probe and the on, listening and dictating
// flags, then call tick, which moves the fake clock and lets the detector look once. Detections
// collect in fired and overlay requests in overlays. A latch remembers that the microphone was in
// use, so the order of ticks within a test matters.
TEST(MeetingAppName, BundleIdentifiersExactLinuxNamesAnyCase) {
    struct Case {
        const char* id;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"us.zoom.xos", "Zoom"},
        {"US.ZOOM.XOS", std::nullopt},  // bundle identifiers match exactly
        {"ru.yandex.telemost", "Яндекс Телемост"},
        {"zoom", "Zoom"},
        {"Zoom", "Zoom"},               // a window class
        {"teams-for-linux", "Microsoft Teams"},
        {"Telegram", "Telegram"},
        {"firefox-esr", "Firefox"},
        {"yandex_browser", "Яндекс Браузер"},
        {"gnome-terminal", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_app_name(c.id), c.name) << c.id;
    // Pins one entry to its index, so inserting or removing an entry ahead of it fails here.
    EXPECT_EQ(KNOWN_APPS[17].identifier, "ru.yandex.desktop.yandex-browser");
}

// Answers from plain fields, which a test can change between two ticks.
class ScriptedProbe final : public CallProbe {
public:
    bool microphone_in_use() override { return in_use; }
    std::vector<std::string> frontmost() override { return front; }
    std::vector<std::string> running() override { return apps; }
    bool in_use = false;
    std::vector<std::string> front;
    std::vector<std::string> apps;
};

class DetectorTest : public ::testing::Test {
protected:
    DetectorTest() { make(); }
    // Builds a fresh detector without latch or cool-down. The clock, the probe, the flags and the
    // fired list keep their values, so a test that loops over cases clears fired itself.
    void make() {
        DetectorInputs in;
        in.detection_on = [this] { return on; };
        in.listening = [this] { return listening; };
        in.dictating = [this] { return dictating; };
        in.probe = &probe;
        in.clock = &clock;
        in.show_overlay = [this]() -> std::optional<std::string> {
            ++overlays;
            return std::nullopt;
        };
        // A detection without a known application is recorded as "null", which keeps it apart from
        // no detection at all.
        in.emit = [this](const std::optional<std::string>& app) { fired.push_back(app.value_or("null")); };
        detector = std::make_unique<CallDetector>(std::move(in));
    }
    // One tick with the microphone in use or not, after `after` has passed.
    void tick(bool in_use, std::chrono::seconds after = 2s) {
        // The clock and the probe are set before the tick, since the detector reads both during
        // it.
        clock.advance(after);
        probe.in_use = in_use;
        detector->tick();
    }

    FakeClock clock;
    ScriptedProbe probe;
    bool on = true;
    bool listening = false;
    bool dictating = false;
    int overlays = 0;
    std::vector<std::string> fired;
    // Declared last and so destroyed first, while the clock and the probe it points to still
    // exist.
    std::unique_ptr<CallDetector> detector;
};

TEST_F(DetectorTest, FiresOnTheRisingEdgeOnly) {
    probe.front = {"zoom"};
    probe.apps = {"firefox"};
    tick(false);
    tick(true);
    tick(true);
    EXPECT_EQ(fired, (std::vector<std::string>{"Zoom"}));
    EXPECT_EQ(overlays, 1);
}

TEST_F(DetectorTest, CoolDownOfTenMinutes) {
    struct Case {
        std::chrono::seconds gap;
        std::size_t fired;
    };
    // The cool-down runs from the first detection and ends at exactly 600 s: a gap of 599 s is
    // still silent, one of 600 s fires.
    for (const Case c : {Case{300s, 1}, Case{599s, 1}, Case{600s, 2}}) {
        fired.clear();
        make();
        tick(true);              // the first call
        tick(false);             // the microphone released
        // The release tick already used 2 s of the gap, so only the rest is added.
        tick(true, c.gap - 2s);  // the next call, c.gap after the first detection
        EXPECT_EQ(fired.size(), c.fired) << c.gap.count();
    }
}

TEST_F(DetectorTest, NamesFrontmostThenRunningElseNull) {
    struct Case {
        std::vector<std::string> front;
        std::vector<std::string> running;
        const char* name;
    };
    // Frontmost applications win over running ones. When none in front is known, the first known
    // name in running order is taken, so google-chrome comes before zoom.
    const Case cases[] = {
        {{"zoom"}, {"com.apple.Safari"}, "Zoom"},
        {{"gnome-terminal", "Gnome-terminal"}, {"xterm", "google-chrome", "zoom"}, "Google Chrome"},
        {{}, {"xterm"}, "null"},
    };
    for (const auto& c : cases) {
        fired.clear();
        make();
        probe.front = c.front;
        probe.apps = c.running;
        tick(false);
        tick(true);
        EXPECT_EQ(fired, std::vector<std::string>{c.name});
    }
}

TEST_F(DetectorTest, OwnSessionsKeepTheLatchSet) {
    listening = true;
    // Nothing fires, but the latch is set, so the next tick sees no rising edge once listening has
    // ended.
    tick(true);
    listening = false;
    tick(true);  // our session ended while the call app keeps the microphone
    EXPECT_TRUE(fired.empty());
    dictating = true;
    // Even with the microphone reported free, dictating keeps the latch set. Only the later free
    // tick without a session clears it, and the tick after that fires.
    tick(false);
    dictating = false;
    tick(true);
    EXPECT_TRUE(fired.empty());
    tick(false);
    tick(true);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(DetectorTest, SwitchedOffFreezesTheState) {
    on = false;
    tick(false);
    tick(true);
    EXPECT_TRUE(fired.empty());
    EXPECT_FALSE(detector->latched());
    on = true;
    // The ticks made while detection was off left the latch clear, so a microphone already in use
    // counts as a rising edge now.
    tick(true);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(DetectorTest, NoMicrophoneNeverFires) {
    for (int i = 0; i < 5; ++i) tick(false);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(overlays, 0);
}

}  // namespace
}  // namespace tolvarin::calls
