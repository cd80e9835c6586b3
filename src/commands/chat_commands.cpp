// chat_send, chat_cancel, chat_keep_draft.

#include "commands/chat_commands.hpp"

#include "chat/active_streams.hpp"
#include "chat/chat_send.hpp"
#include "chat/delta_batcher.hpp"
#include "commands/records.hpp"
#include "core/value_limits.hpp"
#include "db/db.hpp"
#include "llm/sse.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <utility>

namespace tolvarin::llm::engine {

// The argument forms of chat_send's input; decode::record finds them next to the types.
template <class F>
void fields(ImageInput& r, F&& f) {
    f("mime", r.mime);
    f("data", r.data);
    f("name", r.name);
}

template <class F>
void fields(ChatSendInput& r, F&& f) {
    f("requestId", r.request_id);
    f("conversationId", r.conversation_id);
    f("kind", r.kind, json::defaulted);
    f("text", r.text);
    f("images", r.images, json::defaulted);
    f("context", r.context);
    f("promptId", r.prompt_id);
    f("providerId", r.provider_id);
    f("ephemeral", r.ephemeral, json::defaulted);
    f("draft", r.draft, json::defaulted);
}

}  // namespace tolvarin::llm::engine

namespace tolvarin::commands {

static_assert(limits::kAnswerBytes == llm::sse::kMaxAnswerBytes, "a kept answer is bounded as a streamed one");

// An answer's kept text is counted for its reader this many bytes at a time (what is not counted
// yet is at most this much per answer).
constexpr std::size_t kKeptPiece = 4 * 1024;

std::optional<std::string> ArgType<llm::engine::ImageInput>::read(const json::Value& v, llm::engine::ImageInput& out) {
    return decode::record(v, out, "ImageInput", decode::RecordForm::Map);
}

std::optional<std::string> ArgType<llm::engine::ChatSendInput>::read(const json::Value& v,
                                                                      llm::engine::ChatSendInput& out) {
    return decode::record(v, out, "ChatSendInput", decode::RecordForm::Map);
}

Reply chat_send(Call& call) {
    auto input = TRY(call.args.required<llm::engine::ChatSendInput>("input"));
    auto channel = TRY(call.args.channel("onEvent"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto streams = TRY(call.streams());
    // Optional services: without them the answer has no screen block and records no timing.
    auto screen = call.services().screen_text;
    auto timings = call.services().timings;
    auto claude_sessions = call.services().claude_sessions;
    auto keyring = call.services().keyring;
    auto runtime = TRY(call.runtime());

    // The provider call blocks its thread for the whole answer: the blocking pool carries it.
    runtime->spawn_blocking(
        [input = std::move(input), channel, db, store, streams, screen, timings, claude_sessions, keyring,
         timers = &runtime->timers(), responder = call.responder]() mutable {
            llm::engine::ChatEnv env{*db,
                                     store->get(),
                                     *streams,
                                     screen.get(),
                                     timings.get(),
                                     llm::LocalTools{timers, claude_sessions.get()},
                                     keyring,
                                     [&channel] { return channel->receiver_gone(); },
                                     [&channel](const llm::CancelHandle& cancel) { channel->wait_for_room(cancel); }};
            // The text pieces that arrive within a frame go to the page as one "delta"; every other
            // message, and the answer, follows what waits.
            llm::engine::DeltaBatcher batcher(*timers, llm::engine::kDeltaFrame, [&channel](std::string text) {
                channel->send_text(llm::engine::delta_message_text(text));
            });
            // Once nobody reads the channel (a stream closed for falling behind) the answer goes on
            // to be stored, but its pieces are no longer gathered for it.
            std::size_t unkept = 0;  // text kept for "done", not counted yet
            auto reader_gone = [&] {
                if (!env.reader_gone()) return false;
                batcher.discard();
                return true;
            };
            Status outcome = llm::engine::chat_send(
                env, input,
                [&](json::Value message) {
                    if (reader_gone()) return;
                    batcher.flush();
                    channel->send(std::move(message));
                },
                [&](std::string_view text) {
                    if (reader_gone()) return;
                    // The text is kept for "done" as well: it counts as waiting for the reader. The
                    // count is shared by every answer under way, so it is told in pieces, not at
                    // each delta of a word or two.
                    unkept += text.size();
                    if (unkept >= kKeptPiece && !channel->keep_for_reader(std::exchange(unkept, 0))) {
                        reader_gone();
                        return;
                    }
                    batcher.add(text);
                });
            if (!reader_gone()) batcher.flush();
            // The text lived until "done" was made from it and handed over.
            channel->let_go_kept();
            if (outcome.ok()) responder.resolve(nullptr);
            else responder.reject(outcome.error());
            llm::engine::after_answer(*db);
        },
        [] {});
    return Reply::answered();
}

Reply chat_cancel(Call& call) {
    auto request_id = TRY(call.args.required<std::string>("requestId"));
    auto streams = TRY(call.streams());
    return json::Value(streams->cancel(request_id));
}

Reply chat_keep_draft(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto text = TRY(call.args.required<std::string>("text"));
    auto answer = TRY(call.args.required<std::string>("answer"));
    // The bounds chat_send holds the question and its answer to; nothing is stored past them.
    TRY(limits::check(text, limits::kQuestionBytes, limits::kQuestionTooLong));
    TRY(limits::check(answer, limits::kAnswerBytes, limits::kAnswerTooLong));
    auto db = TRY(call.db());
    auto user = db->insert_message(conversation_id, db::MessageRole::User, text, {});
    if (!user.ok()) {
        // A conversation deleted while its answer was shown: said as such, not as the engine's
        // refused foreign key, so the reader knows the answer on screen is its only copy.
        auto conversation = db->get_conversation(conversation_id);
        if (!conversation.ok() && conversation.error().kind() == AppError::Kind::NotFound)
            return AppError::message(kDraftConversationGoneText);
        return std::move(user).error();
    }
    auto assistant = db->insert_message(conversation_id, db::MessageRole::Assistant, answer, {});
    if (!assistant.ok()) return std::move(assistant).error();
    return nullptr;
}

}  // namespace tolvarin::commands
