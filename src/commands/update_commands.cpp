// update_check and update_install.

#include "commands/update_commands.hpp"

#include "platform/process_control.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc.hpp"
#include "updater/update_task.hpp"
#include "updater/updater.hpp"

namespace tolvarin::commands {
namespace {

// The configuration set up at start, else the application configuration's.
std::shared_ptr<const updater::UpdaterConfig> updater_config(Call& call) {
    if (auto config = call.services().updater) return config;
    auto config = std::make_shared<updater::UpdaterConfig>(updater::UpdaterConfig::from_context(call.app().context().updater));
    if (auto rt = call.services().runtime) config->timers = &rt->timers();
    return config;
}

json::Value offer_json(const std::optional<updater::UpdateInfo>& offer) {
    return offer ? offer->to_json() : json::Value(nullptr);
}

}  // namespace

Reply update_check(Call& call) {
    // Before the start's first check the answer is that check's: the feed is asked once.
    if (auto board = call.services().update_board) {
        shell::Responder responder = call.responder;
        bool waiting = board->wait_for_first_check([responder](const updater::UpdateBoard::CheckResult& checked) mutable {
            if (checked.ok()) {
                responder.resolve(offer_json(checked.value()));
            } else {
                responder.reject(checked.error());
            }
        });
        if (waiting) return Reply::answered();
    }
    // The runtime outlives its jobs; a job holding it could end up stopping it from its own thread.
    const runtime::CancelToken* quitting = &TRY(call.runtime())->shutdown_token();
    return call.answer_from_pool([config = updater_config(call), version = call.app().context().version,
                                   quitting]() -> Reply {
        auto checked = updater::check_for_update(*config, version, quitting);
        if (!checked.ok()) return std::move(checked).error();
        return offer_json(checked.value());
    });
}

Reply update_install(Call& call) {
    auto process = TRY(call.process());
    const runtime::CancelToken* quitting = &TRY(call.runtime())->shutdown_token();
    return call.answer_from_pool([config = updater_config(call), version = call.app().context().version, quitting,
                                   process]() -> Reply {
        auto installed = updater::install_update(*config, version, quitting);
        if (!installed.ok()) return std::move(installed).error();
        // The call stays pending: the process ends and starts again as the new release.
        process->restart_into(*installed);
        return Reply::answered();
    });
}

}  // namespace tolvarin::commands
