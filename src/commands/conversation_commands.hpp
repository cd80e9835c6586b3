#pragma once
// conversations_list, conversation_get, conversation_messages, conversation_rename.

#include "commands/command.hpp"

namespace tolvarin::commands {

inline constexpr std::int64_t kDefaultListLimit = 200;

// Newest activity first; a query of two or more characters searches titles, messages,
// transcript lines and notes.
Reply conversations_list(Call& call);
Reply conversation_get(Call& call);
Reply conversation_messages(Call& call);
// Stores the title without surrounding white space; an unknown id changes nothing.
Reply conversation_rename(Call& call);

}  // namespace tolvarin::commands
