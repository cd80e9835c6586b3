#pragma once
// One model request, answered by the provider it names.
//
//   MySink sink;
//   llm::ModelRequest request{.system_text = "...", .messages = {...}, .model = provider.model,
//                             .provider = &provider, .sink = &sink, .credential = key};
//   auto outcome = TRY(llm::send(request));
//
// `send` blocks the calling thread for the whole answer (network transfers run inline): call it
// from the blocking pool, never from the main thread. Cancelling the request's handle ends every
// wait at once.

#include "tolvarin_version.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::runtime {
class TimerService;
}

namespace tolvarin::llm {

namespace claude_session {
class Pool;
}

// What the local command-line tools run with: the timers of the runtime the request runs on and
// the root's Claude Code session pool. Both are required for providers of kind cli.
struct LocalTools {
    runtime::TimerService* timers = nullptr;
    claude_session::Pool* claude_sessions = nullptr;
};

inline constexpr std::string_view kUserAgent = kProductUserAgent;

// Shared by the request and whoever may stop it: copies share one flag, set once, and cancel()
// wakes every wait of the request.
using CancelHandle = net::CancelToken;

struct TokenUsage {
    std::optional<double> cost_usd;  // only when the provider reported a cost
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;

    bool operator==(const TokenUsage&) const = default;
};

struct ContentPart {
    enum class Kind { Text, Image };
    Kind kind = Kind::Text;
    std::string text;        // Text
    std::string media_type;  // Image: "image/png", ...
    std::string data;        // Image: standard Base64, no "data:" prefix

    static ContentPart text_part(std::string text) { return {Kind::Text, std::move(text), {}, {}}; }
    static ContentPart image_part(std::string media_type, std::string base64) {
        return {Kind::Image, {}, std::move(media_type), std::move(base64)};
    }
};

struct ModelMessage {
    std::string role;  // "user" or "assistant", passed on unchanged
    std::vector<ContentPart> parts;
};

// Receives the answer while it arrives. Called from the thread running `send`, never at once,
// never after `send` returned.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void on_delta(std::string_view text) = 0;
    // At most once per request; the HTTP back ends call it after a stream that ended well.
    virtual void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) = 0;
    // Whether the answer's whole text is still wanted at its end (ModelOutcome::text). Once it is
    // not (nobody reads it and nothing stores it), the back ends stop keeping it and hand back an
    // empty text; the pieces still reach on_delta.
    virtual bool wants_whole_text() const { return true; }
};

struct ModelRequest {
    std::string system_text;
    std::vector<ModelMessage> messages;  // oldest first
    std::string model;                   // may be blank
    std::optional<std::string> session_id;
    std::optional<std::string> context;
    std::optional<std::string> mode;  // "ask", "listen", "dictation", "notes"; only the cloud sends it
    std::uint32_t token_limit = 4096;
    bool fresh_session = false;
    bool skip_prewarm = false;
    const settings::ProviderConfig* provider = nullptr;  // borrowed for the call
    CancelHandle cancel;
    AnswerSink* sink = nullptr;  // borrowed for the call
    std::optional<std::string> credential;
    LocalTools local;
};

struct ModelOutcome {
    std::string text;
    std::optional<TokenUsage> usage;
    std::optional<std::string> session_id;
};

// Answers the request with the back end of its provider's kind.
Result<ModelOutcome> send(const ModelRequest& request);

// The system text followed by a <context> block when the context holds more than white space.
std::string with_context(std::string_view system_text, const std::optional<std::string>& context);

// The user-facing text for a provider's answer whose status is not 2xx.
std::string provider_error_text(int status, std::string_view body);

// The base address without any trailing "/".
std::string strip_trailing_slashes(std::string_view base);

}  // namespace tolvarin::llm
