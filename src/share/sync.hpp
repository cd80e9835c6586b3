#pragma once
// Keeping a meeting's copy on the server up to date: the sync state the meeting page shows,
// keep-local, removal of a page, and the upload of one conversation (page and recording) with
// its retry queue.

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "share/device.hpp"
#include "share/publish.hpp"
#include "share/server_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::shell {
class EventSink;
}
namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::runtime {
class Runtime;
}

namespace tolvarin::share {

inline constexpr std::int64_t RETRY_BASE_MS = 30'000;
inline constexpr std::int64_t RETRY_MAX_MS = 3'600'000;
inline constexpr std::chrono::seconds AUDIO_UPLOAD_TIMEOUT{600};

struct SyncState {
    std::string state;  // "off", "queued", "local", "shared", "uploaded"
    std::optional<std::int64_t> updated_at;
};

Result<SyncState> sync_state(db::Db& db, bool auto_upload, std::string_view conversation_id);
// {"state": ..., "updatedAt": ... or null}
json::Value sync_state_to_json(const SyncState& state);

// DELETE pages/{id}: 204 and 404 both mean removed.
Outcome<Done> delete_page(const ServerClient& server, std::string_view token, std::string_view conversation_id);
// Removes the conversation's page from the server, logs a "revoke" row and deletes the
// `shares` row. Without a row: nothing to do.
Status revoke(db::Db& db, const ServerClient& server, DeviceTokenStore& store, std::string_view conversation_id);

// The back-off of the attempt count: 30 s << min(attempts, 7), at most an hour.
std::int64_t retry_delay_ms(std::int64_t attempts);
// Queues the conversation for another try after `failure`; answers the failure (or the
// database's, when queueing failed).
AppError queue_failure(db::Db& db, std::string_view conversation_id, const AppError& failure);

// What keeping meetings on the server uses, handed over where the application is put together.
// A part that is missing fails the call that needs it ("the database not available").
struct SyncEnv {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<settings::SettingsStore> settings;
    // Where upload_soon runs; it outlives every holder of the env.
    runtime::Runtime* runtime = nullptr;
    // Hears `meeting:page` for notes taken over from the web cabinet.
    shell::EventSink* events = nullptr;
    // Holds the device token.
    std::shared_ptr<keychain::CredentialStore> keyring;
};

// The upload of one conversation: page (when it belongs on the server) and recording. A
// failure after the decision is queued with the back-off.
Status sync_conversation(const SyncEnv& env, std::string_view conversation_id);

// Asks for an upload of the conversation soon: starts upload_task on the blocking pool and
// returns at once. For the meeting's finishing work, the notes save and "Upload again".
void upload_soon(const SyncEnv& env, std::string conversation_id);
// One sync_conversation; a failure is logged at Warn (the sync task retries it).
void upload_task(const SyncEnv& env, const std::string& conversation_id);

// set_keep_local's body: answers the new sync state.
Result<SyncState> set_keep_local(const SyncEnv& env, std::string_view conversation_id, bool keep);

// The application data directory the meeting data lives in (the database's folder).
Result<std::filesystem::path> data_dir_of(const db::Db& db);

}  // namespace tolvarin::share
