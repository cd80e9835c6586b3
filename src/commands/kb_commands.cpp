// The library's commands: imports on the blocking pool; listing, deleting, chunks, search and links
// at once.

#include "commands/kb_commands.hpp"

#include "db/db.hpp"
#include "kb/extract.hpp"
#include "kb/query.hpp"
#include "llm/cli/cli.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>

namespace tolvarin::commands {
Reply kb_add(Call& call) {
    auto name = TRY(call.args.required<std::string>("name"));
    auto data = TRY(call.args.required<std::string>("data"));
    auto db = TRY(call.db());
    auto bytes = llm::decode_base64(data);
    if (!bytes.ok()) return AppError::invalid("bad file data: " + bytes.error().text());
    data.clear();
    data.shrink_to_fit();
    return call.answer_from_pool(
        [db, name = std::move(name), bytes = std::move(bytes).value()]() mutable -> Reply {
            return kb::extract::import_owned(*db, std::move(name), std::move(bytes)).to_json();
        },
        "import task");
}

Reply kb_add_paths(Call& call) {
    auto paths = TRY(call.args.required<std::vector<std::string>>("paths"));
    auto db = TRY(call.db());
    if (paths.empty()) return json::Value::array();
    return call.answer_from_pool(
        [db, paths = std::move(paths)]() -> Reply {
            json::Value results = json::Value::array();
            for (const auto& path : paths) results.push_back(kb::extract::import_path(*db, path).to_json());
            return results;
        },
        "import task");
}

Reply kb_list(Call& call) {
    auto db = TRY(call.db());
    return to_reply(db->kb_documents());
}

Reply kb_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    return to_reply(db->delete_kb_document(id));
}

Reply kb_chunks(Call& call) {
    auto doc_id = TRY(call.args.required<std::string>("docId"));
    auto db = TRY(call.db());
    return to_reply(db->kb_chunks(doc_id));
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

Reply prompt_documents_set(Call& call) {
    auto prompt_id = TRY(call.args.required<std::string>("promptId"));
    auto doc_ids = TRY(call.args.required<std::vector<std::string>>("docIds"));
    auto db = TRY(call.db());
    return to_reply(db->set_prompt_documents(prompt_id, doc_ids));
}

}  // namespace tolvarin::commands
