// Publishing one meeting as a page of the Tolvarin server, taking over notes edited on the web
// first.

#include "share/publish.hpp"

#include "core/log.hpp"
#include "core/time_format.hpp"
#include "meeting/markdown.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolvarin::share {
namespace {

AppError unexpected_answer() { return AppError::message(std::string(kUnexpectedAnswerText)); }

bool is_int64(const json::Value& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
        return true;
    }
    return false;
}

std::string clock_text(std::int64_t offset_ms) {
    return fmt::format("{:02}:{:02}", offset_ms / 60'000, offset_ms / 1'000 % 60);
}

// Upserts the row of a publication; a republication keeps its first published_at.
Status store_share(db::Db& db, std::string_view conversation_id, const RemotePage& page, bool include_transcript) {
    std::int64_t now = db.now_ms();
    return db.with_conn([&](db::Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO shares (conversation_id, slug, url, access, include_transcript, published_at, updated_at, "
            "views) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) ON CONFLICT(conversation_id) DO UPDATE SET "
            "slug = excluded.slug, url = excluded.url, access = excluded.access, "
            "include_transcript = excluded.include_transcript, updated_at = excluded.updated_at, views = excluded.views",
            conversation_id, page.slug, page.url, db::to_text(page.access), static_cast<std::int64_t>(include_transcript),
            now, page.views));
        return {};
    });
}

}  // namespace

std::optional<ShareAccess> read_share_access(const json::Value& value) {
    std::string word;
    if (value.is_string()) {
        word = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = value.begin().key();
    } else {
        return std::nullopt;
    }
    if (word == "link") return ShareAccess::Link;
    if (word == "password") return ShareAccess::Password;
    if (word == "private") return ShareAccess::Private;
    return std::nullopt;
}

std::optional<RemotePage> RemotePage::deserialize(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = value.find(key);
        if (it == value.end() || !is_int64(*it)) return std::nullopt;
        return it->get<std::int64_t>();
    };
    RemotePage page;
    auto local_id = text("localId");
    auto url = text("url");
    auto slug = text("slug");
    auto views = integer("views");
    auto updated_at = integer("updatedAt");
    auto access_it = value.find("access");
    if (!local_id || !url || !slug || !views || !updated_at || access_it == value.end()) return std::nullopt;
    auto access = read_share_access(*access_it);
    if (!access) return std::nullopt;
    if (auto it = value.find("webEditAt"); it != value.end() && !it->is_null()) {
        if (!is_int64(*it)) return std::nullopt;
        page.web_edit_at = it->get<std::int64_t>();
    }
    page.local_id = std::move(*local_id);
    page.url = std::move(*url);
    page.slug = std::move(*slug);
    page.views = *views;
    page.access = *access;
    page.updated_at = *updated_at;
    return page;
}

json::Value PageRequest::body() const {
    json::Value out = json::Value::object();
    out["title"] = title;
    out["markdown"] = markdown;
    out["access"] = db::to_text(access);
    out["data"] = data;
    if (password && !password->empty()) out["password"] = *password;
    if (ack_web_edit) out["ackWebEdit"] = *ack_web_edit;
    return out;
}

PageRequest page_request(std::string_view title, std::string_view markdown, const json::Value& data,
                         const ShareOptions& options, std::optional<std::int64_t> ack_web_edit) {
    return PageRequest{std::string(title), std::string(markdown), data, options.access, options.password, ack_web_edit};
}

Outcome<PutAnswer> put_page(const ServerClient& server, std::string_view token, std::string_view conversation_id,
                            const PageRequest& request) {
    auto sent = net::Request::put(server.endpoint(path_of({"pages", conversation_id})))
                    .bearer(token)
                    .json_body(request.body());
    auto answer = exchange(server, sent);
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status == 200) {
        auto parsed = json::parse(res.body);
        if (!parsed.ok()) return unexpected_answer();
        auto page = RemotePage::deserialize(*parsed);
        if (!page) return unexpected_answer();
        return PutAnswer(std::move(*page));
    }
    if (res.status == 409) {
        auto parsed = json::parse(res.body);
        if (!parsed.ok() || !parsed->is_object()) return unexpected_answer();
        auto edit = parsed->find("webEdit");
        if (edit == parsed->end() || !edit->is_object()) return unexpected_answer();
        auto at = edit->find("at");
        if (at == edit->end() || !is_int64(*at)) return unexpected_answer();
        WebEdit web{at->get<std::int64_t>(), {}};
        if (auto notes = edit->find("notes"); notes != edit->end() && notes->is_string())
            web.notes = notes->get<std::string>();
        return PutAnswer(std::move(web));
    }
    return refusal<PutAnswer>(res.status, res.body);
}

