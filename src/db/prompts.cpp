// Prompts and the row readers of the document library.

#include "db/columns.hpp"
#include "db/db.hpp"

namespace tolvarin::db {

// Reads and writes prompts, their links to library documents, and the documents with their text
// chunks, and ranks chunks for a full-text search. Writes that span several rows share one
// transaction, so links or chunks are not left half written. A search runs as a callback inside
// kb_search: it can take statistics from match_stats and hand them to ranked_hits, both reading
// the same state of the database.
Result<PromptRecord> Db::get_prompt(std::string_view id) {
    auto found = TRY(with_conn([&](Connection& conn) {
        static const std::string sql = "SELECT " + Columns<PromptRecord>::list() + " FROM prompts WHERE id = ?1";
        return conn.query_optional(sql, Columns<PromptRecord>::read, id);
    }));
    if (!found) return AppError::not_found("prompt " + std::string(id));
    return std::move(*found);
}

// The query sets no order, so callers must not rely on the one they get.
Result<std::vector<std::string>> Db::prompt_document_ids(std::string_view prompt_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_list("SELECT doc_id FROM prompt_documents WHERE prompt_id = ?1", first_text, prompt_id);
    });
}

Result<std::vector<PromptRecord>> Db::list_prompts() {
    return with_conn([](Connection& conn) {
        // Built-in prompts come first. Those from insert_prompt all share sort_order 100, so among
        // themselves they run from oldest to newest.
        static const std::string sql = "SELECT " + Columns<PromptRecord>::list() +
                                       " FROM prompts ORDER BY is_builtin DESC, sort_order, created_at";
        return conn.query_list(sql, Columns<PromptRecord>::read);
    });
}

Status Db::insert_prompt(std::string_view id, std::string_view name, std::string_view content, bool listen_mode,
                         std::int64_t now) {
    // The fixed is_builtin of 0 is what lets delete_user_prompt remove the prompt later.
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO prompts (id, name, content, is_builtin, listen_mode, sort_order, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 0, ?4, 100, ?5, ?5)",
            id, name, content, listen_mode, now);
    }));
    return {};
}

// Has no is_builtin condition, so built-in prompts can be edited too, although delete_user_prompt
// spares them.
Result<std::int64_t> Db::update_prompt(std::string_view id, std::string_view name, std::string_view content,
                                       bool listen_mode, std::int64_t now) {
    return with_conn([&](Connection& conn) {
        return conn.execute(
            "UPDATE prompts SET name = ?2, content = ?3, listen_mode = ?4, updated_at = ?5 WHERE id = ?1", id, name,
            content, listen_mode, now);
    });
}

// The is_builtin test sits in the statement itself: asking to delete a built-in prompt matches no
// row and is not an error.
Result<std::int64_t> Db::delete_user_prompt(std::string_view id) {
    return with_conn(
        [&](Connection& conn) { return conn.execute("DELETE FROM prompts WHERE id = ?1 AND is_builtin = 0", id); });
}

// Replaces the whole set of links; an empty list removes them all.
Status Db::set_prompt_documents(std::string_view prompt_id, const std::vector<std::string>& doc_ids) {
    return with_conn([&](Connection& conn) -> Status {
        // Removal and inserts commit together, so an error halfway does not leave the prompt with
        // part of its new links.
        auto tx = TRY(Transaction::begin(conn));
        TRY(conn.execute("DELETE FROM prompt_documents WHERE prompt_id = ?1", prompt_id));
        for (const auto& doc_id : doc_ids) {
            // OR IGNORE skips a row that breaks a uniqueness constraint, so a repeated id need not
            // fail the call. SQLite does not extend this to foreign keys.
            TRY(conn.execute("INSERT OR IGNORE INTO prompt_documents (prompt_id, doc_id) VALUES (?1, ?2)", prompt_id,
                             doc_id));
        }
        return tx.commit();
    });
}

// ---- the document library ----

Status Db::insert_kb_document(const KbDocument& doc, const std::vector<KbChunkView>& chunks) {
    return with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        // chunk_count is stored as the caller gives it, not taken from chunks, so the caller must
        // keep the two in step.
        TRY(conn.execute(
            "INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, created_at)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            doc.id, doc.name, doc.kind, doc.size, doc.pages, doc.chunk_count, doc.char_count, doc.created_at));
        auto insert =
            TRY(Statement::prepare(conn, "INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, ?2, ?3, ?4)"));
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // ord is the position in the list, from 0: three chunks get 0, 1 and 2, and kb_chunks
            // sorts by it to restore the reading order.
            TRY(insert.bind_all(doc.id, static_cast<std::int64_t>(i), chunks[i].page, chunks[i].text));
            TRY(insert.run());
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next chunk depends on this.
            insert.reset();
        }
        return tx.commit();
    });
}

