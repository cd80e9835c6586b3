#pragma once
// The account commands: sign-in state, sign-in link, Google address and sign-out.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply account_status(Call& call);
Reply account_request_link(Call& call);
Reply account_google_url(Call& call);
Reply account_sign_out(Call& call);

}  // namespace tolvarin::commands
