// History retention: conversations and dictations past the user's limit purged at start and once a
// day.

#include "lib/history_retention.hpp"

#include "core/log.hpp"
#include "db/db.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

namespace tolvarin::lib {
namespace {

constexpr const char* kTarget = "tolvarin_lib";

}  // namespace

RetentionPass run_retention_pass(settings::SettingsStore& settings, db::Db& db, const Clock& clock,
                                 const std::function<void()>& after_purge, const PageRevoker& revoke_page) {
    RetentionPass pass;
    auto days = settings.get().behavior.history_days;
    if (!days) return pass;
    pass.limited = true;
    pass.cutoff = retention_cutoff(clock.now_ms(), *days);

    // A deleted conversation would take its `shares` row along and leave its page public for
    // good: pages come down first, and a conversation whose page stays up is kept.
    if (revoke_page) {
        auto shared = db.shared_older_than(pass.cutoff);
        if (!shared.ok()) {
            pass.failed = true;
            log::warn(kTarget, "history limit: {}", shared.error().display());
            return pass;
        }
        for (const auto& id : *shared)
            if (auto revoked = revoke_page(id); !revoked.ok())
                log::warn(kTarget, "history limit: the shared page of {} could not be removed, kept: {}", id,
                          revoked.error().display());
    }

    auto done = db.purge_older_than(pass.cutoff);
    if (!done.ok()) {
        pass.failed = true;
        log::warn(kTarget, "history limit: {}", done.error().display());
        return pass;
    }
    pass.conversations = done->conversations;
    pass.dictations = done->dictations;
    if (pass.conversations > 0) {
        log::info(kTarget, "history limit removed {} conversations", pass.conversations);
        if (after_purge) after_purge();
    }
    return pass;
}

std::shared_ptr<HistoryRetention> HistoryRetention::start(runtime::Runtime& runtime,
                                                          std::shared_ptr<settings::SettingsStore> settings,
                                                          std::shared_ptr<db::Db> db, const Clock& clock,
                                                          Options options) {
    // A pass may wait on the server (taking shared pages down): the blocking pool. The first runs
    // at once, each next one a day after the previous ended.
    auto job = runtime::PeriodicJob::start_announcing(
        runtime, runtime::Duration::zero(), kRetentionInterval, runtime::PeriodicJob::Spacing::FromEnd,
        [settings = std::move(settings), db = std::move(db), clock = &clock,
         options = std::move(options)](const runtime::CancelToken&) {
            auto outcome = run_retention_pass(*settings, *db, *clock, options.after_purge, options.revoke_page);
            if (!options.on_pass) return runtime::PeriodicJob::Announcement();
            return runtime::PeriodicJob::Announcement([on_pass = options.on_pass, outcome] { on_pass(outcome); });
        });
    return std::shared_ptr<HistoryRetention>(new HistoryRetention(std::move(job)));
}

HistoryRetention::~HistoryRetention() { stop(); }

void HistoryRetention::stop() { job_->stop(); }

}  // namespace tolvarin::lib
