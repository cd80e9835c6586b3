#pragma once
// The background sync: every 30 seconds (the first tick at once) it retries the due uploads of
// the retry queue, and on every second tick it looks in the web cabinet for notes edited there
// and takes them over.

#include "share/sync.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}

namespace tolvarin::share {

inline constexpr std::chrono::seconds kSyncTickPeriod{30};

// One cabinet check: pulls every listed page with a waiting web edit, then sends `meeting:page`
// for each edit taken (also when a later pull failed, which is then logged).
void check_cabinet(const SyncEnv& env);
// The due rows of the retry queue, earliest first, each synced once.
void work_queue(const SyncEnv& env);

class SyncTask {
public:
    struct Options {
        // Called after each tick with its number (from 0).
        std::function<void(std::uint64_t)> on_tick;
    };
    // Ticks on the runtime's timers (and its clock); the work runs on its blocking pool. on_tick
    // hears of a tick once the next one is armed. stop() waits for a tick in progress.
    static std::shared_ptr<SyncTask> start(SyncEnv env, runtime::Runtime& runtime, Options options = {});
    ~SyncTask();
    void stop();

private:
    explicit SyncTask(std::shared_ptr<runtime::PeriodicJob> job) : job_(std::move(job)) {}
    std::shared_ptr<runtime::PeriodicJob> job_;
};

}  // namespace tolvarin::share
