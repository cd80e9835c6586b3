#include "commands/records.hpp"

#include <fmt/format.h>

namespace tolvarin::commands {
namespace {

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
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    auto member = v.begin();
    if (auto unknown = kind_named(member.key(), out)) return unknown;
    if (!member.value().is_null()) return decode::invalid_type(member.value(), "unit");
    return std::nullopt;
}

std::optional<std::string> ArgType<PromptInput>::read(const json::Value& v, PromptInput& out) {
    PromptInput input;
    if (v.is_object()) {
        auto field = [&](const char* key, auto& member, bool required) -> std::optional<std::string> {
            auto it = v.find(key);
            if (it == v.end()) {
                if (required) return fmt::format("missing field `{}`", key);
                return std::nullopt;
            }
            return ArgType<std::decay_t<decltype(member)>>::read(*it, member);
        };
        if (auto e = field("name", input.name, true)) return e;
        if (auto e = field("content", input.content, true)) return e;
        if (auto e = field("listenMode", input.listen_mode, false)) return e;
    } else if (v.is_array()) {
        const std::size_t n = v.size();
        if (n > 0) {
            if (auto e = ArgType<std::string>::read(v[0], input.name)) return e;
        }
        if (n > 1) {
            if (auto e = ArgType<std::string>::read(v[1], input.content)) return e;
        }
        if (n > 2) {
            if (auto e = ArgType<bool>::read(v[2], input.listen_mode)) return e;
        }
        if (n < 2) return fmt::format("invalid length {}, expected struct PromptInput with 3 elements", n);
        if (n > 3) return fmt::format("invalid length {}, expected fewer elements in array", n);
    } else {
        return decode::invalid_type(v, "struct PromptInput");
    }
    out = std::move(input);
    return std::nullopt;
}

}  // namespace tolvarin::commands
