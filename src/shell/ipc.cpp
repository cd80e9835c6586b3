// The IPC surface: one invoke request, its one-shot responder and the ordered per-call channels.

#include "shell/ipc.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tolvarin::shell {

// Carries each call's channel messages and its single answer to the transport's sink through one
// CallState, which its channels and responder copies share. make_invoke creates that state,
// attach_channels turns marker strings in the arguments into channels on it, and both leave
// together in an Invoke. From then on sends and answers take the state's lock, where finished_
// decides whether they still go out and sent_ numbers each channel's messages. The answer carries
// those counts, so a receiver can tell how many messages belong before it.
void Channel::send(json::Value message) { call_->send(id_, std::move(message)); }
void Channel::send_text(std::string message) { call_->send_text(id_, std::move(message)); }
bool Channel::receiver_gone() const { return call_->receiver_gone(); }
bool Channel::keep_for_reader(std::size_t bytes) { return call_->keep_for_reader(bytes); }
void Channel::let_go_kept() { call_->let_go_kept(); }
void Channel::wait_for_room(const runtime::CancelToken& cancel) { call_->wait_for_room(cancel); }

// The index was already assigned under the lock in CallState::send_text; it passes through here
// unchanged.
void CallSink::channel_text(std::uint64_t channel_id, std::uint64_t index, std::string message) {
    auto value = json::parse(message);
    if (!value.ok()) {
        log::error("tolvarin_lib::shell", "channel message is not JSON: {}", value.error().display());
        return;
    }
    channel_message(channel_id, index, std::move(value).value());
}

void CallSink::answer_text(std::string value, std::map<std::uint64_t, std::uint64_t> sent) {
    auto parsed = json::parse(value);
    // The call is already marked finished when finish_text gets here, so no later answer could
    // take this one's place: unreadable text must itself become an error answer.
    if (!parsed.ok()) {
        log::error("tolvarin_lib::shell", "answer is not JSON: {}", parsed.error().display());
        answer({Answer::Kind::Error, "the answer could not be read", {}}, std::move(sent));
        return;
    }
    answer({Answer::Kind::Json, std::move(parsed).value(), {}}, std::move(sent));
}

std::string channel_event_text(std::uint64_t channel_id, std::uint64_t index, std::string_view message) {
    // Doubled braces are fmt's escape for a literal one. The message goes in verbatim, unescaped,
    // so it must be complete JSON: id 17, index 0 and [1] give {"id":17,"index":0,"message":[1]}.
    std::string out = fmt::format(R"({{"id":{},"index":{},"message":)", channel_id, index);
    out.reserve(out.size() + message.size() + 1);
    out += message;
    out += '}';
    return out;
}

ChannelPtr Request::channel(std::string_view key) const {
    auto it = channels.find(std::string(key));
    return it == channels.end() ? nullptr : it->second;
}

void Responder::resolve(json::Value value) { call_->finish({Answer::Kind::Json, std::move(value), {}}); }
void Responder::resolve_text(std::string value) { call_->finish_text(std::move(value)); }
void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
    call_->finish({Answer::Kind::Bytes, nullptr, std::move(bytes)});
}
void Responder::reject(json::Value value) { call_->finish({Answer::Kind::Error, std::move(value), {}}); }
void Responder::reject_unknown_command(const std::string& name) {
    Answer answer{Answer::Kind::Error, "Command " + name + " not found", {}};
    answer.unknown_command = true;
    call_->finish(std::move(answer));
}
bool Responder::answered() const { return call_->finished(); }

// Runs once no Responder or Channel holds the state, so no lock is needed. A Channel kept alone
// also delays this rejection.
CallState::~CallState() {
    if (!finished_ && sink_) {
        log::warn("tolvarin_lib::shell", "IPC call dropped without an answer");
        sink_->answer({Answer::Kind::Error, "the call ended without an answer", {}}, sent_);
    }
}

void CallState::send(std::uint64_t channel_id, json::Value message) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // The first use of a channel creates its count at 0. Three messages get 0, 1 and 2 and leave 3
    // for the answer; an unused channel has no entry.
    auto& count = sent_[channel_id];
    // The sink only queues, so calling it under the lock keeps the order across threads.
    sink_->channel_message(channel_id, count++, std::move(message));
}

void CallState::send_text(std::uint64_t channel_id, std::string message) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    auto& count = sent_[channel_id];
    sink_->channel_text(channel_id, count++, std::move(message));
}

void CallState::finish(Answer answer) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    // The flag and the delivery share one lock, so no message slips in between. The mutex is not
    // recursive: a sink must not call back into send, finish or finished from here.
    sink_->answer(std::move(answer), sent_);
}

void CallState::finish_text(std::string value) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    sink_->answer_text(std::move(value), sent_);
}

bool CallState::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void attach_channels(Request& request, const std::shared_ptr<CallState>& call) {
    if (!request.args.is_object()) return;
    for (auto it = request.args.begin(); it != request.args.end(); ++it) {
        if (!it.value().is_string()) continue;
        const auto& text = it.value().get_ref<const std::string&>();
        if (!text.starts_with(kChannelPrefix)) continue;
        std::string_view digits(text);
        digits.remove_prefix(kChannelPrefix.size());
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // The whole rest must be a number that fits: "17" gives id 17, while "17x" stops early and
        // an overflowing value sets ec.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
        request.channels[it.key()] = std::make_shared<Channel>(call, id);
    }
}

Invoke make_invoke(Request request, std::shared_ptr<CallSink> sink) {
    auto call = std::make_shared<CallState>(std::move(sink));
    attach_channels(request, call);
    return Invoke{std::move(request), Responder(call)};
}

}  // namespace tolvarin::shell
