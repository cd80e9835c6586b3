#pragma once
// The wire format of an OpenAI-compatible chat-completions stream, for loopback peers.
//
//   peer.queue("POST", openai::kPath, openai::stream_reply({openai::delta("Hel"), openai::delta("lo"),
//                                                           openai::usage(12, 30), openai::done()}));

#include "tests/peers/http_peer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::peers::openai {

inline constexpr std::string_view kPath = "/v1/chat/completions";

// "data: {chunk}\n\n" events (with `eol` as the line end: "\n" or "\r\n").
std::string delta(std::string_view text, std::string_view model = "gpt-test", std::string_view eol = "\n");
// The final usage chunk of "stream_options": {"include_usage": true}; `usage_null` sends "usage": null.
std::string usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> cost = {},
                  std::string_view eol = "\n");
std::string usage_null(std::string_view eol = "\n");
std::string done(std::string_view eol = "\n");
// The chunk whose first choice ends with `reason`, which "[DONE]" should follow.
std::string finish(std::string_view reason = "stop", std::string_view eol = "\n");
std::string error_chunk(const json::Value& error);

// A chunked text/event-stream reply, one HTTP chunk (one write) per entry.
Reply stream_reply(std::vector<Chunk> chunks);
// A whole (non-stream) chat completion, as a service answers when it ignores "stream".
Reply completion_reply(std::string_view text, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// A stream whose one line never ends: `chunks` writes of `chunk_bytes` bytes each after "data: ".
Reply endless_line_reply(std::size_t chunks, std::size_t chunk_bytes);

// A stream of deltas carrying `piece`, at least `total` bytes, made while it is sent (never held
// whole); no end marker. `written`, when given, counts the bytes that went out.
Reply endless_deltas(std::string_view piece, std::uint64_t total,
                     std::shared_ptr<std::atomic<std::uint64_t>> written = nullptr);

// An error answer as OpenAI sends it: {"error": {"message": ..., "type": ..., "param": ...}}.
Reply error_reply(int status, std::string_view message, std::string_view param = "");

}  // namespace tolvarin::peers::openai
