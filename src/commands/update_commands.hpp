#pragma once
// update_check and update_install: the newer release the feed offers, and installing it.

#include "commands/command.hpp"

namespace tolvarin::commands {

// The UpdateInfo of a newer release, or null.
Reply update_check(Call& call);
// Answers only when it fails; otherwise the program restarts into the new release.
Reply update_install(Call& call);

}  // namespace tolvarin::commands
