#pragma once
// The bridge's start-up: what the application's setup does, minus windows and GTK.

#include "shell/app.hpp"

namespace tolvarin::bridge {

// Creates the declared windows (as recording fakes), runs the application's setup (settings,
// database, managed state, background work) and installs the command handler.
Status start_core(shell::App& app);

}  // namespace tolvarin::bridge