Result<std::vector<KbDocument>> Db::kb_documents() {
    return with_conn([](Connection& conn) {
        // rowid settles the order of documents created at the same moment.
        static const std::string sql =
            "SELECT " + Columns<KbDocument>::list() + " FROM kb_documents ORDER BY created_at DESC, rowid DESC";
        return conn.query_list(sql, Columns<KbDocument>::read);
    });
}

// Names only the kb_documents row; an unknown id also returns success.
Status Db::delete_kb_document(std::string_view id) {
    TRY(with_conn([&](Connection& conn) { return conn.execute("DELETE FROM kb_documents WHERE id = ?1", id); }));
    return {};
}

Result<std::vector<KbChunkView>> Db::kb_chunks(std::string_view doc_id) {
    return with_conn([&](Connection& conn) {
        static const std::string sql =
            "SELECT " + Columns<KbChunkView>::list() + " FROM kb_chunks WHERE doc_id = ?1 ORDER BY ord";
        return conn.query_list(sql, Columns<KbChunkView>::read, doc_id);
    });
}

Result<std::vector<KbSearchRow>> Db::kb_search(
    const std::function<Result<std::vector<KbSearchRow>>(KbSnapshot&)>& steps) {
    return with_conn([&](Connection& conn) -> Result<std::vector<KbSearchRow>> {
        std::optional<Transaction> read;
        // SQLite cannot begin a transaction inside another, so one already open on the connection
        // is used as it is. Otherwise this one keeps the statistics and the ranking on the same
        // data. It is not committed here, so steps should only read.
        if (!conn.in_transaction()) read.emplace(TRY(Transaction::begin(conn)));
        // A local object, so steps must not keep a reference to it after returning.
        KbSnapshot snapshot(conn);
        return steps(snapshot);
    });
}

// Every matching row would give the same text, so one is enough. No match gives an empty optional,
// and so no statistics to rank with.
Result<std::optional<std::string>> Db::KbSnapshot::match_stats(std::string_view match) {
    return conn_.query_optional("SELECT bm25_stats(kb_fts) FROM kb_fts WHERE kb_fts MATCH ?1 LIMIT 1", first_text,
                               match);
}

// stats must cover exactly the phrases of match from index first on, or fast_bm25 reports an
// error. With 2 narrowing phrases before a question of 5, match holds 7 and first is 2, so stats
// must describe 5. Scores are negated, so the ascending order puts the best hit first; it is
// repeated after the joins, which need not keep it.
Result<std::vector<KbRankedHit>> Db::KbSnapshot::ranked_hits(std::string_view match,
                                                             const std::optional<std::string>& filter,
                                                             std::int64_t limit, std::string_view stats,
                                                             std::int64_t first) {
    // The best rows are chosen from the index alone; only those few are then joined to their chunk
    // and document, so the text of every matching chunk is never read.
    static const std::string sql =
        "WITH best AS MATERIALIZED ("
        "SELECT kb_fts.rowid AS id, fast_bm25(kb_fts, ?4, ?5, 'kb_fts') AS score FROM kb_fts "
        "WHERE kb_fts MATCH ?1 "
        "AND (?2 IS NULL OR kb_fts.rowid IN (SELECT id FROM kb_chunks WHERE doc_id IN "
        "(SELECT doc_id FROM prompt_documents WHERE prompt_id = ?2))) "
        "ORDER BY score LIMIT ?3) "
        "SELECT " + Columns<KbSearchRow>::list() + ", best.score "
        "FROM best "
        "JOIN kb_chunks c ON c.id = best.id "
        "JOIN kb_documents d ON d.id = c.doc_id "
        "ORDER BY best.score";
    // The score follows the KbSearchRow columns, so its index, counted from 0, equals their
    // number: after five columns, 0 to 4, it would be 5.
    static const int score_column = Columns<KbSearchRow>::count();
    // The arguments bind to ?1 to ?5 in this order. A null filter makes the prompt condition true
    // for every row, so the whole library is searched.
    return conn_.query_list(
        sql,
        [](const Row& row) -> Result<KbRankedHit> {
            return KbRankedHit{TRY(Columns<KbSearchRow>::read(row)), TRY(row.real(score_column))};
        },
        match, filter, limit, stats, first);
}

}  // namespace tolvarin::db
