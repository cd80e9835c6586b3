#pragma once
// secret_set, secret_exists, secret_delete: secrets in the keyring by account name.
// The keyring blocks for a round trip to its daemon, so these run off the main thread.
// A secret is never answered, logged or echoed in an error.

#include "commands/command.hpp"

namespace tolvarin::commands {

// Stores the value without surrounding white space; a blank value removes the entry.
Reply secret_set(Call& call);
Reply secret_exists(Call& call);
Reply secret_delete(Call& call);

}  // namespace tolvarin::commands
