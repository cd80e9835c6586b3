// The X11 screen grabber: XRandR monitors, root-window pixels through MIT-SHM when the server
// offers it, XGetImage otherwise.

#include "platform/screen_grab.hpp"

#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tolvarin::platform {
namespace {

AppError capture_error(const std::string& detail) { return AppError::message("screen capture: " + detail); }
AppError failed_error(const std::string& detail) { return AppError::message("screen capture failed: " + detail); }

// X errors on our connection are recorded instead of reaching the process's handler (Xlib's
// default one ends the process); errors of other connections go on to the handler we replaced.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : lock_(mutex()) {
        trapped() = display;
        code() = 0;
        previous() = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() {
        XSetErrorHandler(previous());
        trapped() = nullptr;
    }
    // The first error code seen since the last call, after a round trip; 0 when none.
    int take(Display* display) {
        XSync(display, False);
        return std::exchange(code(), 0);
    }

private:
    static int handle(Display* display, XErrorEvent* event) {
        if (display == trapped()) {
            if (code() == 0) code() = event->error_code;
            return 0;
        }
        return previous() ? previous()(display, event) : 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Display*& trapped() {
        static Display* d = nullptr;
        return d;
    }
    static int& code() {
        static int c = 0;
        return c;
    }
    static XErrorHandler& previous() {
        static XErrorHandler h = nullptr;
        return h;
    }
    std::lock_guard<std::mutex> lock_;
};

struct DisplayCloser {
    void operator()(Display* d) const { x11::close_display(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr> open_display(const std::optional<std::string>& name) {
    Display* display = x11::open_display(name ? name->c_str() : nullptr);
    if (!display) {
        const char* shown = name ? name->c_str() : XDisplayName(nullptr);
        return capture_error(fmt::format("XOpenDisplay failed for \"{}\"", shown ? shown : ""));
    }
    return DisplayPtr(display);
}

// One channel of a TrueColor visual: where its bits are and how to widen them to 8.
struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
    explicit Channel(unsigned long mask)
        : shift(mask ? static_cast<unsigned>(std::countr_zero(mask)) : 0),
          bits(static_cast<unsigned>(std::popcount(mask))) {}
    std::uint8_t operator()(unsigned long pixel) const {
        if (bits == 0) return 0;
        unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
        if (bits == 8) return static_cast<std::uint8_t>(value);
        if (bits > 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        return static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
    }
};

Result<RgbaImage> to_rgba(XImage& image, std::uint32_t width, std::uint32_t height) {
    const Channel red(image.red_mask), green(image.green_mask), blue(image.blue_mask);
    if (red.bits == 0 || green.bits == 0 || blue.bits == 0) {
        return failed_error(fmt::format("XGetImage answered a depth-{} image without colour masks", image.depth));
    }
    const auto stride = static_cast<std::size_t>(std::max(image.bytes_per_line, 0));
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * image.bits_per_pixel + 7) / 8;
    if (!image.data || stride < row_bytes || image.width < static_cast<int>(width) ||
        image.height < static_cast<int>(height)) {
        return failed_error("the X server's pixel buffer is shorter than the image");
    }
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    std::uint8_t* dst = out.pixels.data();
    const bool native32 = image.bits_per_pixel == 32 &&
                          (image.byte_order == LSBFirst) == (std::endian::native == std::endian::little);
    if (native32 && std::endian::native == std::endian::little && red.bits == 8 && green.bits == 8 &&
        blue.bits == 8 && red.shift == 16 && green.shift == 8 && blue.shift == 0) {
        // The usual 24-bit desktop (blue, green, red, pad in memory): a fixed byte swap per pixel,
        // which the compiler turns into vector code.
        for (std::uint32_t y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(image.data) + y * stride;
            for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
                std::uint32_t word;
                std::memcpy(&word, row + x * 4, 4);
                const std::uint32_t rgba =
                    0xFF000000u | ((word & 0xFFu) << 16) | (word & 0xFF00u) | ((word >> 16) & 0xFFu);
                std::memcpy(dst, &rgba, 4);
            }
        }
        return out;
    }
    if (native32 && red.bits == 8 && green.bits == 8 && blue.bits == 8) {
        // Other 24-bit layouts: plain shifts, no per-pixel checks.
        for (std::uint32_t y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(image.data) + y * stride;
            for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
                std::uint32_t word;
                std::memcpy(&word, row + x * 4, 4);
                dst[0] = static_cast<std::uint8_t>(word >> red.shift);
                dst[1] = static_cast<std::uint8_t>(word >> green.shift);
                dst[2] = static_cast<std::uint8_t>(word >> blue.shift);
                dst[3] = 255;
            }
        }
        return out;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image.data) + y * stride;
        for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
            unsigned long pixel;
            if (native32) {
                std::uint32_t word;
                std::memcpy(&word, row + x * 4, 4);
                pixel = word;
            } else {
                pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
            }
            dst[0] = red(pixel);
            dst[1] = green(pixel);
            dst[2] = blue(pixel);
            dst[3] = 255;
        }
    }
    return out;
}

