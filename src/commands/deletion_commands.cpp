#include "commands/deletion_commands.hpp"

#include "listen/recording.hpp"

#include "commands/share_commands.hpp"
#include "db/db.hpp"
#include "settings/settings_store.hpp"
#include "share/sync.hpp"

namespace tolvarin::commands {

void spawn_recordings_cleanup(shell::App& app) { listen::spawn_recover_recordings(app); }

Reply conversation_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    shell::App* app = &call.app();
    return on_blocking_pool(call, [db, store, app, id]() -> Reply {
        if (TRY(db->get_share(id))) {
            auto server = TRY(share::server_client(store->get()));
            share::KeychainDeviceTokenStore tokens;
            if (auto revoked = share::revoke(*db, server, tokens, id); !revoked.ok())
                return AppError::message(kPageKeptText + revoked.error().display());
        }
        TRY(db->delete_conversation(id));
        spawn_recordings_cleanup(*app);
        return nullptr;
    });
}

Reply conversations_delete_all(Call& call) {
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    shell::App* app = &call.app();
    return on_blocking_pool(call, [db, store, app]() -> Reply {
        auto shares = TRY(db->list_shares());
        if (!shares.empty()) {
            auto server = TRY(share::server_client(store->get()));
            share::KeychainDeviceTokenStore tokens;
            for (const auto& share : shares)
                if (auto revoked = share::revoke(*db, server, tokens, share.conversation_id); !revoked.ok())
                    return AppError::message(kPagesKeptText + revoked.error().display());
        }
        TRY(db->with_conn([](db::Connection& conn) { return conn.execute_batch("DELETE FROM conversations;"); }));
        spawn_recordings_cleanup(*app);
        return nullptr;
    });
}

}  // namespace tolvarin::commands
