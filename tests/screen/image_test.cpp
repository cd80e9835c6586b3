// The screenshot encoder: sizes, the JPEG it writes, resampling without aliasing, PNG forms.

#include "screen/image.hpp"
#include "tests/screen/jpeg_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>

namespace tolvarin::screen {
namespace {

using testing::decode_jpeg;
using testing::jpeg_of;

// Fills each byte with the grey value, then sets every fourth one from index 3 to 255, which makes
// the pixels opaque. The cast keeps the size from being multiplied in 32 bits.
RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, grey)};
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

// 1-pixel black and white stripes: columns (vertical = false) or rows.
RgbaImage stripes(std::uint32_t width, std::uint32_t height, bool rows) {
    auto image = solid(width, height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Even lines keep the black of solid(); odd ones turn white in the three colour bytes,
            // and alpha stays 255. With rows set, y decides and the stripes are horizontal,
            // otherwise x decides and they are columns.
            if (((rows ? y : x) & 1) == 0) continue;
            auto* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = p[1] = p[2] = 255;
        }
    }
    return image;
}

// The wanted height follows the scale of the width: 1964 × 1600 / 3024 = 1039.15, so 1039. A 4000
// × 2 strip comes to 0.8 of a row and still has to keep one.
struct SizeCase {
    const char* name;
    std::uint32_t width, height;
    std::uint32_t want_width, want_height;
};

class EncoderSizes : public ::testing::TestWithParam<SizeCase> {};

