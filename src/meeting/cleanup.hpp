#pragma once
// Transcript clean-up: the model tidies the lines that have no cleaned text yet (punctuation,
// capitals, no fillers or stutters) and names the words recognition misheard. The recognised
// text is never changed; the result goes beside it and `meeting:transcript` announces it.

#include "db/records.hpp"
#include "meeting/notes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::meeting::cleanup {

inline constexpr const char* kLogTarget = "tolvarin_lib::meeting::cleanup";
inline constexpr const char* kTranscriptEvent = "meeting:transcript";
inline constexpr std::size_t CLEANUP_BATCH_LINES = 40;
inline constexpr std::uint32_t CLEANUP_TOKEN_LIMIT = 4'000;

extern const std::string_view CLEANUP_SYSTEM_PROMPT;

// Words (maximal runs of characters that are not Unicode white space) in the lines' texts.
std::size_t count_words(const std::vector<db::TranscriptLine>& lines);

// One clean-up run; reports only through the stored lines, `meeting:transcript` and the log.
// Blocks its thread for the model calls: run it on the blocking pool, or from a task that
// already runs there. True when it announced `meeting:transcript` (a run that stopped early,
// with too few words or unreadable lines, does not).
bool clean_transcript(const MeetingEnv& env, const std::string& conversation_id);

// The run the user asked for: the page waits for its end, so it always announces exactly one
// `meeting:transcript`, also when it stopped early.
void clean_transcript_on_request(const MeetingEnv& env, const std::string& conversation_id);

// One accepted line of a reply, as it is stored.
using Cleaned = db::CleanedLine;

// The compact request array for one batch.
std::string build_request(std::span<const db::TranscriptLine> batch);
// The entries of a reply that pass the checks against their batch; none when the reply holds
// no usable array.
std::vector<Cleaned> read_reply(std::string_view reply, std::span<const db::TranscriptLine> batch);

}  // namespace tolvarin::meeting::cleanup
