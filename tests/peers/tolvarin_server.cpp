/*
 * Answers a client's HTTP calls from in-memory state, so tests can play through registration,
 * sign-in, speech sessions, page publishing and account meetings without a real backend. The
 * constructors register handlers on http_; a handler resolves the bearer token first where the
 * route needs a known device, then reads or changes the maps and vectors. Tests reach the same
 * state through the public setters and getters. One non-recursive mutex guards it all, so a helper
 * either takes the lock itself (device_of, email_of) or expects it held (owner_of), and mixing the
 * two up deadlocks or races. Test hooks run with the lock released.
 */
#include "tests/peers/tolvarin_server.hpp"

#include "core/uuid.hpp"

#include <cctype>

namespace tolvarin::peers {
namespace {

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply unknown_session() { return Reply::json(404, {{"error", "unknown session"}}); }
Reply used_up() { return Reply::json(402, {{"error", "minutes used up"}}); }

// The {id} of /api/v1/stt/sessions/{id}/...
std::string session_segment(const std::string& path) {
    constexpr std::string_view prefix = "/api/v1/stt/sessions/";
    // The path must start with the prefix, which the route patterns using this ensure.
    // "/api/v1/stt/sessions/stt-1/heartbeat" leaves "stt-1/heartbeat" and then "stt-1".
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
}

}  // namespace

FakeTolvarinServer::FakeTolvarinServer() {
    install_routes();
    install_page_routes();
    install_more_page_routes();
}

FakeTolvarinServer::FakeTolvarinServer(HttpPeer::Tls tls) : http_(std::move(tls)) {
    install_routes();
    install_page_routes();
    install_more_page_routes();
}

// Takes the lock itself, so handlers call it before locking mutex_. A missing token and an unknown
// one both give nullopt, which handlers turn into 401.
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
        // issued_ is a log that outlives forget_device, while devices_ decides what is accepted.
        // The empty value there means known but not signed in.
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
        // Changes no state: an e-mail is attached to a device only by sign_in().
        return Reply::empty(202);
    });
    http_.on("POST", api("auth/google"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        // The state value is new for each call and is not stored.
        return Reply::json(200, {{"url", http_.url("/auth/google/start?state=" + new_uuid_v4())}});
    });
    http_.on("POST", api("stt/token"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        auto body = json::parse(r.body);
        const std::string kind = body.ok() && body->is_object() ? body->value("kind", "") : "";
        if (kind != "realtime" && kind != "batch") return Reply::json(400, {{"error", "invalid body"}});
        std::lock_guard lock(mutex_);
        // Asking for a token needs a minute left but spends none; heartbeats do the spending. An
        // unset allowance skips the test.
        if (stt_minutes_ && *stt_minutes_ <= 0) return used_up();
        if (kind == "batch") {
            std::string token = "batch-" + new_uuid_v4();
            // Batch tokens are logged but tied to no session, so stt_token_valid answers false for
            // them.
            stt_tokens_.push_back(token);
            return Reply::json(200, {{"token", token}, {"sessionId", "batch"}, {"url", stt_batch_url_}});
        }
        std::string id;
        // A sessionId asks for a further token for a session that is still open; without one a new
        // session starts.
        if (body->contains("sessionId")) {
            id = (*body)["sessionId"].is_string() ? (*body)["sessionId"].get<std::string>() : "";
            auto it = stt_sessions_.find(id);
            if (it == stt_sessions_.end() || it->second.ended) return unknown_session();
        } else {
            // The order list never shrinks, so its size gives unique ids: "stt-1", "stt-2" and so
            // on. It also keeps the issue order, which the map would lose by sorting "stt-10"
            // before "stt-2".
            id = "stt-" + std::to_string(stt_session_order_.size() + 1);
            stt_session_order_.push_back(id);
            stt_sessions_[id] = SttSession{body->value("source", ""), false};
        }
        std::string token = "rt-" + new_uuid_v4();
        stt_tokens_.push_back(token);
        // The token points to its session instead of holding its own flag, so ending the session
        // invalidates all of its tokens at once.
        stt_token_session_[token] = id;
        return Reply::json(200, {{"token", token}, {"sessionId", id}, {"url", stt_url_}});
    });
    http_.on("POST", api("stt/sessions/*/heartbeat"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        std::lock_guard lock(mutex_);
        auto it = stt_sessions_.find(session_segment(r.path));
        if (it == stt_sessions_.end() || it->second.ended) return unknown_session();
        if (stt_minutes_) {
            // With one minute left, this heartbeat gets 200 and leaves 0; the next gets 402. The
            // session stays open then and can still be ended.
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
        // The entry is kept and marked, so a second end or a late heartbeat gets 404 while
        // stt_session_ended still reports true.
        it->second.ended = true;
        return Reply::json(200, {{"ok", true}});
    });
    // Removing a page's recording: the page must be the device's, an unknown one is 404.
    http_.on("DELETE", api("pages/*/audio"), [this](const RecordedRequest& r) {
        if (!device_of(r)) return unauthorized();
        std::lock_guard lock(mutex_);
        // Cuts off the 14-character prefix and the 6 characters of "/audio":
        // "/api/v1/pages/c1/audio" has 22, which leaves 2, "c1".
        const std::string id = r.path.substr(std::string_view("/api/v1/pages/").size(),
                                             r.path.size() - std::string_view("/api/v1/pages/").size() - 6);
        // page_audio_ is filled by add_page_audio alone, apart from the Page::audio that uploads
        // set. A second DELETE finds nothing and gets 404.
        if (page_audio_.erase(id) == 0) return Reply::json(404, {{"error", "not found"}});
        return Reply::empty(204);
    });
    http_.on("POST", api("auth/sign-out"), [this](const RecordedRequest& r) {
        auto token = device_of(r);
        if (!token) return unauthorized();
        std::lock_guard lock(mutex_);
        // Only the e-mail goes; the token stays accepted. From now on owner_of names the device as
        // owner, so pages published under the account are out of its reach until it signs in
        // again.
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
    // Also adds a token the server does not know, which makes it accepted from then on.
    devices_[token] = std::move(email);
}

std::optional<std::string> FakeTolvarinServer::email_of(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(token);
    // An unknown token and a device that is not signed in give the same nullopt; accepts() tells
    // them apart.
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

void FakeTolvarinServer::set_stt_batch_url(std::string url) {
    std::lock_guard lock(mutex_);
    stt_batch_url_ = std::move(url);
}

void FakeTolvarinServer::add_page_audio(std::string conversation_id) {
    std::lock_guard lock(mutex_);
    page_audio_.insert(std::move(conversation_id));
}

bool FakeTolvarinServer::has_page_audio(const std::string& conversation_id) const {
    std::lock_guard lock(mutex_);
    return page_audio_.contains(conversation_id);
}

void FakeTolvarinServer::set_stt_minutes(int minutes) {
    std::lock_guard lock(mutex_);
    // Zero or less blocks tokens and heartbeats at once. Once set, the allowance cannot become
    // unlimited again.
    stt_minutes_ = minutes;
}

bool FakeTolvarinServer::stt_token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = stt_token_session_.find(token);
    // at() cannot throw here: a token is bound only to a session already in the map, and sessions
    // are never erased.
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
    // An unknown id gives false, the same as a running session.
    return it != stt_sessions_.end() && it->second.ended;
}

// ---- meeting pages, web edits, audio, account meetings ----

namespace {

// One path segment as sent, percent-decoded.
std::string decode_segment(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Decodes only a '%' followed by two hex digits, so "a%20b" becomes "a b" while a cut-off
        // "%2" at the end stays as it is. The casts matter because isxdigit is undefined for
        // negative char values.
        if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(segment.substr(i + 1, 2)), nullptr, 16)));
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            out.push_back(segment[i]);
        }
    }
    return out;
}

