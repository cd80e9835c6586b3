// Transcript lines: reading, the timed transcript text, doubtful words and speaker numbers.

#include "core/json_write.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

#include <fmt/format.h>

namespace tolvarin::db {

namespace {

// A conversation's lines, before their order.
const std::string& select_lines() {
    // Built once and kept for the life of the program, so a reference can be handed out. Callers
    // append their ORDER BY, which needs the trailing space, and transcript_lines_json reads these
    // columns by number, so a change to the list's order must be made there too.
    static const std::string text =
        "SELECT " + Columns<TranscriptLine>::list() + " FROM transcript_lines WHERE conversation_id = ?1 ";
    return text;
}

// Minutes do not roll over into hours: 125,000 ms gives 2 and 125 - 120 = 5, so [02:05], and
// 3,725,000 ms gives [62:05]. The text is the line's original one, not its cleaned one.
void append_line(std::string& out, const TranscriptLine& line) {
    std::int64_t minutes = line.offset_ms / 60'000;
    std::int64_t seconds = line.offset_ms / 1'000 - 60 * minutes;
    fmt::format_to(std::back_inserter(out), "[{:02}:{:02}] {}: {}", minutes, seconds, line.speaker, line.text);
}

}  // namespace

Result<std::string> Db::transcript_lines_json(std::string_view conversation_id) {
    // One statement, each row written straight into the text: what compacting the lines' to_json
    // gives, without a record and a tree per line (a three-hour meeting has thousands of lines).
    return with_conn([&](Connection& conn) -> Result<std::string> {
        // rowid settles lines with the same offset, so they keep a fixed order. transcript_lines
        // uses the same order, and transcript_text_tail its exact reverse.
        auto stmt = TRY(Statement::prepare(conn, select_lines() + "ORDER BY offset_ms, rowid"));
        TRY(stmt.bind(1, conversation_id));
        std::string out = "[";
        while (TRY(stmt.step())) {
            const Row row = stmt.row();
            // Only the opening bracket is there before the first line, so a longer text means that
            // a comma is due.
            if (out.size() > 1) out += ',';
            // Source and speaker number are read ahead of their turn because the speaker label,
            // written early in the object, needs both.
            const AudioSource source = audio_source_from_text(TRY(row.text(2)));
            const auto speaker_n = TRY(row.opt_int64(9));
            out += R"({"id":)";
            json::append_string(out, TRY(row.text(0)));
            out += R"(,"conversationId":)";
            json::append_string(out, TRY(row.text(1)));
            // The source goes in without escaping because it is one of the fixed names from
            // to_text; the free texts go through append_string.
            fmt::format_to(std::back_inserter(out), R"(,"source":"{}","speaker":)", to_text(source));
            json::append_string(out, speaker_label(source, speaker_n));
            out += R"(,"text":)";
            json::append_string(out, TRY(row.text(3)));
            fmt::format_to(std::back_inserter(out), R"(,"offsetMs":{},"createdAt":{},"cleanText":)", TRY(row.int64(4)),
                           TRY(row.int64(5)));
            if (const auto clean = TRY(row.opt_text(6))) json::append_string(out, *clean);
            else out += "null";
            // Damaged JSON columns read as empty lists, as the row reader reads them.
            out += R"(,"fixes":)";
            const std::string fixes = TRY(row.text(7));
            // The empty list is copied as it stands, which spares the parse. Other values are
            // parsed and written again, so damaged text cannot break the JSON around it.
            if (fixes == "[]") {
                out += fixes;
            } else {
                auto parsed = Fix::parse_list(fixes);
                out += parsed.ok() ? Fix::serialize_list(parsed.value()) : "[]";
            }
            out += R"(,"doubtful":)";
            const std::string doubtful = TRY(row.text(8));
            if (doubtful == "[]") {
                out += doubtful;
            } else {
                auto parsed = parse_words(doubtful);
                out += parsed.ok() ? serialize_words(parsed.value()) : "[]";
            }
            out += R"(,"speakerN":)";
            // In the format string "}}" stands for one brace, so speaker 3 gives "3}". The other
            // branch is plain text and needs no doubling.
            if (speaker_n) fmt::format_to(std::back_inserter(out), "{}}}", *speaker_n);
            else out += "null}";
        }
        out += ']';
        return out;
    });
}

Result<std::vector<TranscriptLine>> Db::transcript_lines(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(select_lines() + "ORDER BY offset_ms, rowid", Columns<TranscriptLine>::read,
                               conversation_id);
    });
}

