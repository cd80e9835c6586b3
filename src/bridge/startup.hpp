#pragma once
// The bridge's start-up: what the application's setup does, minus windows and GTK.

#include "shell/app.hpp"
#include "updater/updater.hpp"

#include <optional>

namespace tolvarin::bridge {

struct CoreOptions {
    // The update feed and what verifies and receives its releases; none: no feed, so neither the
    // hourly check nor the update commands reach any host.
    std::optional<updater::UpdaterConfig> updater;
};

// Creates the declared windows (as recording fakes), runs the application's setup (settings,
// database, managed state, background work) and installs the command handler. The application's
// services hold its runtime already.
Status start_core(shell::App& app, const CoreOptions& options = {});

}  // namespace tolvarin::bridge
