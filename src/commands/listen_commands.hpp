#pragma once
// The listening session's commands (start, pause, resume, stop, status) and the transcript
// queries of a conversation.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply listen_start(Call& call);
Reply listen_pause(Call& call);
Reply listen_resume(Call& call);
Reply listen_stop(Call& call);
Reply listen_status(Call& call);
Reply transcript_lines(Call& call);
Reply transcript_text(Call& call);

}  // namespace tolvarin::commands
