// What an answer is given besides its provider: system text, context blocks, excerpts, history,
// attachments.

#include "chat/context.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kb/query.hpp"
#include "llm/engine.hpp"
#include "llm/prompt.hpp"

#include <algorithm>
#include <iterator>

namespace tolvarin::llm::engine {

// The window points into `rows`, so the vector must outlive it and stay unchanged while it is
// used. Every row counts towards `count`, including system and blank ones that history_messages
// drops later: six rows with one system and one blank row give four messages, and no older rows
// are fetched to fill the gap.
std::vector<const db::ChatMessage*> history_window(const std::vector<db::ChatMessage>& rows, std::size_t count) {
    std::vector<const db::ChatMessage*> window;
    for (auto it = rows.rbegin(); it != rows.rend() && window.size() < count; ++it) window.push_back(&*it);
    return window;
}

// Walks the window in reverse because history_window put the newest row first. The text is copied,
// so the result no longer depends on the rows.
std::vector<ModelMessage> history_messages(const std::vector<const db::ChatMessage*>& window) {
    std::vector<ModelMessage> messages;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        const db::ChatMessage& row = **it;
        if (row.role == db::MessageRole::System) continue;
        // An empty row says nothing: an answer still streaming (its text is stored at its end), or
        // a question that was only an image, which history does not send again. Only white space
        // says nothing either, and providers refuse it as a turn.
        if (unicode::is_blank(row.content)) continue;
        messages.push_back({row.role == db::MessageRole::Assistant ? "assistant" : "user",
                            {ContentPart::text_part(row.content)}});
    }
    return messages;
}

// Other kinds get the list back untouched. For the two handled here, assistant, user "a", user
// "b", assistant becomes two turns: a user turn with parts "a" and "b", then the assistant's. A
// list without a user message comes back empty.
std::vector<ModelMessage> turns_for(settings::ProviderKind kind, std::vector<ModelMessage> messages) {
    if (kind != settings::ProviderKind::Anthropic && kind != settings::ProviderKind::Tolvarin) return messages;
    std::vector<ModelMessage> turns;
    for (auto& message : messages) {
        // Tested only until the first turn is kept, so answers later in the list stay.
        if (turns.empty() && message.role != "user") continue;
        // Parts are appended in order, so a question that follows an unanswered one shares its
        // turn and its images and text stay behind the earlier text.
        if (!turns.empty() && turns.back().role == message.role) {
            auto& parts = turns.back().parts;
            parts.insert(parts.end(), std::make_move_iterator(message.parts.begin()),
                         std::make_move_iterator(message.parts.end()));
            continue;
        }
        turns.push_back(std::move(message));
    }
    return turns;
}

std::vector<ContentPart> image_parts(const std::vector<ImageInput>& images) {
    std::vector<ContentPart> parts;
    for (const auto& image : images) parts.push_back(ContentPart::image_part(image.mime, image.data));
    return parts;
}

std::vector<db::AttachmentMeta> attachment_metas(const std::vector<ImageInput>& images) {
    std::vector<db::AttachmentMeta> metas;
    for (const auto& image : images) metas.push_back({"image", image.name.value_or("screenshot"), image.mime});
    return metas;
}

// A failed lookup costs the answer its excerpts, not the whole answer: the caller sees the same
// empty list as for a search without hits.
std::vector<db::KbSearchRow> kb_hits_or_log(Result<std::vector<db::KbSearchRow>> result) {
    if (result.ok()) return std::move(result).value();
    log::warn(kLogTarget, "knowledge base lookup failed: {}", result.error().display());
    return {};
}

// Blocks go in a fixed order: the caller's context, transcript, screen text, excerpts. A failure
// to build the system text or to read the transcript ends the call with that error. `trimmed_text`
// must already be trimmed, since only an empty one counts as no text.
Result<ChatContext> assemble_context(db::Db& db, const settings::Settings& settings, const ChatSendInput& input,
                                     std::string_view trimmed_text, const db::Conversation* conversation,
                                     const std::vector<db::ChatMessage>& rows, const ScreenTextSource* screen) {
    // Also guards the pointer: `conversation` is dereferenced below only when this is true.
    const bool listening = conversation && conversation->kind == db::ConversationKind::Listen;
    ChatContext out;
    out.system_text = TRY(system_prompt(db, settings, input.prompt_id));
    const std::string prompt_id = effective_prompt_id(settings, input.prompt_id);

    std::vector<std::string> blocks;
    if (input.context && !unicode::is_blank(*input.context)) blocks.push_back(*input.context);

    std::string transcript;
    // One read serves both uses, so it asks for the larger tail: max(32,000, 800) is 32,000 bytes,
    // from which the query later takes its last 800.
    if (listening) transcript = TRY(db.transcript_text_tail(conversation->id, std::max(kTranscriptTailBytes, kKbQueryTailBytes)));
    if (!transcript.empty()) blocks.push_back(std::string(kTranscriptHeader) + keep_tail(transcript, kTranscriptTailBytes));

    if (listening && screen) {
        if (auto block = screen->recent_text_block()) blocks.push_back(std::move(*block));
    }

    // While listening the question is usually "answer that"; what was said finds the documents.
    const std::string kb_query = listening ? (transcript.empty() ? std::string() : keep_tail(transcript, kKbQueryTailBytes))
                                           : std::string(trimmed_text);
    // Uses the text chosen above: the spoken tail while listening, which is empty before anything
    // was said, otherwise the question itself.
    out.kb_rows = kb_hits_or_log(kb::query::search(db, kb_query, prompt_id));
    if (!out.kb_rows.empty()) blocks.push_back(kb::query::excerpts_block(out.kb_rows));

    // Without blocks `out.context` stays unset rather than becoming an empty string.
    if (!blocks.empty()) {
        std::string joined;
        for (const auto& block : blocks) {
            if (!joined.empty()) joined += "\n\n";
            joined += block;
        }
        out.context = std::move(joined);
    }

    // Without a conversation `rows` is ignored and the question is the only message.
    if (conversation)
        out.messages = history_messages(history_window(rows, listening ? kListenHistoryRows : kAskHistoryRows));
    // Images come before the text in the question's parts. The text part is always there, with the
    // fixed sentence standing in when the user sent no words.
    ModelMessage question{"user", image_parts(input.images)};
    question.parts.push_back(
        ContentPart::text_part(trimmed_text.empty() ? std::string(kImageOnlyText) : std::string(trimmed_text)));
    out.messages.push_back(std::move(question));
    out.attachments = attachment_metas(input.images);
    return out;
}

}  // namespace tolvarin::llm::engine
