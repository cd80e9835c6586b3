// Conversations, messages and the conversation list.

#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

#include <algorithm>
#include <climits>
#include <map>

namespace tolvarin::db {

Result<Conversation> Db::conversation_from_row(const Row& row) {
    Conversation c;
    c.id = TRY(row.text(0));
    c.kind = conversation_kind_from_text(TRY(row.text(1)));
    c.title = TRY(row.text(2));
    c.provider_id = TRY(row.opt_text(3));
    c.model = TRY(row.opt_text(4));
    c.cli_session_id = TRY(row.opt_text(5));
    c.created_at = TRY(row.int64(6));
    c.updated_at = TRY(row.int64(7));
    return c;
}

Result<ChatMessage> Db::message_from_row(const Row& row) {
    ChatMessage m;
    m.id = TRY(row.text(0));
    m.conversation_id = TRY(row.text(1));
    m.role = message_role_from_text(TRY(row.text(2)));
    m.content = TRY(row.text(3));
    std::string attachments = TRY(row.text(4));
    // A damaged list never hides the message itself.
    auto parsed = AttachmentMeta::parse_list(attachments);
    if (parsed.ok()) m.attachments = std::move(parsed).value();
    m.created_at = TRY(row.int64(5));
    return m;
}

Result<Conversation> Db::get_conversation(std::string_view id) {
    auto found = TRY(with_conn([&](Connection& conn) {
        return conn.query_optional(
            "SELECT id, kind, title, provider_id, model, cli_session_id, created_at, updated_at FROM conversations "
            "WHERE id = ?1",
            conversation_from_row, id);
    }));
    if (!found) return AppError::not_found("conversation " + std::string(id));
    return std::move(*found);
}

Result<Conversation> Db::create_conversation(ConversationKind kind, std::string_view title,
                                             const std::optional<std::string>& provider_id,
                                             const std::optional<std::string>& model) {
    std::string id = new_uuid_v4();
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO conversations (id, kind, title, provider_id, model, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            id, to_text(kind), title, provider_id, model, now);
    }));
    return get_conversation(id);
}

Status Db::delete_conversation(std::string_view id) {
    TRY(with_conn([&](Connection& conn) { return conn.execute("DELETE FROM conversations WHERE id = ?1", id); }));
    return {};
}

Status Db::rename_conversation(std::string_view id, std::string_view title) {
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1", id, title, now);
    }));
    return {};
}

Status Db::set_cli_session_id(std::string_view id, std::string_view session_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE conversations SET cli_session_id = ?2 WHERE id = ?1", id, session_id);
    }));
    return {};
}

Result<ChatMessage> Db::insert_message(std::string_view conversation_id, MessageRole role, std::string_view content,
                                       const std::vector<AttachmentMeta>& attachments) {
    ChatMessage message;
    message.id = new_uuid_v4();
    message.created_at = now_ms();
    message.conversation_id = std::string(conversation_id);
    message.role = role;
    message.content = std::string(content);
    message.attachments = attachments;
    std::string attachments_json = AttachmentMeta::serialize_list(attachments);
    TRY(with_conn([&](Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            message.id, conversation_id, to_text(role), content, attachments_json, message.created_at));
        TRY(conn.execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", conversation_id,
                         message.created_at));
        return {};
    }));
    return message;
}

Result<std::vector<ChatMessage>> Db::messages(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(
            "SELECT id, conversation_id, role, content, attachments, created_at FROM messages "
            "WHERE conversation_id = ?1 ORDER BY created_at, rowid",
            message_from_row, conversation_id);
    });
}

Status Db::update_message_content(std::string_view id, std::string_view content) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE messages SET content = ?2 WHERE id = ?1", id, content);
    }));
    return {};
}

Result<std::int64_t> Db::remove_unanswered_rows() {
    return with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM messages WHERE role = 'assistant' AND content = ''");
    });
}

// ---- the conversation list ----

std::string Db::match_expression(std::string_view query) {
    std::string out;
    std::size_t offset = 0;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : word) {
            if (c == '"') out += '"';
            out += c;
        }
        out += "\"*";
        word.clear();
    };
    while (offset < query.size()) {
        std::size_t start = offset;
        char32_t c = unicode::decode_next(query, offset);
        if (unicode::is_white_space(c)) {
            flush();
        } else {
            word.append(query.substr(start, offset - start));
        }
    }
    flush();
    return out;
}