// A JPEG does not record the quality it was written with, so the test reads it off the luminance
// table, which must equal the standard one scaled for 72.
TEST_P(EncoderSizes, EncodesBaselineQuality72AtAtMost1600Wide) {
    const auto& c = GetParam();
    auto image = encode_screenshot(solid(c.width, c.height, 90));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image.value().width, c.want_width);
    EXPECT_EQ(image.value().height, c.want_height);

    auto decoded = decode_jpeg(jpeg_of(image.value()));
    ASSERT_TRUE(decoded.ok);
    EXPECT_TRUE(decoded.baseline);
    EXPECT_EQ(decoded.width, c.want_width);
    EXPECT_EQ(decoded.height, c.want_height);
    EXPECT_EQ(decoded.luma_table, testing::standard_luma_table_q72());

    auto json = image.value().to_json();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Comparing with a vector fixes the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"mime", "data", "width", "height", "bytes"}));
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderSizes,
                         ::testing::Values(SizeCase{"full_width_kept", 1600, 900, 1600, 900},
                                           SizeCase{"retina_width_scaled", 3024, 1964, 1600, 1039},
                                           SizeCase{"tall_narrow_kept", 1280, 4000, 1280, 4000},
                                           SizeCase{"one_pixel_strip", 3200, 1, 1600, 1},
                                           SizeCase{"thin_strip_keeps_a_row", 4000, 2, 1600, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resampling, FineStripesShrinkToGreyNotToOneColour) {
    // A 2 × 2 sample would pick only the black or only the white lines at ratio 2, and beat at
    // any other ratio; the widened triangle filter averages them.
    for (bool rows : {false, true}) {
        // The ratios are 2, 1.89 and 1.5. Equal parts of black and white average 127.5, and the
        // bounds 90 and 165 leave room for some ripple around that.
        for (std::uint32_t width : {3200u, 3024u, 2400u}) {
            auto scaled = fit_width(stripes(width, rows ? 400 : 40, rows));
            ASSERT_EQ(scaled.width, 1600u);
            // Away from the edges, where the filter has neighbours on both sides.
            for (std::uint32_t y = 2; y + 2 < scaled.height; y += 3) {
                // The odd step visits both even and odd columns, so stripes that survived could
                // not hide between the samples. Adding 2 to x, rather than taking it from the
                // width, keeps the unsigned arithmetic from wrapping.
                for (std::uint32_t x = 2; x + 2 < scaled.width; x += 7) {
                    const auto v = scaled.pixels[(static_cast<std::size_t>(y) * scaled.width + x) * 4];
                    ASSERT_GE(v, 90) << "rows " << rows << " width " << width << " at " << x << "," << y;
                    ASSERT_LE(v, 165) << "rows " << rows << " width " << width << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(Resampling, SolidColourStaysExact) {
    auto scaled = resize(solid(2017, 999, 200), 1600, 793);
    for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) ASSERT_EQ(scaled.pixels[i], 200);
}

// libjpeg's stock error handler ends the process, so an error value coming back shows that the
// encoder handles errors itself. A single row of 70,000 pixels passes the limit with only 280,000
// bytes; the second image has no pixels at all.
TEST(JpegEncode, LibjpegErrorsAreReportedNotFatal) {
    // JPEG cannot hold more than 65,500 pixels a side; libjpeg's error must come back as text.
    RgbaImage wide = solid(70'000, 1, 10);
    auto encoded = encode_jpeg(wide);
    ASSERT_FALSE(encoded.ok());
    EXPECT_THAT(encoded.error().display(), ::testing::StartsWith("jpeg encode: "));
    EXPECT_THAT(encoded.error().display(), ::testing::HasSubstr("65500"));

    auto empty = encode_jpeg(RgbaImage{});
    ASSERT_FALSE(empty.ok());
    EXPECT_THAT(empty.error().display(), ::testing::StartsWith("jpeg encode: "));
}

std::vector<std::uint8_t> write_png(png_uint_32 format, std::uint32_t width, std::uint32_t height,
                                    const std::vector<std::uint8_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    // Without a buffer the first call only reports the size needed; the second writes and sets
    // size to the bytes used. A stride of 0 means rows without padding.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(PngDecode, EveryFormComesOutAs8BitRgba) {
    struct Case {
        const char* name;
        png_uint_32 format;
        std::vector<std::uint8_t> pixel;  // one pixel in the format's layout
        std::array<std::uint8_t, 4> want;
    };
    const std::uint16_t grey16 = 0x8080;
    std::vector<std::uint8_t> grey16_bytes(2);
    // Copies the sample in the machine's own byte order, which libpng's 16-bit linear formats
    // expect.
    std::memcpy(grey16_bytes.data(), &grey16, 2);
    const Case cases[] = {
        {"grey", PNG_FORMAT_GRAY, {77}, {77, 77, 77, 255}},
        {"rgb", PNG_FORMAT_RGB, {10, 20, 30}, {10, 20, 30, 255}},
        {"rgba", PNG_FORMAT_RGBA, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"bgr", PNG_FORMAT_BGR, {30, 20, 10}, {10, 20, 30, 255}},
        {"grey_16_bit_linear", PNG_FORMAT_LINEAR_Y, grey16_bytes, {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 6; ++i) pixels.insert(pixels.end(), c.pixel.begin(), c.pixel.end());
        auto decoded = decode_png(write_png(c.format, 3, 2, pixels));
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().display();
        EXPECT_EQ(decoded.value().width, 3u) << c.name;
        EXPECT_EQ(decoded.value().height, 2u) << c.name;
        ASSERT_EQ(decoded.value().pixels.size(), 24u) << c.name;
        if (std::string(c.name) == "grey_16_bit_linear") {
            // Linear light 0x8080 is about half brightness, sRGB-encoded near 188.
            EXPECT_NEAR(decoded.value().pixels[0], 188, 2);
            continue;
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ(decoded.value().pixels[k], c.want[k]) << c.name << " channel " << k;
    }
}

TEST(PngDecode, DamagedFileIsAnErrorWithTheDecodersText) {
    auto good = write_png(PNG_FORMAT_RGB, 4, 4, std::vector<std::uint8_t>(48, 9));
    // Three kinds of damage: no PNG signature, a good file cut off halfway, and no bytes at all.
    for (auto bytes : {std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g'},
                       std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2),
                       std::vector<std::uint8_t>{}}) {
        auto decoded = decode_png(bytes);
        ASSERT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.error().display().empty());
    }
}

TEST(Base64, StandardAlphabetWithPadding) {
    // The explicit length is needed because the text holds a zero byte, where the constructor
    // would otherwise stop. The bytes fb ff 00 split into the 6-bit values 62, 63, 60 and 0,
    // written "+/8A"; the lone 01 gives 0 and 16, written "AQ", plus two padding signs.
    const std::string text("\xfb\xff\x00\x01", 4);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(encode_base64(bytes), "+/8AAQ==");
    EXPECT_EQ(encode_base64({}), "");
    EXPECT_EQ(llm::decode_base64(encode_base64(bytes)).value(), text);
}

}  // namespace
}  // namespace tolvarin::screen
