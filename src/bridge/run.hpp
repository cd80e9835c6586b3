#pragma once
// The whole tolvarin-bridge process: arguments, start-up, the loopback server and the main loop.
//   tolvarin-bridge [--port N]
// Prints "listening on http://127.0.0.1:PORT" as the first line on stdout, serves until SIGTERM
// or SIGINT (or app_quit), then returns 0.

#include "shell/app.hpp"

#include <functional>

namespace tolvarin::bridge {

// extra_setup runs after the start-up, before serving (test builds add their commands there).
int run(int argc, char** argv, const std::function<void(shell::App&)>& extra_setup = nullptr);

}  // namespace tolvarin::bridge
