// Meeting pages and their version history.

#include "core/unicode.hpp"
#include "core/value_limits.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

namespace tolvarin::db {

// Keeps one current page per conversation in meeting_pages and copies of its earlier contents in
// meeting_page_versions. Both saving methods check the length, have record_page_version copy the
// stored content into the history, and only then overwrite it. That order matters, because the
// copy is read from the very row the upsert replaces. Each save ends by reading the row again, so
// the caller gets what the table holds.
Result<std::optional<MeetingPage>> Db::get_meeting_page(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        static const std::string sql =
            "SELECT " + Columns<MeetingPage>::list() + " FROM meeting_pages WHERE conversation_id = ?1";
        return conn.query_optional(sql, Columns<MeetingPage>::read, conversation_id);
    });
}

// Creates the row when the conversation has no page yet. On an existing row only status, error and
// updated_at change, so the notes already there outlive a status change, and an earlier error is
// replaced along with its status.
Status Db::set_page_status(std::string_view conversation_id, MeetingPageStatus status,
                           const std::optional<std::string>& error) {
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO meeting_pages (conversation_id, status, error, updated_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(conversation_id) DO UPDATE SET status = excluded.status, error = excluded.error, "
            "updated_at = excluded.updated_at",
            conversation_id, to_text(status), error, now);
    }));
    return {};
}

// Runs on the connection the caller already holds. created_at stays as it was, so the version
// keeps its place in the history and its age for merging and pruning. An id that matches no row
// still counts as success.
Status Db::update_page_version(Connection& conn, std::int64_t version_id, std::string_view content) {
    TRY(conn.execute("UPDATE meeting_page_versions SET content_md = ?2 WHERE id = ?1", version_id, content));
    return {};
}

namespace {

// The id settles the order of versions with equal created_at. The ORDER BY must stay last, since
// record_page_version appends its LIMIT to this text.
const std::string& versions_newest_first() {
    static const std::string text = "SELECT " + Columns<MeetingPageVersion>::list() +
                                    " FROM meeting_page_versions WHERE conversation_id = ?1 "
                                    "ORDER BY created_at DESC, id DESC";
    return text;
}

}  // namespace

// Records the content already stored, so it has to run before the overwrite. A missing or blank
// page returns success without adding or pruning anything. force bypasses the merge window only;
// content equal to the newest version is still not stored twice.
Status Db::record_page_version(std::string_view conversation_id, bool force) {
    auto page = TRY(get_meeting_page(conversation_id));
    if (!page || unicode::is_blank(page->content_md)) return {};
    std::int64_t now = now_ms();
    return with_conn([&](Connection& conn) -> Status {
        // Only the newest version is compared, so going from A to B and back to A can record A
        // twice.
        auto latest = TRY(conn.query_optional(versions_newest_first() + " LIMIT 1", Columns<MeetingPageVersion>::read,
                                              conversation_id));
        bool unchanged = latest && latest->content_md == page->content_md;
        // Inside the merge window the newest version already stands for this run of edits; it is
        // kept as it is, so the content from before the run (often the model's notes) survives.
        bool merged = latest && !force && now - latest->created_at < VERSION_MERGE_WINDOW_MS;
        if (!unchanged && !merged) {
            TRY(conn.execute(
                "INSERT INTO meeting_page_versions (conversation_id, content_md, created_at) VALUES (?1, ?2, ?3)",
                conversation_id, page->content_md, now));
        }
        // There is no conversation filter: each call that gets this far prunes expired versions of
        // every conversation, even when it added none itself.
        TRY(conn.execute("DELETE FROM meeting_page_versions WHERE created_at < ?1", now - VERSION_RETENTION_MS));
        return {};
    });
}

namespace {

// The page as stored after a save; gone only when the conversation was deleted meanwhile.
Result<MeetingPage> read_back(Db& db, std::string_view conversation_id) {
    auto page = TRY(db.get_meeting_page(conversation_id));
    if (!page) return AppError::not_found("meeting page " + std::string(conversation_id));
    return std::move(*page);
}

}  // namespace

Result<MeetingPage> Db::save_page_content(std::string_view conversation_id, std::string_view content, bool force) {
    // Checked before anything is written, so a text over the limit leaves both the page and its
    // history untouched.
    TRY(limits::check(content, limits::kNotesBytes, limits::kNotesTooLong));
    TRY(record_page_version(conversation_id, force));
    std::int64_t now = now_ms();
    // model and generated_at are left out of the update, so an edited page still tells which model
    // wrote it and when.
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES (?1, 'ready', ?2, ?3) "
            "ON CONFLICT(conversation_id) DO UPDATE SET content_md = excluded.content_md, status = 'ready', "
            "updated_at = excluded.updated_at",
            conversation_id, content, now);
    }));
    return read_back(*this, conversation_id);
}

Result<MeetingPage> Db::save_generated_page(std::string_view conversation_id, std::string_view content,
                                            const std::optional<std::string>& model) {
    TRY(limits::check(content, limits::kNotesBytes, limits::kNotesTooLong));
    std::int64_t now = now_ms();
    // Forced, because generation replaces the whole text at once: edits made inside the merge
    // window would otherwise be lost without a copy.
    TRY(record_page_version(conversation_id, true));
    // One timestamp fills both generated_at and updated_at; a later save_page_content moves only
    // updated_at.
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO meeting_pages (conversation_id, status, content_md, model, generated_at, updated_at) "
            "VALUES (?1, 'ready', ?2, ?3, ?4, ?4) ON CONFLICT(conversation_id) DO UPDATE SET status = 'ready', "
            "content_md = excluded.content_md, error = NULL, model = excluded.model, "
            "generated_at = excluded.generated_at, updated_at = excluded.updated_at",
            conversation_id, content, model, now);
    }));
    return read_back(*this, conversation_id);
}

// The text now on the page appears here only once record_page_version has copied it.
Result<std::vector<MeetingPageVersion>> Db::page_versions(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(versions_newest_first(), Columns<MeetingPageVersion>::read, conversation_id);
    });
}

}  // namespace tolvarin::db