// The decoded segment `index` of a path ("/api/v1/pages/{id}/audio": 3 is the id).
std::string segment_at(const std::string& path, std::size_t index) {
    std::size_t start = 1;
    // Each round moves past the next slash: for "/api/v1/pages/c1/audio" and index 3, start goes
    // 1, 5, 8, 14, where "c1" begins. The path must have that many segments, since a failed find
    // wraps start back to 0.
    for (std::size_t i = 0; i < index; ++i) start = path.find('/', start) + 1;
    std::size_t end = path.find('/', start);
    // Decoding comes after the split, so an escaped slash inside an id does not cut it short.
    return decode_segment(std::string_view(path).substr(start, end == std::string::npos ? end : end - start));
}

Reply error_reply(int status, const char* code) { return Reply::json(status, {{"error", code}}); }

}  // namespace

// Reads devices_ without locking. The account wins over the device, so devices signed in with the
// same e-mail share pages, and signing in changes which pages a device can reach.
std::optional<std::string> FakeTolvarinServer::owner_of(const RecordedRequest& request) const {
    auto token = request.bearer();
    if (!token) return std::nullopt;
    auto it = devices_.find(*token);
    if (it == devices_.end()) return std::nullopt;
    if (it->second) return "account:" + *it->second;
    return "device:" + *token;
}

