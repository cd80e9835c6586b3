#pragma once
// A desktop for tests: displays and cursor as set by the test, every call recorded in one journal
// shared with its panels, events fired by hand.

#include "windows/desktop.hpp"

#include <map>
#include <mutex>

namespace tolvarin::windows {

class FakeDesktop final : public Desktop, public std::enable_shared_from_this<FakeDesktop> {
public:
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::pair<double, double>> cursor_position() override;
    Status set_content_protected(shell::Window& window, bool on) override;
    Status set_visible_on_all_workspaces(shell::Window& window, bool on) override;
    Status set_ignore_cursor_events(shell::Window& window, bool ignore) override;
    Status set_skip_taskbar(shell::Window& window, bool skip) override;
    Result<std::shared_ptr<Panel>> make_panel(shell::Window& window, PanelKind kind) override;
    void watch(shell::Window& window, EventHandler handler) override;

    // Test controls.
    void set_monitors(std::vector<Monitor> monitors, std::optional<Monitor> primary);
    void set_cursor(std::optional<std::pair<double, double>> physical);  // none: the query fails
    void fail_monitors(bool fail);
    void fail_all_workspaces(bool fail);
    // make_panel fails for this label.
    void fail_panel(const std::string& label);
    // Delivers an event to the handler watching the label; false when none watches it.
    bool fire(const std::string& label, WindowEventKind kind);

    void record(std::string entry);
    std::vector<std::string> journal() const;
    void clear_journal();

private:
    mutable std::mutex mutex_;
    std::vector<Monitor> monitors_{{0, 0, 1920, 1080, 1.0}};
    std::optional<Monitor> primary_ = Monitor{0, 0, 1920, 1080, 1.0};
    std::optional<std::pair<double, double>> cursor_ = std::make_pair(0.0, 0.0);
    bool fail_monitors_ = false;
    bool fail_all_workspaces_ = false;
    std::string fail_panel_;
    std::map<std::string, EventHandler> handlers_;
    std::vector<std::string> journal_;
};

}  // namespace tolvarin::windows
