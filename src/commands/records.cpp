// Argument records shared by several commands.

#include "commands/records.hpp"

namespace tolvarin::commands {
namespace {

// Sets the kind and returns nothing on a match. An unknown name returns the error text and leaves
// `out` as it was.
std::optional<std::string> kind_named(const std::string& name, db::ConversationKind& out) {
    if (name == "ask") out = db::ConversationKind::Ask;
    else if (name == "listen") out = db::ConversationKind::Listen;
    else return decode::unknown_variant(name, {"ask", "listen"});
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ArgType<db::ConversationKind>::read(const json::Value& v, db::ConversationKind& out) {
    if (v.is_string()) return kind_named(v.get_ref<const std::string&>(), out);
    if (!v.is_object()) return decode::invalid_type(v, "string or map");
    // Exactly one key is required, which also guarantees that begin() below points at a member. An
    // empty object and one with two keys are both refused.
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    auto member = v.begin();
    // {"ask": null} yields Ask. {"ask": 1} is refused, but only after `out` was set, so callers
    // must not use it when an error is returned.
    if (auto unknown = kind_named(member.key(), out)) return unknown;
    if (!member.value().is_null()) return decode::invalid_type(member.value(), "unit");
    return std::nullopt;
}

template <class F>
void fields(PromptInput& r, F&& f) {
    f("name", r.name);
    f("content", r.content);
    f("listenMode", r.listen_mode, json::defaulted);
}

std::optional<std::string> ArgType<PromptInput>::read(const json::Value& v, PromptInput& out) {
    return decode::record(v, out, "PromptInput", decode::RecordForm::MapOrSequence);
}

}  // namespace tolvarin::commands
