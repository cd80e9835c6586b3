// The desktop of tests: displays and cursor set by the test, every call recorded in one journal.

#include "windows/fake_desktop.hpp"

#include "shell/app.hpp"

#include <fmt/format.h>

namespace tolvarin::windows {
namespace {

// Answers display and cursor queries from values the test sets, and turns operations on windows
// and panels into text lines in one journal. A panel passes show, hide and focus on to its shell
// window and writes its lines through the desktop that made it, so the order across both is kept.
// One mutex guards the displays, cursor, failure switches, handlers and journal. It is not
// recursive, and record takes it, so nothing may call record while holding it.
class FakePanel final : public Panel {
public:
    // The panel shares ownership of the desktop, which keeps the journal alive, but holds the
    // window by reference: the window must outlive the panel.
    FakePanel(std::shared_ptr<FakeDesktop> desktop, shell::Window& window, PanelKind kind)
        : desktop_(std::move(desktop)), window_(window), label_(window.label()), kind_(kind) {}

    const std::string& label() const override { return label_; }
    PanelKind kind() const override { return kind_; }
    void show() override {
        note("show");
        window_.show();
    }
    void hide() override {
        note("hide");
        window_.hide();
    }
    bool is_visible() const override { return window_.is_visible(); }
    void show_and_make_key() override {
        note("show_and_make_key");
        window_.show();
        window_.set_focus();
    }
    // From here on the setters only leave a journal line; the shell window is not touched.
    void set_level(int level) override { note(fmt::format("level {}", level)); }
    Status set_style_mask(std::uint64_t mask) override {
        note(fmt::format("style {}", mask));
        return {};
    }
    // Written in hex with its prefix, so bits 17 read "collection 0x11", while the style mask
    // above is decimal.
    void set_collection_behaviour(std::uint64_t bits) override { note(fmt::format("collection {:#x}", bits)); }
    void set_hides_on_deactivate(bool hides) override { note(fmt::format("hides_on_deactivate {}", hides)); }
    void set_has_shadow(bool shadow) override { note(fmt::format("shadow {}", shadow)); }
    void set_movable_by_window_background(bool movable) override { note(fmt::format("movable {}", movable)); }
    void set_ignores_mouse_events(bool ignores) override { note(fmt::format("ignores_mouse {}", ignores)); }

private:
    void note(const std::string& what) { desktop_->record("panel " + label_ + " " + what); }
    std::shared_ptr<FakeDesktop> desktop_;
    shell::Window& window_;
    std::string label_;
    PanelKind kind_;
};

}  // namespace

Result<std::vector<Monitor>> FakeDesktop::monitors() {
    std::lock_guard lock(mutex_);
    // One switch fails both this query and the primary one.
    if (fail_monitors_) return AppError::shell("monitor query failed");
    return monitors_;
}

Result<std::optional<Monitor>> FakeDesktop::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (fail_monitors_) return AppError::shell("monitor query failed");
    return primary_;
}

Result<std::pair<double, double>> FakeDesktop::cursor_position() {
    std::lock_guard lock(mutex_);
    if (!cursor_) return AppError::shell("cursor query failed");
    return *cursor_;
}

Status FakeDesktop::set_content_protected(shell::Window& window, bool on) {
    record(fmt::format("content_protected {} {}", window.label(), on));
    return {};
}

Status FakeDesktop::set_visible_on_all_workspaces(shell::Window& window, bool on) {
    // Journalled before the failure check, so a refused call still leaves its line; record must
    // also return before the lock below is taken, or it would deadlock.
    record(fmt::format("all_workspaces {} {}", window.label(), on));
    std::lock_guard lock(mutex_);
    if (fail_all_workspaces_) return AppError::shell("workspaces unavailable");
    return {};
}

Status FakeDesktop::set_ignore_cursor_events(shell::Window& window, bool ignore) {
    record(fmt::format("ignore_cursor {} {}", window.label(), ignore));
    return {};
}

Status FakeDesktop::set_skip_taskbar(shell::Window& window, bool skip) {
    record(fmt::format("skip_taskbar {} {}", window.label(), skip));
    return {};
}

Result<std::shared_ptr<Panel>> FakeDesktop::make_panel(shell::Window& window, PanelKind kind) {
    {
        // The inner scope releases the mutex before record locks it again. A refusal returns first
        // and so leaves no journal line.
        std::lock_guard lock(mutex_);
        if (fail_panel_ == window.label()) return AppError::shell("Failed to get NSWindow: test refusal");
    }
    record(fmt::format("make_panel {} {}", window.label(), kind == PanelKind::Overlay ? "overlay" : "indicator"));
    // shared_from_this needs the desktop to be owned by a shared_ptr already; on a plain local
    // object it throws.
    return std::shared_ptr<Panel>(std::make_shared<FakePanel>(shared_from_this(), window, kind));
}

void FakeDesktop::watch(shell::Window& window, EventHandler handler) {
    record("watch " + window.label());
    std::lock_guard lock(mutex_);
    // Keyed by label: watching the same label again replaces the earlier handler.
    handlers_[window.label()] = std::move(handler);
}

void FakeDesktop::set_monitors(std::vector<Monitor> monitors, std::optional<Monitor> primary) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    primary_ = primary;
}

void FakeDesktop::set_cursor(std::optional<std::pair<double, double>> physical) {
    std::lock_guard lock(mutex_);
    cursor_ = physical;
}

void FakeDesktop::fail_monitors(bool fail) {
    std::lock_guard lock(mutex_);
    fail_monitors_ = fail;
}

void FakeDesktop::fail_all_workspaces(bool fail) {
    std::lock_guard lock(mutex_);
    fail_all_workspaces_ = fail;
}

void FakeDesktop::fail_panel(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Holds a single label, so a later call replaces the one refused before.
    fail_panel_ = label;
}

bool FakeDesktop::fire(const std::string& label, WindowEventKind kind) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(label);
        if (it == handlers_.end()) return false;
        // The handler is copied and called after the lock is released, so it may call back into
        // the desktop, even to watch again, without deadlock.
        handler = it->second;
    }
    handler(label, kind);
    return true;
}

void FakeDesktop::record(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
}

std::vector<std::string> FakeDesktop::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void FakeDesktop::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

}  // namespace tolvarin::windows
