#pragma once
// Answers from the Tolvarin Cloud model service: an Anthropic-shaped request to
// {base}/api/v1/llm/messages with the account's device token, Anthropic-shaped events back.

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/llm.hpp"

namespace tolvarin::llm::tolvarin {

inline constexpr const char* kLogTarget = "tolvarin_lib::llm::tolvarin";

// The Anthropic body without a blank "model", with "mode" when the request has one.
json::Value request_body(const ModelRequest& request);

Result<ModelOutcome> send(const ModelRequest& request);

}  // namespace tolvarin::llm::tolvarin
