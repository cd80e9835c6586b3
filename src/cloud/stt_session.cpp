// Metered speech recognition through Tolvarin Cloud: the session shared by a stream's connections.

#include "cloud/stt_session.hpp"

#include "core/log.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvarin::cloud {

// Keeps the id of the current cloud recognition session behind a mutex and makes the server calls
// that open and end such a session. A caller builds one of the three bodies, passes it to
// fetch_stt_token and gets the token, session id and address back; storing the id in the
// CloudSttSession is left to the caller. end_cloud_stt_session later takes that id out and reports
// the end.
std::optional<std::string> CloudSttSession::session_id() const {
    std::lock_guard lock(mutex_);
    return session_id_;
}

void CloudSttSession::set_session_id(std::string id) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(id);
}

void CloudSttSession::clear_session_id() {
    std::lock_guard lock(mutex_);
    session_id_.reset();
}

std::optional<std::string> CloudSttSession::take_session_id() {
    std::lock_guard lock(mutex_);
    // Reads and empties under one lock, so of two concurrent callers only one gets the id.
    return std::exchange(session_id_, std::nullopt);
}

json::Value new_realtime_session_body(std::string_view label) {
    json::Value body = json::Value::object();
    body["kind"] = "realtime";
    body["source"] = std::string(label);
    return body;
}

// Names the existing session in place of a source, which is sent only when a new one is asked for.
json::Value resume_realtime_session_body(std::string_view session_id) {
    json::Value body = json::Value::object();
    body["kind"] = "realtime";
    body["sessionId"] = std::string(session_id);
    return body;
}

json::Value batch_session_body(std::uint64_t duration_secs) {
    json::Value body = json::Value::object();
    // A clip of 0 seconds is sent as 1; 90 stays 90.
    body["durationSecs"] = std::max<std::uint64_t>(duration_secs, 1);
    body["kind"] = "batch";
    return body;
}

std::string session_path(std::string_view session_id, std::string_view action) {
    return fmt::format("stt/sessions/{}/{}", net::encode_query_value(session_id), action);
}

CloudResult<SttToken> fetch_stt_token(const CloudClient& client, const json::Value& body,
                                      const net::CancelToken* cancel) {
    auto answer = client.request("POST", "stt/token", body, cancel);
    if (auto* error = std::get_if<CloudError>(&answer)) return *error;
    const json::Value& value = std::get<json::Value>(answer);
    auto text = [&value](const char* key) -> const json::Value* {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    // These checks also guard the lookups below: operator[] on a const JSON object requires the
    // key to exist.
    if (!value.is_object() || !text("token") || !text("sessionId") || !text("url"))
        return CloudError{CloudError::Kind::Failed, std::string(kUnexpectedText)};
    return SttToken{value["token"].get<std::string>(), value["sessionId"].get<std::string>(),
                    value["url"].get<std::string>()};
}

void end_cloud_stt_session(CloudSttSession& session) {
    // Taken before the request, so a second call finds nothing to end. The id is not put back if
    // the request fails.
    auto id = session.take_session_id();
    if (!id) return;
    auto answer = session.client().request("POST", session_path(*id, "end"));
    auto* error = std::get_if<CloudError>(&answer);
    // A used-up allowance is not logged as a failure to end; its message would be empty anyway.
    if (!error || error->kind == CloudError::Kind::PaymentRequired) return;
    log::warn(kLogTarget, "tolvarin cloud session {} not ended: {}", *id, error->message);
}

}  // namespace tolvarin::cloud
