#pragma once
// The wire format of the Anthropic Messages stream ("event:" and "data:" lines), for loopback peers.

#include "tests/peers/http_peer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::peers::anthropic {

inline constexpr std::string_view kPath = "/v1/messages";

std::string message_start(std::string_view model, std::uint64_t input_tokens, std::uint64_t cache_creation = 0,
                          std::uint64_t cache_read = 0);
std::string block_start();
std::string text_delta(std::string_view text);
std::string block_stop();
std::string message_delta(std::uint64_t output_tokens);
std::string message_stop();
std::string ping();
std::string error_event(std::string_view type, std::string_view message);
// Any event with this JSON as its data.
std::string raw_event(std::string_view name, const json::Value& data);

// The events of a whole answer: start, one text delta per piece, delta with usage, stop.
std::vector<Chunk> answer(std::string_view model, const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                          std::uint64_t output_tokens);

Reply stream_reply(std::vector<Chunk> chunks);
// A whole (non-stream) Messages answer with one text block.
Reply message_reply(std::string_view model, std::string_view text, std::uint64_t input_tokens,
                    std::uint64_t output_tokens);
// {"type": "error", "error": {"type": ..., "message": ...}}
Reply error_reply(int status, std::string_view type, std::string_view message);

}  // namespace tolvarin::peers::anthropic
