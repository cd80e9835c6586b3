#include "commands/chat_commands.hpp"

#include "chat/active_streams.hpp"
#include "chat/chat_send.hpp"
#include "commands/records.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <fmt/format.h>

namespace tolvarin::commands {
namespace {

// Reads `key` into `member` when present; an absent required key is serde's "missing field".
template <class T>
std::optional<std::string> field(const json::Value& object, const char* key, T& member, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return fmt::format("missing field `{}`", key);
        return std::nullopt;
    }
    return ArgType<T>::read(*it, member);
}

// An optional member: absent or null is none.
template <class T>
std::optional<std::string> optional_field(const json::Value& object, const char* key, std::optional<T>& member) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    T value{};
    if (auto e = ArgType<T>::read(*it, value)) return e;
    member = std::move(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ArgType<llm::engine::ImageInput>::read(const json::Value& v, llm::engine::ImageInput& out) {
    if (!v.is_object()) return decode::invalid_type(v, "struct ImageInput");
    llm::engine::ImageInput image;
    if (auto e = field(v, "mime", image.mime, true)) return e;
    if (auto e = field(v, "data", image.data, true)) return e;
    if (auto e = optional_field(v, "name", image.name)) return e;
    out = std::move(image);
    return std::nullopt;
}

std::optional<std::string> ArgType<llm::engine::ChatSendInput>::read(const json::Value& v,
                                                                      llm::engine::ChatSendInput& out) {
    if (!v.is_object()) return decode::invalid_type(v, "struct ChatSendInput");
    llm::engine::ChatSendInput input;
    if (auto e = field(v, "requestId", input.request_id, true)) return e;
    if (auto e = optional_field(v, "conversationId", input.conversation_id)) return e;
    if (auto e = field(v, "kind", input.kind, false)) return e;
    if (auto e = field(v, "text", input.text, true)) return e;
    if (auto it = v.find("images"); it != v.end()) {
        if (!it->is_array()) return decode::invalid_type(*it, "a sequence");
        for (const auto& element : *it) {
            llm::engine::ImageInput image;
            if (auto e = ArgType<llm::engine::ImageInput>::read(element, image)) return e;
            input.images.push_back(std::move(image));
        }
    }
    if (auto e = optional_field(v, "context", input.context)) return e;
    if (auto e = optional_field(v, "promptId", input.prompt_id)) return e;
    if (auto e = optional_field(v, "providerId", input.provider_id)) return e;
    if (auto e = field(v, "ephemeral", input.ephemeral, false)) return e;
    if (auto e = field(v, "draft", input.draft, false)) return e;
    out = std::move(input);
    return std::nullopt;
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
    auto runtime = TRY(call.runtime());

    // The provider call blocks its thread for the whole answer: the blocking pool carries it.
    runtime->spawn_blocking(
        [input = std::move(input), channel, db, store, streams, screen, timings, responder = call.responder]() mutable {
            llm::engine::ChatEnv env{*db, store->get(), *streams, screen.get(), timings.get()};
            Status outcome = llm::engine::chat_send(
                env, input, [&channel](json::Value message) { channel->send(std::move(message)); },
                [&channel](std::string message) { channel->send_text(std::move(message)); });
            if (outcome.ok()) responder.resolve(nullptr);
            else responder.reject(outcome.error());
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
    auto db = TRY(call.db());
    auto user = db->insert_message(conversation_id, db::MessageRole::User, text, {});
    if (!user.ok()) return std::move(user).error();
    auto assistant = db->insert_message(conversation_id, db::MessageRole::Assistant, answer, {});
    if (!assistant.ok()) return std::move(assistant).error();
    return nullptr;
}

}  // namespace tolvarin::commands
