#pragma once
// conversation_delete and conversations_delete_all: shared pages come down from the server
// first, and only then does anything go locally.

#include "commands/command.hpp"

namespace tolvarin::commands {

inline constexpr const char* kPageKeptText = "The shared page could not be removed, so the meeting was kept. ";
inline constexpr const char* kPagesKeptText = "Shared pages could not be removed, so nothing was deleted. ";

Reply conversation_delete(Call& call);
Reply conversations_delete_all(Call& call);
// history_limit_count (historyDays): how many conversations, meetings and dictations a limit of
// that many days would delete at the next retention pass; nothing is deleted.
Reply history_limit_count(Call& call);

// Removes the recording files of meetings that no longer exist, on the blocking pool, without
// waiting.
void spawn_recordings_cleanup(shell::App& app);

}  // namespace tolvarin::commands
