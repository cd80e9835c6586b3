#pragma once
// Meetings of the signed-in account uploaded from any device: the list, and the import of one
// of them as a new local meeting kept on this computer.

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "share/device.hpp"
#include "share/server_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::share {

struct RemoteMeeting {
    std::string slug;
    std::string title;
    std::int64_t updated_at = 0;  // seconds, as the server sends it
    std::string device;
    std::optional<std::string> local_id;

    json::Value to_json() const;
};

struct RemoteMeetingFull {
    std::string slug;
    std::string title;
    std::int64_t updated_at = 0;
    std::string notes;
    std::vector<db::ImportLine> transcript;
};

// GET account/meetings.
Outcome<std::vector<RemoteMeeting>> list_remote_meetings(const ServerClient& server, std::string_view token);
// GET account/meetings/{slug}, the slug as one path segment.
Outcome<RemoteMeetingFull> fetch_remote_meeting(const ServerClient& server, std::string_view token,
                                                std::string_view slug);

Result<json::Value> account_remote_meetings(const ServerClient& server, DeviceTokenStore& store);
// The local conversation of the slug: an earlier import's, else a new one.
Result<std::string> account_import_meeting(db::Db& db, const ServerClient& server, DeviceTokenStore& store,
                                           std::string_view slug);

}  // namespace tolvarin::share
