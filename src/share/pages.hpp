#pragma once
// The account's pages as the server lists them, refreshing the local `shares` rows from that
// list, notes edited in the web cabinet, and the upload of all earlier meetings.

#include "core/error.hpp"
#include "db/db.hpp"
#include "share/device.hpp"
#include "share/publish.hpp"
#include "share/server_client.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tolvarin::share {

// GET pages: every page of the account (or of this device when not signed in).
Outcome<std::vector<RemotePage>> list_pages(const ServerClient& server, std::string_view token);
// The page list's body: a JSON array of pages, each read as RemotePage::deserialize would read
// it; none when the text or any page is not of that form.
std::optional<std::vector<RemotePage>> read_page_list(std::string_view body);

// Copies the views of the listed pages into the local rows and deletes the rows whose page is
// gone; answers every row afterwards, newest update first.
Result<std::vector<ShareInfo>> share_refresh(db::Db& db, const ServerClient& server, DeviceTokenStore& store);

// GET pages/{id}/web-edit: the waiting edit, or none.
Outcome<std::optional<WebEdit>> fetch_web_edit(const ServerClient& server, std::string_view token,
                                               std::string_view conversation_id);
// True when a web edit waited and the page was published again (which takes it over).
Result<bool> pull_web_edit(db::Db& db, const ServerClient& server, DeviceTokenStore& store,
                           std::string_view conversation_id);

// Publishes every earlier meeting that is not on the server yet as a private page; answers
// how many were published.
Result<std::int64_t> upload_all(db::Db& db, const ServerClient& server, DeviceTokenStore& store);

}  // namespace tolvarin::share
