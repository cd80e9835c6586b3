#pragma once
// A meeting's recording on the meeting page: its row, its bytes, the file shown in the file
// manager, and its removal (the server's copy first, then the row, then the file).

#include "commands/command.hpp"

#include <string_view>

namespace tolvarin::commands {

// A conversation id as rows carry it: a hyphenated UUID (it becomes a file name and a URL path).
bool is_conversation_id(std::string_view id);

Reply recording_get(Call& call);
Reply recording_audio(Call& call);
Reply recording_reveal(Call& call);
Reply recording_delete(Call& call);
Reply listen_decide_short(Call& call);

}  // namespace tolvarin::commands
