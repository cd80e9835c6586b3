#pragma once
// A loopback fake of the Tolvarin server's account API under /api/v1/: devices and their
// tokens, sign-in by e-mail link or Google, sign-out and auth/me. Test hooks sign a device in
// or make the server forget devices; http() gives the request log and per-route scripting
// (queue/script with patterns such as FakeTolvarinServer::api("auth/google")), and lets later
// suites add routes (pages, audio, meetings...).

#include "tests/peers/http_peer.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvarin::peers {

class FakeTolvarinServer {
public:
    FakeTolvarinServer();
    explicit FakeTolvarinServer(HttpPeer::Tls tls);

    // The value for the setting server.url ("http://127.0.0.1:PORT").
    std::string url() const { return http_.url(); }
    // "/api/v1/" + path: the path pattern of an endpoint.
    static std::string api(std::string_view path) { return "/api/v1/" + std::string(path); }
    HttpPeer& http() { return http_; }
    const HttpPeer& http() const { return http_; }

    // Every token issued by POST devices, oldest first.
    std::vector<std::string> issued_tokens() const;
    bool accepts(const std::string& token) const;
    // The server stops accepting the token (calls with it are answered 401).
    void forget_device(const std::string& token);
    void forget_all_devices();
    // As if the device had followed a sign-in link: auth/me then answers this address.
    void sign_in(const std::string& token, std::string email);
    std::optional<std::string> email_of(const std::string& token) const;
    // Refuse every registration with 401.
    void refuse_registrations(bool refuse);

    // Speech recognition (POST stt/token, stt/sessions/{id}/heartbeat, stt/sessions/{id}/end).
    // Each token belongs to one session; an ended session's tokens stop being valid. Every
    // heartbeat uses one minute of the allowance; with none left, tokens and heartbeats get 402.
    void set_stt_url(std::string url);  // the realtime address answered with each token
    void set_stt_minutes(int minutes);  // the allowance (unlimited until set)
    // Batch recognition tokens ({"kind":"batch","durationSecs":N}) answer this address.
    void set_stt_batch_url(std::string url);

    // Page recordings (DELETE pages/{id}/audio: 204 when held, else 404).
    void add_page_audio(std::string conversation_id);
    bool has_page_audio(const std::string& conversation_id) const;
    bool stt_token_valid(const std::string& token) const;
    std::vector<std::string> stt_tokens() const;       // recognition tokens issued, oldest first
    std::vector<std::string> stt_sessions() const;     // session ids issued, oldest first
    bool stt_session_ended(const std::string& id) const;

    // ---- meeting pages, web edits, audio, account meetings ----
    // Pages belong to the signed-in account of the calling device, else to the device itself,
    // and are addressed by the conversation id they were published from.
    struct Page {
        std::string owner;  // "account:{email}" or "device:{token}"
        std::string local_id;
        std::string slug;
        std::string title;
        std::string markdown;
        std::string access;
        std::optional<std::string> password;  // what the server keeps; a PUT without one keeps it
        json::Value data;
        std::int64_t views = 0;
        std::int64_t updated_at = 0;
        std::optional<std::int64_t> web_edit_at;  // waiting until a PUT acknowledges it
        std::string web_edit_notes;
        std::optional<std::string> audio;
        std::optional<std::int64_t> audio_duration_ms;
        std::string device;  // the token of the device that uploaded it
    };
    // The page of a conversation, whoever owns it.
    std::optional<Page> page(const std::string& local_id) const;
    std::vector<Page> pages() const;
    // The owner edits the notes in the web cabinet at `at`.
    void web_edit(const std::string& local_id, std::int64_t at, std::string notes);
    void set_views(const std::string& local_id, std::int64_t views);
    // Audio uploads larger than this get 413.
    void set_audio_quota(std::size_t bytes);
    // Called inside the audio upload, before the answer goes out.
    void on_audio(std::function<void(const std::string& local_id)> hook);
    // Called after a PUT stored a page, before the answer goes out.
    void on_page(std::function<void(const std::string& local_id)> hook);
    // Pages larger than this (markdown and data) get "page is too large".
    void set_page_limit(std::size_t bytes);
    // A meeting another device of the account `email` uploaded (account/meetings).
    struct RemoteMeeting {
        std::string slug;
        std::string title;
        std::int64_t updated_at = 0;  // seconds
        std::string device;
        std::string notes;
        json::Value transcript = json::Value::array();
    };
    void add_account_meeting(const std::string& email, RemoteMeeting meeting);

private:
    void install_routes();
    void install_page_routes();
    void install_more_page_routes();
    Reply put_page(const RecordedRequest& r, const std::function<Page*(const std::string&, const std::string&)>& find);
    std::optional<std::string> owner_of(const RecordedRequest& request) const;  // lock held
    static json::Value remote_page(const Page& page);
    // The device of the request's bearer token, when the server knows it.
    std::optional<std::string> device_of(const RecordedRequest& request) const;

    HttpPeer http_;
    mutable std::mutex mutex_;
    std::vector<std::string> issued_;
    std::map<std::string, std::optional<std::string>> devices_;  // token -> signed-in e-mail
    bool refuse_registrations_ = false;

    struct SttSession {
        std::string source;
        bool ended = false;
    };
    std::string stt_url_;
    std::string stt_batch_url_;
    std::set<std::string> page_audio_;
    std::optional<int> stt_minutes_;
    std::vector<std::string> stt_session_order_;
    std::map<std::string, SttSession> stt_sessions_;
    std::vector<std::string> stt_tokens_;
    std::map<std::string, std::string> stt_token_session_;  // token -> session id

    std::vector<Page> pages_;
    std::int64_t page_clock_ = 1'700'000'000'000;
    std::optional<std::size_t> audio_quota_;
    std::size_t page_limit_ = 1'000'000;
    std::function<void(const std::string&)> audio_hook_;
    std::function<void(const std::string&)> page_hook_;
    std::map<std::string, std::vector<RemoteMeeting>> account_meetings_;  // email -> meetings
};

}  // namespace tolvarin::peers
