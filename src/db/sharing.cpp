// Shares, the sync queue and log, and meetings imported from the server.

#include "core/unicode.hpp"
#include "core/value_limits.hpp"
#include "core/uuid.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

namespace tolvarin::db {

// Keeps the rows that link conversations to their shared copies, pick the meetings still to be
// uploaded, hold failed syncs for retry and bring in meetings from outside. The SQL runs inside
// with_conn, and a failure comes back as the returned Result or Status. The tables affect each
// other: a row in shares takes a meeting off the upload list, and import_meeting stores keep_local
// = 1, which does the same for the meetings it creates. A row in sync_queue outlives sync_due,
// which only reads it, and stays until dequeue_sync deletes it.
Result<std::optional<ShareInfo>> Db::get_share(std::string_view conversation_id) {
    static const std::string sql = "SELECT " + Columns<ShareInfo>::list() + " FROM shares WHERE conversation_id = ?1";
    return with_conn([&](Connection& conn) { return conn.query_optional(sql, Columns<ShareInfo>::read, conversation_id); });
}

Result<std::vector<ShareInfo>> Db::list_shares() {
    static const std::string sql = "SELECT " + Columns<ShareInfo>::list() + " FROM shares ORDER BY updated_at DESC";
    return with_conn([&](Connection& conn) { return conn.query_list(sql, Columns<ShareInfo>::read); });
}

// TRY drops the count of deleted rows, so deleting a share that does not exist also succeeds.
// Without its row in shares, a listen meeting can count as waiting for upload again.
Status Db::delete_share(std::string_view conversation_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM shares WHERE conversation_id = ?1", conversation_id);
    }));
    return {};
}

// ?6 fills both published_at and updated_at on the first insert. The conflict branch leaves
// published_at out, so publishing again keeps the first publication time and moves only
// updated_at.
Status Db::upsert_share(std::string_view conversation_id, std::string_view slug, std::string_view url,
                        ShareAccess access, bool include_transcript, std::int64_t views) {
    const std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO shares (conversation_id, slug, url, access, include_transcript, published_at, updated_at, "
            "views) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) ON CONFLICT(conversation_id) DO UPDATE SET "
            "slug = excluded.slug, url = excluded.url, access = excluded.access, "
            "include_transcript = excluded.include_transcript, updated_at = excluded.updated_at, views = excluded.views",
            conversation_id, slug, url, to_text(access), static_cast<std::int64_t>(include_transcript), now, views);
    }));
    return {};
}

// updated_at is left alone on purpose of order: list_shares sorts by it, so a new view count must
// not move a share to the top. An unknown conversation changes no row and still succeeds.
Status Db::set_share_views(std::string_view conversation_id, std::int64_t views) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE shares SET views = ?2 WHERE conversation_id = ?1", conversation_id, views);
    }));
    return {};
}

Result<bool> Db::any_share() {
    auto row =
        TRY(with_conn([](Connection& conn) { return conn.query_optional("SELECT 1 FROM shares LIMIT 1", first_int64); }));
    return row.has_value();
}

namespace {

// A meeting qualifies when it is of kind 'listen', is not kept local, has at least one transcript
// line and has no share yet. Both upload queries append to this text, so the alias c and the
// trailing space must stay.
constexpr const char* kToUpload =
    "SELECT id FROM conversations c WHERE c.kind = 'listen' AND c.keep_local = 0 "
    "AND EXISTS (SELECT 1 FROM transcript_lines t WHERE t.conversation_id = c.id) "
    "AND NOT EXISTS (SELECT 1 FROM shares s WHERE s.conversation_id = c.id) ";

}  // namespace

Result<std::vector<std::string>> Db::meetings_to_upload() {
    return with_conn([](Connection& conn) {
        return conn.query_list(std::string(kToUpload) + "ORDER BY c.created_at ASC", first_text);
    });
}

// Adds the id to the same conditions that meetings_to_upload uses, so the single check and the
// list cannot disagree about what qualifies.
Result<bool> Db::meeting_to_upload(std::string_view conversation_id) {
    auto row = TRY(with_conn([&](Connection& conn) {
        return conn.query_optional(std::string(kToUpload) + "AND c.id = ?1", first_text, conversation_id);
    }));
    return row.has_value();
}

Result<bool> Db::sync_queued(std::string_view conversation_id) {
    auto row = TRY(with_conn([&](Connection& conn) {
        return conn.query_optional("SELECT 1 FROM sync_queue WHERE conversation_id = ?1", first_int64,
                                   conversation_id);
    }));
    return row.has_value();
}

// The bound is inclusive: an entry with next_at 1000 is due when now is 1000. The longest overdue
// comes first.
Result<std::vector<std::string>> Db::sync_due(std::int64_t now) {
    return with_conn([&](Connection& conn) {
        return conn.query_list("SELECT conversation_id FROM sync_queue WHERE next_at <= ?1 ORDER BY next_at",
                               first_text, now);
    });
}

// Counts the failure, then lets the caller's next_at turn that count into the time of the next
// try. The new error replaces the previous one, so the queue holds one row per conversation with
// its latest failure.
Status Db::queue_sync_retry(std::string_view conversation_id, std::string_view error,
                            const std::function<std::int64_t(std::int64_t attempts)>& next_at) {
    return with_conn([&](Connection& conn) -> Status {
        auto previous = TRY(conn.query_optional("SELECT attempts FROM sync_queue WHERE conversation_id = ?1",
                                                first_int64, conversation_id));
        // With no row yet this is attempt 1; a stored count of 2 becomes 3. dequeue_sync deletes
        // the row and its count, so a later failure starts again at 1.
        const std::int64_t attempts = previous ? *previous + 1 : 1;
        TRY(conn.execute(
            "INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(conversation_id) DO UPDATE SET attempts = excluded.attempts, next_at = excluded.next_at, "
            "last_error = excluded.last_error",
            conversation_id, attempts, next_at(attempts), error));
        return {};
    });
}

