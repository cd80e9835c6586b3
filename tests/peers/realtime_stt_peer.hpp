#pragma once
// A loopback stand-in for the realtime speech-to-text service on its true wire format. It records
// every upgrade (target, headers) and decodes every audio message (samples, commit flag, key
// order, raw text). Each connection follows a script: refuse or stall the upgrade, say
// session_started, then act when the n-th audio message or a commit arrives: send a text (a
// transcript, any error type, non-JSON), ping, close with or without a reason, drop the TCP
// connection, stop reading, or take its time before the next action (a service still working);
// or close and hang up at once, while the client's audio is still on its way. Connections past
// the scripts get the default script.

#include "tests/peers/http_peer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::peers {

class RealtimeSttPeer {
public:
    struct Action {
        enum class Kind { Text, Ping, Close, HangUp, Drop, StopReading, Wait };
        Kind kind = Kind::Text;
        std::string data;  // the text, the ping payload or the close reason
        int code = 1000;
        std::chrono::milliseconds wait{0};

        static Action text(std::string text) { return {Kind::Text, std::move(text), 1000, {}}; }
        static Action ping(std::string payload) { return {Kind::Ping, std::move(payload), 1000, {}}; }
        static Action close(int code = 1000, std::string reason = "") { return {Kind::Close, std::move(reason), code, {}}; }
        // The close frame, then the TCP connection shut at once without waiting for the client's
        // answer: writes of the client still in flight meet a closed socket.
        static Action hang_up(int code, std::string reason) { return {Kind::HangUp, std::move(reason), code, {}}; }
        static Action drop() { return {Kind::Drop, {}, 1000, {}}; }
        static Action stop_reading() { return {Kind::StopReading, {}, 1000, {}}; }
        // Only for benchmarks: tests never wait for time to pass.
        static Action wait_for(std::chrono::milliseconds delay) { return {Kind::Wait, {}, 1000, delay}; }
    };
    // Message texts of the service.
    static std::string partial(std::string_view text);
    static std::string committed(std::string_view text);
    static std::string error(std::string_view type, std::string_view detail = "");

    struct AudioMessage;
    struct Script {
        int refuse_status = 0;  // answer the upgrade with this status instead
        bool stall = false;     // never answer the upgrade
        bool session_started = true;
        bool record_audio = true;  // false: audio messages are counted, not decoded or kept
        // As the service does when asked for timestamps, each committed text with words is followed
        // by its committed_transcript_with_timestamps message (here with the words untimed); off
        // for a script that writes that message itself.
        bool timestamps = true;
        struct Step {
            std::size_t after_audio = 0;  // once this many audio messages arrived (0: at once)
            bool on_commit = false;       // instead: once a commit arrives
            Action action;
        };
        std::vector<Step> steps;
        // Called with each audio message after the steps due (decoded when recording audio) and
        // the upgrade's target; what it answers is sent at once. Lets a peer act on what it hears,
        // as the real service's voice detection does.
        std::function<std::vector<Action>(std::string_view target, const AudioMessage&)> respond;

        Script& at_open(Action a) { return after(0, std::move(a)); }
        Script& after(std::size_t audio_messages, Action a) {
            steps.push_back({audio_messages, false, std::move(a)});
            return *this;
        }
        Script& on_commit(Action a) {
            steps.push_back({0, true, std::move(a)});
            return *this;
        }
    };

    struct AudioMessage {
        std::string raw;
        std::vector<std::string> keys;  // in the order written
        std::vector<std::int16_t> samples;
        bool commit = false;
        std::string message_type;
        std::int64_t sample_rate = 0;
        bool well_formed = false;  // JSON object with a valid base64 string
        std::chrono::steady_clock::time_point received_at{};
    };
    struct SentText {
        std::string text;
        std::chrono::steady_clock::time_point at{};  // once written to the socket
    };
    struct Connection {
        std::string target;
        Headers headers;
        std::optional<std::string> header(std::string_view name) const;
        std::vector<AudioMessage> audio;
        std::vector<SentText> sent;  // scripted texts, session_started excluded
        std::vector<std::string> pongs;
        bool ended = false;
    };

    RealtimeSttPeer();
    explicit RealtimeSttPeer(HttpPeer::Tls tls);
    ~RealtimeSttPeer();
    RealtimeSttPeer(const RealtimeSttPeer&) = delete;
    RealtimeSttPeer& operator=(const RealtimeSttPeer&) = delete;

    // "ws://127.0.0.1:PORT/v1/speech-to-text/realtime" (wss with TLS).
    std::string url() const;
    std::string origin() const;  // "http://127.0.0.1:PORT" (https with TLS)

    // From now on an upgrade is accepted only when its `token` query value (percent-decoded)
    // passes `valid`; others are answered 401.
    void require_token(std::function<bool(const std::string&)> valid);

    // Scripts for the next connections, in order (appended to those not yet used).
    void script(std::vector<Script> scripts);

    // Acts on an open connection as soon as its next audio message arrives, whatever its script:
    // for a test that first has to learn which connection carries which audio.
    void send(std::size_t connection, Action action);

    // Every upgrade request seen, refused and stalled ones included.
    std::vector<Connection> connections() const;
    std::size_t connection_count() const;
    // Real-time bounded waits for what the client did.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_audio(std::size_t connection, std::size_t n,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_end(std::size_t connection, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A close frame as a server writes it (unmasked), for peers that write it by hand.
std::string close_frame(int code, std::string_view reason);

// Samples of a decoded audio message, as floats.
std::size_t total_samples(const std::vector<RealtimeSttPeer::AudioMessage>& messages);

}  // namespace tolvarin::peers
