#pragma once
// A private Xvfb (1920 × 1080) for the screen tests, so that the monitors they define and the
// pointer grabs they make never reach another suite's display; and a painter that puts text on its
// root window with Cairo and DejaVu, the way a document would show on screen.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
// Xlib's type macros would rename what later headers declare (gtest's None, our Status).
#undef Status
#undef Bool
#undef None
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvarin::screen::testing {

// Starts once per process; DISPLAY points at it from then on. Empty name: Xvfb could not start.
class PrivateDisplay {
public:
    static const std::string& name() {
        static PrivateDisplay display;
        return display.name_;
    }

private:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid_ = -1;
    std::string name_;
};

// Skips the test when no X server can be had here.
#define REQUIRE_DISPLAY()                                                         \
    do {                                                                          \
        if (::tolvarin::screen::testing::PrivateDisplay::name().empty())          \
            GTEST_SKIP() << "Xvfb is not available";                              \
    } while (0)

struct TextLine {
    std::string text;
    double x, y, size;  // y: the baseline
};

// Paints the root window: a white page with black text lines (a dark page with white ones when
// `dark`), and optional dark boxes with white text (the overlay's answers). Stays until repainted.
class RootPainter {
public:
    RootPainter() : display_(XOpenDisplay(PrivateDisplay::name().c_str())) {}
    ~RootPainter() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() { return display_; }

    void paint(const std::vector<TextLine>& lines, const std::vector<std::pair<TextLine, std::array<double, 4>>>& boxes = {},
               bool dark = false) {
        const int screen = DefaultScreen(display_);
        const int width = DisplayWidth(display_, screen), height = DisplayHeight(display_, screen);
        cairo_surface_t* surface = cairo_xlib_surface_create(display_, RootWindow(display_, screen),
                                                             DefaultVisual(display_, screen), width, height);
        cairo_t* cr = cairo_create(surface);
        const double page = dark ? 0.12 : 1, ink = dark ? 0.95 : 0;
        cairo_set_source_rgb(cr, page, page, page);
        cairo_paint(cr);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_source_rgb(cr, ink, ink, ink);
        for (const auto& line : lines) draw(cr, line);
        for (const auto& [line, box] : boxes) {
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.15);
            cairo_rectangle(cr, box[0], box[1], box[2], box[3]);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 1, 1, 1);
            draw(cr, line);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        XSync(display_, False);
    }

    // Solid rectangles of the given colours (0..1 per channel) over what is there.
    void fill(const std::vector<std::pair<std::array<double, 3>, std::array<double, 4>>>& boxes) {
        const int screen = DefaultScreen(display_);
        cairo_surface_t* surface =
            cairo_xlib_surface_create(display_, RootWindow(display_, screen), DefaultVisual(display_, screen),
                                      DisplayWidth(display_, screen), DisplayHeight(display_, screen));
        cairo_t* cr = cairo_create(surface);
        for (const auto& [rgb, box] : boxes) {
            cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
            cairo_rectangle(cr, box[0], box[1], box[2], box[3]);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        XSync(display_, False);
    }

private:
    static void draw(cairo_t* cr, const TextLine& line) {
        cairo_set_font_size(cr, line.size);
        cairo_move_to(cr, line.x, line.y);
        cairo_show_text(cr, line.text.c_str());
    }
    Display* display_;
};

}  // namespace tolvarin::screen::testing
