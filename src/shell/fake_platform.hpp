#pragma once
// A desktop without windows: records what the core asked of windows, the opener and exit.
// Used by tolvarin-bridge and by tests.

#include "shell/app.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvarin::shell {

class FakeWindow : public Window {
public:
    explicit FakeWindow(const WindowDecl& decl);
    const std::string& label() const override { return decl_.label; }
    void show() override;
    void hide() override;
    bool is_visible() const override;
    void set_focus() override;
    void unminimize() override;
    void set_size(double width, double height) override;
    void set_position(double x, double y) override;
    std::pair<double, double> position() const override;
    std::pair<double, double> size() const override;
    std::pair<double, double> asked_size() const override;
    void set_always_on_top(bool on) override;
    void start_dragging() override;
    void toggle_maximize() override;
    Status print() override;
    void close() override;
    void cover(const StartCover& cover) override;
    void uncover() override;
    bool covered() const override;

    const WindowDecl& decl() const { return decl_; }
    // The cover last put up, while there is one.
    std::optional<StartCover> current_cover() const;
    // Every call, in order ("show", "set_size 400x300", ...).
    std::vector<std::string> calls() const;
    // As a real desktop does: set_size is applied only by apply_resize(), size() reads the old size
    // until then.
    void set_resizes_later(bool later);
    void apply_resize();

private:
    void record(std::string call);
    mutable std::mutex mutex_;
    WindowDecl decl_;
    bool visible_;
    double x_ = 0, y_ = 0;
    bool resizes_later_ = false;
    bool covered_ = false;
    std::optional<StartCover> cover_;
    std::optional<std::pair<double, double>> asked_;
    std::vector<std::string> calls_;
};

class FakePlatform : public Platform {
public:
    Result<std::shared_ptr<Window>> create_window(App& app, const WindowDecl& decl) override;
    Status open_url(const std::string& url) override;
    Status reveal_item_in_dir(const std::string& path) override;
    void exit(int code) override;

    std::vector<std::string> opened() const;
    // Called by exit(); the bridge stops its loop from here.
    std::function<void(int)> on_exit;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace tolvarin::shell
