#pragma once
// The bridge's start-up: what the application's setup does, minus windows and GTK.

#include "shell/app.hpp"

namespace tolvarin::bridge {

// Creates the declared windows (as recording fakes) and registers the managed state and the
// command handler. The settings, database and command table join here as they land.
Status start_core(shell::App& app);

}  // namespace tolvarin::bridge
