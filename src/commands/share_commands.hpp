#pragma once
// The meeting page's notes, its copy on the server and the sync log: meeting_page_get,
// meeting_page_save, share_get, share_publish, share_revoke, share_refresh, share_pull,
// sync_status, set_keep_local, sync_log, account_upload_all, account_remote_meetings,
// account_import_meeting.

#include "commands/command.hpp"
#include "db/records.hpp"
#include "share/sync.hpp"

namespace tolvarin::commands {

inline constexpr std::int64_t kSyncLogLimit = 200;

template <>
struct ArgType<db::ShareAccess> {
    static std::optional<std::string> read(const json::Value& v, db::ShareAccess& out);
};

// What the upload of meetings uses, from the application's parts (null where one is missing).
share::SyncEnv sync_env(shell::App& app);

Reply meeting_page_get(Call& call);
Reply meeting_page_save(Call& call);
Reply share_get(Call& call);
Reply share_publish(Call& call);
Reply share_revoke(Call& call);
Reply share_refresh(Call& call);
Reply share_pull(Call& call);
Reply sync_status(Call& call);
Reply set_keep_local(Call& call);
Reply sync_log(Call& call);
Reply account_upload_all(Call& call);
Reply account_remote_meetings(Call& call);
Reply account_import_meeting(Call& call);

}  // namespace tolvarin::commands
