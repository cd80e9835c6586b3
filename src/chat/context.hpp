#pragma once
// Everything an answer is given besides its provider: system text, context blocks, the
// library excerpts, the recent history with the new question, and the question's attachments.

#include "chat/chat_input.hpp"
#include "chat/screen_text.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::llm::engine {

inline constexpr std::size_t kTranscriptTailBytes = 32'000;
inline constexpr std::size_t kKbQueryTailBytes = 800;
inline constexpr std::size_t kListenHistoryRows = 6;
inline constexpr std::size_t kAskHistoryRows = 40;
inline constexpr std::string_view kTranscriptHeader =
    "Live transcript of the current conversation (You = the user, Them = other participants):\n";
inline constexpr std::string_view kImageOnlyText = "Describe what you see.";

struct ChatContext {
    std::string system_text;
    std::optional<std::string> context;   // the blocks joined by a blank line; none without blocks
    std::vector<db::KbSearchRow> kb_rows;  // what the "sources" message lists
    std::vector<ModelMessage> messages;    // history, then the question
    std::vector<db::AttachmentMeta> attachments;
};

// `conversation` is the one the call answers in (none for drafts without one and for ephemeral
// calls); `rows` are its stored messages, oldest first.
Result<ChatContext> assemble_context(db::Db& db, const settings::Settings& settings, const ChatSendInput& input,
                                     std::string_view trimmed_text, const db::Conversation* conversation,
                                     const std::vector<db::ChatMessage>& rows, const ScreenTextSource* screen);

// The last `count` rows, newest first.
std::vector<const db::ChatMessage*> history_window(const std::vector<db::ChatMessage>& rows, std::size_t count);
// The window walked back to oldest first, one text message per user or assistant row.
std::vector<ModelMessage> history_messages(const std::vector<const db::ChatMessage*>& window);
// The turns as the provider takes them. The Anthropic Messages API (and the cloud service, which
// speaks it) wants turns that alternate and start with the user's: a turn of the same role as the
// one before joins it, answers before the first question go. OpenAI-compatible services take
// turns of one role in a row as they are.
std::vector<ModelMessage> turns_for(settings::ProviderKind kind, std::vector<ModelMessage> messages);
std::vector<ContentPart> image_parts(const std::vector<ImageInput>& images);
std::vector<db::AttachmentMeta> attachment_metas(const std::vector<ImageInput>& images);
// The search's rows, or none after logging why the search failed.
std::vector<db::KbSearchRow> kb_hits_or_log(Result<std::vector<db::KbSearchRow>> result);

}  // namespace tolvarin::llm::engine
