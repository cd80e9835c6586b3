// One answer from question to stored reply: checks, provider and budget, context, the streamed
// channel, usage.

#include "chat/chat_send.hpp"

#include "chat/context.hpp"
#include "core/json_write.hpp"
#include "core/value_limits.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/unicode.hpp"
#include "kb/query.hpp"
#include "llm/engine.hpp"
#include "llm/provider.hpp"
#include "llm/sse.hpp"
#include "llm/usage.hpp"
#include "runtime/blocking_wait.hpp"
#include "usage/budget.hpp"

#include <fmt/format.h>

namespace tolvarin::llm::engine {
namespace {

constexpr std::uint32_t kAnswerTokenLimit = 4096;

json::Value message(std::string_view type) {
    json::Value out = json::Value::object();
    out["type"] = type;
    return out;
}

json::Value delta_message(std::string_view text) {
    json::Value delta = message("delta");
    delta["text"] = std::string(text);
    return delta;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// What one call has done so far, so that its end can be undone and reported.
struct CallState {
    std::optional<CancelHandle> handle;
    std::optional<std::string> assistant_id;
    bool finalized = false;  // the assistant row holds the finished answer
};

// The assistant row of a call that failed goes: only a finished answer is ever stored, so a
// broken one is never read back, sent as history or exported as if it were whole. The user row
// stays; the text that did stream was shown with the failure.
void settle_failed_row(db::Db& db, const CallState& state) {
    if (!state.assistant_id || state.finalized) return;
    // The row never received text (that happens only on success); the error is of no use to the caller.
    ignore(db.remove_unanswered_row(*state.assistant_id), "empty answer row");
}

Status answer(const ChatEnv& env, const ChatSendInput& input, const EventSender& send, const TextHook& on_text,
              CallState& state) {
    db::Db& db = env.db;
    const settings::Settings& settings = env.settings;
    const auto started = db.clock().monotonic();

    const std::string text = unicode::trim(input.text);
    if (text.empty() && input.images.empty()) return AppError::invalid("nothing to send");
    TRY(limits::check(text, limits::kQuestionBytes, limits::kQuestionTooLong));

    const settings::ProviderConfig provider = TRY(resolve_provider(settings, input.provider_id));
    if (!input.images.empty() && !provider.supports_images)
        return AppError::invalid(
            fmt::format("{} cannot read images. Pick a vision model or drop the screenshot.", provider.name));

    std::optional<std::string> credential = TRY(provider_secret(keychain::Keychain(env.keyring), provider));
    if (provider.kind == settings::ProviderKind::Anthropic && !credential)
        return AppError::invalid(fmt::format("{} has no API key saved.", provider.name));

    TRY(usage::check_budget(db, settings, usage::is_metered(provider.kind), db.clock().now_ms()));

    std::optional<db::Conversation> conversation;
    if (input.ephemeral) {
    } else if (input.conversation_id) {
        conversation = TRY(db.get_conversation(*input.conversation_id));
    } else if (!input.draft) {
        conversation = TRY(db.create_conversation(input.kind, conversation_title(text), provider.id, provider.model));
    }
    const bool listening = conversation && conversation->kind == db::ConversationKind::Listen;

    std::vector<db::ChatMessage> rows;
    if (conversation) rows = TRY(db.messages(conversation->id));

    ChatContext context =
        TRY(assemble_context(db, settings, input, text, conversation ? &*conversation : nullptr, rows, env.screen));

    std::string user_id;
    if (conversation && !input.draft) {
        user_id = TRY(db.insert_message(conversation->id, db::MessageRole::User, text, context.attachments)).id;
        state.assistant_id = TRY(db.insert_message(conversation->id, db::MessageRole::Assistant, "", {})).id;
    }

    json::Value started_message = message("started");
    started_message["conversationId"] = conversation ? conversation->id : std::string();
    started_message["userMessageId"] = user_id;
    started_message["assistantMessageId"] = state.assistant_id.value_or("");
    send(std::move(started_message));

    if (!context.kb_rows.empty()) {
        json::Value sources = message("sources");
        sources["items"] = kb::KbHit::serialize_list(kb::hits_with_snippets(context.kb_rows));
        send(std::move(sources));
    }

    state.handle = env.streams.register_stream(input.request_id);

    const std::string mode = listening ? "listen" : "ask";
    std::optional<std::chrono::steady_clock::time_point> timed;
    if (!input.ephemeral && !input.draft) timed = started;
    // The whole text is stored, and sent again in "done": without a row and a reader it is not kept.
    const std::function<bool()> text_wanted = [&] {
        return state.assistant_id || !env.reader_gone || !env.reader_gone();
    };
    // The text goes at the pace its reader takes it. Once nobody reads it and nothing stores it,
    // the provider is read no further: the rest would only take a thread and be dropped.
    const TextHook paced = [&](std::string_view piece) {
        on_text(piece);
        if (env.reader_gone && env.reader_gone()) {
            if (!state.assistant_id && !state.handle->is_cancelled()) {
                log::info(kLogTarget, "stopped an answer that nobody reads and nothing keeps");
                state.handle->cancel();
            }
            return;
        }
        if (env.wait_for_reader) env.wait_for_reader(*state.handle);
    };
    ChatStreamSink sink(provider.model, timed, mode, db.clock(), env.timings, send, &paced, &text_wanted);

    ModelRequest request;
    request.system_text = std::move(context.system_text);
    request.messages = turns_for(provider.kind, std::move(context.messages));
    request.model = provider.model;
    if (conversation && conversation->kind == db::ConversationKind::Ask) request.session_id = conversation->cli_session_id;
    request.context = std::move(context.context);
    request.mode = mode;
    request.token_limit = kAnswerTokenLimit;
    request.fresh_session = listening;
    request.skip_prewarm = false;
    request.provider = &provider;
    request.cancel = *state.handle;
    request.sink = &sink;
    request.credential = std::move(credential);
    request.local = env.local;

    // A provider's stream is mostly waiting on the provider, or on the reader it goes to: the jobs
    // queued behind (other questions, the pages' commands) are not held up by it.
    auto outcome = [&] {
        runtime::BlockingWait aside;
        return llm::send(request);
    }();
    if (!outcome.ok()) return std::move(outcome).error();
    ModelOutcome& done = outcome.value();
    // An answer without text (white space is none) is a failure, never an empty stored message;
    // an unstored answer (a connection test) shows it as empty.
    // A text no longer kept (nobody reads it, nothing stores it) is not judged.
    if (unicode::is_blank(done.text) && conversation && sink.wants_whole_text())
        return AppError::message(std::string(sse::kEmptyAnswerText));

    auto row = price_usage(provider, sink.reported_model(), done.usage, db::UsageCategory::Answers);
    if (auto stored = db.insert_usage_event(row); !stored.ok())
        log::warn(kLogTarget, "usage not recorded: {}", stored.error().display());

    if (state.assistant_id) {
        TRY(db.update_message_content(*state.assistant_id, done.text));
        state.finalized = true;
        if (done.session_id) TRY(db.set_cli_session_id(conversation->id, *done.session_id));
    }

    json::Value finished = message("done");
    finished["text"] = std::move(done.text);
    send(std::move(finished));
    return {};
}

}  // namespace

void ChatStreamSink::on_delta(std::string_view text) {
    if (!text.empty() && started_) {
        auto elapsed = clock_.monotonic() - *started_;
        started_.reset();
        if (elapsed.count() < 0) elapsed = {};
        if (timings_)
            timings_->record_timing("answer_start", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                    mode_, reported_model_ ? *reported_model_ : configured_model_);
    }
    if (on_text_) return (*on_text_)(text);
    send_(delta_message(text));
}

std::string delta_message_text(std::string_view text) {
    constexpr std::string_view kHead = R"({"type":"delta","text":)";
    std::string out;
    out.reserve(kHead.size() + text.size() + 8);
    out += kHead;
    json::append_string(out, text);
    out += '}';
    return out;
}

void ChatStreamSink::on_meta(std::optional<std::string> session_id, std::optional<std::string> model) {
    if (model) reported_model_ = model;
    json::Value meta = message("meta");
    meta["sessionId"] = optional_text(session_id);
    meta["model"] = optional_text(model);
    send_(std::move(meta));
}

Status chat_send(const ChatEnv& env, const ChatSendInput& input, const EventSender& send,
                 const DeltaSender& send_delta) {
    CallState state;
    const TextHook on_text = [&](std::string_view text) {
        if (send_delta) return send_delta(text);
        send(delta_message(text));
    };
    // Whatever escapes still ends the stream with "error" and frees the request id.
    Status outcome = [&]() -> Status {
        try {
            return answer(env, input, send, on_text, state);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "answer failed: {}", e.what());
            return AppError::other(e.what());
        }
    }();
    if (state.handle) env.streams.remove(input.request_id, *state.handle);
    if (!outcome.ok()) {
        const AppError& error = outcome.error();
        settle_failed_row(env.db, state);
        json::Value failed = message("error");
        failed["message"] = error.is_cancelled() ? std::string("Stopped.") : error.display();
        send(std::move(failed));
    }
    return outcome;
}

void after_answer(db::Db& db) {
    if (auto indexed = db.index_waiting_messages(); !indexed.ok())
        log::warn(kLogTarget, "answer not indexed yet: {}", indexed.error().display());
    // An answer writes new pages (its rows and their search index) that nothing reads again soon,
    // and the page cache would hold them until it is full: its memory goes back now, and later
    // reads fetch what they need from the file.
    db.release_memory();
    // The answer's buffers (its text, a large error body) are free now; without this the arenas
    // of the pool's threads keep their pages.
    memory::return_free_memory();
}

}  // namespace tolvarin::llm::engine
