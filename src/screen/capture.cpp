// Screenshots of the display the overlay is on, and of a region the user drags.

#include "screen/capture.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/uuid.hpp"
#include "platform/region_select.hpp"
#include "shell/app.hpp"
#include "windows/windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tolvarin::screen {
namespace {

// Two routes lead to an encoded screenshot. For the display, own_windows() locates the
// application's windows, choose_monitor() picks the monitor, the grabber reads it, and blank()
// paints over the own windows when asked, before encoding. For a region, an external tool writes a
// PNG to a uniquely named file, which is read back, decoded, encoded and then removed. A window
// that cannot be located is only logged and left out, while a failed grab or decode goes back to
// the caller as an error.
bool holds(const ScreenRect& r, double x, double y) {
    return x >= r.x && x < static_cast<double>(r.x) + r.width && y >= r.y && y < static_cast<double>(r.y) + r.height;
}

ScreenRect to_screen_rect(const windows::Rect& r) {
    // Each value is rounded on its own, and a negative size becomes 0 before the unsigned cast,
    // which would otherwise wrap it to a huge width or height.
    return ScreenRect{static_cast<std::int32_t>(std::lround(r.x)), static_cast<std::int32_t>(std::lround(r.y)),
                      static_cast<std::uint32_t>(std::max(0L, std::lround(r.w))),
                      static_cast<std::uint32_t>(std::max(0L, std::lround(r.h)))};
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return AppError::message(std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return AppError::message("the file could not be read");
    return bytes;
}

}  // namespace

std::optional<std::size_t> choose_monitor(const std::vector<ScreenMonitor>& monitors,
                                          const std::optional<ScreenRect>& overlay) {
    if (monitors.empty()) return std::nullopt;
    if (overlay) {
        // Doubles keep the half pixel of an odd size: x 1900 and width 41 give 1920.5, which falls
        // on a monitor starting at 1920 and not on its left neighbour ending there.
        const double cx = overlay->x + overlay->width / 2.0;
        const double cy = overlay->y + overlay->height / 2.0;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (holds(monitors[i].rect, cx, cy)) return i;
        }
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary) return i;
    }
    return 0;
}

void blank(RgbaImage& image, const ScreenRect& area, const std::vector<ScreenRect>& rects) {
    for (const auto& r : rects) {
        // Clips the window to the image and makes it relative to the image's origin. With area.x
        // 1920, an image 1000 wide and a window at x 1900 of width 100, left is 0 and right is 80,
        // so columns 0 to 79 are painted.
        const long left = std::max<long>(r.x, area.x) - area.x;
        const long top = std::max<long>(r.y, area.y) - area.y;
        // The far edges come from the image's own size, not from area's, because a grab may return
        // fewer pixels than the monitor has.
        const long right = std::min<long>(static_cast<long>(r.x) + r.width, static_cast<long>(area.x) + image.width) - area.x;
        const long bottom =
            std::min<long>(static_cast<long>(r.y) + r.height, static_cast<long>(area.y) + image.height) - area.y;
        if (right <= left || bottom <= top) continue;
        for (long y = top; y < bottom; ++y) {
            std::uint8_t* row = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + left) * 4;
            for (long x = left; x < right; ++x, row += 4) {
                row[0] = row[1] = row[2] = 0;
                row[3] = 255;
            }
        }
    }
}

Result<RgbaImage> grab_display(platform::ScreenGrabber& grabber, const OwnWindows& own, OwnWindowsInCapture mode) {
    auto monitors = TRY(grabber.monitors());
    auto chosen = choose_monitor(monitors, own.overlay);
    if (!chosen) return AppError::message("No display found.");
    const ScreenRect area = monitors[*chosen].rect;
    auto image = TRY(grabber.grab(area));
    // The grabber reads only what lies on the root window; a clipped monitor starts where it does.
    if (mode == OwnWindowsInCapture::Blank) {
        // For a monitor at x -100 the image's first column is screen x 0; offsets taken from area
        // itself would put the black rectangles 100 pixels too far right.
        ScreenRect read{std::max(area.x, 0), std::max(area.y, 0), image.width, image.height};
        blank(image, read, own.shown);
    }
    return image;
}

Result<ScreenshotImage> capture_display(platform::ScreenGrabber& grabber, const OwnWindows& own,
                                        OwnWindowsInCapture mode) {
    auto image = TRY(grab_display(grabber, own, mode));
    return encode_screenshot(image);
}

OwnWindows own_windows(shell::App& app) {
    OwnWindows own;
    for (const char* label : {windows::kOverlayLabel, windows::kDictationLabel}) {
        auto found = windows::window_on_screen(app, label);
        if (!found.ok()) {
            log::debug(kLogTarget, "window {} not located: {}", label, found.error().display());
            continue;
        }
        if (!found.value()) continue;
        const auto rect = to_screen_rect(found.value()->rect);
        // label is a plain char pointer, so the string_view makes this compare the text and not
        // the addresses.
        if (label == std::string_view(windows::kOverlayLabel)) own.overlay = rect;
        if (found.value()->visible) own.shown.push_back(rect);
    }
    return own;
}

std::shared_ptr<platform::ScreenGrabber> grabber(shell::App& app) {
    // Checked on every call, so a grabber registered later takes over from the shared one, which
    // is created when a call first gets past this line.
    if (auto managed = app.services().screen_grabber) return managed;
    // One for the process: it keeps its connection and shared image from one grab to the next.
    static const std::shared_ptr<platform::ScreenGrabber> shared = platform::x11_screen_grabber();
    return shared;
}

Result<ScreenshotImage> capture_display(shell::App& app) {
    return capture_display(*grabber(app), own_windows(app), OwnWindowsInCapture::Keep);
}

Result<std::optional<ScreenshotImage>> capture_region(const RegionOptions& options) {
    std::filesystem::path folder;
    if (options.folder) {
        folder = *options.folder;
    } else {
        auto runtime = paths::runtime_dir();
        if (!runtime.ok()) return AppError::message("screencapture: " + runtime.error().display());
        folder = runtime.value();
    }
    const auto path = folder / ("tolvarin-region-" + new_uuid_v4() + ".png");
    // Whatever happens below, no picture of the screen stays behind (a tool that wrote the file
    // and then failed included).
    struct RemoveOnExit {
        std::filesystem::path path;
        ~RemoveOnExit() {
            // The error_code overload keeps a filesystem error from throwing out of the
            // destructor; a file that was never written is not an error for remove().
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } cleanup{path};

    auto selected = TRY(platform::select_region(path, options.program));
    std::error_code exists_error;
    // An empty selection and a missing file both count as cancelled. exists() also gives false
    // when the check itself fails, so that ends the same way.
    if (!selected || !std::filesystem::exists(path, exists_error)) return std::optional<ScreenshotImage>();

    auto bytes = read_file(path);
    if (!bytes.ok()) return AppError::message("read selection: " + bytes.error().display());
    auto image = decode_png(bytes.value());
    if (!image.ok()) return AppError::message("read selection: " + image.error().display());
    return std::optional<ScreenshotImage>(TRY(encode_screenshot(image.value())));
}

}  // namespace tolvarin::screen
