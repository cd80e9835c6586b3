// Meeting notes: the model turns a transcript into the meeting page's Markdown, each status written
// then announced.

#include "meeting/notes.hpp"

#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/unicode.hpp"
#include "llm/engine.hpp"
#include "meeting/cleanup.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/services.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace tolvarin::meeting {

// Has the model write a meeting's notes, stores them as its page and starts the steps that follow.
// generate_notes calls write_notes, which marks the page Skipped or Pending, condenses a long
// transcript through condense_all, and makes the final call; an error anywhere in it ends as
// Failed. finish_meeting then runs whatever the outcome, with clean-up ahead of upload and
// delivery. hand_over_meeting chooses between this whole path and a bare upload.
const std::string_view NOTES_SYSTEM_PROMPT =
    "You turn a meeting transcript into meeting notes.\n"
    "Write in the language most of the conversation is in.\n"
    "Start with one line \"# \" followed by a short title for the meeting (at most eight words).\n"
    "Then use exactly these Markdown sections, in this order, and leave out any section with nothing to put in "
    "it:\n"
    "## Summary\n"
    "A few short paragraphs: what the conversation was about and where it ended.\n"
    "## Decisions\n"
    "- one bullet per decision that was actually made\n"
    "## Action items\n"
    "- [ ] the task, with the owner and the due date in parentheses when they were said\n"
    "## Open questions\n"
    "- questions that were raised and not resolved\n"
    "Rules: use only what is in the transcript or in the notes you are given. Never invent names, numbers, dates "
    "or commitments. \"You\" is the person who recorded the meeting, \"Them\" are the other participants. If a "
    "word looks misrecognised, keep the meaning without guessing new facts. No preamble and no closing remarks.";

// The output of this prompt is only material for the final notes call. Each part is sent alone, so
// the meaning of "You" and "Them" has to be repeated here.
const std::string_view PART_SYSTEM_PROMPT =
    "You condense one part of a long meeting transcript into dense notes for a later summary.\n"
    "Write in the language of the transcript. Bullets only: topics, decisions, action items with owners and "
    "dates, open questions, key numbers and names exactly as said.\n"
    "Use only what is in this part. \"You\" is the person who recorded the meeting, \"Them\" are the other "
    "participants.";

namespace {

std::string_view trim_start(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // decode_next moves next past a whole character, and offset follows only once that
        // character proved to be white space. The result therefore starts on a character boundary;
        // it is a view into the argument and must not outlive it.
        std::size_t next = offset;
        if (!unicode::is_white_space(unicode::decode_next(text, next))) break;
        offset = next;
    }
    return text.substr(offset);
}

// Removes the marks a model likes to put around a title: "**Plan**" becomes Plan. Marks inside the
// text stay.
std::string_view trim_quotes_and_stars(std::string_view text) {
    while (!text.empty() && (text.front() == '"' || text.front() == '*')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '*')) text.remove_suffix(1);
    return text;
}

// The part calls run on the blocking pool and are not waited for once one fails: each owns the
// database handle, the settings and its text.
Result<std::string> condense_all(runtime::Runtime& runtime, const std::shared_ptr<db::Db>& db,
                                 const settings::Settings& settings, std::vector<std::string> parts,
                                 const keychain::Keychain& keys, const llm::LocalTools& local) {
    using Outcome = std::pair<std::size_t, Result<std::string>>;
    auto channel = runtime::unbounded_channel<Outcome>();
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    // The calls share one copy of the settings, because a call that is still running after an
    // early return can outlive the caller's reference.
    auto shared_settings = std::make_shared<const settings::Settings>(settings);
    const std::size_t count = parts.size();
    for (std::size_t i = 0; i < count; ++i) {
        runtime.spawn_blocking(
            [db, shared_settings, part = std::move(parts[i]), i, count, tx, keys, local]() mutable {
                tx.send({i, condense_part(*shared_settings, *db, part, i, count, keys, local)});
            },
            [] {});
    }
    tx = {};  // only the calls hold senders now: a call lost to shutdown closes the channel

    // Answers arrive in the order the calls finish; the index sent with each one puts it back in
    // its part's place.
    std::vector<std::optional<std::string>> results(count);
    for (std::size_t received = 0; received < count; ++received) {
        auto got = rx.recv();
        // A closed channel before all answers are in means some call never reported, so the run
        // ends as cancelled instead of waiting forever.
        if (!got.ok()) return AppError::cancelled();
        auto& [index, result] = *got;
        if (!result.ok()) return std::move(result).error();
        results[index] = std::move(result).value();
    }
    // Getting here means every slot is filled, since each call sends its own index once and a
    // failure has already returned. The parts are joined in transcript order with a blank line
    // between them.
    std::string context;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) context += "\n\n";
        context += *results[i];
    }
    return context;
}

