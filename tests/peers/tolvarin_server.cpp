#include "tests/peers/tolvarin_server.hpp"

#include "core/uuid.hpp"

namespace tolvarin::peers {
namespace {

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply unknown_session() { return Reply::json(404, {{"error", "unknown session"}}); }
Reply used_up() { return Reply::json(402, {{"error", "minutes used up"}}); }

// The {id} of /api/v1/stt/sessions/{id}/...
std::string session_segment(const std::string& path) {
    constexpr std::string_view prefix = "/api/v1/stt/sessions/";
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
}

}  // namespace

FakeTolvarinServer::FakeTolvarinServer() { install_routes(); }

FakeTolvarinServer::FakeTolvarinServer(HttpPeer::Tls tls) : http_(std::move(tls)) { install_routes(); }

std::optional<std::string> FakeTolvarinServer::device_of(const RecordedRequest& request) const {
    auto token = request.bearer();
    std::lock_guard lock(mutex_);
    if (!token || !devices_.contains(*token)) return std::nullopt;
    return token;
}

void FakeTolvarinServer::install_routes() {
    http_.on("POST", api("devices"), [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        if (refuse_registrations_) return unauthorized();
        std::string token = "dev-" + new_uuid_v4();
        issued_.push_back(token);
        devices_[token] = std::nullopt;
        return Reply::json(201, {{"token", token}});
    });
    http_.on("GET", api("auth/me"), [this](const RecordedRequest& r) {
        auto token = device_of(r);
        if (!token) return unauthorized();
        auto email = email_of(*token);
        return Reply::json(200, {{"email", email ? json::Value(*email) : json::Value(nullptr)}});
    });
    http_.on("POST", api("auth/email"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        auto body = json::parse(r.body);
        if (!body.ok() || !body->is_object() || !(*body)["email"].is_string() ||
            (*body)["email"].get<std::string>().find('@') == std::string::npos)
            return Reply::json(400, {{"error", "invalid email"}});
        return Reply::empty(202);
    });
    http_.on("POST", api("auth/google"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        return Reply::json(200, {{"url", http_.url("/auth/google/start?state=" + new_uuid_v4())}});
    });
    http_.on("POST", api("stt/token"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        auto body = json::parse(r.body);
        if (!body.ok() || !body->is_object() || body->value("kind", "") != "realtime")
            return Reply::json(400, {{"error", "invalid body"}});
        std::lock_guard lock(mutex_);
        if (stt_minutes_ && *stt_minutes_ <= 0) return used_up();
        std::string id;
        if (body->contains("sessionId")) {
            id = (*body)["sessionId"].is_string() ? (*body)["sessionId"].get<std::string>() : "";
            auto it = stt_sessions_.find(id);
            if (it == stt_sessions_.end() || it->second.ended) return unknown_session();
        } else {
            id = "stt-" + std::to_string(stt_session_order_.size() + 1);
            stt_session_order_.push_back(id);
            stt_sessions_[id] = SttSession{body->value("source", ""), false};
        }
        std::string token = "rt-" + new_uuid_v4();
        stt_tokens_.push_back(token);
        stt_token_session_[token] = id;
        return Reply::json(200, {{"token", token}, {"sessionId", id}, {"url", stt_url_}});
    });
    http_.on("POST", api("stt/sessions/*/heartbeat"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        std::lock_guard lock(mutex_);
        auto it = stt_sessions_.find(session_segment(r.path));
        if (it == stt_sessions_.end() || it->second.ended) return unknown_session();
        if (stt_minutes_) {
            if (*stt_minutes_ <= 0) return used_up();
            --*stt_minutes_;
        }
        return Reply::json(200, {{"ok", true}});
    });
    http_.on("POST", api("stt/sessions/*/end"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        std::lock_guard lock(mutex_);
        auto it = stt_sessions_.find(session_segment(r.path));
        if (it == stt_sessions_.end() || it->second.ended) return unknown_session();
        it->second.ended = true;
        return Reply::json(200, {{"ok", true}});
    });
    http_.on("POST", api("auth/sign-out"), [this](const RecordedRequest& r) {
        auto token = device_of(r);
        if (!token) return unauthorized();
        std::lock_guard lock(mutex_);
        devices_[*token] = std::nullopt;
        return Reply::empty(204);
    });
}

std::vector<std::string> FakeTolvarinServer::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

bool FakeTolvarinServer::accepts(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return devices_.contains(token);
}

void FakeTolvarinServer::forget_device(const std::string& token) {
    std::lock_guard lock(mutex_);
    devices_.erase(token);
}

void FakeTolvarinServer::forget_all_devices() {
    std::lock_guard lock(mutex_);
    devices_.clear();
}

void FakeTolvarinServer::sign_in(const std::string& token, std::string email) {
    std::lock_guard lock(mutex_);
    devices_[token] = std::move(email);
}

std::optional<std::string> FakeTolvarinServer::email_of(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(token);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

void FakeTolvarinServer::refuse_registrations(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_registrations_ = refuse;
}

void FakeTolvarinServer::set_stt_url(std::string url) {
    std::lock_guard lock(mutex_);
    stt_url_ = std::move(url);
}

void FakeTolvarinServer::set_stt_minutes(int minutes) {
    std::lock_guard lock(mutex_);
    stt_minutes_ = minutes;
}

bool FakeTolvarinServer::stt_token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = stt_token_session_.find(token);
    return it != stt_token_session_.end() && !stt_sessions_.at(it->second).ended;
}

std::vector<std::string> FakeTolvarinServer::stt_tokens() const {
    std::lock_guard lock(mutex_);
    return stt_tokens_;
}

std::vector<std::string> FakeTolvarinServer::stt_sessions() const {
    std::lock_guard lock(mutex_);
    return stt_session_order_;
}

bool FakeTolvarinServer::stt_session_ended(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = stt_sessions_.find(id);
    return it != stt_sessions_.end() && it->second.ended;
}

}  // namespace tolvarin::peers
