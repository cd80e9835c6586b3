#pragma once
// The Anthropic Messages API, streamed as server-sent events; its body and event handler also
// serve the cloud model service, which speaks the same shapes.

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/llm.hpp"
#include "llm/sse.hpp"

#include <string_view>

namespace tolvarin::llm::anthropic {

inline constexpr std::string_view kDefaultBase = "https://api.anthropic.com";
inline constexpr std::string_view kVersion = "2023-06-01";

json::Value request_body(const ModelRequest& request);

// One event's data, by its JSON `type`: "error" fails, "message_start" sets the model and the
// input tokens (cache writes and reads included), "message_delta" the output tokens,
// "content_block_delta" with a text delta adds text, "message_stop" ends the answer.
// The state's usage must be present (counts start at 0).
Result<bool> handle_event(std::string_view data, sse::StreamState& state);
// A whole (non-stream) Messages answer: its text blocks, model and usage; an error object fails.
Status read_message(const nlohmann::json& answer, sse::StreamState& state);

Result<ModelOutcome> send(const ModelRequest& request);

}  // namespace tolvarin::llm::anthropic
