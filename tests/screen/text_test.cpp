// Text recognition with the real Tesseract on real captures of a private Xvfb: the three
// languages, the application's own windows left out, and the errors.

#include "llm/cli/cli.hpp"
#include "platform/text_recognition.hpp"
#include "screen/capture.hpp"
#include "screen/context_task.hpp"
#include "tests/support/basics.hpp"
#include "tests/screen/x_fixture.hpp"
#include "tests/support/mapped_libraries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolvarin::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A document page in three languages; longer words, since Tesseract reads a short Spanish word
// such as "por" as Cyrillic in a mixed frame.
const std::vector<testing::TextLine> kPage = {
    {"Quarterly revenue forecast", 120, 200, 64},
    {"Ежеквартальный отчёт о продажах", 120, 400, 64},
    {"Presupuesto anual de publicidad", 120, 600, 64},
};
// An answer in the overlay, right of the page.
const testing::TextLine kAnswer = {"PINEAPPLE", 1380, 860, 56};
const std::array<double, 4> kOverlayBox = {1340, 780, 480, 120};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ScreenText : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DISPLAY(); }

    Result<std::string> read(OwnWindowsInCapture mode, const OwnWindows& own = {}) {
        auto grabber = platform::x11_screen_grabber();
        auto shot = TRY(capture_display(*grabber, own, mode));
        auto jpeg = llm::decode_base64(shot.data);
        EXPECT_TRUE(jpeg.ok());
        return recognize_text(bytes_of(jpeg.value()));
    }

    testing::RootPainter painter_;
};

// Light and dark screens alike: white text on a dark page is read through Tesseract's retry of
// lines inverted, which a faster setting would drop.
TEST_F(ScreenText, ReadsEnglishRussianAndSpanishLinesInOrder) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark screen" : "light screen");
        painter_.paint(kPage, {}, dark);
        auto text = read(OwnWindowsInCapture::Keep);
        ASSERT_TRUE(text.ok()) << text.error().display();
        const auto& t = text.value();
        EXPECT_THAT(t, HasSubstr("Quarterly revenue forecast"));
        EXPECT_THAT(t, HasSubstr("отчёт о продажах"));
        EXPECT_THAT(t, HasSubstr("Presupuesto anual"));
        EXPECT_LT(t.find("Quarterly"), t.find("продажах"));
        EXPECT_LT(t.find("продажах"), t.find("Presupuesto"));
        // Lines trimmed, none empty.
        EXPECT_THAT(t, Not(HasSubstr("\n\n")));
        EXPECT_NE(t.front(), ' ');
        EXPECT_NE(t.back(), '\n');
    }
}

TEST_F(ScreenText, TheOverlaysAnswerIsLeftOutOfScreenText) {
    painter_.paint(kPage, {{kAnswer, kOverlayBox}});
    // As the screenshot command sees it: the answer is on screen.
    auto kept = read(OwnWindowsInCapture::Keep);
    ASSERT_TRUE(kept.ok()) << kept.error().display();
    ASSERT_THAT(kept.value(), HasSubstr("PINEAPPLE"));

    OwnWindows own;
    own.overlay = ScreenRect{1340, 780, 480, 120};
    own.shown = {*own.overlay};
    auto blanked = read(OwnWindowsInCapture::Blank, own);
    ASSERT_TRUE(blanked.ok()) << blanked.error().display();
    EXPECT_THAT(blanked.value(), Not(HasSubstr("PINEAPPLE")));
    EXPECT_THAT(blanked.value(), HasSubstr("Quarterly revenue forecast"));
}

TEST_F(ScreenText, APlainScreenGivesEmptyText) {
    painter_.paint({});
    auto text = read(OwnWindowsInCapture::Keep);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text.value(), "");
}

// The grab keeps each channel in its place on the real server's visual.
TEST_F(ScreenText, TheGrabKeepsColoursInTheirChannels) {
    painter_.paint({});
    struct Case {
        std::array<double, 3> rgb;
        std::array<std::uint8_t, 4> want;
    } cases[] = {
        {{1, 0, 0}, {255, 0, 0, 255}},
        {{0, 1, 0}, {0, 255, 0, 255}},
        {{0, 0, 1}, {0, 0, 255, 255}},
        {{0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0}, {0x12, 0x34, 0x56, 255}},
    };
    std::vector<std::pair<std::array<double, 3>, std::array<double, 4>>> boxes;
    for (std::size_t i = 0; i < std::size(cases); ++i) boxes.push_back({cases[i].rgb, {10.0 + 20.0 * i, 10, 10, 10}});
    painter_.fill(boxes);
    auto image = platform::x11_screen_grabber()->grab({0, 0, 100, 30});
    ASSERT_TRUE(image.ok()) << image.error().display();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::size_t at = (15 * 100 + 15 + 20 * i) * 4;
        std::array<std::uint8_t, 4> got{image->pixels[at], image->pixels[at + 1], image->pixels[at + 2], image->pixels[at + 3]};
        EXPECT_EQ(got, cases[i].want) << "box " << i;
    }
    const std::size_t white = (25 * 100 + 95) * 4;
    EXPECT_EQ(image->pixels[white], 255);
}