// What the client gets to see of a page; the owner and the password are left out. A null webEditAt
// means no edit is waiting.
json::Value FakeTolvarinServer::remote_page(const Page& page) {
    return {{"localId", page.local_id},
            {"url", "https://tolvarin.test/p/" + page.slug},
            {"slug", page.slug},
            {"views", page.views},
            {"access", page.access},
            {"updatedAt", page.updated_at},
            {"webEditAt", page.web_edit_at ? json::Value(*page.web_edit_at) : json::Value(nullptr)}};
}

void FakeTolvarinServer::install_page_routes() {
    // Hands out a pointer into pages_, good only while the lock is held and until the vector grows
    // or shrinks.
    auto find = [this](const std::string& owner, const std::string& id) -> Page* {
        for (auto& page : pages_)
            if (page.owner == owner && page.local_id == id) return &page;
        return nullptr;
    };
    http_.on("PUT", api("pages/*"), [this, find](const RecordedRequest& r) {
        // put_page locks and unlocks by itself, so the lock must not be held here.
        Reply reply = put_page(r, find);
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = page_hook_;
        }
        // Runs on a copy taken under the lock, with the lock released, so the hook may call back
        // into this server, for example web_edit, without deadlocking.
        if (hook && reply.status == 200) hook(segment_at(r.path, 3));
        return reply;
    });
}

