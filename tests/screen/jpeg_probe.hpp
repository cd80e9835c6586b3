/*
 * Gives the encoder tests a separate reading of a screenshot. jpeg_of() unpacks the Base64 and
 * checks the declared byte count, and decode_jpeg() turns those bytes into a DecodedJpeg. The
 * frame type comes from a scan of the raw markers, the rest from libjpeg.
 * standard_luma_table_q72() supplies the table to compare the decoded one with.
 */
#pragma once
// Reads back what the encoder wrote: the JPEG's frame type, size and luminance table, and its pixels.

#include "llm/cli/cli.hpp"
#include "screen/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace tolvarin::screen::testing {

struct DecodedJpeg {
    // Set last, once all rows are read. If the header is not accepted, the sizes, table and pixels
    // keep their empty defaults.
    bool ok = false;
    bool baseline = false;  // a start-of-frame 0 (baseline DCT) marker
    std::uint32_t width = 0, height = 0;
    std::vector<unsigned> luma_table;  // in natural order
    std::vector<std::uint8_t> rgb;
};

inline DecodedJpeg decode_jpeg(const std::string& bytes) {
    DecodedJpeg out;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) continue;
        auto marker = static_cast<unsigned char>(bytes[i + 1]);
        if (marker == 0xC0) out.baseline = true;
        // C4, C8 and CC lie within the range of the frame markers but do not start a frame, so
        // they must not change the verdict.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) out.baseline = false;
        if (marker == 0xC0 || marker == 0xC2) break;
    }
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return out;
    }
    if (info.quant_tbl_ptrs[0]) {
        for (int k = 0; k < DCTSIZE2; ++k) out.luma_table.push_back(info.quant_tbl_ptrs[0]->quantval[k]);
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    // jpeg_read_scanlines() advances output_scanline, so the row pointer is worked out anew on
    // each turn.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.ok = true;
    return out;
}

// The JPEG bytes of a screenshot, checked against its declared length.
inline std::string jpeg_of(const ScreenshotImage& image) {
    EXPECT_EQ(image.mime, "image/jpeg");
    auto bytes = llm::decode_base64(image.data);
    EXPECT_TRUE(bytes.ok());
    // A gtest ASSERT returns without a value, which a function returning a string cannot do, hence
    // EXPECT and this explicit return.
    if (!bytes.ok()) return {};
    EXPECT_EQ(bytes.value().size(), image.bytes);
    return bytes.value();
}

// libjpeg's standard luminance table scaled for quality 72 (factor 56 %), in natural order.
inline std::vector<unsigned> standard_luma_table_q72() {
    static const unsigned kStandard[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
        69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
        81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    std::vector<unsigned> out;
    // Adding 50 rounds to the nearest whole number: 16 gives (896 + 50) / 100 = 9, and the largest
    // entry, 121, gives 68. libjpeg derives the 56 as 200 - 2 × 72.
    for (unsigned v : kStandard) out.push_back(std::clamp((v * 56 + 50) / 100, 1u, 255u));
    return out;
}

}  // namespace tolvarin::screen::testing
