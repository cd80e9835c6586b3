#pragma once
// Chat completions of OpenAI-compatible services, streamed as server-sent events.

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/llm.hpp"
#include "llm/sse.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::llm::openai {

inline constexpr const char* kLogTarget = "tolvarin_lib::llm::openai";
inline constexpr std::string_view kDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiHost = "api.openai.com";

// The request fields that compatible servers disagree on.
struct Dialect {
    bool completion_tokens_param = false;  // "max_completion_tokens" instead of "max_tokens"
    bool low_reasoning = false;            // "reasoning_effort": "low", and a limit of at least 4096
    bool usage_in_stream = false;          // "stream_options": {"include_usage": true}

    bool operator==(const Dialect&) const = default;
};

// "Dialect { completion_tokens_param: true, low_reasoning: false, usage_in_stream: true }"
std::string debug_form(const Dialect& dialect);

// The first dialect for a base address (trailing slashes already removed) and a model.
Dialect choose_dialect(std::string_view base, std::string_view model);

// The dialect of the one retry after a 400 or 422 answer whose body names a field we sent, or
// none when that answer is final.
std::optional<Dialect> retry_dialect(int status, std::string_view body, const Dialect& current);

json::Value request_body(const ModelRequest& request, const Dialect& dialect);

// One event's data: "[DONE]" ends the answer, an `error` member fails it, other JSON adds the
// model, the usage and the first choice's text; data that is not JSON is skipped.
Result<bool> parse_chunk(std::string_view data, sse::StreamState& state);
// A whole (non-stream) chat completion: the first choice's message text, model and usage.
Status read_completion(const nlohmann::json& answer, sse::StreamState& state);

Result<ModelOutcome> send(const ModelRequest& request);

}  // namespace tolvarin::llm::openai
