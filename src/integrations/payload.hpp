#pragma once
// The one description of a meeting that every integration delivers, read from the database.

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::integrations {

struct Task {
    std::string text;
    bool done = false;
    bool operator==(const Task&) const = default;
};

struct PayloadLine {
    std::int64_t at_sec = 0;  // "atSec"
    std::string speaker;
    std::string text;
    bool operator==(const PayloadLine&) const = default;
};

struct MeetingPayload {
    std::string id;
    std::string title;
    std::string started_at;        // "startedAt"
    std::int64_t duration_sec = 0;  // "durationSec"
    std::string notes_markdown;     // "notesMarkdown"
    std::vector<Task> tasks;
    std::vector<PayloadLine> transcript;
    std::optional<std::string> share_url;  // "shareUrl", null when absent

    json::Value to_json() const;
};

// Reads the conversation, its lines, its page and its share; the first failure is returned.
Result<MeetingPayload> build_payload(db::Db& db, std::string_view conversation_id, bool include_transcript);

// The next checklist item ("- [ ] text", "* [x] text") of the lines in `rest`, which is advanced
// past the lines read; none at the end of the text.
std::optional<Task> next_checklist_item(std::string_view& rest);
std::vector<Task> checklist_items(std::string_view markdown);

// RFC 3339 in the local zone with a numeric offset (never "Z"): "2026-01-01T05:30:00.250+05:30".
// Milliseconds only when not zero; empty when the time cannot be represented.
std::string local_rfc3339_ms(std::int64_t epoch_ms);
// The same for a time with nanoseconds: a fraction of 3, 6 or 9 digits, as few as exact, or none.
std::string local_rfc3339_ns(std::int64_t epoch_seconds, std::uint32_t nanos);
// The wall clock now, as local_rfc3339_ns.
std::string local_now_rfc3339();

// The bytes of a line break split: the line (without "\r\n" or "\n") and the rest after it.
std::string_view take_line(std::string_view& rest);

}  // namespace tolvarin::integrations
