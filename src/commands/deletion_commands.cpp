// conversation_delete and conversations_delete_all: shared pages come down from the server first.

#include "commands/deletion_commands.hpp"

#include "listen/recording.hpp"

#include "core/day_cutoff.hpp"
#include "db/db.hpp"
#include "db/failure.hpp"
#include "settings/settings_store.hpp"
#include "share/sync.hpp"

#include <cstdint>
#include <limits>

namespace tolvarin::commands {

// Both deletions call this only after their database delete has succeeded, because the cleanup
// goes by which meetings still exist. The runtime must be set, since it is dereferenced here.
void spawn_recordings_cleanup(shell::App& app) {
    auto& services = app.services();
    listen::spawn_recover_recordings(*services.runtime, services.settings, services.db, services.audio_converter);
}

Reply conversation_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    // The job captures this pointer and not `call`, which is a local of run_body and is gone once
    // the body returns. The application must therefore outlive the job.
    shell::App* app = &call.app();
    return call.answer_from_pool([db, store, keys, app, id]() -> Reply {
        // Only a shared conversation needs the server; one without a share skips this block and
        // can be deleted with no server configured.
        if (TRY(db->get_share(id))) {
            auto server = TRY(share::server_client(store->get()));
            share::KeychainDeviceTokenStore tokens(keys);
            if (auto revoked = share::revoke(*db, server, tokens, id); !revoked.ok())
                return AppError::message(kPageKeptText + db::user_facing(revoked.error()).display());
        }
        // Reached only when there was no share or its revocation succeeded. Each earlier return
        // leaves the conversation in place, so the deletion can be tried again.
        TRY(db->delete_conversation(id));
        spawn_recordings_cleanup(*app);
        return nullptr;
    });
}

Reply conversations_delete_all(Call& call) {
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    shell::App* app = &call.app();
    return call.answer_from_pool([db, store, keys, app]() -> Reply {
        auto shares = TRY(db->list_shares());
        if (!shares.empty()) {
            auto server = TRY(share::server_client(store->get()));
            share::KeychainDeviceTokenStore tokens(keys);
            // Stops at the first failure. With three shares and the second one failing, the first
            // page is already revoked, the third is not attempted, and no conversation is deleted.
            for (const auto& share : shares)
                if (auto revoked = share::revoke(*db, server, tokens, share.conversation_id); !revoked.ok())
                    return AppError::message(kPagesKeptText + db::user_facing(revoked.error()).display());
        }
        TRY(db->delete_all_conversations());
        spawn_recordings_cleanup(*app);
        return nullptr;
    });
}

// The range check comes before the cast to unsigned, so 0 and -1 are refused and a negative number
// cannot wrap round to a huge day count. The largest value accepted is 4294967295.
Reply history_limit_count(Call& call) {
    auto days = TRY(call.args.required<std::int64_t>("historyDays"));
    // The setting holds a 32-bit day count.
    if (days < 1 || days > std::numeric_limits<std::uint32_t>::max())
        return AppError::invalid("The history limit must be a whole number of days.");
    auto db = TRY(call.db());
    // The same cut-off as the retention pass, so the count is what that pass would delete.
    auto older = TRY(db->count_older_than(retention_cutoff(db->now_ms(), static_cast<std::uint64_t>(days))));
    json::Value out = json::Value::object();
    out["conversations"] = older.conversations;
    out["meetings"] = older.meetings;
    out["dictations"] = older.dictations;
    return out;
}

}  // namespace tolvarin::commands
