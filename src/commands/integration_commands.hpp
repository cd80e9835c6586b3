#pragma once
// integration_send, notion_connect, webhook_test (tasks: the network and the keyring block) and
// notion_disconnect, webhook_set_secret (the keyring, on the serial blocking lane). No secret or
// token is ever answered.

#include "commands/command.hpp"
#include "integrations/delivery.hpp"

namespace tolvarin::commands {

// A delivery's context from the application's parts (its Options, else the defaults). Errors when
// the settings, the database or the runtime are not there yet.
Result<integrations::Context> integrations_context(shell::App& app);

Reply integration_send(Call& call);
Reply notion_connect(Call& call);
Reply notion_disconnect(Call& call);
Reply webhook_test(Call& call);
Reply webhook_set_secret(Call& call);

}  // namespace tolvarin::commands
