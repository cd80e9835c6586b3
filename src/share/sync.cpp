// Keeping a meeting's copy on the server up to date: sync state, keep-local, removal and the upload
// with retries.

#include "share/sync.hpp"

#include "core/regular_file.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tolvarin::share {
namespace {

// Decides from the share row, the transcript, the keep-local flag and the settings whether a
// conversation belongs on the server, and sends its page before its recording. sync_conversation
// is the centre: upload_task wraps it with logging, upload_soon runs that on the blocking pool,
// and a run ends in dequeue_sync or, when an upload step fails, in queue_failure. set_keep_local
// works the other way, dropping the queue entry and revoking a private page. The database carries
// what these calls share: the shares row, the retry queue, the uploaded mark and the sync log.
template <class T>
Result<std::shared_ptr<T>> present(std::shared_ptr<T> object, const char* what) {
    if (!object) return AppError::shell(fmt::format("{} not available", what));
    return object;
}

// A failed lookup gives an empty title, so a sync log row can still be written for a conversation
// that cannot be read.
std::string title_or_empty(db::Db& db, std::string_view conversation_id) {
    auto conversation = db.get_conversation(conversation_id);
    return conversation.ok() ? conversation->title : std::string();
}

// The whole recording file, or why it cannot be read.
Result<std::string> read_recording(const std::filesystem::path& data_dir, std::string_view conversation_id) {
    // Ids are ours, but a path is built from one: never let it leave the folder.
    if (conversation_id.empty() || conversation_id.find('/') != std::string_view::npos || conversation_id == "." ||
        conversation_id == "..")
        return AppError::invalid(fmt::format("not a recording name: {}", conversation_id));
    auto path = data_dir / "recordings" / (std::string(conversation_id) + ".m4a");
    auto bytes = read_regular_file(path);
    if (!bytes.ok()) {
        // Something other than a regular file keeps its own error; the remaining read failures
        // become one text that names the path.
        if (is_not_regular_file(bytes.error())) return std::move(bytes).error();
        return AppError::io_message(fmt::format("cannot read {}", path.string()));
    }
    return std::move(bytes).value();
}

// The recording step of a sync: nothing, a not-kept answer (logged) or a failure to queue.
Status upload_recording(db::Db& db, const ServerClient& server, DeviceTokenStore& store,
                        const std::filesystem::path& data_dir, const std::string& id) {
    auto recording = TRY(db.get_recording(id));
    // No recording, or one already marked uploaded, counts as success, so repeating a sync does
    // not send the audio again.
    if (!recording || recording->uploaded_at) return {};
    auto file = read_recording(data_dir, id);
    // An unreadable file also ends as success: sync_conversation then dequeues the conversation
    // instead of retrying it on the back-off schedule.
    if (!file.ok()) {
        log::warn(kLogTarget, "recording of {} unreadable: {}", id, file.error().display());
        // Say in the log that the audio never arrived; uploaded_at stays empty for the next try.
        TRY(db.log_sync("recording", id, title_or_empty(db, id), recording->bytes, file.error().display()));
        return {};
    }
    auto token = TRY(store.get());
    if (!token) return {};
    const std::string title = title_or_empty(db, id);
    // Taken before raw_body moves the string out of file; the log rows below still need the
    // length.
    const auto size = static_cast<std::int64_t>(file->size());
    auto request = net::Request::put(server.endpoint(path_of({"pages", id, "audio"})))
                       .bearer(*token)
                       .header("x-duration-ms", std::to_string(recording->duration_ms))
                       .raw_body(std::move(file).value(), "audio/mp4")
                       .time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(AUDIO_UPLOAD_TIMEOUT));
    auto answer = exchange(server, request);
    // No usable answer came back. The error is logged and returned, so the caller queues a retry;
    // an unauthorised outcome is reported with the device-refused text instead of its own.
    if (!answer.ok()) {
        AppError failure = answer.is_unauthorised() ? AppError::message(std::string(kDeviceRefusedText))
                                                    : std::move(answer).error();
        TRY(db.log_sync("recording", id, title, size, failure.display()));
        return failure;
    }
    const int status = answer.value().status;
    std::optional<std::string> not_kept;
    if (status == 200 || status == 201) {
        // The log row comes before the mark: if writing it fails, the recording stays unmarked and
        // a later sync sends it again. The mark is given the updated_at read before the upload,
        // which belongs to the version that was sent.
        TRY(db.log_sync("recording", id, title, size, std::nullopt));
        return db.mark_recording_uploaded(id, recording->updated_at);
    }
    // 401, 404, 413 and 415 get a not-kept text and end as success, so they cause no retry. A 500,
    // for example, leaves not_kept empty and goes on to the failure at the end, which is queued.
    if (status == 401) not_kept = "Sign in to your Tolvarin account to keep recordings there.";
    else if (status == 404 || status == 415) not_kept = fmt::format("The server did not take the recording ({}).", status);
    else if (status == 413) not_kept = "The recording storage of your account is full.";
    if (not_kept) {
        log::warn(kLogTarget, "recording of {} not uploaded: {}", id, *not_kept);
        TRY(db.log_sync("recording", id, title, size, *not_kept));
        return {};
    }
    // The result is a variant: an AppError is passed on as it is, and the other case becomes the
    // device-refused text.
    auto refused = server_error_message(status, answer.value().body);
    AppError failure = std::holds_alternative<AppError>(refused) ? std::get<AppError>(std::move(refused))
                                                                 : AppError::message(std::string(kDeviceRefusedText));
    TRY(db.log_sync("recording", id, title, size, failure.display()));
    return failure;
}

}  // namespace