Status Db::dequeue_sync(std::string_view conversation_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM sync_queue WHERE conversation_id = ?1", conversation_id);
    }));
    return {};
}

// A conversation that does not exist answers false, the same as one whose flag is 0.
Result<bool> Db::keep_local(std::string_view conversation_id) {
    auto flag = TRY(with_conn([&](Connection& conn) {
        return conn.query_optional("SELECT keep_local FROM conversations WHERE id = ?1",
                                   [](const Row& row) { return row.boolean(0); }, conversation_id);
    }));
    return flag.value_or(false);
}

Status Db::log_sync(std::string_view action, const std::optional<std::string>& conversation_id,
                    std::string_view title, std::int64_t bytes, const std::optional<std::string>& error) {
    std::int64_t now = now_ms();
    // The ok column follows from error alone: a present error gives 0, even if its text is empty,
    // and no error gives 1 with NULL in the error column.
    std::int64_t ok = error ? 0 : 1;
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO sync_log (created_at, action, conversation_id, title, bytes, ok, error) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            now, action, conversation_id, title, bytes, ok, error);
    }));
    return {};
}

// The id breaks ties between entries logged in the same millisecond, so the newest entry still
// comes first.
Result<std::vector<SyncLogEntry>> Db::sync_log(std::int64_t limit) {
    return with_conn([&](Connection& conn) {
        static const std::string sql =
            "SELECT " + Columns<SyncLogEntry>::list() + " FROM sync_log ORDER BY created_at DESC, id DESC LIMIT ?1";
        return conn.query_list(sql, Columns<SyncLogEntry>::read, limit);
    });
}

// Creates a new conversation with its lines and notes in one transaction and answers its id.
// Importing a slug again makes another conversation and points the imports row at it; the earlier
// conversation is not touched here.
Result<std::string> Db::import_meeting(std::string_view slug, std::string_view title, std::int64_t remote_updated_at,
                                       std::string_view content_md, const std::vector<ImportLine>& lines) {
    // The sizes are checked before the transaction begins, so an oversized title, note or line
    // refuses the whole import with nothing written.
    TRY(limits::check(title, limits::kTitleBytes, limits::kTitleTooLong));
    TRY(limits::check(content_md, limits::kNotesBytes, limits::kNotesTooLong));
    for (const ImportLine& line : lines) {
        TRY(limits::check(line.text, limits::kTranscriptLineBytes, limits::kTranscriptLineTooLong));
        if (line.clean_text) {
            TRY(limits::check(*line.clean_text, limits::kTranscriptLineBytes, limits::kTranscriptLineTooLong));
        }
    }
    std::string conversation_id = new_uuid_v4();
    std::int64_t now = now_ms();
    // Blank notes create no meeting_pages row, rather than a 'ready' page with nothing in it.
    bool has_notes = !unicode::is_blank(content_md);
    TRY(with_conn([&](Connection& conn) -> Status {
        // Left without commit, the guard rolls everything back.
        auto tx = TRY(Transaction::begin(conn));
        // keep_local = 1 keeps the imported meeting out of kToUpload, which would otherwise pick
        // it up as a listen meeting with lines and no share.
        TRY(conn.execute(
            "INSERT INTO conversations (id, kind, title, created_at, updated_at, keep_local) "
            "VALUES (?1, 'listen', ?2, ?3, ?3, 1)",
            conversation_id, title, now));
        for (const ImportLine& line : lines) {
            // Any source other than "mic" is stored as "system", so an unknown value from outside
            // does not reach the table.
            const char* source = line.source == "mic" ? "mic" : "system";
            // The lines share one created_at, so their order rests on offset_ms and then on rowid,
            // which follows the order of these inserts.
            TRY(conn.execute(
                "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at, clean_text, "
                "fixes, doubtful) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                new_uuid_v4(), conversation_id, source, line.text, line.offset_ms, now, line.clean_text,
                Fix::serialize_list(line.fixes), serialize_words(line.doubtful)));
        }
        if (has_notes) {
            TRY(conn.execute(
                "INSERT INTO meeting_pages (conversation_id, status, content_md, generated_at, updated_at) "
                "VALUES (?1, 'ready', ?2, ?3, ?3)",
                conversation_id, content_md, now));
        }
        TRY(conn.execute(
            "INSERT INTO imports (slug, conversation_id, remote_updated_at, imported_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(slug) DO UPDATE SET conversation_id = excluded.conversation_id, "
            "remote_updated_at = excluded.remote_updated_at, imported_at = excluded.imported_at",
            slug, conversation_id, remote_updated_at, now));
        // The id is returned below only once this commit has succeeded; a failure at any insert
        // leaves through TRY and the guard undoes the earlier ones.
        return tx.commit();
    }));
    return conversation_id;
}

// Answers the conversation of the latest import of this slug, or none if it was never imported.
Result<std::optional<std::string>> Db::import_for_slug(std::string_view slug) {
    return with_conn([&](Connection& conn) {
        return conn.query_optional("SELECT conversation_id FROM imports WHERE slug = ?1", first_text, slug);
    });
}

}  // namespace tolvarin::db
