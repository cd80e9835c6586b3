#pragma once
// The screenshot encoder and the image helpers around it: every screenshot leaves as a baseline
// JPEG of quality 72, at most 1,600 pixels wide, in standard Base64.

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/screen_grab.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvarin::screen {

using platform::RgbaImage;

inline constexpr std::uint32_t kMaxWidth = 1600;
inline constexpr int kJpegQuality = 72;

struct ScreenshotImage {
    std::string mime = "image/jpeg";
    std::string data;  // the JPEG file in standard Base64
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;  // the JPEG file's length

    // {"mime", "data", "width", "height", "bytes"} in this order.
    json::Value to_json() const;
};

// The image as it is when up to 1,600 wide; else 1,600 wide, the height scaled by the same ratio
// (rounded, at least 1), resampled with a triangle filter that covers every source pixel.
RgbaImage fit_width(const RgbaImage& image);
// Resampling to any size with the triangle filter, its support widened by the scale ratio.
RgbaImage resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG with libjpeg's standard tables scaled for the quality. Errors: "jpeg encode: {}".
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality = kJpegQuality);
// Any PNG (palette, grey, 16-bit, with or without alpha) as 8-bit RGBA. Errors: the decoder's text.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

std::string encode_base64(std::span<const std::uint8_t> bytes);

// fit_width, encode_jpeg, Base64: what both screenshot commands answer.
Result<ScreenshotImage> encode_screenshot(const RgbaImage& image);

}  // namespace tolvarin::screen
