// The meeting page's notes, its copy on the server and the sync log, as commands.

#include "commands/share_commands.hpp"

#include "core/unicode.hpp"
#include "db/db.hpp"
#include "settings/settings_store.hpp"
#include "share/pages.hpp"
#include "share/publish.hpp"
#include "share/remote.hpp"
#include "share/sync.hpp"
#include "runtime/runtime.hpp"

namespace tolvarin::commands {
namespace {

// The server client from a copy of the settings, and the keychain's device token.
struct Server {
    share::ServerClient client;
    share::KeychainDeviceTokenStore tokens;
};

// Settings are read at each call. The pool jobs below call this inside the job, so they use the
// server settings as they stand when the job runs, not when the command arrived. A failure to
// build the client becomes the command's error through the caller's TRY.
Result<Server> server_of(settings::SettingsStore& store, const keychain::Keychain& keys) {
    return Server{TRY(share::server_client(store.get())), share::KeychainDeviceTokenStore(keys)};
}

}  // namespace

// The runtime and the application go in as raw pointers, so the environment keeps neither alive.
// Both must outlast whatever holds a copy, such as the pool job in set_keep_local.
share::SyncEnv sync_env(shell::App& app) {
    const auto& services = app.services();
    return share::SyncEnv{services.db, services.settings, services.runtime.get(), &app, services.keyring};
}

// Returns nothing on success and the error text on failure, in which case `out` is left as it was.
// The match is exact: "link" is accepted, "Link" is an unknown variant.
std::optional<std::string> ArgType<db::ShareAccess>::read(const json::Value& v, db::ShareAccess& out) {
    if (!v.is_string()) return decode::invalid_type(v, "a share access");
    const auto& name = v.get_ref<const std::string&>();
    if (name == "link") out = db::ShareAccess::Link;
    else if (name == "password") out = db::ShareAccess::Password;
    else if (name == "private") out = db::ShareAccess::Private;
    else return decode::unknown_variant(name, {"link", "password", "private"});
    return std::nullopt;
}

Reply meeting_page_get(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto page = TRY(db->get_meeting_page(id));
    // A conversation without a page answers null, which the caller can tell apart from a failed
    // read, since that leaves as an error above.
    if (!page) return nullptr;
    return page->serialize();
}

Reply meeting_page_save(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto content = TRY(call.args.required<std::string>("content"));
    // A restore forces the replaced text into history even inside the merge window.
    auto force = TRY(call.args.optional<bool>("force")).value_or(false);
    auto db = TRY(call.db());
    auto page = TRY(db->save_page_content(id, content, force));
    // Must follow the save: a failed save returns at the TRY above, so no upload is asked for when
    // the text was not stored. The answer carries the saved page and no upload result.
    share::upload_soon(sync_env(call.app()), id);
    return page.serialize();
}

Reply share_get(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto share = TRY(db->get_share(id));
    if (!share) return nullptr;
    return share->to_json();
}

// Arguments and services are resolved before the pool job is queued, so a missing argument or an
// unavailable keychain is answered at once and no request starts. The job then works on its own
// captures and never touches `call`.
Reply share_publish(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto access = TRY(call.args.required<db::ShareAccess>("access"));
    auto password = TRY(call.args.optional<std::string>("password"));
    auto include_transcript = TRY(call.args.required<bool>("includeTranscript"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    // The password starts out absent and is filled in below only when there is text left after
    // trimming.
    share::ShareOptions options{std::nullopt, include_transcript, access};
    if (password) {
        std::string trimmed = unicode::trim(*password);
        // " pw " is passed on as "pw"; a password of spaces alone counts as none given, the same
        // as leaving the argument out.
        if (!trimmed.empty()) options.password = std::move(trimmed);
    }
    return call.answer_from_pool([db, store, id, options, keys]() -> Reply {
        auto server = TRY(server_of(*store, keys));
        return to_reply(share::publish_page(server.tokens, id, *db, server.client, options));
    });
}

Reply share_revoke(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([db, store, id, keys]() -> Reply {
        // Built inside the job and kept in a local, because the client and the token store are
        // handed to the share call and must live until it returns.
        auto server = TRY(server_of(*store, keys));
        return to_reply(share::revoke(*db, server.client, server.tokens, id));
    });
}

// Takes no conversation id: the call works from the database as a whole, unlike share_pull, which
// handles one conversation.
Reply share_refresh(Call& call) {
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([db, store, keys]() -> Reply {
        auto server = TRY(server_of(*store, keys));
        return to_reply(share::share_refresh(*db, server.client, server.tokens));
    });
}

Reply share_pull(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([db, store, id, keys]() -> Reply {
        // A conversation with no share answers false before the client is built, so this case
        // needs no valid server settings and sends nothing. A failed database read is still an
        // error, not false.
        if (!TRY(db->get_share(id))) return json::Value(false);
        auto server = TRY(server_of(*store, keys));
        return json::Value(TRY(share::pull_web_edit(*db, server.client, server.tokens, id)));
    });
}

Reply sync_status(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    // Only this flag is taken from the settings; the state is then worked out from it and the
    // database, with no server client involved.
    const bool auto_upload = store->get().server.auto_upload;
    return share::sync_state_to_json(TRY(share::sync_state(*db, auto_upload, id)));
}

Reply set_keep_local(Call& call) {
    auto id = TRY(call.args.required<std::string>("conversationId"));
    auto keep = TRY(call.args.required<bool>("keep"));
    // The environment is built before the job is queued and captured by value, so the job does not
    // read the application's services again. The answer is the sync state after the change, in the
    // same form as sync_status gives.
    return call.answer_from_pool([env = sync_env(call.app()), id, keep]() -> Reply {
        return share::sync_state_to_json(TRY(share::set_keep_local(env, id, keep)));
    });
}

Reply sync_log(Call& call) {
    auto db = TRY(call.db());
    // The limit is fixed at kSyncLogLimit (200); the page cannot ask for another number.
    return to_reply(db->sync_log(kSyncLogLimit));
}

Reply account_upload_all(Call& call) {
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([db, store, keys]() -> Reply {
        auto server = TRY(server_of(*store, keys));
        return json::Value(TRY(share::upload_all(*db, server.client, server.tokens)));
    });
}

// Needs no database, so the list can be fetched even when call.db() would fail.
Reply account_remote_meetings(Call& call) {
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([store, keys]() -> Reply {
        auto server = TRY(server_of(*store, keys));
        return to_reply(share::account_remote_meetings(server.client, server.tokens));
    });
}

// The meeting is named by its slug, not by a conversation id as in the other commands here.
Reply account_import_meeting(Call& call) {
    auto slug = TRY(call.args.required<std::string>("slug"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([db, store, slug, keys]() -> Reply {
        auto server = TRY(server_of(*store, keys));
        return json::Value(TRY(share::account_import_meeting(*db, server.client, server.tokens, slug)));
    });
}

}  // namespace tolvarin::commands