// State of one write_notes run. It refers to the caller's environment and id, so it must not
// outlive generate_notes, which has also checked that db is not null.
struct RunEnv {
    const MeetingEnv& meeting;
    std::shared_ptr<db::Db> db;
    const std::string& conversation_id;
};

void announce(const MeetingEnv& env, std::string_view conversation_id, db::MeetingPageStatus status) {
    if (env.events) emit_page_event(*env.events, conversation_id, status);
}

// The status is stored before the windows hear of it.
Status mark(RunEnv& env, db::MeetingPageStatus status) {
    // If the write fails, TRY returns before the event, so no window hears of a status that was
    // not stored. No error text goes with it; only the Failed path in generate_notes stores one.
    TRY(env.db->set_page_status(env.conversation_id, status, std::nullopt));
    announce(env.meeting, env.conversation_id, status);
    return {};
}

Status write_notes(RunEnv& env, bool force) {
    db::Db& db = *env.db;
    // Taken before anything is read, so the recorded time covers the part calls and the final call
    // together.
    const auto started = db.clock().monotonic();
    auto store = env.meeting.settings;
    if (!store) return AppError::message("the settings are not loaded");
    settings::Settings settings = store->get();
    auto lines = TRY(db.transcript_lines(env.conversation_id));

    // force lifts the word minimum, but an empty transcript is skipped even then, as there is
    // nothing to summarise.
    if (lines.empty() || (!force && cleanup::count_words(lines) < NOTES_MIN_WORDS)) {
        return mark(env, db::MeetingPageStatus::Skipped);
    }
    // Pending is stored before the slow model calls so that the page shows a run in progress. Any
    // later error return relies on generate_notes to replace it with Failed.
    TRY(mark(env, db::MeetingPageStatus::Pending));

    std::string transcript = db::Db::format_transcript(lines);
    lines.clear();
    std::string context;
    // The limit compares bytes, not characters, and a transcript exactly at the limit still goes
    // out whole. Above it, the final call sees only the condensed parts, never the transcript
    // itself.
    if (transcript.size() <= SINGLE_CALL_LIMIT) {
        context = "Meeting transcript:\n" + transcript;
    } else {
        context = TRY(condense_all(*env.meeting.runtime, env.db, settings, split_parts(transcript),
                                   keychain::Keychain(env.meeting.keyring), env.meeting.local()));
    }
    transcript.clear();

    auto completion = TRY(llm::engine::complete(settings, db, context, NOTES_SYSTEM_PROMPT, "Write the meeting notes.",
                                                NOTES_TOKEN_LIMIT, true, db::UsageCategory::Notes,
                                                keychain::Keychain(env.meeting.keyring), env.meeting.local()));
    NotesReply reply = read_notes_reply(completion.text);
    // Checked after the title is split off, so a reply of just "# Budget" also counts as empty and
    // never reaches the stored page.
    if (unicode::is_blank(reply.notes)) return AppError::provider("The model returned empty notes.");

    TRY(db.save_generated_page(env.conversation_id, reply.notes, completion.model));
    if (auto timings = env.meeting.timings) {
        timings->record_timing("notes", db.clock().monotonic() - started, "notes", completion.model);
    }

    if (reply.title) {
        // The title is read only now, after the model calls, so a name the user gave in the
        // meantime is seen and kept.
        auto conversation = TRY(db.get_conversation(env.conversation_id));
        if (is_default_title(conversation.title)) TRY(db.rename_conversation(env.conversation_id, *reply.title));
    }
    // Comes after the rename, so a window that reloads on Ready finds the new title as well as the
    // notes.
    announce(env.meeting, env.conversation_id, db::MeetingPageStatus::Ready);
    return {};
}

}  // namespace

MeetingEnv meeting_env(const shell::Services& services) {
    MeetingEnv env;
    // The cast assigns only the inherited part of env; the fields MeetingEnv adds have to be
    // filled in one by one below.
    static_cast<shell::FeatureParts&>(env) = shell::feature_parts(services);
    env.steps = services.finishing_steps;
    env.claude_sessions = services.claude_sessions;
    return env;
}

// The tools hold plain pointers and own nothing, so the runtime and the sessions must stay alive
// while they are in use. Either pointer may be null.
llm::LocalTools MeetingEnv::local() const {
    return llm::LocalTools{runtime ? &runtime->timers() : nullptr, claude_sessions.get()};
}

void generate_notes(const MeetingEnv& meeting, const std::string& conversation_id, bool force) {
    auto db = meeting.db;
    if (!db) {
        log::warn(kLogTarget, "meeting notes for {} failed: {}", conversation_id, "the database is not open");
    } else {
        RunEnv env{meeting, db, conversation_id};
        Status outcome = write_notes(env, force);
        if (!outcome.ok()) {
            std::string text = outcome.error().display();
            log::warn(kLogTarget, "meeting notes for {} failed: {}", conversation_id, text);
            // Failing to store the Failed status changes nothing further: the event still goes
            // out, so the page does not wait for notes that will not come.
            ignore(db->set_page_status(conversation_id, db::MeetingPageStatus::Failed, text), "failure already logged");
            announce(meeting, conversation_id, db::MeetingPageStatus::Failed);
        }
    }
    // Runs after success, skip and failure alike, and even without a database, so missing notes do
    // not hold back the upload.
    finish_meeting(meeting, conversation_id);
}

