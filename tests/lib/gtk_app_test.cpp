// The application on the real GTK shell inside this process: the app_quit command ends its loop.

#include "lib/run.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/main_thread.hpp"
#include "windows/windows.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvarin::lib {
namespace {

namespace fs = std::filesystem;

// Keeps the answer for the test. The fields have no lock: they are read only after run() has
// returned.
class RecordingSink final : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        answered = true;
        value = answer.value;
        error = answer.kind == shell::Answer::Kind::Error;
    }
    bool answered = false;
    bool error = false;
    json::Value value;
};

TEST(GtkApplication, AppQuitEndsTheEventLoopWithCodeZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-services.sh)";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvarin-gtkapp-XXXXXX";
    fs::path root = mkdtemp(pattern);
    fs::create_directories(root / "data");
    // Unfinished onboarding is what opens the dashboard beside the overlay. The temporary stream
    // closes at the end of this statement, so the file is complete before the build reads it.
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": false})";

    auto backend = make_gtk_backend();
    BuildOptions options;
    options.setup.data_dir = root / "data";
    options.socket_path = root / "app.sock";
    options.log_to_stdout = false;
    auto built = Application::build(*backend, std::move(options));
    ASSERT_TRUE(built.ok()) << built.error().display();
    ASSERT_NE(*built, nullptr);
    auto& app = (*built)->app();
    EXPECT_TRUE(windows::overlay_visible(app));
    EXPECT_TRUE(windows::dashboard_visible(app));

    // Queued from another thread so that it runs inside the loop: every window hidden, then the
    // quit, which is what ends the loop.
    auto sink = std::make_shared<RecordingSink>();
    // Written by the thread and read after join(), which orders the two. As join() also comes
    // before run(), run_on_main has to return without waiting for the loop.
    Status queued;
    std::thread([&] { queued = shell::run_on_main([&] {
                    (void)windows::hide_dashboard(app);
                    (void)windows::hide_overlay(app);
                    shell::Request request;
                    request.command = "app_quit";
                    request.window = "overlay";
                    app.dispatch(shell::make_invoke(std::move(request), sink), true);
                }); }).join();
    // Without the queued quit nothing here would end the loop, so a failure must stop the test
    // before run().
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ((*built)->run(), 0);
    EXPECT_TRUE(sink->answered);
    EXPECT_FALSE(sink->error) << json::compact(sink->value);
    // Destroys the application inside the result, while the backend is alive and before its folder
    // is removed; `app` dangles from here on.
    built->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tolvarin::lib