namespace {

constexpr const char* kSummaryColumns =
    "SELECT c.id, c.kind, c.title, c.provider_id, c.model, c.cli_session_id, c.created_at, c.updated_at, "
    "CASE WHEN c.kind = 'listen' THEN (SELECT COUNT(*) FROM transcript_lines t WHERE t.conversation_id = c.id) "
    "ELSE (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) END, ";

Result<ConversationSummary> summary_from_row(const Row& row, bool search) {
    ConversationSummary s;
    s.conversation = TRY(Db::conversation_from_row(row));
    s.message_count = TRY(row.int64(8));
    std::string column = TRY(row.text(9));
    if (search) {
        if (!column.empty()) s.match_line = std::move(column);
    } else {
        s.preview = std::move(column);
    }
    return s;
}

// The first matching message and transcript line of a conversation (index row ids).
struct FirstRows {
    std::optional<std::int64_t> message_row;
    std::optional<std::int64_t> line_row;
};
using FirstMatches = std::map<std::string, FirstRows>;

// The rows of a full-text index that match, ascending; only the index itself is read.
Result<std::vector<std::int64_t>> matching_rows(Connection& conn, const std::string& table,
                                                const std::string& expression) {
    return conn.query_list("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid",
                           [](const Row& row) { return row.int64(0); }, expression);
}

// Every conversation with a match and its first matching rows, reading the conversation of each
// matching row (the index row ids are those of messages and transcript_lines): the cost grows
// with the number of matches.
Result<FirstMatches> first_matches_by_row(Connection& conn, const std::vector<std::int64_t>& message_hits,
                                          const std::vector<std::int64_t>& line_hits) {
    FirstMatches first;
    for (const bool messages : {true, false}) {
        const auto& hits = messages ? message_hits : line_hits;
        if (hits.empty()) continue;
        json::Value ids = json::Value::array();
        for (std::int64_t rowid : hits) ids.push_back(rowid);
        auto rows = TRY(conn.query_list(
            std::string("SELECT conversation_id, MIN(rowid) FROM ") + (messages ? "messages" : "transcript_lines") +
                " WHERE rowid IN (SELECT value FROM json_each(?1)) GROUP BY conversation_id",
            [](const Row& row) -> Result<std::pair<std::string, std::int64_t>> {
                return std::make_pair(TRY(row.text(0)), TRY(row.int64(1)));
            },
            json::compact(ids)));
        for (auto& [id, rowid] : rows) {
            auto& entry = first[id];
            (messages ? entry.message_row : entry.line_row) = rowid;
        }
    }
    return first;
}

// The smallest of a conversation's rows that is in `hits` (ascending); `read` counts the rows seen.
Result<std::optional<std::int64_t>> first_hit(Statement& rows, std::string_view conversation_id,
                                               const std::vector<std::int64_t>& hits, std::size_t& read) {
    std::optional<std::int64_t> best;
    if (hits.empty()) return best;
    rows.reset();
    TRY(rows.bind(1, conversation_id));
    while (TRY(rows.step())) {
        ++read;
        const std::int64_t rowid = TRY(rows.row().int64(0));
        if ((!best || rowid < *best) && std::binary_search(hits.begin(), hits.end(), rowid)) best = rowid;
    }
    return best;
}

// Few matches: read each one's conversation. Many (a common word): walk the conversations newest
// first, test each one's rows against the matching ones, and stop once `limit` conversations
// qualify (ties on the last time included). Both give the set the list statement needs for its
// first `limit` rows; a walk that reads more rows than there are matches gives way to the first way.
Result<FirstMatches> first_matches(Connection& conn, const std::string& expression,
                                   const std::optional<std::string>& kind, const std::string& q, std::int64_t limit) {
    constexpr std::size_t kFewMatches = 2'000;
    constexpr std::size_t kRowsReadPerMatch = 4;
    const auto message_hits = TRY(matching_rows(conn, "messages_fts", expression));
    const auto line_hits = TRY(matching_rows(conn, "transcript_fts", expression));
    const std::size_t hits = message_hits.size() + line_hits.size();
    if (hits <= kFewMatches) return first_matches_by_row(conn, message_hits, line_hits);

    auto conversations = TRY(Statement::prepare(
        conn,
        "SELECT c.id, c.updated_at, c.title LIKE '%' || ?2 || '%' OR c.id IN (SELECT conversation_id FROM "
        "meeting_pages WHERE content_md LIKE '%' || ?2 || '%') FROM conversations c "
        "WHERE (?1 IS NULL OR c.kind = ?1) ORDER BY c.updated_at DESC"));
    TRY(conversations.bind_all(kind, q));
    auto message_rows = TRY(Statement::prepare(conn, "SELECT rowid FROM messages WHERE conversation_id = ?1"));
    auto line_rows = TRY(Statement::prepare(conn, "SELECT rowid FROM transcript_lines WHERE conversation_id = ?1"));

    FirstMatches first;
    std::size_t read = 0;
    std::int64_t qualified = 0;
    std::optional<std::int64_t> last_time;
    while (TRY(conversations.step())) {
        const Row row = conversations.row();
        const std::int64_t updated_at = TRY(row.int64(1));
        if (limit >= 0 && qualified >= limit && updated_at != last_time) break;  // a negative limit is none
        const std::string id = TRY(row.text(0));
        const bool text_match = TRY(row.boolean(2));
        FirstRows rows;
        rows.message_row = TRY(first_hit(message_rows, id, message_hits, read));
        rows.line_row = TRY(first_hit(line_rows, id, line_hits, read));
        if (read > hits * kRowsReadPerMatch) return first_matches_by_row(conn, message_hits, line_hits);
        const bool matched = rows.message_row || rows.line_row;
        if (matched) first.emplace(id, rows);
        if (matched || text_match) {
            ++qualified;
            last_time = updated_at;
        }
    }
    return first;
}

}  // namespace

