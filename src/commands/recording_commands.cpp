// A meeting's recording on the meeting page: its row, its bytes, showing the file, and its removal.

#include "commands/recording_commands.hpp"

#include "core/regular_file.hpp"
#include "db/db.hpp"
#include "keychain/keychain.hpp"
#include "listen/manager.hpp"
#include "listen/recording.hpp"
#include "runtime/asio.hpp"
#include "settings/settings_store.hpp"
#include "share/recording_removal.hpp"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace tolvarin::commands {

namespace fs = std::filesystem;

namespace {

// Used as a prefix: the trailing blank separates it from the server error appended after it.
constexpr std::string_view kKeptText = "The recording could not be removed from your account, so it was kept. ";

AppError not_an_id() { return AppError::invalid("not a conversation id"); }

// The id goes straight into the file name, so callers check it with is_conversation_id first. That
// check admits no slash and no period, which keeps the path directly inside the recordings folder.
// It fails when the folder cannot be determined.
Result<fs::path> recording_path(Call& call, const std::string& id) {
    return TRY(listen::recordings_folder(call.services().settings.get())) / (id + ".m4a");
}

// Copies the file's characters into the unsigned byte vector that Reply::bytes is given, so the
// content is briefly held twice.
Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
    auto text = TRY(read_regular_file(path));
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The server's copy goes first; only an uploaded, shared recording with a signed-in device has one.
Status remove_server_copy(shell::App& app, db::Db& db, const keychain::Keychain& keys, const std::string& id,
                          const db::RecordingInfo& row) {
    // An empty success means there is nothing to remove on the server, and the caller goes on to
    // delete the local data. An error stops it before the row or the file is touched.
    if (!row.uploaded_at) return {};
    if (!TRY(db.get_share(id))) return {};
    auto token = TRY(keys.get(keychain::kServerDeviceToken));
    // Without a device token the server is not contacted and the local deletion proceeds.
    if (!token || token->empty()) return {};
    auto store = app.services().settings;
    if (!store) return AppError::message("the settings are not loaded");
    auto server = TRY(share::server_client(store->get()));
    auto removed = share::delete_page_audio(server, *token, id);
    // The kept-recording text is true because this step runs before any local removal.
    if (!removed.ok()) return AppError::message(fmt::format("{}{}", kKeptText, removed.error().display()));
    return {};
}

}  // namespace

// Accepts 36 characters: 32 hexadecimal digits in groups of 8-4-4-4-12 with four hyphens at
// indexes 8, 13, 18 and 23. Upper and lower case both pass, and the UUID's version digits are not
// looked at.
bool is_conversation_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // A hyphen is demanded at the four positions and a hexadecimal digit elsewhere. The cast
        // matters because isxdigit is undefined for negative char values.
        if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

// The id is only used as a database key here, so its form is not checked. A meeting without a
// recording is answered with null and not with an error.
Reply recording_get(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    auto row = db->get_recording(id);
    if (!row.ok()) return std::move(row).error();
    if (!row->has_value()) return nullptr;
    return (*row)->to_json();
}

Reply recording_audio(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    if (!is_conversation_id(id)) return not_an_id();
    auto path = recording_path(call, id);
    if (!path.ok()) return std::move(path).error();
    // Three hours are some 40 MB: read off the main thread, answered when read.
    return call.answer_from_pool([path = std::move(path).value()]() -> Reply {
        auto bytes = read_bytes(path);
        if (!bytes.ok()) return std::move(bytes).error();
        return Reply::bytes(std::move(bytes).value());
    });
}

Reply recording_reveal(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    if (!is_conversation_id(id)) return not_an_id();
    auto path = recording_path(call, id);
    if (!path.ok()) return std::move(path).error();
    auto shown = call.app().platform().reveal_item_in_dir(path->string());
    // The platform's error is rewrapped so that the page sees it as an I/O error like those of the
    // neighbouring commands.
    if (!shown.ok()) return AppError::io_message(shown.error().display());
    return nullptr;
}

// Id, path, database and keychain are obtained before the job is queued, so a failure in any of
// them is answered at once with nothing removed.
Reply recording_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    if (!is_conversation_id(id)) return not_an_id();
    auto path = recording_path(call, id);
    if (!path.ok()) return std::move(path).error();
    auto db = TRY(call.db());
    auto keys = TRY(call.keychain());
    // The server, the database and the disk: off the workers.
    return call.answer_from_pool([app = &call.app(), db, keys = std::move(keys), id, path = std::move(path).value()]() -> Reply {
        auto row = db->get_recording(id);
        if (!row.ok()) return std::move(row).error();
        // Without a row there is no upload to look up, so only the server step is skipped. The
        // local removal below still runs and clears a file left without a row.
        if (row->has_value()) {
            if (auto removed = remove_server_copy(*app, *db, keys, id, **row); !removed.ok()) return std::move(removed).error();
        }
        auto deleted = db->delete_recording(id);
        if (!deleted.ok()) return std::move(deleted).error();
        std::error_code ec;
        // A file that is already gone is no error for this overload: it returns false and leaves
        // ec clear, so the command still succeeds.
        fs::remove(path, ec);
        if (ec) return AppError::io(ec);
        return nullptr;
    });
}

namespace {

// The parameters are taken by value because the coroutine continues after listen_decide_short has
// returned; references to that function's locals would dangle across the co_await.
boost::asio::awaitable<void> answer_decision(std::shared_ptr<listen::ListenManager> manager,
                                             std::string conversation_id, bool keep, shell::Responder responder) {
    auto decided = co_await listen::decide_short_command(manager, std::move(conversation_id), keep);
    if (decided.ok()) responder.resolve(nullptr);
    else responder.reject(decided.error());
}

}  // namespace

Reply listen_decide_short(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto keep = TRY(call.args.required<bool>("keep"));
    auto manager = TRY(call.listening());
    auto runtime = TRY(call.runtime());
    // Calling the coroutine only creates it. Its body starts once it is spawned on the runtime
    // below.
    auto task = answer_decision(manager, std::move(conversation_id), keep, call.responder);
    runtime::co_spawn(*runtime, std::move(task));
    // The real answer comes later through the copied responder, resolved with null or rejected
    // with the error.
    return Reply::answered();
}

}  // namespace tolvarin::commands