Result<std::filesystem::path> data_dir_of(const db::Db& db) {
    auto dir = db.path().parent_path();
    // A bare file name such as "a.db" has an empty parent path. Going on with it would look for
    // recordings relative to the working directory.
    if (dir.empty()) return AppError::shell("unknown path");
    return dir;
}

Result<SyncState> sync_state(db::Db& db, bool auto_upload, std::string_view conversation_id) {
    auto share = TRY(db.get_share(conversation_id));
    bool queued = TRY(db.sync_queued(conversation_id));
    SyncState state;
    if (share) state.updated_at = share->updated_at;
    // A queue entry outranks the states below, even for a page already on the server; updated_at
    // then still tells when that page was last updated.
    if (queued) {
        state.state = "queued";
        return state;
    }
    bool keep_local = TRY(db.keep_local(conversation_id));
    // Keep-local shows only while no page is shared beyond Private: with the flag set and a wider
    // access, the answer is "shared". Without a share row, auto_upload alone gives "queued", even
    // though the retry queue has no entry.
    if (keep_local && (!share || share->access == ShareAccess::Private)) state.state = "local";
    else if (!share) state.state = auto_upload ? "queued" : "off";
    else if (share->access == ShareAccess::Private) state.state = "uploaded";
    else state.state = "shared";
    return state;
}

json::Value sync_state_to_json(const SyncState& state) {
    json::Value out = json::Value::object();
    out["state"] = state.state;
    out["updatedAt"] = state.updated_at ? json::Value(*state.updated_at) : json::Value(nullptr);
    return out;
}

Outcome<Done> delete_page(const ServerClient& server, std::string_view token, std::string_view conversation_id) {
    auto request = net::Request::del(server.endpoint(path_of({"pages", conversation_id}))).bearer(token);
    auto answer = exchange(server, request);
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    // Taking 404 as removed lets a revoke be repeated: if the server deleted the page but
    // delete_share failed, the next call gets 404 and can finish.
    if (res.status == 204 || res.status == 404) return Done{};
    return refusal<Done>(res.status, res.body);
}

Status revoke(db::Db& db, const ServerClient& server, DeviceTokenStore& store, std::string_view conversation_id) {
    auto share = TRY(db.get_share(conversation_id));
    if (!share) return {};
    const std::string id(conversation_id);
    const std::string title = title_or_empty(db, id);
    auto removed = authorised_call<Done>(server, store,
                                         [&](const std::string& token) { return delete_page(server, token, id); });
    // Both outcomes are logged, a success without an error text. Zero bytes, because nothing is
    // uploaded.
    TRY(db.log_sync("revoke", id, title, 0,
                    removed.ok() ? std::nullopt : std::optional<std::string>(removed.error().display())));
    // The shares row goes only after the server has confirmed the removal. On failure it stays, so
    // the page is still known here and can be revoked again.
    if (!removed.ok()) return std::move(removed).error();
    return db.delete_share(id);
}

std::int64_t retry_delay_ms(std::int64_t attempts) {
    // The clamp keeps the shift between 0 and 7, whatever count comes in. 0 attempts give 30'000
    // ms, 1 gives 60'000, 6 gives 1'920'000 (32 minutes); 7 would give 3'840'000, which
    // RETRY_MAX_MS cuts to 3'600'000.
    std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, 7);
    return std::min(RETRY_BASE_MS << shift, RETRY_MAX_MS);
}