Result<std::vector<ConversationSummary>> Db::list_conversations(std::optional<ConversationKind> kind,
                                                                std::optional<std::string_view> query,
                                                                std::int64_t limit) {
    std::optional<std::string> kind_text;
    if (kind) kind_text = to_text(*kind);
    std::string q = query ? unicode::trim(*query) : std::string();
    bool search = unicode::length(q) >= 2;

    if (!search) {
        static const std::string sql = std::string(kSummaryColumns) +
            "CASE WHEN c.kind = 'listen' THEN COALESCE("
            "(SELECT substr(content_md, 1, 400) FROM meeting_pages p WHERE p.conversation_id = c.id AND p.status = 'ready'), "
            "(SELECT text FROM transcript_lines t WHERE t.conversation_id = c.id ORDER BY offset_ms DESC LIMIT 1), '') "
            "ELSE COALESCE((SELECT substr(content, 1, 160) FROM messages m WHERE m.conversation_id = c.id "
            "ORDER BY created_at DESC LIMIT 1), '') END "
            "FROM conversations c WHERE (?1 IS NULL OR c.kind = ?1) ORDER BY c.updated_at DESC LIMIT ?2";
        return with_conn([&](Connection& conn) {
            return conn.query_list(sql, [](const Row& row) { return summary_from_row(row, false); }, kind_text, limit);
        });
    }

    std::string expression = match_expression(q);

    struct Found {
        ConversationSummary summary;
        std::optional<std::int64_t> message_row;
        std::optional<std::int64_t> line_row;
    };
    return with_conn([&](Connection& conn) -> Result<std::vector<ConversationSummary>> {
        auto first = TRY(first_matches(conn, expression, kind_text, q, limit));
        json::Value ids = json::Value::array();
        for (const auto& [id, rows] : first) ids.push_back(id);

        static const std::string sql = std::string(kSummaryColumns) +
            "c.id FROM conversations c WHERE (?1 IS NULL OR c.kind = ?1) AND ("
            "c.title LIKE '%' || ?2 || '%' "
            "OR c.id IN (SELECT value FROM json_each(?3)) "
            "OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE content_md LIKE '%' || ?2 || '%')) "
            "ORDER BY c.updated_at DESC LIMIT ?4";
        auto found = TRY(conn.query_list(
            sql,
            [&](const Row& row) -> Result<Found> {
                Found f;
                f.summary.conversation = TRY(Db::conversation_from_row(row));
                f.summary.message_count = TRY(row.int64(8));
                auto hit = first.find(f.summary.conversation.id);
                if (hit != first.end()) {
                    f.message_row = hit->second.message_row;
                    if (!f.message_row) f.line_row = hit->second.line_row;
                }
                return f;
            },
            kind_text, q, json::compact(ids), limit));

        // Excerpts of the chosen rows, each index walked once.
        auto excerpts = [&](const char* table, auto pick) -> Result<std::map<std::int64_t, std::string>> {
            json::Value ids = json::Value::array();
            std::int64_t low = INT64_MAX, high = INT64_MIN;
            for (const auto& f : found) {
                if (auto r = pick(f)) {
                    ids.push_back(*r);
                    low = std::min(low, *r);
                    high = std::max(high, *r);
                }
            }
            std::map<std::int64_t, std::string> out;
            if (ids.empty()) return out;
            std::string t(table);
            // "+rowid" keeps the list a filter, so the index is asked once for the whole range.
            std::string excerpt_sql = "SELECT rowid, snippet(" + t + ", 0, '', '', ' … ', 12) FROM " + t + " WHERE " +
                                      t + " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 AND +rowid IN "
                                      "(SELECT value FROM json_each(?4))";
            auto rows = TRY(conn.query_list(
                excerpt_sql,
                [](const Row& row) -> Result<std::pair<std::int64_t, std::string>> {
                    return std::make_pair(TRY(row.int64(0)), TRY(row.text(1)));
                },
                expression, low, high, json::compact(ids)));
            for (auto& [rowid, text] : rows) out.emplace(rowid, std::move(text));
            return out;
        };
        auto message_excerpts = TRY(excerpts("messages_fts", [](const Found& f) { return f.message_row; }));
        auto line_excerpts = TRY(excerpts("transcript_fts", [](const Found& f) { return f.line_row; }));

        std::vector<ConversationSummary> out;
        out.reserve(found.size());
        for (auto& f : found) {
            std::string excerpt;
            if (f.message_row) {
                auto it = message_excerpts.find(*f.message_row);
                if (it != message_excerpts.end()) excerpt = it->second;
            } else if (f.line_row) {
                auto it = line_excerpts.find(*f.line_row);
                if (it != line_excerpts.end()) excerpt = it->second;
            }
            if (!excerpt.empty()) f.summary.match_line = std::move(excerpt);
            out.push_back(std::move(f.summary));
        }
        return out;
    });
}

}  // namespace tolvarin::db
