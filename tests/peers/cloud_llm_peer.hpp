#pragma once
// The Tolvarin Cloud routes used by the answer engine and the cloud status: model messages
// (Anthropic-shaped stream), the account's usage and the model list.

#include "tests/peers/anthropic_peer.hpp"
#include "tests/peers/http_peer.hpp"

#include <string_view>

namespace tolvarin::peers::cloud {

inline constexpr std::string_view kMessagesPath = "/api/v1/llm/messages";
inline constexpr std::string_view kUsagePath = "/api/v1/me/usage";
inline constexpr std::string_view kModelsPath = "/api/v1/models";

// A `me/usage` answer with every field; `claude` and `speech` only when `with_flags`.
json::Value usage_body(bool with_flags = true);
// A `models` answer with two models and their defaults.
json::Value models_body();
// {"error": text}
Reply error_reply(int status, std::string_view error);

// Installs the happy routes: usage, models, and an answer to llm/messages.
void serve_account(HttpPeer& peer);

}  // namespace tolvarin::peers::cloud
