#pragma once
// integration_send, notion_connect, webhook_test (tasks: the network and the keyring block) and
// notion_disconnect, webhook_set_secret (the keyring, on the serial blocking lane). No secret or
// token is ever answered.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply integration_send(Call& call);
Reply notion_connect(Call& call);
Reply notion_disconnect(Call& call);
Reply webhook_test(Call& call);
Reply webhook_set_secret(Call& call);

}  // namespace tolvarin::commands
