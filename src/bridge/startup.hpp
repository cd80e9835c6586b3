#pragma once
// The bridge's start-up: what the application's setup does, minus windows and GTK.

#include "shell/app.hpp"
#include "updater/updater.hpp"

#include <memory>
#include <optional>

namespace tolvarin::runtime {
class Runtime;
}
namespace tolvarin::stt {
struct SpeechServiceEndpoint;
}
namespace tolvarin::integrations {
struct Options;
}

namespace tolvarin::bridge {

struct CoreOptions {
    // Every task and blocking job runs here; required.
    std::shared_ptr<runtime::Runtime> runtime;
    // The speech service and Notion at loopback servers instead; null: the real ones.
    std::shared_ptr<stt::SpeechServiceEndpoint> speech_endpoint;
    std::shared_ptr<integrations::Options> integrations;
    // The update feed and what verifies and receives its releases; none: no feed, so neither the
    // hourly check nor the update commands reach any host.
    std::optional<updater::UpdaterConfig> updater;
};

// Creates the declared windows (as recording fakes), runs the application's setup (settings,
// database, managed state, background work) over recording desktop facilities where a browser has
// none, and installs the command handler.
Status start_core(shell::App& app, const CoreOptions& options = {});

}  // namespace tolvarin::bridge
