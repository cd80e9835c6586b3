// The one description of a meeting that every integration delivers, read from the database.

#include "integrations/payload.hpp"

#include "core/json_record.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tolvarin::integrations {

// Builds the MeetingPayload that integrations send. build_payload reads the conversation, its
// lines, its page and its share in turn, and derives the tasks from the notes through
// checklist_items, which calls next_checklist_item until the text runs out. to_json turns the
// result into JSON with the keys named in the fields overloads. Both local_rfc3339_ms and
// local_now_rfc3339 split their time into whole seconds and a non-negative rest, then leave the
// formatting to local_rfc3339_ns.
template <class F>
void fields(const Task& r, F&& f) {
    f("text", r.text);
    f("done", r.done);
}

template <class F>
void fields(const PayloadLine& r, F&& f) {
    f("atSec", r.at_sec);
    f("speaker", r.speaker);
    f("text", r.text);
}

// webhook_body writes these keys by hand, so a field added here reaches the webhook only when it
// is added there too.
template <class F>
void fields(const MeetingPayload& r, F&& f) {
    f("id", r.id);
    f("title", r.title);
    f("startedAt", r.started_at);
    f("durationSec", r.duration_sec);
    f("notesMarkdown", r.notes_markdown);
    f("tasks", r.tasks);
    f("transcript", r.transcript);
    f("shareUrl", r.share_url);
}

json::Value MeetingPayload::to_json() const { return json::record_object(*this); }

Result<MeetingPayload> build_payload(db::Db& db, std::string_view conversation_id, bool include_transcript) {
    auto conversation = TRY(db.get_conversation(conversation_id));
    // Read even when the transcript is left out, because the duration comes from the last line.
    auto lines = TRY(db.transcript_lines(conversation_id));
    auto page = TRY(db.get_meeting_page(conversation_id));
    MeetingPayload payload;
    payload.id = conversation.id;
    payload.title = conversation.title;
    payload.started_at = local_rfc3339_ms(conversation.created_at);
    if (include_transcript) {
        for (const auto& line : lines) {
            payload.transcript.push_back(
                {line.offset_ms / 1000, line.speaker, line.clean_text ? *line.clean_text : line.text});
        }
    }
    payload.duration_sec = lines.empty() ? 0 : lines.back().offset_ms / 1000;
    // Without a page the notes stay empty, and so does the task list made from them.
    if (page) payload.notes_markdown = page->content_md;
    payload.tasks = checklist_items(payload.notes_markdown);
    auto share = TRY(db.get_share(conversation_id));
    if (share) payload.share_url = share->url;
    return payload;
}

// An empty `rest` gives an empty line too, so a caller loops on rest.empty(), not on the result.
std::string_view take_line(std::string_view& rest) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<Task> next_checklist_item(std::string_view& rest) {
    while (!rest.empty()) {
        // Trimming the end too changes nothing: the item text is trimmed anyway.
        std::string trimmed = unicode::trim(take_line(rest));
        std::string_view line = trimmed;
        if (line.size() < 3) continue;
        if (!line.starts_with("- [") && !line.starts_with("* [")) continue;
        // For "- [x] Send", `after` is "x] Send": the mark is "x" and the text "Send". A mark
        // other than x or X, a blank included, gives an open task.
        std::string_view after = line.substr(3);
        auto close = after.find("] ");
        if (close == std::string_view::npos) continue;
        std::string_view mark = after.substr(0, close);
        std::string text = unicode::trim(after.substr(close + 2));
        if (text.empty()) continue;
        return Task{std::move(text), mark == "x" || mark == "X"};
    }
    return std::nullopt;
}

std::vector<Task> checklist_items(std::string_view markdown) {
    std::vector<Task> tasks;
    while (auto task = next_checklist_item(markdown)) tasks.push_back(std::move(*task));
    return tasks;
}

std::string local_rfc3339_ns(std::int64_t epoch_seconds, std::uint32_t nanos) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return {};
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 0 || year > 9999) return {};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // 250,000,000 ns gives ".250" and 250,500,000 ns gives ".250500".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    // The sign is taken off first so that the divisions work on a positive number: -12,600 s gives
    // "-03:30".
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
    return out;
}

std::string local_rfc3339_ms(std::int64_t epoch_ms) {
    std::int64_t seconds = epoch_ms / 1000;
    std::int64_t ms = epoch_ms % 1000;
    // Division rounds toward zero, so a time before 1970 needs a borrow: -1 ms becomes second -1
    // and 999 ms.
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    return local_rfc3339_ns(seconds, static_cast<std::uint32_t>(ms) * 1'000'000u);
}

std::string local_now_rfc3339() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // floor keeps the remainder at zero or above, which the cast to unsigned below needs.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    return local_rfc3339_ns(seconds.count(), static_cast<std::uint32_t>(nanos));
}

}  // namespace tolvarin::integrations