// Runs every check before the first write, so a refused PUT leaves the stored page, its waiting
// edit and the clock as they were. The order decides which error wins: a waiting web edit is
// reported before password or size problems.
Reply FakeTolvarinServer::put_page(const RecordedRequest& r, const std::function<Page*(const std::string&, const std::string&)>& find) {
    {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        auto body = json::parse(r.body);
        if (!body.ok() || !body->is_object() || !(*body)["title"].is_string() || !(*body)["markdown"].is_string() ||
            !(*body)["data"].is_object() || !(*body)["access"].is_string())
            return error_reply(400, "invalid page");
        std::string id = segment_at(r.path, 3);
        std::string access = (*body)["access"].get<std::string>();
        if (access != "link" && access != "password" && access != "private") return error_reply(400, "invalid access");
        Page* page = find(*owner, id);
        // A waiting web edit blocks the PUT until the client names its exact time. With
        // web_edit_at 500, ackWebEdit 500 passes; 499, a string or no value gets 409 with the
        // edit, so the client can merge it and retry.
        if (page && page->web_edit_at) {
            auto ack = body->find("ackWebEdit");
            if (ack == body->end() || !ack->is_number_integer() || ack->get<std::int64_t>() != *page->web_edit_at)
                return Reply::json(409, {{"webEdit", {{"at", *page->web_edit_at}, {"notes", page->web_edit_notes}}}});
        }
        std::optional<std::string> password;
        if (auto given = body->find("password"); given != body->end() && given->is_string())
            password = given->get<std::string>();
        // A given password needs at least 4 bytes. Leaving it out is fine only if the page already
        // has one, so a new page, or one that was open until now, must bring it.
        if (access == "password") {
            if (password && password->size() < 4) return error_reply(400, "password is too short");
            if (!password && !(page && page->password)) return error_reply(400, "password required");
        }
        // Counts bytes of the markdown plus the data in compact form; a page exactly at the limit
        // passes.
        if ((*body)["markdown"].get<std::string>().size() + json::compact((*body)["data"]).size() > page_limit_)
            return error_reply(413, "page is too large");
        if (!page) {
            pages_.push_back(Page{});
            page = &pages_.back();
            page->owner = *owner;
            page->local_id = id;
            // The count can repeat after a DELETE, so the random part keeps slugs apart. Later
            // PUTs leave the slug alone, and the page's address with it.
            page->slug = "s" + std::to_string(pages_.size()) + "-" + new_uuid_v4().substr(0, 8);
        }
        page->title = (*body)["title"].get<std::string>();
        page->markdown = (*body)["markdown"].get<std::string>();
        page->data = (*body)["data"];
        page->access = access;
        // Leaving password access forgets the password, so coming back needs a new one. Within
        // password access, a PUT without one keeps the old.
        if (access != "password") page->password.reset();
        else if (password) page->password = password;
        // Reached only with no edit waiting or with the right acknowledgement, so clearing it
        // loses nothing unseen.
        page->web_edit_at.reset();
        // A counter, not the real time: the first PUT gets 1700000000001, and each later one is
        // larger, so the order of updates is certain.
        page->updated_at = ++page_clock_;
        page->device = *r.bearer();
        return Reply::json(200, remote_page(*page));
    }
}

