#include "commands/update_commands.hpp"

#include "platform/process_control.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

namespace tolvarin::commands {
namespace {

// The configuration set up at start, else the application configuration's.
std::shared_ptr<const updater::UpdaterConfig> updater_config(Call& call) {
    if (auto config = call.app().state().try_get<updater::UpdaterConfig>()) return config;
    return std::make_shared<updater::UpdaterConfig>(updater::UpdaterConfig::from_context(call.app().context().updater));
}

const runtime::CancelToken& shutdown_token(Call& call) {
    if (auto managed = call.app().state().try_get<runtime::Runtime>()) return managed->shutdown_token();
    return runtime::Runtime::global().shutdown_token();
}

}  // namespace

Reply update_check(Call& call) {
    auto checked = updater::check_for_update(*updater_config(call), call.app().context().version, &shutdown_token(call));
    if (!checked.ok()) return std::move(checked).error();
    if (!checked.value()) return nullptr;
    return checked.value()->to_json();
}

Reply update_install(Call& call) {
    auto process = TRY(call.state<platform::ProcessControl>("process"));
    auto installed = updater::install_update(*updater_config(call), call.app().context().version, &shutdown_token(call));
    if (!installed.ok()) return std::move(installed).error();
    // The call stays pending: the process ends and starts again as the new release.
    process->restart_into(*installed);
    return Reply::answered();
}

}  // namespace tolvarin::commands
