// Prompts and the row readers of the document library.

#include "db/db.hpp"

namespace tolvarin::db {

Result<PromptRecord> Db::prompt_record_from_row(const Row& row) {
    PromptRecord p;
    p.id = TRY(row.text(0));
    p.name = TRY(row.text(1));
    p.content = TRY(row.text(2));
    p.is_builtin = TRY(row.boolean(3));
    p.listen_mode = TRY(row.boolean(4));
    p.sort_order = TRY(row.int64(5));
    p.created_at = TRY(row.int64(6));
    p.updated_at = TRY(row.int64(7));
    return p;
}

Result<PromptRecord> Db::get_prompt(std::string_view id) {
    auto found = TRY(with_conn([&](Connection& conn) {
        return conn.query_optional(
            "SELECT id, name, content, is_builtin, listen_mode, sort_order, created_at, updated_at FROM prompts "
            "WHERE id = ?1",
            prompt_record_from_row, id);
    }));
    if (!found) return AppError::not_found("prompt " + std::string(id));
    return std::move(*found);
}

Result<std::string> Db::string_from_row(const Row& row) { return row.text(0); }

Result<std::vector<std::string>> Db::prompt_document_ids(std::string_view prompt_id) {
    return with_conn([&](Connection& conn) {
        return conn.query_list("SELECT doc_id FROM prompt_documents WHERE prompt_id = ?1", string_from_row, prompt_id);
    });
}

Result<KbDocument> Db::kb_document_from_row(const Row& row) {
    KbDocument d;
    d.id = TRY(row.text(0));
    d.name = TRY(row.text(1));
    d.kind = TRY(row.text(2));
    d.size = TRY(row.int64(3));
    d.pages = TRY(row.opt_int64(4));
    d.chunk_count = TRY(row.int64(5));
    d.char_count = TRY(row.int64(6));
    d.created_at = TRY(row.int64(7));
    return d;
}

Result<KbChunkView> Db::kb_chunk_from_row(const Row& row) {
    KbChunkView c;
    c.page = TRY(row.opt_int64(0));
    c.text = TRY(row.text(1));
    return c;
}

Result<KbSearchRow> Db::kb_hit_from_row(const Row& row) {
    KbSearchRow h;
    h.chunk_id = TRY(row.int64(0));
    h.doc_id = TRY(row.text(1));
    h.doc_name = TRY(row.text(2));
    h.page = TRY(row.opt_int64(3));
    h.text = TRY(row.text(4));
    return h;
}

}  // namespace tolvarin::db