// A shared-memory image: the segment is marked for removal as soon as the server attached it,
// and detached here whatever happened.
class ShmImage {
public:
    ~ShmImage() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image_);
        }
        if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
        if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
    }

    // Null with `error` set when any step fails (the caller then falls back to XGetImage).
    static std::unique_ptr<ShmImage> create(Display* display, Visual* visual, int depth, std::uint32_t width,
                                            std::uint32_t height, ErrorTrap& trap, std::string& error) {
        auto shm = std::unique_ptr<ShmImage>(new ShmImage(display));
        shm->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm->info_,
                                      width, height);
        if (!shm->image_) {
            error = "XShmCreateImage failed";
            return nullptr;
        }
        const std::size_t size = static_cast<std::size_t>(shm->image_->bytes_per_line) * shm->image_->height;
        shm->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm->info_.shmid < 0) {
            error = fmt::format("shmget failed: {}", std::strerror(errno));
            return nullptr;
        }
        shm->info_.shmaddr = shm->image_->data = static_cast<char*>(shmat(shm->info_.shmid, nullptr, 0));
        if (shm->info_.shmaddr == reinterpret_cast<char*>(-1)) {
            shm->image_->data = nullptr;
            error = fmt::format("shmat failed: {}", std::strerror(errno));
            return nullptr;
        }
        shm->info_.readOnly = False;
        if (!XShmAttach(display, &shm->info_) || trap.take(display) != 0) {
            error = "XShmAttach failed";
            return nullptr;
        }
        shm->attached_ = true;
        // Once both sides hold it, removal only takes effect after the last detach.
        shmctl(shm->info_.shmid, IPC_RMID, nullptr);
        shm->info_.shmid = -1;
        return shm;
    }

    XImage& image() { return *image_; }

private:
    explicit ShmImage(Display* display) : display_(display) { info_.shmid = -1; }
    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

class X11ScreenGrabber final : public ScreenGrabber {
public:
    explicit X11ScreenGrabber(std::optional<std::string> name) : name_(std::move(name)) {}

    Result<std::vector<ScreenMonitor>> monitors() override {
        return on_kept_display([this] { return monitors_on_kept(); });
    }

    Result<RgbaImage> grab(const ScreenRect& wanted) override {
        return on_kept_display([&] { return grab_on_kept(wanted); });
    }

private:
    // Monitors and grabs go through one connection, kept open. Closing a connection of our own
    // between the two could leave the server with no client: one started without -noreset then
    // resets, and a root background left by a client that has gone (an image viewer's
    // `display -window root`) turns black before the grab reads it.
    template <typename Read>
    auto on_kept_display(Read read) -> decltype(read()) {
        std::lock_guard lock(kept_mutex_);
        if (kept_display_) {
            if (auto answer = read(); answer.ok()) return answer;
            forget_kept();  // the next try starts afresh
        }
        kept_display_ = TRY(open_display(name_));
        auto answer = read();
        if (!answer.ok()) forget_kept();
        return answer;
    }

