// PeriodicJob on a fake clock: a run's announcement comes only once the next run is armed, and a
// run that throws or stops the job from inside leaves the schedule in a sound state.

#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/helpers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tolvarin::runtime::testing {
namespace {

// What the job's runs and announcements saw, with bounded waits on them.
class Record {
public:
    void ran() {
        std::lock_guard lock(mutex_);
        ++runs_;
        cv_.notify_all();
    }
    void announced(std::size_t timers_pending) {
        std::lock_guard lock(mutex_);
        pending_at_announce_.push_back(timers_pending);
        cv_.notify_all();
    }
    bool wait_runs(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerous, [&] { return runs_ >= n; });
    }
    bool wait_announced(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerous, [&] { return pending_at_announce_.size() >= n; });
    }
    int runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<std::size_t> pending_at_announce() {
        std::lock_guard lock(mutex_);
        return pending_at_announce_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int runs_ = 0;
    std::vector<std::size_t> pending_at_announce_;
};

class PeriodicJobTest : public ::testing::Test {
protected:
    void TearDown() override { runtime_.shutdown(); }
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        runtime_.timers().clock_changed();
    }

    FakeClock clock_;
    Runtime runtime_{Runtime::Options{2, 2, "periodic-test", &clock_}};
};

TEST_F(PeriodicJobTest, AnnouncementComesOnceTheNextRunIsArmed) {
    // Whoever hears of a run and moves the clock on by one interval must reach the next run,
    // whichever way the interval is counted.
    for (auto spacing : {PeriodicJob::Spacing::FromStart, PeriodicJob::Spacing::FromEnd}) {
        SCOPED_TRACE(spacing == PeriodicJob::Spacing::FromStart ? "from start" : "from end");
        Record record;
        auto job = PeriodicJob::start_announcing(runtime_, 10s, 10s, spacing, [&](const CancelToken&) {
            record.ran();
            return PeriodicJob::Announcement([&] { record.announced(runtime_.timers().pending()); });
        });
        for (std::size_t run = 1; run <= 3; ++run) {
            advance(10s);
            ASSERT_TRUE(record.wait_announced(run)) << "run " << run << " never came";
        }
        job->stop();
        EXPECT_EQ(record.runs(), 3);
        EXPECT_EQ(record.pending_at_announce(), (std::vector<std::size_t>{1, 1, 1}));
    }
}

TEST_F(PeriodicJobTest, RunThatThrowsIsFollowedByTheNextAndStopReturns) {
    Record record;
    // On the grid from the start: the next run's time does not depend on when it was armed.
    auto job = PeriodicJob::start(runtime_, 0s, 10s, PeriodicJob::Spacing::FromStart, [&](const CancelToken&) {
        record.ran();
        if (record.runs() == 1) throw std::runtime_error("first run broke");
    });
    ASSERT_TRUE(record.wait_runs(1));
    advance(10s);
    ASSERT_TRUE(record.wait_runs(2));
    finishes([&] {
        job->stop();
        return true;
    });
}

TEST_F(PeriodicJobTest, StopFromInsideAnAnnouncementEndsTheSchedule) {
    Record record;
    std::shared_ptr<PeriodicJob> job;
    std::mutex job_mutex;
    {
        std::lock_guard lock(job_mutex);
        job = PeriodicJob::start_announcing(runtime_, 10s, 10s, PeriodicJob::Spacing::FromStart, [&](const CancelToken&) {
            record.ran();
            return PeriodicJob::Announcement([&] {
                std::lock_guard lock(job_mutex);
                job->stop();  // on the job's own thread: must not wait for itself
                record.announced(0);
            });
        });
    }
    advance(10s);
    ASSERT_TRUE(record.wait_announced(1));
    advance(50s);
    runtime_.shutdown();
    EXPECT_EQ(record.runs(), 1);
}

}  // namespace
}  // namespace tolvarin::runtime::testing
