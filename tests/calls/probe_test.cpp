// The desktop probe against a real PulseAudio server of the test's own and the X server the
// test runs under (scripts/with-services.sh).
#include "calls/calls.hpp"
#include "tests/audio/collector.hpp"
#include "tests/audio/pulse_server.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tolvarin::calls {
namespace {

using audio::testing::PulseServer;
using audio::testing::eventually;  // an outside process coming up: poll its effect, bounded generously

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(DesktopProbe, OtherApplicationsRecordingTheDefaultInputCount) {
    auto pulse = PulseServer::start();
    if (!pulse) GTEST_SKIP() << "pulseaudio is not installed";
    auto probe = desktop_probe(pulse->address());
    EXPECT_FALSE(probe->microphone_in_use());

    // This process's own capture never counts.
    auto devices = platform::pulse_audio_devices(pulse->options());
    auto mic = test_support::must(devices->default_input());
    auto config = test_support::must(devices->default_input_config(mic));
    auto own = test_support::must(devices->build_input_stream(mic, config, true, [](const platform::InputData&) {},
                                                              [](const platform::StreamError&) {}));
    test_support::must(own->play());
    EXPECT_FALSE(probe->microphone_in_use());

    // A stream made by a server module (a remap source reading the microphone) never counts.
    pulse->pactl({"load-module", "module-remap-source", "master=tolvarin_mic", "source_name=tolvarin_remapped"});
    EXPECT_FALSE(probe->microphone_in_use());

    runtime::Command zoom({"parec", "-s", pulse->address(), "--raw", "/dev/null"});
    zoom.env("PULSE_PROP_OVERRIDE", "application.process.binary=zoom");
    auto call = test_support::must(runtime::Process::spawn(zoom));
    ASSERT_TRUE(eventually([&] { return probe->microphone_in_use(); }));
    auto running = probe->running();
    EXPECT_TRUE(contains(running, "zoom")) << ::testing::PrintToString(running);
    EXPECT_EQ(meeting_app_name("zoom"), "Zoom");
}

// The probe keeps its connection between ticks; a server that went away is no call, and a new
// one at the same address is reached again.
TEST(DesktopProbe, ASoundServerThatWentAwayIsNotInUseAndIsReachedAgain) {
    auto pulse = PulseServer::start();
    if (!pulse) GTEST_SKIP() << "pulseaudio is not installed";
    auto probe = desktop_probe(pulse->address());
    EXPECT_FALSE(probe->microphone_in_use());
    pulse->restart();
    EXPECT_FALSE(probe->microphone_in_use());
    runtime::Command zoom({"parec", "-s", pulse->address(), "--raw", "/dev/null"});
    zoom.env("PULSE_PROP_OVERRIDE", "application.process.binary=zoom");
    auto call = test_support::must(runtime::Process::spawn(zoom));
    EXPECT_TRUE(eventually([&] { return probe->microphone_in_use(); }));
}

TEST(DesktopProbe, FrontmostIsTheActiveWindowsClass) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_window_t window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const char wm_class[] = "zoom\0Zoom";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof(wm_class), wm_class);
    auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    ASSERT_NE(reply, nullptr);
    xcb_atom_t active = reply->atom;
    std::free(reply);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, active, XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_flush(conn);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // the server has it all

    auto front = desktop_probe(std::string("unix:/nonexistent"))->frontmost();
    EXPECT_TRUE(contains(front, "zoom"));
    EXPECT_TRUE(contains(front, "Zoom"));
    xcb_delete_property(conn, screen->root, active);
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    xcb_disconnect(conn);
}

}  // namespace
}  // namespace tolvarin::calls
