// Recordings, dictation history and usage events.

#include "core/uuid.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

namespace tolvarin::db {

// Reads and writes the recordings, the dictation history and the usage events, with SQL run
// through `with_conn`. Where a query returns a record, its column list and its row reader come
// from the same `Columns` type, so the two stay in step. Timestamps are taken from `now_ms()`
// before the connection is asked for. A recording's `updated_at` also serves as its version: the
// upsert sets it, and the upload mark must present the same value.
Result<std::optional<RecordingInfo>> Db::get_recording(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        static const std::string sql =
            "SELECT " + Columns<RecordingInfo>::list() + " FROM recordings WHERE conversation_id = ?1";
        return conn.query_optional(sql, Columns<RecordingInfo>::read, conversation_id);
    });
}

// Keeps one row per conversation. A repeated call overwrites the row and sets `uploaded_at` back
// to NULL, so a replaced recording counts as not uploaded again.
Status Db::upsert_recording(std::string_view conversation_id, std::int64_t duration_ms, std::int64_t bytes) {
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO recordings (conversation_id, duration_ms, bytes, updated_at, uploaded_at) "
            "VALUES (?1, ?2, ?3, ?4, NULL) ON CONFLICT(conversation_id) DO UPDATE SET duration_ms = ?2, bytes = ?3, "
            "updated_at = ?4, uploaded_at = NULL",
            conversation_id, duration_ms, bytes, now);
    }));
    return {};
}

Status Db::mark_recording_uploaded(std::string_view conversation_id, std::int64_t updated_at) {
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        // Matching `updated_at` guards against a recording replaced during its upload. If version
        // 100 was sent but an upsert has since stored 200, no row matches and `uploaded_at` stays
        // NULL. The caller still gets success, since the result of `execute` is dropped.
        return conn.execute("UPDATE recordings SET uploaded_at = ?3 WHERE conversation_id = ?1 AND updated_at = ?2",
                            conversation_id, updated_at, now);
    }));
    return {};
}

Status Db::delete_recording(std::string_view conversation_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM recordings WHERE conversation_id = ?1", conversation_id);
    }));
    return {};
}

Result<std::vector<DictationEntry>> Db::dictations(std::int64_t limit) {
    return with_conn([&](Connection& conn) {
        // `rowid` breaks ties between entries stored in the same millisecond, so the later insert
        // comes first.
        static const std::string sql =
            "SELECT " + Columns<DictationEntry>::list() + " FROM dictations ORDER BY created_at DESC, rowid DESC LIMIT ?1";
        return conn.query_list(sql, Columns<DictationEntry>::read, limit);
    });
}

Status Db::add_dictation_history(std::string_view raw, std::string_view formatted, std::string_view style,
                                 std::int64_t duration_ms, std::int64_t keep_ms) {
    const std::int64_t created_at = now_ms();
    return with_conn([&](Connection& conn) -> Status {
        TRY(conn.execute("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         new_uuid_v4(), raw, formatted, style, duration_ms, created_at));
        // Prunes relative to the new row's own time. With `created_at` 10000 and `keep_ms` 4000,
        // rows below 6000 go and one at exactly 6000 stays. A failed insert returns before this,
        // so nothing is pruned then.
        TRY(conn.execute("DELETE FROM dictations WHERE created_at < ?1", created_at - keep_ms));
        return {};
    });
}

Status Db::delete_dictation(std::string_view id) {
    TRY(with_conn([&](Connection& conn) { return conn.execute("DELETE FROM dictations WHERE id = ?1", id); }));
    return {};
}

Status Db::clear_dictations() {
    TRY(with_conn([](Connection& conn) { return conn.execute("DELETE FROM dictations"); }));
    return {};
}

Status Db::insert_usage_event(const UsageEvent& event) {
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO usage_events (created_at, category, provider, model, input_tokens, output_tokens, audio_ms, "
            "cost_usd, cost_basis) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            now, to_text(event.category), event.provider, event.model, event.input_tokens, event.output_tokens,
            event.audio_ms, event.cost_usd, to_text(event.cost_basis));
    }));
    return {};
}

Result<double> Db::spent_since(std::int64_t since) {
    return with_conn([&](Connection& conn) {
        // SUM over no rows is NULL, which COALESCE turns into 0. Events with another `cost_basis`
        // are left out of the total.
        return conn.query_row(
            "SELECT COALESCE(SUM(cost_usd), 0) FROM usage_events\n"
            "             WHERE created_at >= ?1 AND cost_basis IN ('provider','estimate')",
            [](const Row& row) { return row.real(0); }, since);
    });
}

Result<std::vector<UsageRow>> Db::usage_rows_since(std::int64_t since) {
    return with_conn([&](Connection& conn) {
        // Gives one row per category, provider and model. Unlike `spent_since`, the WHERE clause
        // does not filter on `cost_basis`.
        static const std::string sql = "SELECT " + Columns<UsageRow>::list() +
                                       " FROM usage_events WHERE created_at >= ?1 GROUP BY category, provider, model "
                                       "ORDER BY category, provider, model";
        return conn.query_list(sql, Columns<UsageRow>::read, since);
    });
}

}  // namespace tolvarin::db
