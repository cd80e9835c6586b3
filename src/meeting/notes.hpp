#pragma once
// Meeting notes: the model turns a listening conversation's transcript into Markdown notes that
// become the conversation's meeting page. Every status change is written, then announced to the
// windows as `meeting:page`.

#include "core/error.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "keychain/keychain.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"
#include "shell/feature_parts.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::meeting {

inline constexpr const char* kLogTarget = "tolvarin_lib::meeting";
inline constexpr const char* kPageEvent = "meeting:page";

// An unforced run needs this many words in the transcript.
inline constexpr std::size_t NOTES_MIN_WORDS = 40;
// Transcript texts up to this many bytes go to the model in one call...
inline constexpr std::size_t SINGLE_CALL_LIMIT = 60'000;
// ...longer ones are condensed in parts of at most this many bytes (unless one line is longer).
inline constexpr std::size_t PART_LIMIT = 40'000;
inline constexpr std::uint32_t NOTES_TOKEN_LIMIT = 2'500;
inline constexpr std::uint32_t PART_TOKEN_LIMIT = 1'500;

extern const std::string_view NOTES_SYSTEM_PROMPT;
extern const std::string_view PART_SYSTEM_PROMPT;

// The steps of a meeting's finishing work that live in modules built on this one (the upload and
// the integrations); the application manages one record of them.
struct FinishingSteps {
    // Schedules the upload and returns at once.
    std::function<void(const std::string& conversation_id)> upload_soon;
    // Returns once every automatic delivery has ended; failures are logged, not returned.
    std::function<void(const std::string& conversation_id)> deliver_automatic;
};

// What the notes, the clean-up and the finishing work use of the application; its events get
// `meeting:page` and `meeting:transcript`.
struct MeetingEnv : shell::FeatureParts {
    std::shared_ptr<const FinishingSteps> steps;  // none: nothing follows the notes
    std::shared_ptr<llm::claude_session::Pool> claude_sessions;

    // The runtime's timers and the pool, for the model calls.
    llm::LocalTools local() const;
};

// The application's parts from its slots.
MeetingEnv meeting_env(const shell::Services& services);

// One run for the conversation; reports only through the page status, `meeting:page` and the
// log. Blocks its thread for the model calls: run it on the blocking pool.
void generate_notes(const MeetingEnv& env, const std::string& conversation_id, bool force);

// One model call for part `index` (from 0) of `count`: "Notes on part {} of {}:\n{}".
Result<std::string> condense_part(const settings::Settings& settings, db::Db& db, std::string_view part,
                                  std::size_t index, std::size_t count, const keychain::Keychain& keys,
                                  const llm::LocalTools& local);

// Sends `meeting:page` {conversationId, status} to every window.
void emit_page_event(shell::EventSink& events, std::string_view conversation_id, db::MeetingPageStatus status);

// "Meeting " followed by anything holding an ASCII digit: the automatic title of a listening
// conversation, which notes may replace.
bool is_default_title(std::string_view title);

// A long transcript text cut at line ends into parts of at most PART_LIMIT bytes.
std::vector<std::string> split_parts(std::string_view transcript);

// The model's reply split into its "# " title line (when it has a usable one) and the notes.
struct NotesReply {
    std::optional<std::string> title;
    std::string notes;
};
NotesReply read_notes_reply(std::string_view reply);

// What a finished listening session hands over: with auto summary the notes run (unforced;
// it schedules the upload itself), else only the upload is scheduled. Blocks like generate_notes.
void hand_over_meeting(const MeetingEnv& env, const std::string& conversation_id, bool auto_summary);

// What follows every notes run (after the notes, a skip or a failure alike), in this order: the
// transcript clean-up (awaited) when listen.cleanTranscript is on, the upload scheduled, the
// automatic deliveries (awaited). Touches neither the page nor its status. Blocks its thread.
void finish_meeting(const MeetingEnv& env, const std::string& conversation_id);

}  // namespace tolvarin::meeting
