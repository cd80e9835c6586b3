#pragma once
// prompts_list, prompt_create, prompt_update, prompt_delete.
// Built-in prompts come first in their seeded order, then the user's prompts oldest first.

#include "commands/command.hpp"

namespace tolvarin::commands {

inline constexpr std::int64_t kUserPromptSortOrder = 100;

Reply prompts_list(Call& call);
// Refuses a name or content that is blank; stores the name trimmed and the content as given.
Reply prompt_create(Call& call);
Reply prompt_update(Call& call);
// Refuses built-in prompts (and unknown ids, with the same answer).
Reply prompt_delete(Call& call);

}  // namespace tolvarin::commands
