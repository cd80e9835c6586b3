#pragma once
// Metered speech recognition through Tolvarin Cloud: the state one recognition stream shares
// between its connections, its heartbeat and its end call, and the server calls behind them
// (stt/token, stt/sessions/{id}/heartbeat, stt/sessions/{id}/end).
//
// The calls block the calling thread (CloudClient::request): run them on the blocking pool.

#include "cloud/cloud.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::cloud {

inline constexpr std::string_view kSttUsedUpText = "This month's Tolvarin Cloud recognition minutes are used up.";

class CloudSttSession {
public:
    // `label`: "mic", "system" or "dictation", sent as `source` when a new session is asked for.
    CloudSttSession(CloudClient client, std::string label,
                    std::chrono::milliseconds heartbeat_period = std::chrono::seconds(60))
        : client_(std::move(client)), label_(std::move(label)), heartbeat_period_(heartbeat_period) {}

    const CloudClient& client() const { return client_; }
    const std::string& label() const { return label_; }
    std::chrono::milliseconds heartbeat_period() const { return heartbeat_period_; }

    // The session the last token belongs to. Each call holds the lock for one copy, store or
    // take, never across a request.
    std::optional<std::string> session_id() const;
    void set_session_id(std::string id);
    void clear_session_id();
    std::optional<std::string> take_session_id();

private:
    CloudClient client_;
    std::string label_;
    std::chrono::milliseconds heartbeat_period_;
    mutable std::mutex mutex_;
    std::optional<std::string> session_id_;
};

// The answer of stt/token.
struct SttToken {
    std::string token;       // presented by the recognition connection
    std::string session_id;  // the cloud session it belongs to
    std::string url;         // where to connect with it
};

// Bodies of stt/token, members in alphabetical order.
json::Value new_realtime_session_body(std::string_view label);  // {"kind":"realtime","source":…}
json::Value resume_realtime_session_body(std::string_view session_id);  // {"kind":"realtime","sessionId":…}
json::Value batch_session_body(std::uint64_t duration_secs);  // {"durationSecs":N,"kind":"batch"}, N ≥ 1

// POST stt/token. An answer without the three text members is the transient unexpected-answer
// error; cloud errors come back as they are.
CloudResult<SttToken> fetch_stt_token(const CloudClient& client, const json::Value& body,
                                      const net::CancelToken* cancel = nullptr);

// Takes the stored session id and tells the server the session is over. Never fails its caller:
// a refusal or a transient failure is logged once, nothing is retried.
void end_cloud_stt_session(CloudSttSession& session);

// stt/sessions/{id}/{action} with the id percent-encoded as one path segment.
std::string session_path(std::string_view session_id, std::string_view action);

}  // namespace tolvarin::cloud
