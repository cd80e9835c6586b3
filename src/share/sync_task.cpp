// The background sync: due uploads retried on a schedule, notes edited on the web looked for.

#include "share/sync_task.hpp"

#include "core/log.hpp"
#include "db/db.hpp"
#include "meeting/notes.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "share/pages.hpp"
#include "share/sync.hpp"

namespace tolvarin::share {

void check_cabinet(const SyncEnv& env) {
    const auto& db = env.db;
    const auto& settings = env.settings;
    if (!db || !settings) return;
    auto server = server_client(settings->get());
    if (!server.ok()) return;
    KeychainDeviceTokenStore store{keychain::Keychain(env.keyring)};
    std::vector<std::string> taken;
    Status checked = [&]() -> Status {
        // Only whether any page is shared: the rows themselves are not needed here.
        const bool any = TRY(db->any_share());
        if (!any) return {};
        auto pages = TRY(authorised_call<std::vector<RemotePage>>(
            *server, store, [&](const std::string& token) { return list_pages(*server, token); }));
        for (const auto& page : pages) {
            if (!page.web_edit_at) continue;
            if (TRY(pull_web_edit(*db, *server, store, page.local_id))) taken.push_back(page.local_id);
        }
        return {};
    }();
    // Edits already taken are in the local notes: an open page must hear of them even when a
    // later pull failed, or its next save would replace them.
    if (env.events) {
        for (const auto& id : taken) meeting::emit_page_event(*env.events, id, db::MeetingPageStatus::Ready);
    }
    if (!checked.ok()) log::info(kLogTarget, "checking the cabinet for edits failed: {}", checked.error().display());
}

void work_queue(const SyncEnv& env) {
    const auto& db = env.db;
    if (!db) return;
    const std::int64_t now = db->now_ms();
    auto due = db->sync_due(now);
    if (!due.ok()) return;
    for (const auto& id : *due) {
        if (auto synced = sync_conversation(env, id); !synced.ok())
            log::info(kLogTarget, "queued upload of {} failed again: {}", id, synced.error().display());
    }
}

std::shared_ptr<SyncTask> SyncTask::start(SyncEnv env, runtime::Runtime& runtime, Options options) {
    // Ticks keep the grid from the start; one that fell due meanwhile runs at once.
    auto job = runtime::PeriodicJob::start_announcing(
        runtime, runtime::Duration::zero(), kSyncTickPeriod, runtime::PeriodicJob::Spacing::FromStart,
        [env = std::move(env), on_tick = std::move(options.on_tick), ticks = std::uint64_t{0}](const runtime::CancelToken&) mutable {
            const std::uint64_t k = ticks++;
            if (k % 2 == 1) check_cabinet(env);
            work_queue(env);
            if (!on_tick) return runtime::PeriodicJob::Announcement();
            return runtime::PeriodicJob::Announcement([on_tick, k] { on_tick(k); });
        });
    return std::shared_ptr<SyncTask>(new SyncTask(std::move(job)));
}

SyncTask::~SyncTask() { stop(); }

void SyncTask::stop() { job_->stop(); }

}  // namespace tolvarin::share
