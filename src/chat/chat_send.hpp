#pragma once
// One answer from question to stored reply: checks, provider and budget, conversation, context,
// storage, the streamed messages on the caller's channel, usage and the final text.
//
//   llm::engine::ChatEnv env{.db = db, .settings = store.get(), .streams = streams};
//   Status outcome = llm::engine::chat_send(env, input, [&](json::Value m) { channel->send(std::move(m)); });
//   /* answer the caller */ llm::engine::after_answer(db);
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
#include "keychain/keychain.hpp"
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
// Takes each piece of the answer's text in place of a tree "delta" message: a caller that joins
// pieces, or writes them as text (delta_message_text), sends them its own way.
using DeltaSender = std::function<void(std::string_view text)>;
// Takes each piece of the answer's text in place of the sink's own "delta" message.
using TextHook = std::function<void(std::string_view text)>;

// What an answer leaves for after its caller has it all: its text joins the search index (a large
// answer's index takes longer than its delivery), then the memory it used goes back.
void after_answer(db::Db& db);

// {"type":"delta","text":text} as compact JSON: what compacting that message's tree gives.
std::string delta_message_text(std::string_view text);

struct ChatEnv {
    db::Db& db;
    settings::Settings settings;  // the copy this call reads
    ActiveStreams& streams;
    const ScreenTextSource* screen = nullptr;  // none: no screen block
    TimingRecorder* timings = nullptr;         // none: timings are dropped
    LocalTools local;                          // for providers of kind cli
    std::shared_ptr<keychain::CredentialStore> keyring;  // holds the providers' keys
    // Whether whoever reads the answer's messages is gone for good; none: never.
    std::function<bool()> reader_gone;
    // Blocks while the answer's reader has fallen behind what it was sent and is still there;
    // returns at once once the handle is cancelled. None: the text never waits.
    std::function<void(const CancelHandle& cancel)> wait_for_reader;
};

// Streams the answer's "delta" and "meta" messages and records the time to the first text.
class ChatStreamSink final : public AnswerSink {
public:
    ChatStreamSink(std::string configured_model, std::optional<std::chrono::steady_clock::time_point> started,
                   std::string mode, const Clock& clock, TimingRecorder* timings, const EventSender& send,
                   const TextHook* on_text = nullptr, const std::function<bool()>* text_wanted = nullptr)
        : configured_model_(std::move(configured_model)),
          started_(started),
          mode_(std::move(mode)),
          clock_(clock),
          timings_(timings),
          send_(send),
          on_text_(on_text && *on_text ? on_text : nullptr),
          text_wanted_(text_wanted && *text_wanted ? text_wanted : nullptr) {}

    void on_delta(std::string_view text) override;
    void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) override;
    bool wants_whole_text() const override { return !text_wanted_ || (*text_wanted_)(); }
    const std::optional<std::string>& reported_model() const { return reported_model_; }

private:
    std::string configured_model_;
    std::optional<std::string> reported_model_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::string mode_;
    const Clock& clock_;
    TimingRecorder* timings_;
    const EventSender& send_;
    const TextHook* on_text_;  // none: deltas go through send_ as trees
    const std::function<bool()>* text_wanted_;  // none: always
};

// Answers the question; the error after an "error" message, nothing after "done". With
// `send_delta`, the answer's text pieces go there instead of through `send` as "delta" messages.
Status chat_send(const ChatEnv& env, const ChatSendInput& input, const EventSender& send,
                 const DeltaSender& send_delta = {});

}  // namespace tolvarin::llm::engine