AppError queue_failure(db::Db& db, std::string_view conversation_id, const AppError& failure) {
    const std::string text = failure.display();
    const std::int64_t now = db.now_ms();
    // The queue supplies the attempt count to the callback, which turns it into the absolute time
    // of the next try, counted from the one now read above.
    Status queued = db.queue_sync_retry(conversation_id, text,
                                        [&](std::int64_t attempts) { return now + retry_delay_ms(attempts); });
    if (!queued.ok()) return std::move(queued).error();
    return failure;
}

Status sync_conversation(const SyncEnv& env, std::string_view conversation_id) {
    const std::string id(conversation_id);
    auto db = TRY(present(env.db, "the database"));
    auto settings_store = TRY(present(env.settings, "the settings"));
    auto share = TRY(db->get_share(id));
    const settings::Settings settings = settings_store->get();
    const std::size_t lines = TRY(db->transcript_lines(id)).size();
    const bool keep_local = TRY(db->keep_local(id));

    // Left empty, this means the conversation has no business on the server; the branches below
    // are the whole decision.
    std::optional<ShareOptions> options;
    if (share) {
        if (!(keep_local && share->access == ShareAccess::Private))
            options = ShareOptions{std::nullopt, share->include_transcript, share->access};
    } else if (lines > 0 && settings.server.auto_upload && !keep_local) {
        // A first upload needs transcript lines, auto_upload on and keep-local off. It starts
        // Private with the transcript included, whereas an existing share keeps its own access and
        // transcript choice.
        options = ShareOptions{std::nullopt, true, ShareAccess::Private};
    }
    // Nothing to send is a success, and dropping the entry keeps the background sync from picking
    // the conversation up again.
    if (!options) return db->dequeue_sync(id);

    ServerClient server = TRY(server_client(settings));
    const auto data_dir = TRY(data_dir_of(*db));
    KeychainDeviceTokenStore store{keychain::Keychain(env.keyring)};
    // The lambda gives TRY a scope to return from, so a failure of either step lands in done and
    // is queued instead of leaving sync_conversation. If the page fails, the recording is not
    // attempted.
    Status done = [&]() -> Status {
        TRY(publish_page(store, id, *db, server, *options));
        return upload_recording(*db, server, store, data_dir, id);
    }();
    if (!done.ok()) return queue_failure(*db, id, done.error());
    return db->dequeue_sync(id);
}

void upload_task(const SyncEnv& env, const std::string& conversation_id) {
    if (auto synced = sync_conversation(env, conversation_id); !synced.ok())
        log::warn(kLogTarget, "uploading meeting {} failed, queued for another try: {}", conversation_id,
                  synced.error().display());
}

void upload_soon(const SyncEnv& env, std::string conversation_id) {
    if (!env.runtime) {
        log::warn(kLogTarget, "uploading meeting {} not started: no runtime", conversation_id);
        return;
    }
    // The task owns copies of env and the id, because the caller returns before it runs. The
    // shared pointers keep the database and settings alive; runtime and events are raw pointers
    // and must outlive the task.
    env.runtime->spawn_blocking([env, id = std::move(conversation_id)] { upload_task(env, id); }, [] {});
}

Result<SyncState> set_keep_local(const SyncEnv& env, std::string_view conversation_id, bool keep) {
    auto db = TRY(present(env.db, "the database"));
    auto settings_store = TRY(present(env.settings, "the settings"));
    // Stored first, so a sync that reads the flag after this point already follows the new choice.
    TRY(db->set_keep_local(conversation_id, keep));
    if (keep) {
        TRY(db->dequeue_sync(conversation_id));
        auto share = TRY(db->get_share(conversation_id));
        // Only a Private page is removed. One shared more widely stays on the server, and
        // sync_conversation keeps updating it despite the flag.
        if (share && share->access == ShareAccess::Private) {
            ServerClient server = TRY(server_client(settings_store->get()));
            KeychainDeviceTokenStore store{keychain::Keychain(env.keyring)};
            // A failure here is returned with the flag already set and the queue entry gone; the
            // shares row remains for another attempt.
            TRY(revoke(*db, server, store, conversation_id));
        }
    } else {
        upload_soon(env, std::string(conversation_id));
    }
    // With keep off, the upload just started may still be running, so this can be the state from
    // before it.
    return sync_state(*db, settings_store->get().server.auto_upload, conversation_id);
}

}  // namespace tolvarin::share
