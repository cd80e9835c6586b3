// Transcript clean-up: the model tidies the uncleaned lines and names the words recognition
// misheard.

#include "meeting/cleanup.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/db.hpp"
#include "llm/engine.hpp"
#include "meeting/notes.hpp"
#include "settings/settings_store.hpp"
#include "shell/services.hpp"

#include <algorithm>

namespace tolvarin::meeting::cleanup {

// Sends the uncleaned lines of a transcript to the model in batches and stores the tidied texts
// that pass the checks. clean_transcript loads and filters the lines, build_request writes each
// batch as JSON, and read_reply matches the answer to the same batch by line id. The prompt,
// build_request and parse_entries share the key names, so a key must change in all of them
// together. Results gather across batches and are saved once, after which the event goes out.
const std::string_view CLEANUP_SYSTEM_PROMPT =
    "You tidy a meeting transcript for reading.\n"
    "The input is a JSON array of lines: {\"id\", \"speaker\", \"text\", \"unsure\"?}. \"unsure\" lists words the "
    "speech recognizer was not confident about: check them first against the context, they are the likeliest "
    "mishearings.\n"
    "Return only a JSON array with one object per input line, in the same order: {\"id\", \"text\", \"fixes\"}.\n"
    "- \"text\": the same line with punctuation and capital letters, filler words, stutters and false starts "
    "removed. Keep the language, the meaning and the speaker's wording. Never add content, never merge or split "
    "lines.\n"
    "- \"fixes\": the words you replaced because speech recognition clearly misheard them, as [{\"from\": "
    "\"heard\", \"to\": \"meant\"}]. Fix a word only when the intended word is obvious from the context; when "
    "unsure, keep it as heard and do not list it. Punctuation and removed filler words are not fixes.\n"
    "No commentary, no code fences, only the JSON array.";

namespace {

// The reply's array of {id, text, fixes?}; a fault anywhere makes the whole reply unusable.
std::optional<std::vector<Cleaned>> parse_entries(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
    std::vector<Cleaned> entries;
    for (const auto& item : *parsed) {
        if (!item.is_object()) return std::nullopt;
        auto id = item.find("id");
        auto cleaned = item.find("text");
        if (id == item.end() || !id->is_string() || cleaned == item.end() || !cleaned->is_string()) return std::nullopt;
        Cleaned entry{id->get<std::string>(), cleaned->get<std::string>(), {}};
        // Missing fixes are fine and leave the list empty, but fixes that cannot be read reject
        // the whole reply.
        if (auto fixes = item.find("fixes"); fixes != item.end()) {
            auto read = db::Fix::deserialize(*fixes);
            if (!read.ok()) return std::nullopt;
            entry.fixes = std::move(read).value();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A fix is kept when it names a real change ("The" → "the" and "gonna" → "go" are none) that
// the cleaned text shows.
std::optional<db::Fix> check_fix(const db::Fix& fix, std::string_view cleaned) {
    std::string from = unicode::trim(fix.from);
    std::string to = unicode::trim(fix.to);
    std::string lower_to = unicode::to_lower(to);
    // The test runs one way: a target already contained in the heard text is no change, while "go"
    // → "gonna" passes because "go" does not contain "gonna".
    if (lower_to.empty() || unicode::to_lower(from).find(lower_to) != std::string::npos) return std::nullopt;
    // This search is case-sensitive, unlike the one above: a fix to "Anna" is dropped when the
    // cleaned line only has "anna".
    if (cleaned.find(to) == std::string_view::npos) return std::nullopt;
    return db::Fix{std::move(from), std::move(to)};
}

}  // namespace

std::size_t count_words(const std::vector<db::TranscriptLine>& lines) {
    std::size_t words = 0;
    for (const auto& line : lines) {
        // Starting each line outside a word makes a line break end a word, so "one" and "two" on
        // neighbouring lines count as two. A run of several spaces adds nothing.
        bool in_word = false;
        std::size_t offset = 0;
        while (offset < line.text.size()) {
            bool space = unicode::is_white_space(unicode::decode_next(line.text, offset));
            if (!space && !in_word) ++words;
            in_word = !space;
        }
    }
    return words;
}

std::string build_request(std::span<const db::TranscriptLine> batch) {
    json::Value array = json::Value::array();
    for (const auto& line : batch) {
        json::Value item = json::Value::object();
        // The id comes back in the reply and is the only link between a cleaned text and its line.
        item["id"] = line.id;
        item["speaker"] = line.speaker;
        item["text"] = line.text;
        if (!line.doubtful.empty()) item["unsure"] = line.doubtful;
        array.push_back(std::move(item));
    }
    return json::compact(array);
}

std::vector<Cleaned> read_reply(std::string_view reply, std::span<const db::TranscriptLine> batch) {
    // Taking the text from the first "[" to the last "]" drops code fences or remarks around the
    // array. A stray bracket in such a remark widens the cut, the parse then fails, and the batch
    // yields nothing.
    std::size_t open = reply.find('[');
    std::size_t close = reply.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    auto entries = parse_entries(reply.substr(open, close - open + 1));
    if (!entries) return {};

    std::vector<Cleaned> accepted;
    for (auto& entry : *entries) {
        auto line = std::find_if(batch.begin(), batch.end(), [&](const auto& l) { return l.id == entry.id; });
        // An id that is not in this batch is skipped, not treated as a fault. Lines the reply
        // leaves out simply stay uncleaned.
        if (line == batch.end()) continue;
        std::string cleaned = unicode::trim(entry.clean_text);
        if (cleaned.empty()) continue;
        // Guards against added content: a text may grow by half plus 20. A line of length 10
        // allows 10 * 3 / 2 + 20 = 35, one of length 100 allows 170; the fixed 20 leaves very
        // short lines room for punctuation.
        if (unicode::length(cleaned) > unicode::length(line->text) * 3 / 2 + 20) continue;
        Cleaned result{std::move(entry.id), std::move(cleaned), {}};
        // Fixes are checked against the trimmed text that will be stored. A rejected fix is
        // dropped alone; its line is still accepted.
        for (const auto& fix : entry.fixes) {
            if (auto kept = check_fix(fix, result.clean_text)) result.fixes.push_back(std::move(*kept));
        }
        accepted.push_back(std::move(result));
    }
    return accepted;
}

namespace {

void announce(const MeetingEnv& env, const std::string& conversation_id) {
    if (env.events) env.events->emit(kTranscriptEvent, json::Value(conversation_id));
}

}  // namespace

bool clean_transcript(const MeetingEnv& env, const std::string& conversation_id) {
    auto db = env.db;
    auto store = env.settings;
    if (!db || !store) {
        log::warn(meeting::kLogTarget, "transcript cleanup: {}", "the database or the settings are not loaded");
        return false;
    }
    // One copy serves the whole run, so a settings change midway does not split the batches
    // between two models.
    settings::Settings settings = store->get();
    auto loaded = db->transcript_lines(conversation_id);
    if (!loaded.ok()) {
        log::warn(meeting::kLogTarget, "transcript cleanup: {}", loaded.error().display());
        return false;
    }
    std::vector<db::TranscriptLine> lines;
    // Lines that already have a cleaned text are left out, so a repeated run neither pays for them
    // again nor overwrites them.
    for (auto& line : loaded.value())
        if (!line.clean_text) lines.push_back(std::move(line));
    // The minimum applies to the uncleaned words alone: a long transcript with only a few words
    // left to tidy stops here too.
    if (count_words(lines) < NOTES_MIN_WORDS) return false;

    std::vector<Cleaned> results;
    std::span<const db::TranscriptLine> rest(lines);
    while (!rest.empty()) {
        // 95 lines make batches of 40, 40 and 15. Shortening rest before the call lets the
        // continue below move on to the next batch instead of repeating this one.
        auto batch = rest.first(std::min(rest.size(), CLEANUP_BATCH_LINES));
        rest = rest.subspan(batch.size());
        auto reply = llm::engine::complete(settings, *db, std::nullopt, CLEANUP_SYSTEM_PROMPT, build_request(batch),
                                           CLEANUP_TOKEN_LIMIT, true, db::UsageCategory::Notes,
                                           keychain::Keychain(env.keyring), env.local());
        // A failed batch costs only its own lines. They keep no cleaned text, so a later run picks
        // them up again.
        if (!reply.ok()) {
            log::warn(kLogTarget, "transcript cleanup batch failed: {}", reply.error().display());
            continue;
        }
        for (auto& cleaned : read_reply(reply->text, batch)) results.push_back(std::move(cleaned));
    }

    // A failed save is only logged: the event still goes out and the result is true, because true
    // means "announced", not "stored".
    if (auto stored = db->set_clean_texts(conversation_id, results); !stored.ok()) {
        log::warn(meeting::kLogTarget, "transcript cleanup save: {}", stored.error().display());
    }
    announce(env, conversation_id);
    return true;
}

void clean_transcript_on_request(const MeetingEnv& env, const std::string& conversation_id) {
    // clean_transcript returns true exactly when it has announced, so announcing on false alone
    // gives one event on either path.
    if (!clean_transcript(env, conversation_id)) announce(env, conversation_id);
}

}  // namespace tolvarin::meeting::cleanup