void FakeTolvarinServer::install_more_page_routes() {
    auto find = [this](const std::string& owner, const std::string& id) -> Page* {
        for (auto& page : pages_)
            if (page.owner == owner && page.local_id == id) return &page;
        return nullptr;
    };
    http_.on("GET", api("pages"), [this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        json::Value list = json::Value::array();
        for (const auto& page : pages_)
            if (page.owner == *owner) list.push_back(remote_page(page));
        return Reply::json(200, list);
    });
    http_.on("DELETE", api("pages/*"), [this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        std::string id = segment_at(r.path, 3);
        // Matches the owner too, so another owner's page with the same id survives and the caller
        // gets 404. Uploaded audio goes with its page.
        auto gone = std::erase_if(pages_, [&](const Page& p) { return p.owner == *owner && p.local_id == id; });
        return Reply::empty(gone ? 204 : 404);
    });
    http_.on("GET", api("pages/*/web-edit"), [this, find](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        Page* page = find(*owner, segment_at(r.path, 3));
        if (!page) return Reply::empty(404);
        // 204 means the page exists without a waiting edit, 404 that there is no such page.
        // Reading does not clear the edit; a PUT that acknowledges it does.
        if (!page->web_edit_at) return Reply::empty(204);
        return Reply::json(200, {{"at", *page->web_edit_at}, {"notes", page->web_edit_notes}});
    });
    http_.on("PUT", api("pages/*/audio"), [this, find](const RecordedRequest& r) {
        std::string id = segment_at(r.path, 3);
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            auto owner = owner_of(r);
            // Audio needs an account: a known device that is not signed in gets 401 as well.
            if (!owner || !owner->starts_with("account:")) return unauthorized();
            Page* page = find(*owner, id);
            if (!page) return error_reply(404, "no page");
            if (r.header("Content-Type") != "audio/mp4") return error_reply(415, "unsupported audio");
            // The quota is compared with this one upload, not with a running total.
            if (audio_quota_ && r.body.size() > *audio_quota_) return error_reply(413, "quota exceeded");
            page->audio = r.body;
            auto duration = r.header("x-duration-ms");
            // An upload without the header clears the duration of the former recording.
            page->audio_duration_ms = duration ? std::optional<std::int64_t>(std::stoll(*duration)) : std::nullopt;
            hook = audio_hook_;
        }
        // Called on a copy and after unlocking, as for pages; refused uploads have returned before
        // this.
        if (hook) hook(id);
        return Reply::json(200, {{"ok", true}});
    });
    http_.on("GET", api("account/meetings"), [this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        json::Value list = json::Value::array();
        if (!owner->starts_with("account:")) return Reply::json(200, list);
        // Drops the 8 characters of "account:" to get the key of account_meetings_.
        std::string email = owner->substr(8);
        for (const auto& page : pages_) {
            if (page.owner != *owner) continue;
            // Pages count in milliseconds and this list in seconds, as RemoteMeeting does:
            // 1700000000001 becomes 1700000000.
            json::Value item = {{"slug", page.slug}, {"title", page.title}, {"updatedAt", page.updated_at / 1000},
                                {"device", page.device == *r.bearer() ? "This device" : "Another device"}};
            // The local id is given only to the device that last uploaded the page; others have to
            // go by the slug.
            if (page.device == *r.bearer()) item["localId"] = page.local_id;
            list.push_back(item);
        }
        // operator[] adds an empty list for an account without meetings, so even this read needs
        // the lock.
        for (const auto& meeting : account_meetings_[email])
            list.push_back({{"slug", meeting.slug}, {"title", meeting.title}, {"updatedAt", meeting.updated_at},
                            {"device", meeting.device}});
        return Reply::json(200, list);
    });
    http_.on("GET", api("account/meetings/*"), [this](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto owner = owner_of(r);
        if (!owner) return unauthorized();
        if (!owner->starts_with("account:")) return error_reply(404, "not found");
        std::string slug = segment_at(r.path, 4);
        for (const auto& meeting : account_meetings_[owner->substr(8)])
            if (meeting.slug == slug)
                return Reply::json(200, {{"slug", meeting.slug},
                                         {"title", meeting.title},
                                         {"updatedAt", meeting.updated_at},
                                         {"meeting", {{"notes", meeting.notes}, {"transcript", meeting.transcript}}}});
        return error_reply(404, "not found");
    });
}

std::optional<FakeTolvarinServer::Page> FakeTolvarinServer::page(const std::string& local_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& page : pages_)
        if (page.local_id == local_id) return page;
    return std::nullopt;
}

std::vector<FakeTolvarinServer::Page> FakeTolvarinServer::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

void FakeTolvarinServer::web_edit(const std::string& local_id, std::int64_t at, std::string notes) {
    std::lock_guard lock(mutex_);
    for (auto& page : pages_)
        if (page.local_id == local_id) {
            // Marks every page with this id, whoever owns it, hence the copied notes. Markdown and
            // updated_at stay, so the edit shows only through webEditAt, the web-edit route and
            // the 409.
            page.web_edit_at = at;
            page.web_edit_notes = notes;
        }
}

void FakeTolvarinServer::set_views(const std::string& local_id, std::int64_t views) {
    std::lock_guard lock(mutex_);
    for (auto& page : pages_)
        if (page.local_id == local_id) page.views = views;
}

void FakeTolvarinServer::set_audio_quota(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    audio_quota_ = bytes;
}

void FakeTolvarinServer::on_audio(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    // Replaces the former hook; an empty function turns it off.
    audio_hook_ = std::move(hook);
}

void FakeTolvarinServer::on_page(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    page_hook_ = std::move(hook);
}

void FakeTolvarinServer::set_page_limit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    page_limit_ = bytes;
}

void FakeTolvarinServer::add_account_meeting(const std::string& email, RemoteMeeting meeting) {
    std::lock_guard lock(mutex_);
    // The e-mail must equal the one given to sign_in, as the lookup is an exact match. Meetings
    // are listed in the order added, after the account's own pages.
    account_meetings_[email].push_back(std::move(meeting));
}

}  // namespace tolvarin::peers
