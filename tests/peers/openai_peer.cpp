/*
 * Builds the text and replies from which a test composes a fake chat-completions service. The
 * stream builders fill a JSON chunk and pass it to event(), which frames it as server-sent event
 * text; a test puts those strings in order and gives them to stream_reply(). Other functions
 * return a ready reply: a plain completion, an error, or a long stream that strains the reader. No
 * state is kept between calls, so a sensible event order is up to the caller.
 */
#include "tests/peers/openai_peer.hpp"

#include <fmt/format.h>

namespace tolvarin::peers::openai {
namespace {

// The second `eol` is the blank line that ends a server-sent event; after just one, a reader would
// go on collecting the same event.
std::string event(const json::Value& chunk, std::string_view eol) {
    return fmt::format("data: {}{}{}", chunk.dump(), eol, eol);
}

}  // namespace

std::string delta(std::string_view text, std::string_view model, std::string_view eol) {
    json::Value chunk = {{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"model", model},
                         {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}},
                         {"usage", nullptr}};
    return event(chunk, eol);
}

std::string usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> cost,
                  std::string_view eol) {
    json::Value counts = {{"prompt_tokens", prompt_tokens},
                          {"completion_tokens", completion_tokens},
                          {"total_tokens", prompt_tokens + completion_tokens}};
    // Without a cost the key is absent, not null.
    if (cost) counts["cost"] = *cost;
    // `choices` is empty here, so a reader must not take its first element unchecked. usage(12,
    // 30) reports a total of 42.
    json::Value chunk = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "gpt-test"},
                         {"choices", json::Value::array()}, {"usage", counts}};
    return event(chunk, eol);
}

std::string usage_null(std::string_view eol) {
    json::Value chunk = {{"id", "chatcmpl-1"},
                         {"choices", {{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", "stop"}}}},
                         {"usage", nullptr}};
    return event(chunk, eol);
}

std::string done(std::string_view eol) { return fmt::format("data: [DONE]{}{}", eol, eol); }

std::string finish(std::string_view reason, std::string_view eol) {
    json::Value chunk = {{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"model", "gpt-test"},
                         {"choices", {{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", reason}}}}};
    return event(chunk, eol);
}

Reply endless_deltas(std::string_view piece, std::uint64_t total, std::shared_ptr<std::atomic<std::uint64_t>> written) {
    // One event is built here as the unit to send, so its size depends on `piece` and not on
    // `total`.
    return Reply::generated(200, "text/event-stream", delta(piece), total, true, 64 * 1024, std::move(written));
}

std::string error_chunk(const json::Value& error) { return event({{"error", error}}, "\n"); }

Reply stream_reply(std::vector<Chunk> chunks) { return Reply::chunked_body(200, std::move(chunks)); }

Reply completion_reply(std::string_view text, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    // Unlike usage(), this gives no total_tokens; a reader that wants the sum has to add the two
    // counts.
    json::Value answer = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"model", "gpt-test"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
    return Reply::json(200, answer);
}

Reply endless_line_reply(std::size_t chunks, std::size_t chunk_bytes) {
    // No line end is ever added, so a reader that waits for one keeps buffering. With 3 chunks of
    // 4 bytes the body is 6 + 12 = 18 bytes in four writes, all held in memory beforehand.
    std::vector<Chunk> parts{Chunk("data: ")};
    for (std::size_t i = 0; i < chunks; ++i) parts.emplace_back(std::string(chunk_bytes, 'x'));
    return stream_reply(std::move(parts));
}

Reply error_reply(int status, std::string_view message, std::string_view param) {
    // An empty `param` is sent as JSON null, and the type stays the same whatever the status.
    json::Value error = {{"message", message}, {"type", "invalid_request_error"},
                         {"param", param.empty() ? json::Value(nullptr) : json::Value(param)}, {"code", nullptr}};
    return Reply::json(status, {{"error", error}});
}

}  // namespace tolvarin::peers::openai
