#pragma once
// chat_send, chat_cancel, chat_keep_draft.

#include "chat/chat_input.hpp"
#include "commands/args.hpp"
#include "commands/command.hpp"

namespace tolvarin::commands {

// The `input` of chat_send: an object; unknown keys are ignored.
template <>
struct ArgType<llm::engine::ChatSendInput> {
    static std::optional<std::string> read(const json::Value& v, llm::engine::ChatSendInput& out);
};
template <>
struct ArgType<llm::engine::ImageInput> {
    static std::optional<std::string> read(const json::Value& v, llm::engine::ImageInput& out);
};

// Streams the answer on `onEvent` and settles once it has ended (null, or the error object).
Reply chat_send(Call& call);
// True when a running answer with `requestId` was found and told to stop.
Reply chat_cancel(Call& call);
// What keeping a draft answers when its conversation was deleted meanwhile.
inline constexpr const char* kDraftConversationGoneText =
    "The conversation was deleted, so this answer was not saved. Copy it if you need it.";
// Stores a kept draft as a user row and an assistant row at the end of the conversation.
Reply chat_keep_draft(Call& call);

}  // namespace tolvarin::commands
