#pragma once
// History retention: conversations and dictations older than the user's limit are purged once at
// start and then once a day.

#include "core/clock.hpp"
#include "core/day_cutoff.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::db {
class Db;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}

namespace tolvarin::lib {

using tolvarin::kDayMs;
using tolvarin::retention_cutoff;
inline constexpr std::chrono::hours kRetentionInterval{24};

struct RetentionPass {
    bool limited = false;               // a history limit was set
    std::int64_t cutoff = 0;
    std::int64_t conversations = 0;     // deleted by this pass
    std::int64_t dictations = 0;
    bool failed = false;
};

// Takes a conversation's shared page down (and its `shares` row with it).
using PageRevoker = std::function<Status(const std::string& conversation_id)>;

// One pass: reads the limit, takes the shared pages of the old conversations down, deletes the
// old rows under one hold of the database lock (a conversation whose page is still up stays for
// a later pass), logs, and runs `after_purge` (the recordings clean-up) when conversations went.
RetentionPass run_retention_pass(settings::SettingsStore& settings, db::Db& db, const Clock& clock,
                                 const std::function<void()>& after_purge, const PageRevoker& revoke_page = nullptr);

// The endless task: a pass on the blocking pool of `runtime` at once, then one a day (counted from
// the end of a pass, on the runtime's timer clock); on_pass hears of a pass once the next is
// armed. Destroying the handle stops further passes (a pass in progress ends first).
class HistoryRetention {
public:
    struct Options {
        std::function<void()> after_purge;
        PageRevoker revoke_page;
        // Called after every pass (tests wait on it).
        std::function<void(const RetentionPass&)> on_pass;
    };
    static std::shared_ptr<HistoryRetention> start(runtime::Runtime& runtime,
                                                   std::shared_ptr<settings::SettingsStore> settings,
                                                   std::shared_ptr<db::Db> db, const Clock& clock, Options options);
    ~HistoryRetention();
    void stop();

private:
    explicit HistoryRetention(std::shared_ptr<runtime::PeriodicJob> job) : job_(std::move(job)) {}
    std::shared_ptr<runtime::PeriodicJob> job_;
};

}  // namespace tolvarin::lib