Result<std::string> condense_part(const settings::Settings& settings, db::Db& db, std::string_view part,
                                  std::size_t index, std::size_t count, const keychain::Keychain& keys,
                                  const llm::LocalTools& local) {
    auto completion = TRY(llm::engine::complete(settings, db, std::string(part), PART_SYSTEM_PROMPT,
                                                fmt::format("Part {} of {}.", index + 1, count), PART_TOKEN_LIMIT,
                                                true, db::UsageCategory::Notes, keys, local));
    // index counts from 0 and the label from 1: index 0 of 3 gives "Notes on part 1 of 3:". The
    // label tells the final call which stretch of the meeting the bullets cover.
    return fmt::format("Notes on part {} of {}:\n{}", index + 1, count, unicode::trim(completion.text));
}

void emit_page_event(shell::EventSink& events, std::string_view conversation_id, db::MeetingPageStatus status) {
    json::Value payload = json::Value::object();
    payload["conversationId"] = std::string(conversation_id);
    payload["status"] = db::to_text(status);
    events.emit(kPageEvent, payload);
}

// Decides whether a generated title may replace the current one. "Meeting 7" counts as a default,
// "Meeting with Anna" does not, as it has no digit.
bool is_default_title(std::string_view title) {
    if (!title.starts_with("Meeting ")) return false;
    for (char c : title)
        if (c >= '0' && c <= '9') return true;
    return false;
}

// Fills each part with whole lines up to PART_LIMIT bytes, so no line is cut in two. An empty
// transcript gives no parts.
std::vector<std::string> split_parts(std::string_view transcript) {
    std::vector<std::string> parts;
    std::string current;
    while (!transcript.empty()) {
        std::size_t end = transcript.find('\n');
        std::string_view line = transcript.substr(0, end);
        // The + 1 steps over the line break. A last line without one takes all that is left, which
        // ends the loop.
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The 1 is the line break that would join them: were PART_LIMIT 100, a part of 60 would
        // still take a line of 39 but not one of 40. A line that is over the limit by itself
        // becomes a part of its own, because an empty part accepts any line.
        if (!current.empty() && current.size() + 1 + line.size() > PART_LIMIT) {
            parts.push_back(std::move(current));
            // A moved-from string has unspecified content; clear makes it a known empty start for
            // the next part.
            current.clear();
        }
        if (!current.empty()) current += '\n';
        current += line;
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

NotesReply read_notes_reply(std::string_view reply) {
    std::string_view rest = trim_start(reply);
    // The space matters: "## Summary" does not begin with "# ", so a reply without a title line
    // keeps its first section.
    if (rest.starts_with("# ")) {
        std::size_t end = rest.find('\n');
        // For "# Budget" followed by a line break, end is 8, and 8 - 2 = 6 characters from
        // position 2 give "Budget".
        std::string_view heading = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        std::string title = unicode::trim(trim_quotes_and_stars(unicode::trim(heading)));
        // A heading with nothing but marks, such as "# **", is no title; the whole reply is then
        // returned as notes.
        if (!title.empty()) {
            std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            return {std::move(title), std::string(trim_start(after))};
        }
    }
    return {std::nullopt, unicode::trim(reply)};
}

void finish_meeting(const MeetingEnv& env, const std::string& conversation_id) {
    const bool clean = env.settings && env.settings->get().listen.clean_transcript;  // a fresh copy: the notes run took time
    // Clean-up finishes before the steps below start, so they can work with the tidied lines. Its
    // result is ignored, since a run that stopped early must not stop them.
    if (clean) cleanup::clean_transcript(env, conversation_id);
    auto steps = env.steps;
    if (!steps) return;
    // Each step is tested on its own because either may be unset.
    if (steps->upload_soon) steps->upload_soon(conversation_id);
    if (steps->deliver_automatic) steps->deliver_automatic(conversation_id);
}

void hand_over_meeting(const MeetingEnv& env, const std::string& conversation_id, bool auto_summary) {
    if (auto_summary) {
        // The upload is reached through finish_meeting at the end of generate_notes, so returning
        // here avoids asking for it twice. Without a summary only the upload is asked for: no
        // clean-up and no automatic delivery.
        generate_notes(env, conversation_id, false);
        return;
    }
    auto steps = env.steps;
    if (steps && steps->upload_soon) steps->upload_soon(conversation_id);
}

}  // namespace tolvarin::meeting
