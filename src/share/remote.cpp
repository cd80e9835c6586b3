// Meetings of the account uploaded from any device: the list, and importing one as a local meeting.

#include "share/remote.hpp"

#include "core/json_record.hpp"

#include <limits>

namespace tolvarin::share {
namespace {

// Fetches the account's meetings from the server, checks their JSON strictly and turns one of them
// into a local conversation. The two account_ functions run their endpoint call through
// authorised_call(), which supplies the token, and the endpoint call passes the parsed body to a
// reader. A reader answers nullopt at the first missing or mistyped required value, and the
// endpoint call turns that into the unexpected-answer error, so partly read data reaches neither
// the caller nor the database.
AppError unexpected_answer() { return AppError::message(std::string(kUnexpectedAnswerText)); }

// Absent, null and non-string values all give nullopt, so a caller that must tell absent from
// malformed looks the key up itself first.
std::optional<std::string> text_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> int_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // is_number_integer() is true for unsigned values too: 9223372036854775808, one above the
    // int64 maximum, would turn negative in the conversion below, so it is rejected. A float such
    // as 5.0 has already failed above.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<RemoteMeeting> read_meeting(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto slug = text_at(v, "slug");
    auto title = text_at(v, "title");
    auto updated = int_at(v, "updatedAt");
    auto device = text_at(v, "device");
    if (!slug || !title || !updated || !device) return std::nullopt;
    RemoteMeeting meeting{std::move(*slug), std::move(*title), *updated, std::move(*device), std::nullopt};
    if (auto it = v.find("localId"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        meeting.local_id = it->get<std::string>();
    }
    return meeting;
}

// An optional key: absent is `fallback`, present must have the type.
template <class T, class Check>
bool optional_at(const json::Value& object, const char* key, T& out, Check check) {
    // A null value counts as present, so with a string check it fails instead of giving the
    // fallback.
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!check(*it)) return false;
    out = it->get<T>();
    return true;
}

// Reads one transcript line. No key is required, so {} gives a default ImportLine, while one
// mistyped key discards the line and makes read_full() discard the whole meeting.
std::optional<db::ImportLine> read_line(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    db::ImportLine line;
    auto is_text = [](const json::Value& x) { return x.is_string(); };
    if (!optional_at(v, "text", line.text, is_text) || !optional_at(v, "source", line.source, is_text)) return std::nullopt;
    // int_at() answers nullopt for an absent key as well as a bad one, so presence is tested
    // first: a missing offsetMs keeps the default, while "12" as text rejects the line.
    if (auto it = v.find("offsetMs"); it != v.end()) {
        auto offset = int_at(v, "offsetMs");
        if (!offset) return std::nullopt;
        line.offset_ms = *offset;
    }
    if (auto it = v.find("cleanText"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        line.clean_text = it->get<std::string>();
    }
    if (auto it = v.find("fixes"); it != v.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& fix : *it) {
            if (!fix.is_object()) return std::nullopt;
            auto from = text_at(fix, "from");
            auto to = text_at(fix, "to");
            if (!from || !to) return std::nullopt;
            line.fixes.push_back(db::Fix{std::move(*from), std::move(*to)});
        }
    }
    if (auto it = v.find("doubtful"); it != v.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& word : *it) {
            if (!word.is_string()) return std::nullopt;
            line.doubtful.push_back(word.get<std::string>());
        }
    }
    return line;
}

// The slug, title and time sit at the top level, while notes and transcript come from the nested
// "meeting" object. That object must exist but may be empty, which gives empty notes and no lines.
std::optional<RemoteMeetingFull> read_full(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto slug = text_at(v, "slug");
    auto title = text_at(v, "title");
    auto updated = int_at(v, "updatedAt");
    auto data = v.find("meeting");
    if (!slug || !title || !updated || data == v.end() || !data->is_object()) return std::nullopt;
    RemoteMeetingFull full{std::move(*slug), std::move(*title), *updated, {}, {}};
    if (!optional_at(*data, "notes", full.notes, [](const json::Value& x) { return x.is_string(); }))
        return std::nullopt;
    if (auto it = data->find("transcript"); it != data->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& item : *it) {
            auto line = read_line(item);
            if (!line) return std::nullopt;
            full.transcript.push_back(std::move(*line));
        }
    }
    return full;
}

}  // namespace

// Supplies the key and member pairs for json::record_object(); the keys match those read_meeting()
// accepts.
template <class F>
void fields(const RemoteMeeting& r, F&& f) {
    f("slug", r.slug);
    f("title", r.title);
    f("updatedAt", r.updated_at);
    f("device", r.device);
    f("localId", r.local_id);
}

json::Value RemoteMeeting::to_json() const { return json::record_object(*this); }

Outcome<std::vector<RemoteMeeting>> list_remote_meetings(const ServerClient& server, std::string_view token) {
    auto answer = exchange(server, net::Request::get(server.endpoint("account/meetings")).bearer(token));
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    // A 401 stays Unauthorised through refusal(), so authorised_call() can tell it from an
    // ordinary error.
    if (res.status != 200) return refusal<std::vector<RemoteMeeting>>(res.status, res.body);
    auto parsed = json::parse(res.body);
    if (!parsed.ok() || !parsed->is_array()) return unexpected_answer();
    std::vector<RemoteMeeting> meetings;
    for (const auto& item : *parsed) {
        auto meeting = read_meeting(item);
        // One unreadable element fails the whole list rather than silently shortening it.
        if (!meeting) return unexpected_answer();
        meetings.push_back(std::move(*meeting));
    }
    return meetings;
}

Outcome<RemoteMeetingFull> fetch_remote_meeting(const ServerClient& server, std::string_view token,
                                                std::string_view slug) {
    auto answer =
        exchange(server, net::Request::get(server.endpoint(path_of({"account", "meetings", slug}))).bearer(token));
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status != 200) return refusal<RemoteMeetingFull>(res.status, res.body);
    auto parsed = json::parse(res.body);
    if (!parsed.ok()) return unexpected_answer();
    auto full = read_full(*parsed);
    if (!full) return unexpected_answer();
    return std::move(*full);
}

Result<json::Value> account_remote_meetings(const ServerClient& server, DeviceTokenStore& store) {
    auto meetings = TRY(authorised_call<std::vector<RemoteMeeting>>(
        server, store, [&](const std::string& token) { return list_remote_meetings(server, token); }));
    json::Value list = json::Value::array();
    for (const auto& meeting : meetings) list.push_back(meeting.to_json());
    return list;
}

Result<std::string> account_import_meeting(db::Db& db, const ServerClient& server, DeviceTokenStore& store,
                                           std::string_view slug) {
    // The local lookup comes first, so importing a slug again returns the earlier conversation
    // without a request, even when the server cannot be reached. Later changes on the server are
    // not picked up.
    if (auto earlier = TRY(db.import_for_slug(slug))) return std::move(*earlier);
    auto full = TRY(authorised_call<RemoteMeetingFull>(
        server, store, [&](const std::string& token) { return fetch_remote_meeting(server, token, slug); }));
    // Passes the slug the caller gave, not full.slug, so the database gets the same key the lookup
    // above searches by.
    return db.import_meeting(slug, full.title, full.updated_at, full.notes, full.transcript);
}

}  // namespace tolvarin::share
