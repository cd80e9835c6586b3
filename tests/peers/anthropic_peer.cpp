/*
 * Builds the server's side of a Messages answer as text, either streamed or whole. Each stream
 * event is made by a small builder that passes its JSON through raw_event, so the event framing is
 * written in one place. answer puts the events in the order of a complete stream, and stream_reply
 * and endless_deltas turn events into a Reply that HttpPeer can send. message_reply and
 * error_reply use no event framing and return a plain JSON body.
 */
#include "tests/peers/anthropic_peer.hpp"

#include <fmt/format.h>

namespace tolvarin::peers::anthropic {

std::string raw_event(std::string_view name, const json::Value& data) {
    // The empty line ends the event. The JSON has to stay on a single line, because a line break
    // inside it would start a new field of the event.
    return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
}

std::string message_start(std::string_view model, std::uint64_t input_tokens, std::uint64_t cache_creation,
                          std::uint64_t cache_read) {
    // The output count of 1 is only an opening value; the count given to message_delta comes at
    // the end of the stream.
    json::Value usage = {{"input_tokens", input_tokens},
                         {"cache_creation_input_tokens", cache_creation},
                         {"cache_read_input_tokens", cache_read},
                         {"output_tokens", 1}};
    json::Value message = {{"id", "msg_1"},          {"type", "message"},       {"role", "assistant"},
                           {"model", model},         {"content", json::Value::array()},
                           {"stop_reason", nullptr}, {"usage", usage}};
    return raw_event("message_start", {{"type", "message_start"}, {"message", message}});
}

std::string block_start() {
    // The start, delta and stop of a block all use index 0, so an answer built from them has
    // exactly one text block.
    return raw_event("content_block_start",
                     {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}

std::string text_delta(std::string_view text) {
    return raw_event("content_block_delta",
                     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string block_stop() { return raw_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}); }

std::string message_delta(std::uint64_t output_tokens) {
    return raw_event("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", output_tokens}}}});
}

std::string message_stop() { return raw_event("message_stop", {{"type", "message_stop"}}); }

std::string ping() { return raw_event("ping", {{"type", "ping"}}); }

std::string error_event(std::string_view type, std::string_view message) {
    // Same JSON as error_reply, but framed as an event, so it can arrive in the middle of a stream
    // whose status was already sent.
    return raw_event("error", {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::vector<Chunk> answer(std::string_view model, const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                          std::uint64_t output_tokens) {
    // Two pieces give seven chunks: two opening events, two deltas and three closing ones. With no
    // pieces the five fixed events remain, which is a complete answer with empty text.
    std::vector<Chunk> chunks{message_start(model, input_tokens), block_start()};
    for (const auto& piece : pieces) chunks.emplace_back(text_delta(piece));
    chunks.emplace_back(block_stop());
    chunks.emplace_back(message_delta(output_tokens));
    chunks.emplace_back(message_stop());
    return chunks;
}

Reply message_reply(std::string_view model, std::string_view text, std::uint64_t input_tokens,
                    std::uint64_t output_tokens) {
    json::Value answer = {{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", {{{"type", "text"}, {"text", text}}}},
                          {"stop_reason", "end_turn"},
                          {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
    return Reply::json(200, answer);
}

Reply stream_reply(std::vector<Chunk> chunks) { return Reply::chunked_body(200, std::move(chunks)); }

Reply endless_deltas(std::string_view piece, std::uint64_t total, std::shared_ptr<std::atomic<std::uint64_t>> written) {
    // total counts bytes of whole framed events, not of piece, and is rounded up to full blocks of
    // about 64 KiB.
    Reply reply = Reply::generated(200, "text/event-stream", text_delta(piece), total, true, 64 * 1024, std::move(written));
    // The peer writes these chunks before the generated deltas, so the stream opens properly. It
    // carries no closing events: after the last delta only the HTTP body ends.
    reply.chunks = {message_start("claude-test", 10), block_start()};
    return reply;
}

Reply error_reply(int status, std::string_view type, std::string_view message) {
    return Reply::json(status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

}  // namespace tolvarin::peers::anthropic
