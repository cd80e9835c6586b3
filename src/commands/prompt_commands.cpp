// prompts_list, prompt_create, prompt_update, prompt_delete.

#include "commands/prompt_commands.hpp"

#include "commands/records.hpp"
#include "core/unicode.hpp"
#include "core/value_limits.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

namespace tolvarin::commands {
namespace {

// The name is checked first, so when both fields exceed their limits the caller gets the name's
// error. Create and update both run this before they write.
Status check_prompt_size(const PromptInput& input) {
    TRY(limits::check(input.name, limits::kPromptNameBytes, limits::kPromptNameTooLong));
    return limits::check(input.content, limits::kPromptBytes, limits::kPromptTooLong);
}

}  // namespace

Reply prompts_list(Call& call) {
    auto db = TRY(call.db());
    return to_reply(db->with_conn([](db::Connection& conn) {
        // User prompts are all inserted with the same sort order, so among them created_at decides
        // the sequence.
        return conn.query_list(
            "SELECT id, name, content, is_builtin, listen_mode, sort_order, created_at, updated_at FROM prompts "
            "ORDER BY is_builtin DESC, sort_order, created_at",
            db::Db::prompt_from_row);
    }));
}

Reply prompt_create(Call& call) {
    auto input = TRY(call.args.required<PromptInput>("input"));
    auto db = TRY(call.db());
    // The size is measured on the text as received, before trimming, so surrounding blanks count
    // towards the name's limit.
    TRY(check_prompt_size(input));
    std::string name = unicode::trim(input.name);
    // The trimmed name is what gets tested and stored. The content is only tested for blankness
    // and keeps its own leading and trailing whitespace.
    if (name.empty() || unicode::is_blank(input.content)) {
        return AppError::invalid("name and content are required");
    }
    std::string id = new_uuid_v4();
    std::int64_t now = db->now_ms();
    // Parameter ?5 fills both time columns, so a new prompt starts with equal created_at and
    // updated_at. The literal 100 has to stay equal to kUserPromptSortOrder, which this statement
    // does not refer to.
    TRY(db->with_conn([&](db::Connection& conn) {
        return conn.execute(
            "INSERT INTO prompts (id, name, content, is_builtin, listen_mode, sort_order, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 0, ?4, 100, ?5, ?5)",
            id, name, input.content, input.listen_mode, now);
    }));
    // The row is read back, so the page receives what was stored, including the generated id and
    // the times.
    return to_reply(db->get_prompt(id));
}

Reply prompt_update(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto input = TRY(call.args.required<PromptInput>("input"));
    auto db = TRY(call.db());
    TRY(check_prompt_size(input));
    std::int64_t now = db->now_ms();
    // Only the text, the listen mode and updated_at change; position, creation time and the
    // built-in mark stay. The statement does not filter on is_builtin, so built-in prompts can be
    // edited although they cannot be deleted.
    std::int64_t changed = TRY(db->with_conn([&](db::Connection& conn) {
        return conn.execute(
            "UPDATE prompts SET name = ?2, content = ?3, listen_mode = ?4, updated_at = ?5 WHERE id = ?1", id,
            unicode::trim(input.name), input.content, input.listen_mode, now);
    }));
    // The number of changed rows shows whether the id existed, which saves a separate lookup.
    if (changed == 0) return AppError::not_found("prompt " + id);
    return to_reply(db->get_prompt(id));
}

Reply prompt_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    // The built-in condition is part of the DELETE itself, so test and removal are one statement
    // with no gap between them.
    std::int64_t deleted = TRY(db->with_conn([&](db::Connection& conn) {
        return conn.execute("DELETE FROM prompts WHERE id = ?1 AND is_builtin = 0", id);
    }));
    if (deleted == 0) return AppError::invalid("built-in prompts cannot be deleted");
    return nullptr;
}

}  // namespace tolvarin::commands
