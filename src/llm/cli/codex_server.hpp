#pragma once
// OpenAI Codex's app server: JSON-RPC over the child's standard streams, one process per answer
// or model listing. Reads and writes observe the caller's cancel handle.

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/llm.hpp"
#include "runtime/cancel.hpp"
#include "runtime/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvarin::llm::codex_server {

inline constexpr auto kInitializeTimeout = std::chrono::seconds(15);
// A server that stops reading its input must not hold a worker for ever.
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);

struct CodexModel {
    std::string id;
    std::string label;
    bool is_default = false;
    std::vector<std::string> efforts;

    json::Value to_json() const;
};

// One entry of the model list's `data`, or none when it is skipped.
std::optional<CodexModel> read_model(const json::Value& entry);

struct Server {
    runtime::Process process;
    std::uint64_t next_id = 1;
    CancelHandle cancel;
    runtime::TimerService* timers = nullptr;  // bounds every write and wait
};

// The server could not be brought up; the caller may fall back to `codex exec`.
struct Unavailable {
    std::string reason;
};

// Starts `codex app-server` and initialises it (bounded by kInitializeTimeout on `timers`).
Result<std::variant<Server, Unavailable>> start(const std::string& executable, const CancelHandle& cancel,
                                                runtime::TimerService& timers);

Status write_line(Server& server, const json::Value& message);
Result<std::uint64_t> send_request(Server& server, std::string_view method, json::Value params);
// The next message that is not a request to us (those are refused); non-JSON lines are skipped.
Result<json::Value> next_message(Server& server, const runtime::Deadline& deadline = runtime::Deadline::never());
// Sends a request and waits for its response's `result`.
Result<json::Value> request(Server& server, std::string_view method, json::Value params,
                            const runtime::Deadline& deadline = runtime::Deadline::never());
std::string failure_text(const std::optional<std::string>& message);

// One answer through a started server; the server is killed at the end.
Result<ModelOutcome> answer(Server& server, const ModelRequest& request, const std::vector<std::string>& image_paths);

// The body of cli_codex_models.
Result<json::Value> list_models(runtime::TimerService& timers);

}  // namespace tolvarin::llm::codex_server