    Result<std::vector<ScreenMonitor>> monitors_on_kept() {
        Display* d = kept_display_.get();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        bool randr = false;
        {
            auto lock = x11::connections_lock();  // may be RandR's first call on this connection
            randr = XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor);
        }
        if (!randr) return capture_error("XRRGetMonitors failed: the X server has no RandR extension");
        if (major < 1 || (major == 1 && minor < 5)) {
            return capture_error(fmt::format("XRRGetMonitors failed: the X server speaks RandR {}.{}", major, minor));
        }
        ErrorTrap trap(d);
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
        if (int code = trap.take(d); code != 0 || (!list && count != 0)) {
            if (list) XRRFreeMonitors(list);
            return capture_error(fmt::format("XRRGetMonitors failed (X error {})", code));
        }
        std::vector<ScreenMonitor> out;
        for (int i = 0; i < count && out.size() < kMaxMonitors; ++i) {
            const auto& m = list[i];
            if (m.width <= 0 || m.height <= 0) continue;
            out.push_back(ScreenMonitor{
                ScreenRect{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)},
                m.primary != 0});
        }
        if (list) XRRFreeMonitors(list);
        return out;
    }

    // The shared-memory image is kept from one grab to the next as well: a fresh segment costs a
    // page fault on every one of its pages on both sides, which on a virtual machine is most of a
    // grab. Only the last size is kept.
    Result<RgbaImage> grab_on_kept(const ScreenRect& wanted) {
        Display* d = kept_display_.get();
        const int screen = DefaultScreen(d);
        const Window root = RootWindow(d, screen);
        // The root window's size now (the connection may be older than the last mode change).
        Window root_back = 0;
        int gx = 0, gy = 0;
        unsigned root_width = 0, root_height = 0, border = 0, depth = 0;
        {
            ErrorTrap trap(d);
            if (!XGetGeometry(d, root, &root_back, &gx, &gy, &root_width, &root_height, &border, &depth) ||
                trap.take(d) != 0) {
                return capture_error("XGetGeometry failed on the root window");
            }
        }
        // Only what lies on the root window can be read (a monitor may reach past it).
        const long left = std::max<long>(wanted.x, 0), top = std::max<long>(wanted.y, 0);
        const long right = std::min<long>(static_cast<long>(wanted.x) + wanted.width, root_width);
        const long bottom = std::min<long>(static_cast<long>(wanted.y) + wanted.height, root_height);
        if (right <= left || bottom <= top) return capture_error("XGetImage failed: the area lies off the screen");
        const auto width = static_cast<std::uint32_t>(right - left), height = static_cast<std::uint32_t>(bottom - top);

        ErrorTrap trap(d);
        if (kept_shm_ && (kept_width_ != width || kept_height_ != height)) kept_shm_.reset();
        int shm_major = 0, shm_minor = 0;
        Bool pixmaps = False;
        bool shm = false;
        if (!kept_shm_) {
            auto lock = x11::connections_lock();  // may be MIT-SHM's first call on this connection
            shm = XShmQueryVersion(d, &shm_major, &shm_minor, &pixmaps);
        }
        if (shm) {
            std::string why;
            kept_shm_ = ShmImage::create(d, DefaultVisual(d, screen), DefaultDepth(d, screen), width, height, trap, why);
            kept_width_ = width;
            kept_height_ = height;
        }
        if (kept_shm_) {
            bool got = XShmGetImage(d, root, &kept_shm_->image(), static_cast<int>(left), static_cast<int>(top), AllPlanes);
            if (got && trap.take(d) == 0) return to_rgba(kept_shm_->image(), width, height);
            kept_shm_.reset();
            // A server that cannot share memory with us (another host, a container) still answers XGetImage.
        }
        std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(d, root, static_cast<int>(left), static_cast<int>(top),
                                                                width, height, AllPlanes, ZPixmap));
        if (int code = trap.take(d); code != 0 || !image) {
            return capture_error(fmt::format("XGetImage failed (X error {})", code));
        }
        return to_rgba(*image, width, height);
    }

    void forget_kept() {
        kept_shm_.reset();  // detaches on the connection, so before it closes
        kept_display_.reset();
    }

    std::optional<std::string> name_;
    std::mutex kept_mutex_;
    DisplayPtr kept_display_;
    std::unique_ptr<ShmImage> kept_shm_;
    std::uint32_t kept_width_ = 0, kept_height_ = 0;
};

}  // namespace

std::shared_ptr<ScreenGrabber> x11_screen_grabber(std::optional<std::string> display_name) {
    return std::make_shared<X11ScreenGrabber>(std::move(display_name));
}

Result<RgbaImage> FakeScreenGrabber::grab(const ScreenRect& rect) {
    grabbed.push_back(rect);
    if (throw_in_grab) throw std::runtime_error("the fake grabber broke");
    if (grab_error) return *grab_error;
    return RgbaImage{rect.width, rect.height,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(rect.width) * rect.height * 4, 128)};
}

}  // namespace tolvarin::platform
