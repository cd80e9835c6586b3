// A desktop without windows that records what the core asked of it; for tolvarin-bridge and tests.

#include "shell/fake_platform.hpp"

#include "core/thread_role.hpp"

#include <fmt/format.h>

#include <tuple>

namespace tolvarin::shell {

// Stands in for a desktop by keeping each window's state in memory and logging the calls made on
// it as text. FakePlatform creates such windows, lists the links and files it was asked to open,
// and hands an exit code to a callback. Each object guards its state with its own mutex, and a
// window's setters write the log and the state in separate locked steps. A size can be held back
// until apply_resize, to imitate a desktop that resizes late.
FakeWindow::FakeWindow(const WindowDecl& decl) : decl_(decl), visible_(decl.visible) {
    x_ = decl.x.value_or(0);
    y_ = decl.y.value_or(0);
}

// Takes the mutex itself, and the mutex isn't recursive: callers must call it before taking the
// lock or after letting it go.
void FakeWindow::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeWindow::show() {
    record("show");
    std::lock_guard lock(mutex_);
    visible_ = true;
}
void FakeWindow::hide() {
    record("hide");
    std::lock_guard lock(mutex_);
    visible_ = false;
}
bool FakeWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
void FakeWindow::set_focus() { record("set_focus"); }
void FakeWindow::unminimize() { record("unminimize"); }
void FakeWindow::set_size(double width, double height) {
    record(fmt::format("set_size {}x{}", width, height));
    std::lock_guard lock(mutex_);
    // Kept in both modes, so asked_size() gives the new size at once even while size() still reads
    // the old one.
    asked_ = {width, height};
    if (resizes_later_) return;
    decl_.width = width;
    decl_.height = height;
}
// Switching this off doesn't apply a size that is still held back; that takes apply_resize() or
// another set_size().
void FakeWindow::set_resizes_later(bool later) {
    std::lock_guard lock(mutex_);
    resizes_later_ = later;
}
// Applies the last size asked for, so of two held-back calls, 400x300 and then 500x200, only
// 500x200 takes effect. Without an earlier set_size it changes nothing, and repeating it is
// harmless.
void FakeWindow::apply_resize() {
    std::lock_guard lock(mutex_);
    if (asked_) std::tie(decl_.width, decl_.height) = *asked_;
}
// Until a size has been asked for, this is the declared one.
std::pair<double, double> FakeWindow::asked_size() const {
    std::lock_guard lock(mutex_);
    return asked_.value_or(std::pair{decl_.width, decl_.height});
}
void FakeWindow::set_position(double x, double y) {
    record(fmt::format("set_position {},{}", x, y));
    std::lock_guard lock(mutex_);
    x_ = x;
    y_ = y;
}
std::pair<double, double> FakeWindow::position() const {
    std::lock_guard lock(mutex_);
    return {x_, y_};
}
std::pair<double, double> FakeWindow::size() const {
    std::lock_guard lock(mutex_);
    return {decl_.width, decl_.height};
}
void FakeWindow::set_always_on_top(bool on) { record(on ? "set_always_on_top true" : "set_always_on_top false"); }
void FakeWindow::start_dragging() { record("start_dragging"); }
void FakeWindow::toggle_maximize() { record("toggle_maximize"); }
Status FakeWindow::print() {
    record("print");
    return {};
}
// Only logged: the window keeps its visibility and can still be used.
void FakeWindow::close() { record("close"); }
void FakeWindow::cover(const StartCover& cover) {
    {
        // The inner block ends the lock before record() takes it again. A second cover replaces
        // the first.
        std::lock_guard lock(mutex_);
        covered_ = true;
        cover_ = cover;
    }
    record("cover " + cover.heading);
}
void FakeWindow::uncover() {
    {
        std::lock_guard lock(mutex_);
        covered_ = false;
        cover_.reset();
    }
    record("uncover");
}
std::optional<StartCover> FakeWindow::current_cover() const {
    std::lock_guard lock(mutex_);
    return cover_;
}
bool FakeWindow::covered() const {
    std::lock_guard lock(mutex_);
    return covered_;
}

// Returns a copy, so the caller's list doesn't grow with later calls.
std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Always succeeds and keeps no reference: the window lives as long as the caller's pointer.
Result<std::shared_ptr<Window>> FakePlatform::create_window(App&, const WindowDecl& decl) {
    return std::shared_ptr<Window>(std::make_shared<FakeWindow>(decl));
}

Status FakePlatform::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

// Shares one list with open_url; the "reveal " prefix tells the two apart in opened().
Status FakePlatform::reveal_item_in_dir(const std::string& path) {
    // Where the real one asks the file manager.
    threads::expect_may_wait("D-Bus", "FileManager1.ShowItems");
    std::lock_guard lock(mutex_);
    opened_.push_back("reveal " + path);
    return {};
}

// Doesn't end the process: it returns to the caller, and without on_exit it does nothing.
void FakePlatform::exit(int code) {
    if (on_exit) on_exit(code);
}

std::vector<std::string> FakePlatform::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace tolvarin::shell
