#pragma once
// The main thread: the one thread that runs window, panel and webview work and the sync commands.

#include "core/error.hpp"

#include <functional>

namespace tolvarin::shell {

// Runs the work on the main thread: inline when called there, else queued in FIFO order.
// Fails (nothing runs) when no main loop is running.
Status run_on_main(std::function<void()> work);
bool is_main_thread();

// A queue of main-thread work. The GTK shell drains it from the GLib main loop,
// tolvarin-bridge from its own loop on the process's main thread.
class MainQueue {
public:
    // Makes the calling thread the main thread. `wake` is called (from any thread) when the queue
    // goes from empty to non-empty; it must arrange for drain() to run on the main thread.
    static void install(std::function<void()> wake);
    // Stops accepting work (run_on_main fails afterwards) and drops what is queued.
    static void uninstall();
    // Runs queued work until the queue is empty. Main thread only.
    static void drain();
};

// A simple main loop for processes without GTK: drains the queue until stop() is called.
class PlainMainLoop {
public:
    PlainMainLoop();   // installs the queue on the calling thread
    ~PlainMainLoop();  // uninstalls it
    void run();        // returns after stop()
    void stop();       // any thread
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin::shell
