#pragma once
// The process entry: registers the shell's plugins, installs the hooks, builds the application
// configuration on a thread of its own, builds the application (which runs the setup hook) and
// runs the event loop.

#include "lib/setup.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/single_instance.hpp"
#include "shell/context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell {
class App;
class Platform;
}  // namespace tolvarin::shell

namespace tolvarin::lib {

// What start-up needs of the window shell: the GTK shell in the product, a fake in tests.
class ShellBackend {
public:
    virtual ~ShellBackend() = default;
    // Before anything touches a window; the calling thread becomes the main thread.
    virtual Status init() = 0;
    virtual std::shared_ptr<shell::Platform> platform() = 0;
    virtual std::shared_ptr<windows::Desktop> desktop() = 0;
    // Runs the event loop until the application exits; answers the exit code.
    virtual int run_loop() = 0;
    // The global-shortcut facility, installed with no shortcuts; a recording fake unless the
    // backend has a desktop to grab keys on.
    virtual Result<std::shared_ptr<platform::GlobalShortcuts>> global_shortcuts();
};

std::unique_ptr<ShellBackend> make_gtk_backend();

// The shell's plugins in the order they are registered.
const std::vector<std::string>& plugin_order();

// The stack of the thread that builds the application configuration.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct BuildOptions {
    // Its desktop comes from the backend and its runtime is the one below; the facilities it holds
    // stand in for the plugins' and the desktop's own (tests hand in fakes).
    SetupOptions setup;
    // The runtime every task and blocking job runs on; null: one made for the application. The
    // application stops it when it is destroyed.
    std::shared_ptr<runtime::Runtime> runtime;
    // The single-instance socket; none: the runtime folder's.
    std::optional<std::filesystem::path> socket_path;
    platform::SecondLaunch launch;
    bool log_to_stdout = true;
    // The application configuration; none: the product's, over the embedded web UI.
    std::function<shell::AppContext()> context;
    // Called with each start-up step's name (plugins, hooks, configuration, windows, setup steps).
    std::function<void(std::string_view)> trace;
    // How long a quit waits for the runtime's work to stop before the process ends without it.
    std::chrono::seconds quit_grace{10};
};

class Application {
public:
    // Builds the application; answers null when another copy is already running (it has been
    // handed this launch and shows its overlay).
    static Result<std::unique_ptr<Application>> build(ShellBackend& backend, BuildOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    shell::App& app();
    // Runs the event loop; answers the code the application exited with.
    int run();

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs fn on a new thread with the given stack size and waits for it; a failure to create the
// thread is an error, an exception from fn is passed on.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// The process: builds and runs the application, re-executes itself after a restart.
int run(int argc, char** argv);

}  // namespace tolvarin::lib