Result<json::Value> page_data(db::Db& db, std::string_view conversation_id, bool with_transcript) {
    auto conversation = TRY(db.get_conversation(conversation_id));
    auto lines = TRY(db.transcript_lines(conversation_id));
    auto page = TRY(db.get_meeting_page(conversation_id));
    json::Value data = json::Value::object();
    data["header"] = fmt::format("_{} \u00b7 {}_", format_local_time(conversation.created_at, "%Y-%m-%d %H:%M"),
                                 clock_text(lines.empty() ? 0 : lines.back().offset_ms));
    data["notes"] = page ? page->content_md : std::string();
    json::Value transcript = json::Value::array();
    if (with_transcript) {
        for (const auto& line : lines) {
            json::Value fixes = json::Value::array();
            for (const auto& fix : line.fixes) fixes.push_back({{"from", fix.from}, {"to", fix.to}});
            transcript.push_back({{"offsetMs", line.offset_ms},
                                  {"source", db::to_text(line.source)},
                                  {"text", line.text},
                                  {"cleanText", line.clean_text ? json::Value(*line.clean_text) : json::Value(nullptr)},
                                  {"fixes", std::move(fixes)},
                                  {"doubtful", line.doubtful},
                                  {"speaker", line.speaker_n ? json::Value(*line.speaker_n) : json::Value(nullptr)}});
        }
    }
    data["transcript"] = std::move(transcript);
    data["includeTranscript"] = with_transcript;
    return data;
}

Result<ShareInfo> publish_page(DeviceTokenStore& store, std::string_view conversation_id, db::Db& db,
                               const ServerClient& server, const ShareOptions& options) {
    const bool data_transcript = options.include_transcript || options.access == ShareAccess::Private;
    const std::string id(conversation_id);
    std::optional<std::int64_t> ack;
    std::string title;
    for (int round = 0;; ++round) {
        if (round == PUBLISH_ROUNDS) {
            TRY(db.log_sync("publish", id, title, 0, std::string(kWebEditsKeepChangingText)));
            return AppError::message(std::string(kWebEditsKeepChangingText));
        }
        auto document = TRY(meeting::render_markdown(db, id, false, options.include_transcript));
        title = document.title;
        json::Value data = TRY(page_data(db, id, data_transcript));
        const std::int64_t bytes = static_cast<std::int64_t>(document.title.size() + document.document.size());
        const PageRequest request = page_request(document.title, document.document, data, options, ack);

        auto sent = authorised_call<PutAnswer>(
            server, store, [&](const std::string& token) { return put_page(server, token, id, request); });
        if (!sent.ok()) {
            TRY(db.log_sync("publish", id, title, bytes, sent.error().display()));
            return std::move(sent).error();
        }
        if (auto* edit = std::get_if<WebEdit>(&sent.value())) {
            TRY(db.save_page_content(id, edit->notes, true));
            ack = edit->at;
            continue;
        }
        const RemotePage& page = std::get<RemotePage>(sent.value());
        // The row first: a page the server holds must never be without it.
        TRY(store_share(db, id, page, options.include_transcript));
        if (auto logged = db.log_sync("publish", id, title, bytes, std::nullopt); !logged.ok())
            log::warn(kLogTarget, "publish of {} not logged: {}", id, logged.error().display());
        auto share = TRY(db.get_share(id));
        if (!share) return AppError::message("share vanished");
        return std::move(*share);
    }
}

}  // namespace tolvarin::share
