// The region capture with the real maim on a private Xvfb, driven through XTest once maim's
// pointer grab is in place; and stand-in tools for the endings maim cannot be made to show.

#include "screen/capture.hpp"
#include "tests/support/basics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include "tests/screen/x_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tolvarin::screen {
namespace {

using ::testing::StartsWith;

class RegionTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = test_support::make_temp_dir("tolvarin-region"); }
    void TearDown() override {
        std::filesystem::remove_all(folder_);
        for (const auto& path : tools_) std::filesystem::remove(path);
    }

    RegionOptions options(std::string program = "maim") { return RegionOptions{std::move(program), folder_}; }

    // Nothing is left in the folder: no picture of the screen outlives the call.
    void expect_folder_empty() {
        EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "a region file was left behind";
    }

    // A stand-in region tool: a shell script that gets maim's arguments (the path last).
    std::string tool(const std::string& body) {
        auto path = folder_.parent_path() / (folder_.filename().string() + "-tool.sh");
        std::ofstream(path) << "#!/bin/sh\nfor last; do :; done\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        tools_.push_back(path);
        return path.string();
    }

    std::filesystem::path folder_;
    std::vector<std::filesystem::path> tools_;
};

// ---- the real maim ----

class MaimRegion : public RegionTest {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        RegionTest::SetUp();
        display_ = XOpenDisplay(testing::PrivateDisplay::name().c_str());
        ASSERT_NE(display_, nullptr);
        painter_.paint({{"Selection", 150, 200, 48}});
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        RegionTest::TearDown();
    }

    // Waits until the tool holds the pointer: our own grab then answers AlreadyGrabbed.
    bool wait_for_grab() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        Window root = DefaultRootWindow(display_);
        while (std::chrono::steady_clock::now() < deadline) {
            int answer = XGrabPointer(display_, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0L, 0L,
                                      CurrentTime);
            if (answer == AlreadyGrabbed) return true;
            if (answer == GrabSuccess) XUngrabPointer(display_, CurrentTime);
            XSync(display_, False);
            // Our probe holds the pointer for a moment: asked in a tight loop it keeps taking the
            // grab the tool is trying to get. Polling a condition, not waiting for time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // maim's selection (slop) reads the pointer and keys once a frame: each input step is held
    // for a few of its frames, or a press and release would fall into one frame and be lost.
    void step() {
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    void drag(int x0, int y0, int x1, int y1) {
        XTestFakeMotionEvent(display_, 0, x0, y0, 0);
        step();
        XTestFakeButtonEvent(display_, 1, True, 0);
        step();
        XTestFakeMotionEvent(display_, 0, x1, y1, 0);
        step();
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
    }
    void escape() {
        KeyCode key = XKeysymToKeycode(display_, XK_Escape);
        XTestFakeKeyEvent(display_, key, True, 0);
        step();
        XTestFakeKeyEvent(display_, key, False, 0);
        XSync(display_, False);
    }

    std::future<Result<std::optional<ScreenshotImage>>> start_selection() {
        return std::async(std::launch::async, [options = options()] { return capture_region(options); });
    }

    Display* display_ = nullptr;
    testing::RootPainter painter_;
};

TEST_F(MaimRegion, DragGivesTheAreasSize) {
    auto selection = start_selection();
    ASSERT_TRUE(wait_for_grab());
    drag(100, 100, 500, 400);
    auto image = selection.get();
    ASSERT_TRUE(image.ok()) << image.error().display();
    ASSERT_TRUE(image.value().has_value());
    // slop counts both edges of the drag.
    EXPECT_EQ(image.value()->width, 401u);
    EXPECT_EQ(image.value()->height, 301u);
    EXPECT_EQ(image.value()->mime, "image/jpeg");
    expect_folder_empty();
}

TEST_F(MaimRegion, EscapeCancels) {
    auto selection = start_selection();
    ASSERT_TRUE(wait_for_grab());
    escape();
    auto image = selection.get();
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_FALSE(image.value().has_value());
    expect_folder_empty();
}

TEST_F(MaimRegion, ASecondSelectionWhileOneIsOpenIsCancelled) {
    auto first = start_selection();
    ASSERT_TRUE(wait_for_grab());
    // The second maim cannot grab the pointer and gives up.
    auto second = capture_region(options());
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_FALSE(second.value().has_value());
    escape();
    auto image = first.get();
    ASSERT_TRUE(image.ok());
    EXPECT_FALSE(image.value().has_value());
    expect_folder_empty();
}

// ---- endings shown with stand-in tools ----

TEST_F(RegionTest, ToolThatCannotStartIsAnError) {
    auto image = capture_region(options("tolvarin-no-such-region-tool"));
    ASSERT_FALSE(image.ok());
    EXPECT_THAT(image.error().display(), StartsWith("screencapture: "));
    expect_folder_empty();
}

TEST_F(RegionTest, FileWrittenByAFailedRunIsRemoved) {
    auto image = capture_region(options(tool("printf 'half a picture' > \"$last\"\nexit 1")));
    ASSERT_TRUE(image.ok());
    EXPECT_FALSE(image.value().has_value());
    expect_folder_empty();
}

TEST_F(RegionTest, SuccessWithoutAFileIsACancel) {
    auto image = capture_region(options(tool("exit 0")));
    ASSERT_TRUE(image.ok());
    EXPECT_FALSE(image.value().has_value());
}

TEST_F(RegionTest, UnreadableFileIsAReadSelectionErrorAndRemoved) {
    auto image = capture_region(options(tool("printf 'not a png' > \"$last\"")));
    ASSERT_FALSE(image.ok());
    EXPECT_THAT(image.error().display(), StartsWith("read selection: "));
    expect_folder_empty();
}

TEST_F(RegionTest, WidePngIsDecodedAndScaled) {
    // A 2,000 × 10 grey PNG written by the stand-in: decoded to RGBA and scaled to 1,600 wide.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 2000;
    png.height = 10;
    png.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(2000 * 10, 100);
    auto source = folder_.parent_path() / (folder_.filename().string() + "-source.png");
    ASSERT_TRUE(png_image_write_to_file(&png, source.c_str(), 0, pixels.data(), 0, nullptr));
    tools_.push_back(source);
    auto image = capture_region(options(tool("cp '" + source.string() + "' \"$last\"")));
    ASSERT_TRUE(image.ok()) << image.error().display();
    ASSERT_TRUE(image.value().has_value());
    EXPECT_EQ(image.value()->width, 1600u);
    EXPECT_EQ(image.value()->height, 8u);
    expect_folder_empty();
}

}  // namespace
}  // namespace tolvarin::screen
