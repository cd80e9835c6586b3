#pragma once
// Publishing one meeting as a page of the Tolvarin server: the page body, the PUT, the take-over
// of notes edited in the web cabinet (at most two rounds), the `shares` row and the "publish"
// row of the sync log.

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "share/device.hpp"
#include "share/server_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::share {

using db::ShareAccess;
using db::ShareInfo;

inline constexpr int PUBLISH_ROUNDS = 2;
inline constexpr std::string_view kWebEditsKeepChangingText =
    "The notes keep changing in the web cabinet. Try again in a moment.";

struct ShareOptions {
    std::optional<std::string> password;  // sent only when present and not empty
    bool include_transcript = false;
    ShareAccess access = ShareAccess::Link;
};

// The server's record of a page (the answer of a PUT and an element of the page list).
struct RemotePage {
    std::string local_id;
    std::string url;
    std::string slug;
    std::int64_t views = 0;
    ShareAccess access = ShareAccess::Link;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> web_edit_at;

    // Strict: every required key with its type; unknown keys ignored; none on anything else.
    static std::optional<RemotePage> deserialize(const json::Value& value);
};

// "link", "password", "private", or the one-key object form {"link": null}; none otherwise.
std::optional<ShareAccess> read_share_access(const json::Value& value);

// A web edit waiting on the server.
struct WebEdit {
    std::int64_t at = 0;
    std::string notes;
};

// Everything one PUT sends; copied so that a request can be repeated after a registration.
struct PageRequest {
    std::string title;
    std::string markdown;
    json::Value data;
    ShareAccess access = ShareAccess::Link;
    std::optional<std::string> password;
    std::optional<std::int64_t> ack_web_edit;

    json::Value body() const;
};

PageRequest page_request(std::string_view title, std::string_view markdown, const json::Value& data,
                         const ShareOptions& options, std::optional<std::int64_t> ack_web_edit);

using PutAnswer = std::variant<RemotePage, WebEdit>;

// PUT pages/{id}: the page record, the waiting web edit (409), unauthorised, or the failure.
Outcome<PutAnswer> put_page(const ServerClient& server, std::string_view token, std::string_view conversation_id,
                            const PageRequest& request);

// Publishes the meeting and answers its `shares` row as stored afterwards.
Result<ShareInfo> publish_page(DeviceTokenStore& store, std::string_view conversation_id, db::Db& db,
                               const ServerClient& server, const ShareOptions& options);

// The `data` object of a page: header, notes, transcript (when carried) and the flag.
Result<json::Value> page_data(db::Db& db, std::string_view conversation_id, bool with_transcript);

}  // namespace tolvarin::share
