// The account's pages as the server lists them, notes edited on the web, and uploading earlier
// meetings.

#include "share/pages.hpp"

#include "core/log.hpp"

#include <limits>

namespace tolvarin::share {
namespace {

AppError unexpected_answer() { return AppError::message(std::string(kUnexpectedAnswerText)); }

}  // namespace

Outcome<std::vector<RemotePage>> list_pages(const ServerClient& server, std::string_view token) {
    auto answer = exchange(server, net::Request::get(server.endpoint("pages")).bearer(token));
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status != 200) return refusal<std::vector<RemotePage>>(res.status, res.body);
    auto pages = read_page_list(res.body);
    if (!pages) return unexpected_answer();
    return std::move(*pages);
}

Result<std::vector<ShareInfo>> share_refresh(db::Db& db, const ServerClient& server, DeviceTokenStore& store) {
    auto rows = TRY(db.list_shares());
    if (rows.empty()) return rows;
    bool registered = false;
    auto pages = TRY(authorised_call<std::vector<RemotePage>>(
        server, store, [&](const std::string& token) { return list_pages(server, token); }, &registered));
    // A device registered just now owns none of the pages: its empty list says nothing about
    // them, and deleting the rows would leave public pages the app can no longer revoke.
    if (registered) return rows;
    for (const auto& row : rows) {
        const RemotePage* listed = nullptr;
        for (const auto& page : pages)
            if (page.local_id == row.conversation_id) {
                listed = &page;
                break;
            }
        if (!listed) {
            TRY(db.delete_share(row.conversation_id));
            continue;
        }
        TRY(db.with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("UPDATE shares SET views = ?2 WHERE conversation_id = ?1", row.conversation_id,
                             listed->views));
            return {};
        }));
    }
    return db.list_shares();
}

Outcome<std::optional<WebEdit>> fetch_web_edit(const ServerClient& server, std::string_view token,
                                               std::string_view conversation_id) {
    auto request = net::Request::get(server.endpoint(path_of({"pages", conversation_id, "web-edit"}))).bearer(token);
    auto answer = exchange(server, request);
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status == 204 || res.status == 404) return std::optional<WebEdit>();
    if (res.status != 200) return refusal<std::optional<WebEdit>>(res.status, res.body);
    auto parsed = json::parse(res.body);
    if (!parsed.ok()) return network_error(parsed.error());
    if (!parsed->is_object()) return std::optional<WebEdit>();
    auto at = parsed->find("at");
    if (at == parsed->end() || !at->is_number_integer() ||
        (at->is_number_unsigned() && at->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
        return std::optional<WebEdit>();
    WebEdit edit{at->get<std::int64_t>(), {}};
    if (auto notes = parsed->find("notes"); notes != parsed->end() && notes->is_string())
        edit.notes = notes->get<std::string>();
    return std::optional<WebEdit>(std::move(edit));
}

Result<bool> pull_web_edit(db::Db& db, const ServerClient& server, DeviceTokenStore& store,
                           std::string_view conversation_id) {
    auto share = TRY(db.get_share(conversation_id));
    if (!share) return false;
    const std::string id(conversation_id);
    auto edit = TRY(authorised_call<std::optional<WebEdit>>(
        server, store, [&](const std::string& token) { return fetch_web_edit(server, token, id); }));
    if (!edit) return false;
    TRY(publish_page(store, id, db, server, ShareOptions{std::nullopt, share->include_transcript, share->access}));
    return true;
}

Result<std::int64_t> upload_all(db::Db& db, const ServerClient& server, DeviceTokenStore& store) {
    static constexpr const char* kEligible =
        "SELECT id FROM conversations c WHERE c.kind = 'listen' AND c.keep_local = 0 "
        "AND EXISTS (SELECT 1 FROM transcript_lines t WHERE t.conversation_id = c.id) "
        "AND NOT EXISTS (SELECT 1 FROM shares s WHERE s.conversation_id = c.id) ";
    auto ids = TRY(db.with_conn([&](db::Connection& conn) {
        return conn.query_list(std::string(kEligible) + "ORDER BY c.created_at ASC",
                               [](const db::Row& row) { return row.text(0); });
    }));
    std::int64_t published = 0;
    for (const auto& id : ids) {
        // The list is a snapshot: a meeting shared, kept local or deleted since is left alone.
        auto still = TRY(db.with_conn([&](db::Connection& conn) {
            return conn.query_optional(std::string(kEligible) + "AND c.id = ?1",
                                       [](const db::Row& row) { return row.text(0); }, id);
        }));
        if (!still) continue;
        TRY(publish_page(store, id, db, server, ShareOptions{std::nullopt, true, ShareAccess::Private}));
        ++published;
    }
    return published;
}

}  // namespace tolvarin::share
