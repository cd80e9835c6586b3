// Recordings, dictation history and usage events.

#include "core/uuid.hpp"
#include "db/db.hpp"

namespace tolvarin::db {

Result<RecordingInfo> Db::recording_from_row(const Row& row) {
    RecordingInfo r;
    r.conversation_id = TRY(row.text(0));
    r.duration_ms = TRY(row.int64(1));
    r.bytes = TRY(row.int64(2));
    r.updated_at = TRY(row.int64(3));
    r.uploaded_at = TRY(row.opt_int64(4));
    return r;
}

Result<std::optional<RecordingInfo>> Db::get_recording(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_optional(
            "SELECT conversation_id, duration_ms, bytes, updated_at, uploaded_at FROM recordings "
            "WHERE conversation_id = ?1",
            recording_from_row, conversation_id);
    });
}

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

Result<DictationEntry> Db::dictation_from_row(const Row& row) {
    DictationEntry d;
    d.id = TRY(row.text(0));
    d.raw = TRY(row.text(1));
    d.formatted = TRY(row.text(2));
    d.style = TRY(row.text(3));
    d.duration_ms = TRY(row.int64(4));
    d.created_at = TRY(row.int64(5));
    return d;
}

Result<std::vector<DictationEntry>> Db::dictations(std::int64_t limit) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(
            "SELECT id, raw, formatted, style, duration_ms, created_at FROM dictations "
            "ORDER BY created_at DESC, rowid DESC LIMIT ?1",
            dictation_from_row, limit);
    });
}

Status Db::add_dictation_history(std::string_view raw, std::string_view formatted, std::string_view style,
                                 std::int64_t duration_ms, std::int64_t keep_ms) {
    const std::int64_t created_at = now_ms();
    TRY(with_conn([&](Connection& conn) -> Status {
        TRY(conn.execute("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         new_uuid_v4(), raw, formatted, style, duration_ms, created_at));
        TRY(conn.execute("DELETE FROM dictations WHERE created_at < ?1", created_at - keep_ms));
        return {};
    }));
    return {};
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
        return conn.query_row(
            "SELECT COALESCE(SUM(cost_usd), 0) FROM usage_events\n"
            "             WHERE created_at >= ?1 AND cost_basis IN ('provider','estimate')",
            [](const Row& row) { return row.real(0); }, since);
    });
}

Result<UsageRow> Db::usage_row_from_row(const Row& row) {
    UsageRow u;
    u.category = TRY(row.text(0));
    u.provider = TRY(row.text(1));
    u.model = TRY(row.opt_text(2));
    u.requests = TRY(row.int64(3));
    u.input_tokens = TRY(row.int64(4));
    u.output_tokens = TRY(row.int64(5));
    u.audio_ms = TRY(row.int64(6));
    u.billed_usd = TRY(row.real(7));
    u.estimated_usd = TRY(row.real(8));
    u.subscription_usd = TRY(row.real(9));
    u.unpriced = TRY(row.int64(10));
    return u;
}

Result<std::vector<UsageRow>> Db::usage_rows_since(std::int64_t since) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(
            "SELECT category, provider, model, COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(audio_ms),\n"
            "                    COALESCE(SUM(CASE WHEN cost_basis IN ('provider','estimate') THEN cost_usd END), 0),\n"
            "                    COALESCE(SUM(CASE WHEN cost_basis = 'estimate' THEN cost_usd END), 0),\n"
            "                    COALESCE(SUM(CASE WHEN cost_basis = 'subscription' THEN cost_usd END), 0),\n"
            "                    SUM(CASE WHEN cost_basis = 'unknown' THEN 1 ELSE 0 END)\n"
            "             FROM usage_events WHERE created_at >= ?1\n"
            "             GROUP BY category, provider, model\n"
            "             ORDER BY category, provider, model",
            usage_row_from_row, since);
    });
}

}  // namespace tolvarin::db
