// The call-detection task as the application runs it: a real PulseAudio server of the test's own,
// another program recording its microphone, the overlay and the pages told.
#include "calls/calls.hpp"
#include "runtime/periodic.hpp"
#include "tests/audio/collector.hpp"
#include "tests/audio/pulse_server.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/support/recording_page.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::calls {
namespace {

using audio::testing::eventually;  // the task's ticks on the real clock: poll their effect, bounded generously
using audio::testing::PulseServer;
using test_support::must;

class CallTaskTest : public commands::testing::CommandsTest {};

TEST_F(CallTaskTest, AnotherProgramRecordingTheMicrophoneBringsTheOverlayAndOneEvent) {
    auto pulse = PulseServer::start();
    if (!pulse) GTEST_SKIP() << "pulseaudio is not installed";
    auto page = std::make_shared<test_support::RecordingPage>("overlay");
    app_->add_page(page);
    auto overlay = make_overlay();
    overlay->hide();
    auto& services = app_->services();
    auto job = call_detection_task(*app_, *runtime_, std::shared_ptr<CallProbe>(desktop_probe(pulse->address())),
                                   {services.settings, services.listening_status, services.dictation});
    auto detected = [&] {
        std::vector<std::string> out;
        for (const auto& event : page->events())
            if (event.rfind("call:detected", 0) == 0) out.push_back(event);
        return out;
    };

    runtime::Command zoom({"parec", "-s", pulse->address(), "--raw", "/dev/null"});
    zoom.env("PULSE_PROP_OVERRIDE", "application.process.binary=zoom");
    auto call = must(runtime::Process::spawn(zoom));
    // Showing the overlay goes through the main thread: this thread runs the main loop meanwhile.
    bool fired = false;
    std::thread waiter([&] {
        fired = eventually([&] { return !detected().empty(); });
        // Stop through the queue so the overlay's show, queued before the event, runs first.
        if (!shell::run_on_main([this] { main_loop_.stop(); }).ok()) main_loop_.stop();
    });
    main_loop_.run();
    waiter.join();
    ASSERT_TRUE(fired) << "no call:detected";
    EXPECT_EQ(detected(), (std::vector<std::string>{R"(call:detected {"app":"Zoom"})"}));
    EXPECT_TRUE(overlay->is_visible());
    job.reset();
}

}  // namespace
}  // namespace tolvarin::calls
