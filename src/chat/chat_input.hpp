#pragma once
// What the overlay sends with chat_send.

#include "db/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvarin::llm::engine {

struct ImageInput {
    std::string mime;
    std::string data;  // standard Base64
    std::optional<std::string> name;
};

struct ChatSendInput {
    std::string request_id;
    std::optional<std::string> conversation_id;
    db::ConversationKind kind = db::ConversationKind::Ask;  // of a conversation this call creates
    std::string text;
    std::vector<ImageInput> images;
    std::optional<std::string> context;  // text of attached files
    std::optional<std::string> prompt_id;
    std::optional<std::string> provider_id;
    bool ephemeral = false;  // no conversation, nothing stored, no timing
    bool draft = false;      // nothing stored, no new conversation
};

}  // namespace tolvarin::llm::engine
