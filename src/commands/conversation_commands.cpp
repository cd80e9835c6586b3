// conversations_list, conversation_get, conversation_messages, conversation_rename.

#include "commands/conversation_commands.hpp"

#include "commands/records.hpp"
#include "core/unicode.hpp"
#include "db/db.hpp"

namespace tolvarin::commands {

// Lists, reads and renames stored conversations. Each body decodes its arguments before asking for
// the database, so a bad argument is the answer even when the database is missing too.
Reply conversations_list(Call& call) {
    auto kind = TRY(call.args.optional<db::ConversationKind>("kind"));
    auto query = TRY(call.args.optional<std::string>("query"));
    auto limit = TRY(call.args.optional<std::int64_t>("limit"));
    auto db = TRY(call.db());
    // A view into query, which must outlive the call below. An absent query stays none, while an
    // empty string is passed on as given.
    std::optional<std::string_view> text;
    if (query) text = *query;
    return to_reply(db->list_conversations(kind, text, limit.value_or(kDefaultListLimit)));
}

Reply conversation_get(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    return to_reply(db->get_conversation(id));
}

Reply conversation_messages(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    return to_reply(db->messages(id));
}

Reply conversation_rename(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto title = TRY(call.args.required<std::string>("title"));
    auto db = TRY(call.db());
    // Argument decoding never trims, so it is done here: "  Plan " is stored as "Plan".
    return to_reply(db->rename_conversation(id, unicode::trim(title)));
}

}  // namespace tolvarin::commands