// The newline goes between lines and not after the last; no lines give an empty text.
std::string Db::format_transcript(const std::vector<TranscriptLine>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        append_line(out, lines[i]);
    }
    return out;
}

Result<std::string> Db::transcript_text(std::string_view conversation_id) {
    auto lines = TRY(transcript_lines(conversation_id));
    return format_transcript(lines);
}

// Returns whole lines from the end of the transcript. A result longer than more_than may have left
// earlier lines out; a result no longer than that is the complete transcript.
Result<std::string> Db::transcript_text_tail(std::string_view conversation_id, std::size_t more_than) {
    // Newest first, in exactly the reverse of transcript_lines' order, until the joined text is long
    // enough: a long meeting's answer then reads its last lines only.
    auto newest = TRY(with_conn([&](Connection& conn) -> Result<std::vector<std::string>> {
        auto stmt = TRY(Statement::prepare(conn, select_lines() + "ORDER BY offset_ms DESC, rowid DESC"));
        TRY(stmt.bind(1, conversation_id));
        std::vector<std::string> lines;
        std::size_t size = 0;
        // The size is tested before the step, so no further row is read once there is enough. With
        // more_than 50 and lines of 30 bytes, the size goes 30, then 61, and the loop stops after
        // two lines; with 0 it reads one.
        while (size <= more_than && TRY(stmt.step())) {
            const TranscriptLine line = TRY(Columns<TranscriptLine>::read(stmt.row()));
            append_line(lines.emplace_back(), line);
            // Every line after the first adds one byte for the newline that will join it, so size
            // matches the length of the final text.
            size += lines.back().size() + (lines.size() > 1 ? 1 : 0);
        }
        return lines;
    }));
    std::string out;
    // The lines were gathered newest first, so walking them backwards restores the spoken order.
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        if (it != newest.rbegin()) out += '\n';
        out += *it;
    }
    return out;
}

// Saves the line and moves the conversation's updated_at to the line's created_at in one
// transaction, so neither change appears without the other. The cleaned text, fixes, doubtful
// words and speaker number are not written here.
Status Db::insert_transcript_line(const TranscriptLine& line) {
    return with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         line.id, line.conversation_id, to_text(line.source), line.text, line.offset_ms,
                         line.created_at));
        TRY(conn.execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", line.conversation_id,
                         line.created_at));
        return tx.commit();
    });
}

Result<std::int64_t> Db::last_transcript_offset(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        // An aggregate without GROUP BY gives one row even when there are no lines, so query_row
        // finds its row, and COALESCE turns the NULL maximum into 0.
        return conn.query_row("SELECT COALESCE(MAX(offset_ms), 0) FROM transcript_lines WHERE conversation_id = ?1",
                              first_int64, conversation_id);
    });
}

// Either all the cleaned lines are stored or none. An id that is not in this conversation matches
// no row and is passed over without an error.
Status Db::set_clean_texts(std::string_view conversation_id, const std::vector<CleanedLine>& lines) {
    return with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        for (const auto& line : lines) {
            std::string fixes;
            try {
                fixes = Fix::serialize_list(line.fixes);
            } catch (const std::exception&) {
                // Fixes that cannot be serialized are dropped for an empty list, so the cleaned
                // text itself is still saved.
                fixes = "[]";
            }
            TRY(conn.execute(
                "UPDATE transcript_lines SET clean_text = ?3, fixes = ?4 WHERE id = ?1 AND conversation_id = ?2",
                line.id, conversation_id, line.clean_text, fixes));
        }
        return tx.commit();
    });
}

// Replaces the line's whole list of words; nothing is merged with what was stored before.
Status Db::set_line_doubtful(std::string_view line_id, const std::vector<std::string>& words) {
    std::string text = serialize_words(words);
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE transcript_lines SET doubtful = ?2 WHERE id = ?1", line_id, text);
    }));
    return {};
}

// Sets the speaker numbers in one transaction, so a failure does not leave the conversation half
// relabelled. Lines not in the list keep the number they had.
Status Db::set_speakers(std::string_view conversation_id,
                        const std::vector<std::pair<std::string, std::int64_t>>& speakers) {
    return with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        for (const auto& [line_id, speaker] : speakers) {
            TRY(conn.execute("UPDATE transcript_lines SET speaker_n = ?3 WHERE id = ?1 AND conversation_id = ?2",
                             line_id, conversation_id, speaker));
        }
        return tx.commit();
    });
}

}  // namespace tolvarin::db