// One grabber keeps its connection and shared image between grabs: every grab still shows the
// screen as it is now, at the size asked for, also past the screen's edge.
TEST_F(ScreenText, AKeptGrabberSeesTheScreenAsItIsNow) {
    auto grabber = platform::x11_screen_grabber();
    struct Step {
        const char* what;
        std::array<double, 3> paint;  // the box at 0,0 60 x 40
        ScreenRect area;
        std::uint32_t want_width, want_height;
        std::uint8_t want_red;
    } steps[] = {
        {"first grab", {1, 0, 0}, {0, 0, 50, 30}, 50, 30, 255},
        {"same size after a repaint", {0, 0, 1}, {0, 0, 50, 30}, 50, 30, 0},
        {"another size", {1, 0, 0}, {0, 0, 40, 20}, 40, 20, 255},
        {"clipped at the right edge", {0, 1, 0}, {1900, 0, 50, 30}, 20, 30, 255},
    };
    painter_.paint({});
    for (const auto& step : steps) {
        painter_.fill({{step.paint, {0, 0, 60, 40}}});
        auto image = grabber->grab(step.area);
        ASSERT_TRUE(image.ok()) << step.what << ": " << image.error().display();
        EXPECT_EQ(image->width, step.want_width) << step.what;
        EXPECT_EQ(image->height, step.want_height) << step.what;
        ASSERT_GE(image->pixels.size(), 4u) << step.what;
        EXPECT_EQ(image->pixels[0], step.want_red) << step.what;  // the box, or white at the edge
    }
}

std::vector<std::uint8_t> rgb_png(const platform::RgbaImage& image) {
    std::vector<std::uint8_t> rgb(image.pixels.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < image.pixels.size(); i += 4, o += 3) std::memcpy(&rgb[o], &image.pixels[i], 3);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// A screen without colour is read from one grey channel; the text must be what Tesseract reads
// from all three. The twin differs in one corner pixel, just enough colour to keep it on the
// three-channel path. Light and dark pages, small and large text: each takes other scalings.
TEST_F(ScreenText, AGreyScreenReadsAsItsColourTwin) {
    const std::vector<testing::TextLine> page = {
        kPage[0],
        {"Meeting notes: budget review and hiring plan", 120, 400, 15},
        {"Протокол встречи: бюджет и план найма", 120, 500, 22},
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark screen" : "light screen");
        painter_.paint(page, {}, dark);
        auto grey = platform::x11_screen_grabber()->grab({0, 0, 1920, 560});
        ASSERT_TRUE(grey.ok()) << grey.error().display();
        const auto& px = grey->pixels;
        std::size_t colour = 0;
        while (colour < px.size() && px[colour] == px[colour + 1] && px[colour] == px[colour + 2]) colour += 4;
        ASSERT_EQ(colour, px.size()) << "the painted screen has colour";
        auto twin = *grey;
        twin.pixels[1] ^= 1;

        auto from_grey = recognize_text(rgb_png(*grey));
        auto from_colour = recognize_text(rgb_png(twin));
        ASSERT_TRUE(from_grey.ok()) << from_grey.error().display();
        ASSERT_TRUE(from_colour.ok()) << from_colour.error().display();
        EXPECT_THAT(from_grey.value(), HasSubstr("Quarterly revenue forecast"));
        EXPECT_THAT(from_grey.value(), HasSubstr("budget review"));
        EXPECT_EQ(from_grey.value(), from_colour.value());
    }
}

TEST(TextRecognition, UnreadableImageAndMissingLanguageDataAreErrors) {
    auto garbage = recognize_text(bytes_of("not an image at all"));
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().display(), "text recognition: the image could not be read");

    auto empty_folder = test_support::make_temp_dir("tolvarin-tessdata");
    platform::TextEngine engine(empty_folder.string() + "/");
    auto missing = engine.recognize(bytes_of("whatever"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "text recognition: the language data for rus+eng+spa could not be loaded");
    std::filesystem::remove_all(empty_folder);
}

// Tesseract and Leptonica are mapped by the first recognition, not at the start of every process
// that could read a screen; a fresh process (the test's own, started again) shows which. The
// first call, here an image that cannot be read, loads them and still gives its own error.
TEST(TextRecognition, TesseractIsLoadedByTheFirstRecognition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto fail = [](const std::string& why) {
                std::fputs(why.c_str(), stderr);
                std::_Exit(1);
            };
            for (const char* library : {"libtesseract", "liblept"}) {
                if (test_support::library_mapped(library)) fail(std::string(library) + " mapped before any recognition");
            }
            platform::TextEngine engine;
            auto garbage = engine.recognize(bytes_of("not an image at all"));
            if (garbage.ok() || garbage.error().display() != "text recognition: the image could not be read") {
                fail("an unreadable image was not its error: " + (garbage.ok() ? *garbage : garbage.error().display()));
            }
            for (const char* library : {"libtesseract", "liblept"}) {
                if (!test_support::library_mapped(library)) fail(std::string(library) + " not mapped after a recognition");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvarin::screen
