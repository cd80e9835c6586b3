// The library's commands: imports on the blocking pool; listing, deleting, chunks, search and links
// at once.

#include "commands/kb_commands.hpp"

#include "db/db.hpp"
#include "kb/extract.hpp"
#include "kb/query.hpp"
#include "llm/cli/cli.hpp"
#include "runtime/runtime.hpp"

#include <exception>
#include <filesystem>

namespace tolvarin::commands {
namespace {

// Runs an import job on the blocking pool and answers with its JSON; a job that throws is
// answered "import task: ..." instead of leaving the page waiting.
template <class Job>
Reply answer_import(Call& call, Job job) {
    // Without a runtime, TRY returns the error before anything is queued, and the caller's reply
    // carries it.
    TRY(call.runtime())->spawn_blocking(
        [job = std::move(job), responder = call.responder]() mutable {
            // Preset for the catch-all handler below, which has no exception text to add and
            // leaves this message standing. A job that finishes overwrites it.
            Result<json::Value> answer = AppError::message("import task: unknown failure");
            try {
                answer = job();
            } catch (const std::exception& e) {
                answer = AppError::message(std::string("import task: ") + e.what());
            } catch (...) {
            }
            // Placed after the try block so that success and both kinds of failure meet here and
            // the page gets a single answer.
            responder.answer(std::move(answer));
        },
        [] {});
    return Reply::answered();
}

}  // namespace

// The data is decoded before anything is queued, so malformed base64 is refused directly and only
// the import itself waits for the pool.
Reply kb_add(Call& call) {
    auto name = TRY(call.args.required<std::string>("name"));
    auto data = TRY(call.args.required<std::string>("data"));
    auto db = TRY(call.db());
    auto bytes = llm::decode_base64(data);
    if (!bytes.ok()) return AppError::invalid("bad file data: " + bytes.error().text());
    // Frees the encoded text before the import starts: a 3 MB file arrives as about 4 MB of
    // base64, and clear() alone would keep that buffer allocated.
    data.clear();
    data.shrink_to_fit();
    // The lambda is mutable so that it can move the name and the bytes into the import instead of
    // copying the file. It can therefore run only once.
    return answer_import(call, [db, name = std::move(name), bytes = std::move(bytes).value()]() mutable {
        return kb::extract::import_owned(*db, std::move(name), std::move(bytes)).to_json();
    });
}

// Answers with one entry per path, in the order given; a path listed twice is imported twice and
// gets two entries. An empty list is answered with an empty array without using the pool.
Reply kb_add_paths(Call& call) {
    auto paths = TRY(call.args.required<std::vector<std::string>>("paths"));
    auto db = TRY(call.db());
    if (paths.empty()) return json::Value::array();
    return answer_import(call, [db, paths = std::move(paths)] {
        json::Value results = json::Value::array();
        for (const auto& path : paths) results.push_back(kb::extract::import_path(*db, path).to_json());
        return results;
    });
}

Reply kb_list(Call& call) {
    auto db = TRY(call.db());
    return to_reply(db->with_conn([](db::Connection& conn) {
        // Newest first; rowid settles the order of documents that share a created_at, so it stays
        // the same between calls.
        return conn.query_list(
            "SELECT id, name, kind, size, pages, chunk_count, char_count, created_at\n"
            "             FROM kb_documents ORDER BY created_at DESC, rowid DESC",
            db::Db::kb_document_from_row);
    }));
}

// An id that matches no row still succeeds, because the number of deleted rows is not checked.
Reply kb_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    return to_reply(db->with_conn([&](db::Connection& conn) -> Status {
        TRY(conn.execute("DELETE FROM kb_documents WHERE id = ?1", id));
        return {};
    }));
}

Reply kb_chunks(Call& call) {
    auto doc_id = TRY(call.args.required<std::string>("docId"));
    auto db = TRY(call.db());
    return to_reply(db->with_conn([&](db::Connection& conn) {
        return conn.query_list("SELECT page, text FROM kb_chunks WHERE doc_id = ?1 ORDER BY ord",
                               db::Db::kb_chunk_from_row, doc_id);
    }));
}

Reply kb_search(Call& call) {
    auto query = TRY(call.args.required<std::string>("query"));
    auto prompt_id = TRY(call.args.optional<std::string>("promptId"));
    auto db = TRY(call.db());
    auto rows = kb::query::search(*db, query, prompt_id);
    if (!rows.ok()) return std::move(rows).error();
    return kb::KbHit::serialize_list(kb::hits_with_snippets(rows.value()));
}

Reply prompt_documents_get(Call& call) {
    auto prompt_id = TRY(call.args.required<std::string>("promptId"));
    auto db = TRY(call.db());
    auto ids = db->prompt_document_ids(prompt_id);
    if (!ids.ok()) return std::move(ids).error();
    return json::Value(ids.value());
}

// Replaces the whole set of links instead of adding to it: a prompt linked to a and b, given b and
// c, ends with b and c. An empty list removes all its links.
Reply prompt_documents_set(Call& call) {
    auto prompt_id = TRY(call.args.required<std::string>("promptId"));
    auto doc_ids = TRY(call.args.required<std::vector<std::string>>("docIds"));
    auto db = TRY(call.db());
    return to_reply(db->with_conn([&](db::Connection& conn) -> Status {
        // The delete and the inserts belong together. A failing statement returns before the
        // commit, so the prompt is not left with its old links gone and only some of the new ones
        // stored.
        auto tx = TRY(db::Transaction::begin(conn));
        TRY(conn.execute("DELETE FROM prompt_documents WHERE prompt_id = ?1", prompt_id));
        for (const auto& doc_id : doc_ids) {
            // OR IGNORE makes SQLite skip a row that would break a uniqueness constraint, where a
            // plain INSERT would fail and end the whole update.
            TRY(conn.execute("INSERT OR IGNORE INTO prompt_documents (prompt_id, doc_id) VALUES (?1, ?2)", prompt_id,
                             doc_id));
        }
        return tx.commit();
    }));
}

}  // namespace tolvarin::commands
