// The screenshot encoder (baseline JPEG, at most 1,600 pixels wide, Base64) and the image helpers
// around it.

#include "screen/image.hpp"

#include "core/json_record.hpp"

#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace tolvarin::screen {
namespace {

// The source pixels one output pixel of an axis draws from, with their normalised weights.
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// Triangle filter: a source pixel at distance d (in source pixels) from the output pixel's centre
// weighs 1 - d / radius. Shrinking widens the radius to the ratio, so every source pixel counts
// (a fixed 2 × 2 sample would skip rows and columns and alias fine patterns).
std::vector<Taps> axis_taps(std::uint32_t from, std::uint32_t to) {
    const double ratio = static_cast<double>(from) / to;
    const double radius = std::max(1.0, ratio);
    std::vector<Taps> taps(to);
    for (std::uint32_t i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * ratio - 0.5;
        auto lo = static_cast<long>(std::floor(centre - radius)) + 1;
        auto hi = static_cast<long>(std::ceil(centre + radius)) - 1;
        lo = std::max(lo, 0L);
        hi = std::min(hi, static_cast<long>(from) - 1);
        auto& t = taps[i];
        double total = 0;
        for (long j = lo; j <= hi; ++j) {
            double w = 1.0 - std::abs(j - centre) / radius;
            if (w <= 0) w = 0;
            t.weights.push_back(static_cast<float>(w));
            total += w;
        }
        t.first = static_cast<std::uint32_t>(lo);
        if (total <= 0) {  // the centre sits exactly between pixels at the image's edge
            t.weights.assign(1, 1.0f);
            t.first = static_cast<std::uint32_t>(std::clamp(std::lround(centre), 0L, static_cast<long>(from) - 1));
            continue;
        }
        for (auto& w : t.weights) w = static_cast<float>(w / total);
    }
    return taps;
}

// One RGBA pixel in floats, and in ints, as vectors (GCC and Clang vector extensions).
using Pixel = float __attribute__((vector_size(16)));
using PixelInt = std::int32_t __attribute__((vector_size(16)));

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Kept free of C++ objects with destructors: a libjpeg error jumps back to the setjmp.
bool compress(const RgbaImage& image, int quality, unsigned char** out, unsigned long* size, JpegError& error) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.output_message = [](j_common_ptr) {};
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);  // baseline: 8-bit quantisation tables
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

template <class F>
void fields(const ScreenshotImage& r, F&& f) {
    f("mime", r.mime);
    f("data", r.data);
    f("width", r.width);
    f("height", r.height);
    f("bytes", r.bytes);
}

json::Value ScreenshotImage::to_json() const { return json::record_object(*this); }

RgbaImage resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    const auto columns = axis_taps(image.width, width);
    const auto rows = axis_taps(image.height, height);
    // One output row at a time: its source rows folded into one row of floats (vertical pass),
    // then that row's columns folded into bytes (horizontal pass). Only a row of floats is held,
    // never a whole intermediate image.
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    const std::size_t in_stride = static_cast<std::size_t>(image.width) * 4;
    const std::size_t out_stride = static_cast<std::size_t>(width) * 4;
    std::vector<float> acc(in_stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto& t = rows[y];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const std::uint8_t* src = image.pixels.data() + (t.first + k) * in_stride;
            for (std::size_t i = 0; i < in_stride; ++i) acc[i] += w * static_cast<float>(src[i]);
        }
        std::uint8_t* dst = out.pixels.data() + y * out_stride;
        for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
            const auto& c = columns[x];
            // The four channels of a pixel as one vector: one multiply-add per tap.
            Pixel sum = {0, 0, 0, 0};
            const float* p = acc.data() + static_cast<std::size_t>(c.first) * 4;
            for (float w : c.weights) {
                Pixel v;
                std::memcpy(&v, p, sizeof v);
                sum += w * v;
                p += 4;
            }
            // Weights are never negative, so adding a half and truncating rounds as lround would.
            sum += 0.5f;
            sum = sum < 0.0f ? Pixel{0, 0, 0, 0} : sum;
            sum = sum > 255.0f ? Pixel{255, 255, 255, 255} : sum;
            const PixelInt bytes = __builtin_convertvector(sum, PixelInt);
            for (int ch = 0; ch < 4; ++ch) dst[ch] = static_cast<std::uint8_t>(bytes[ch]);
        }
    }
    return out;
}

RgbaImage fit_width(const RgbaImage& image) {
    if (image.width <= kMaxWidth) return image;
    const double height = std::round(static_cast<double>(image.height) * kMaxWidth / image.width);
    return resize(image, kMaxWidth, static_cast<std::uint32_t>(std::max(1.0, height)));
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
        return AppError::message("jpeg encode: the image has no pixels");
    }
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    JpegError error{};
    const bool done = compress(image, quality, &buffer, &size, error);
    std::vector<std::uint8_t> out;
    if (done) out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!done) return AppError::message(std::string("jpeg encode: ") + error.message);
    return out;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        std::string why = image.message;
        png_image_free(&image);
        return AppError::message(why);
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return AppError::message(why);
    }
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Result<ScreenshotImage> encode_screenshot(const RgbaImage& image) {
    RgbaImage scaled;
    if (image.width > kMaxWidth) scaled = fit_width(image);
    const RgbaImage& fitted = image.width > kMaxWidth ? scaled : image;
    auto jpeg = TRY(encode_jpeg(fitted));
    ScreenshotImage out;
    out.data = encode_base64(jpeg);
    out.width = fitted.width;
    out.height = fitted.height;
    out.bytes = jpeg.size();
    return out;
}

}  // namespace tolvarin::screen
