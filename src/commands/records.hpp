#pragma once
// Argument records shared by several commands: the conversation kind and the prompt input.

#include "commands/args.hpp"
#include "db/records.hpp"

#include <string>

namespace tolvarin::commands {

// "ask" or "listen", or an object whose one key is one of them with a null value.
template <>
struct ArgType<db::ConversationKind> {
    static std::optional<std::string> read(const json::Value& v, db::ConversationKind& out);
};

// The `input` of prompt_create and prompt_update: an object with `name`, `content` and
// `listenMode` (false when absent), or an array of those values in that order (2 or 3 of them).
struct PromptInput {
    std::string name;
    std::string content;
    bool listen_mode = false;
};

template <>
struct ArgType<PromptInput> {
    static std::optional<std::string> read(const json::Value& v, PromptInput& out);
};

}  // namespace tolvarin::commands
