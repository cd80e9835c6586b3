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

    // The first match of each conversation is found in one pass over each full-text index;
    // excerpts are then cut only for the rows listed. Asking the index once per conversation
    // re-expands every prefix term each time, which takes minutes on a large history.
    static const std::string sql = std::string(
        "WITH mm AS MATERIALIZED (SELECT conversation_id AS cid, MIN(rowid) AS r FROM messages_fts "
        "WHERE messages_fts MATCH ?1 GROUP BY conversation_id), "
        "tm AS MATERIALIZED (SELECT conversation_id AS cid, MIN(rowid) AS r FROM transcript_fts "
        "WHERE transcript_fts MATCH ?1 GROUP BY conversation_id) ") +
        kSummaryColumns +
        "mm.r, tm.r FROM conversations c LEFT JOIN mm ON mm.cid = c.id LEFT JOIN tm ON tm.cid = c.id "
        "WHERE (?2 IS NULL OR c.kind = ?2) AND ("
        "c.title LIKE '%' || ?3 || '%' "
        "OR mm.cid IS NOT NULL "
        "OR tm.cid IS NOT NULL "
        "OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE content_md LIKE '%' || ?3 || '%')) "
        "ORDER BY c.updated_at DESC LIMIT ?4";
    std::string expression = match_expression(q);

    struct Found {
        ConversationSummary summary;
        std::optional<std::int64_t> message_row;
        std::optional<std::int64_t> line_row;
    };
    return with_conn([&](Connection& conn) -> Result<std::vector<ConversationSummary>> {
        auto found = TRY(conn.query_list(
            sql,
            [](const Row& row) -> Result<Found> {
                Found f;
                f.summary.conversation = TRY(Db::conversation_from_row(row));
                f.summary.message_count = TRY(row.int64(8));
                f.message_row = TRY(row.opt_int64(9));
                if (!f.message_row) f.line_row = TRY(row.opt_int64(10));
                return f;
            },
            expression, kind_text, q, limit));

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
