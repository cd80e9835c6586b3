#pragma once
// One answer from question to stored reply: checks, provider and budget, conversation, context,
// storage, the streamed messages on the caller's channel, usage and the final text.
//
//   llm::engine::ChatEnv env{.db = db, .settings = store.get(), .streams = streams};
//   Status outcome = llm::engine::chat_send(env, input, [&](json::Value m) { channel->send(std::move(m)); });
//
// Blocks the calling thread for the whole answer (run it on the blocking pool). Every call ends
// its message sequence with exactly one "done" or "error".

#include "chat/active_streams.hpp"
#include "chat/chat_input.hpp"
#include "chat/screen_text.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/timing.hpp"
#include "db/db.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::llm::engine {

// The recorder lives in core so every module can hand it timings.
using TimingRecorder = tolvarin::TimingRecorder;

// One message of the answer's channel; a failed send is the sender's to ignore.
using EventSender = std::function<void(json::Value message)>;

struct ChatEnv {
    db::Db& db;
    settings::Settings settings;  // the copy this call reads
    ActiveStreams& streams;
    const ScreenTextSource* screen = nullptr;  // none: no screen block
    TimingRecorder* timings = nullptr;         // none: timings are dropped
};

// Streams the answer's "delta" and "meta" messages and records the time to the first text.
class ChatStreamSink final : public AnswerSink {
public:
    ChatStreamSink(std::string configured_model, std::optional<std::chrono::steady_clock::time_point> started,
                   std::string mode, const Clock& clock, TimingRecorder* timings, const EventSender& send)
        : configured_model_(std::move(configured_model)),
          started_(started),
          mode_(std::move(mode)),
          clock_(clock),
          timings_(timings),
          send_(send) {}

    void on_delta(std::string_view text) override;
    void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) override;
    const std::optional<std::string>& reported_model() const { return reported_model_; }

private:
    std::string configured_model_;
    std::optional<std::string> reported_model_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::string mode_;
    const Clock& clock_;
    TimingRecorder* timings_;
    const EventSender& send_;
};

// Answers the question; the error after an "error" message, nothing after "done".
Status chat_send(const ChatEnv& env, const ChatSendInput& input, const EventSender& send);

}  // namespace tolvarin::llm::engine
