#pragma once
// The library's commands: imports (kb_add, kb_add_paths) run on the blocking pool; listing,
// deleting, chunks, search and a prompt's document links answer at once.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply kb_add(Call& call);
Reply kb_add_paths(Call& call);
Reply kb_list(Call& call);
Reply kb_delete(Call& call);
Reply kb_chunks(Call& call);
Reply kb_search(Call& call);
Reply prompt_documents_get(Call& call);
Reply prompt_documents_set(Call& call);

}  // namespace tolvarin::commands
