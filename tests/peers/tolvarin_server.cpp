#include "tests/peers/tolvarin_server.hpp"

#include "core/uuid.hpp"

namespace tolvarin::peers {
namespace {

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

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

}  // namespace tolvarin::peers
