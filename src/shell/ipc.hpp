#pragma once
// The IPC surface between pages and the core: one invoke request, its one-shot responder and
// the ordered per-call channels. Transport-neutral: the WebKit shell and tolvarin-bridge both
// build these objects; the command table only consumes them.
//
// Contract for command code:
//  - The invoke handler runs on the main thread (shell::run_on_main's thread). Sync commands answer
//    before returning; task commands copy the Invoke into their task and answer from any thread.
//  - Answer exactly once. Later answers are ignored; when the last copy of a Responder goes away
//    unanswered, the page's call is rejected so it never hangs.
//  - Channel messages sent before the answer all reach the page before the answer does.

#include "core/error.hpp"
#include "core/json.hpp"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::runtime {
class CancelToken;
}

namespace tolvarin::shell {

class App;
class Page;

// What a call is answered with.
struct Answer {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    json::Value value;                // Json: the result; Error: the rejected value
    std::vector<std::uint8_t> bytes;  // Bytes: the raw answer
    bool unknown_command = false;     // Error: no handler knew the command (HTTP 404 under the bridge)
};

// Where a transport delivers one call's channel messages and answer.
class CallSink {
public:
    virtual ~CallSink() = default;
    // index counts from 0 per channel, in send order.
    virtual void channel_message(std::uint64_t channel_id, std::uint64_t index, json::Value message) = 0;
    // The same, with the message already written as compact JSON (json::compact's text). Sinks that
    // write text take it as it is; this one reads it back into a tree for channel_message.
    virtual void channel_text(std::uint64_t channel_id, std::uint64_t index, std::string message);
    // sent: for each channel of the call, how many messages were sent before the answer.
    virtual void answer(Answer answer, std::map<std::uint64_t, std::uint64_t> sent) = 0;
    // A successful answer whose value is already written as compact JSON text. Sinks that write
    // text take it as it is; this one reads it back into a tree for answer().
    virtual void answer_text(std::string value, std::map<std::uint64_t, std::uint64_t> sent);
    // Whether whoever reads the call's messages is gone for good: nothing sent from now on reaches
    // it. Any thread.
    virtual bool receiver_gone() const { return false; }
    // Any thread: `bytes` more are kept for a message still to come to the same reader (an answer's
    // text, sent again whole in its "done"). A transport that bounds what waits for its readers
    // counts them from now, and may close the reader for them; false: the reader is gone.
    virtual bool keep_for_reader(std::size_t) { return !receiver_gone(); }
    // What was kept is let go: the message it was kept for comes now, or never.
    virtual void let_go_kept() {}
    // Any thread, from a sender that can wait (an answer's provider read): returns once the reader
    // has room for more, is gone, or `cancel` is cancelled. A transport that bounds what waits for
    // its reader makes a sender that outruns its reader wait here instead of piling up messages;
    // the wait gives its place in the blocking pool to other work.
    virtual void wait_for_room(const runtime::CancelToken& cancel) { (void)cancel; }
};

class CallState;

// An ordered message stream the page opened for one call (`onEvent` of `chat_send`).
// Thread-safe; messages sent after the call was answered are dropped.
class Channel {
public:
    Channel(std::shared_ptr<CallState> call, std::uint64_t id) : call_(std::move(call)), id_(id) {}
    void send(json::Value message);
    // A message already written as compact JSON text: a hot stream skips the tree.
    void send_text(std::string message);
    // Nothing sent from now on would be read: a sender may stop preparing its messages.
    bool receiver_gone() const;
    // See CallSink::keep_for_reader and let_go_kept.
    bool keep_for_reader(std::size_t bytes);
    void let_go_kept();
    // See CallSink::wait_for_room.
    void wait_for_room(const runtime::CancelToken& cancel);
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<CallState> call_;
    std::uint64_t id_;
};
using ChannelPtr = std::shared_ptr<Channel>;

// A page marks a channel argument with this prefix followed by the channel id ("__CHANNEL__:17").
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

struct Request {
    std::string command;                              // exactly as the page sent it
    json::Value args = json::Value::object();         // the argument object; channel keys hold marker strings
    std::optional<std::vector<std::uint8_t>> bytes;   // set when the payload was raw bytes, not JSON
    std::string window;                               // label of the calling window, never taken from the page
    std::map<std::string, ChannelPtr> channels;       // argument key -> channel
    App* app = nullptr;                               // the application the call came to
    std::weak_ptr<Page> page;                         // the calling page, when the transport has one

    // The channel passed under an argument key, or null.
    ChannelPtr channel(std::string_view key) const;
};

// One-shot answer of a call. Cheap to copy; all copies share one answer.
class Responder {
public:
    explicit Responder(std::shared_ptr<CallState> call) : call_(std::move(call)) {}

    void resolve(json::Value value);
    // The value as compact JSON text (a large list written without a tree).
    void resolve_text(std::string value);
    void resolve_bytes(std::vector<std::uint8_t> bytes);
    void reject(json::Value value);
    // The IPC error object {code, message}.
    void reject(const AppError& error) { reject(commands::command_error_to_json(error)); }
    // A command body's outcome: its value, or its error object.
    void answer(Result<json::Value> result) {
        if (result.ok()) resolve(std::move(result).value());
        else reject(result.error());
    }
    bool answered() const;
    // Used by the shell: "Command {name} not found".
    void reject_unknown_command(const std::string& name);

private:
    std::shared_ptr<CallState> call_;
};

struct Invoke {
    Request request;
    Responder responder;
};

// The application's one command handler. Returns false when the name is not one of its commands;
// the shell then rejects the call with "Command {name} not found".
using InvokeHandler = std::function<bool(Invoke& invoke)>;

// Shared by a call's responder and channels: assigns channel order and answers once.
class CallState {
public:
    explicit CallState(std::shared_ptr<CallSink> sink) : sink_(std::move(sink)) {}
    ~CallState();
    void send(std::uint64_t channel_id, json::Value message);
    void send_text(std::uint64_t channel_id, std::string message);
    void finish(Answer answer);
    void finish_text(std::string value);
    bool finished() const;
    bool receiver_gone() const { return sink_ && sink_->receiver_gone(); }
    bool keep_for_reader(std::size_t bytes) { return !sink_ || sink_->keep_for_reader(bytes); }
    void let_go_kept() {
        if (sink_) sink_->let_go_kept();
    }
    // Without the call's lock: the wait may be long.
    void wait_for_room(const runtime::CancelToken& cancel) {
        if (sink_) sink_->wait_for_room(cancel);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CallSink> sink_;
    std::map<std::uint64_t, std::uint64_t> sent_;
    bool finished_ = false;
};

// Builds the request's channels from the marker strings among the top-level arguments.
// Marker strings with a malformed id are left alone (the command's decoder refuses them).
void attach_channels(Request& request, const std::shared_ptr<CallState>& call);

// The payload of a channel event, {"id","index","message"}, around a message already written as
// compact JSON; the same text as compacting the tree.
std::string channel_event_text(std::uint64_t channel_id, std::uint64_t index, std::string_view message);

// Builds an Invoke over a sink. Channels are taken from the arguments' markers.
Invoke make_invoke(Request request, std::shared_ptr<CallSink> sink);

}  // namespace tolvarin::shell
