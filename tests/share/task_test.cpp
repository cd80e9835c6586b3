// The background sync on the fake clock: ticks from 0 every 30 s, the queue on every tick and
// the web cabinet on every second one.

#include "commands/share_commands.hpp"
#include "share/sync_task.hpp"
#include "tests/share/fixture.hpp"

#include <condition_variable>
#include <mutex>

namespace tolvarin::share::testing {
namespace {

// Runs the background sync task against a fake server and a fake clock, so each tick happens when
// a test asks for it. A test prepares meetings, shares and queue rows, calls start(), and then
// alternates advance() with wait_ticks(). The task reports every finished tick through a callback
// that raises ticks_ under mutex_ and wakes the waiting test. Results are then read from the
// server's request log, the local database and the events sent to the page.
class SyncTaskTest : public SharingTest {
protected:
    void TearDown() override {
        // The tick callback uses this fixture's mutex, counter and condition variable, so the task
        // stops before the fixture is torn down. task_ is still null if a test ended before
        // start().
        if (task_) task_->stop();
        SharingTest::TearDown();
    }

    void start() {
        task_ = SyncTask::start(commands::sync_env(*app_), *runtime_, {[this](std::uint64_t k) {
                                    std::lock_guard lock(mutex_);
                                    // k counts from 0 and ticks_ is how many have run: the first
                                    // tick passes k = 0 and stores 1, which satisfies
                                    // wait_ticks(1).
                                    ticks_ = k + 1;
                                    cv_.notify_all();
                                }});
    }
    // Waits until `count` ticks have run.
    void wait_ticks(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        // The 30 s limit is real time, not the fake clock's, so a tick that never comes fails the
        // test instead of hanging it.
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ticks_ >= count; }))
            << "only " << ticks_ << " ticks";
    }
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        runtime_->timers().clock_changed();
    }
    // The row starts with attempts = 1, as if one upload had already failed.
    void queue_row(const std::string& id, std::int64_t next_at) {
        exec("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES ('" + id + "', 1, " +
             std::to_string(next_at) + ", 'x')");
    }
    std::size_t list_requests() const {
        return server_.http().requests_to("GET", FakeTolvarinServer::api("pages")).size();
    }
    static std::string ready(const std::string& id) {
        return "meeting:page {\"conversationId\":\"" + id + "\",\"status\":\"ready\"}";
    }

    std::shared_ptr<SyncTask> task_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t ticks_ = 0;
};

TEST_F(SyncTaskTest, TheQueueRunsAtOnceAndTheCabinetEveryOtherTick) {
    auto_upload(true);
    std::string shared = meeting("Shared");
    publish(shared, "link");
    std::string due = meeting("Due");
    queue_row(due, clock_.now_ms());
    std::string later = meeting("Later");
    // The second tick runs at +30,000 ms, 1 ms too early for this row; the third, at +60,000 ms,
    // takes it.
    queue_row(later, clock_.now_ms() + 30'001);
    // Publishing above made requests of its own; clearing them lets the counts below start from
    // zero.
    server_.http().clear_log();

    start();
    wait_ticks(1);
    EXPECT_EQ(list_requests(), 0u);
    EXPECT_TRUE(server_.page(due));
    EXPECT_FALSE(server_.page(later));

    advance(std::chrono::seconds(30));
    wait_ticks(2);
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_FALSE(server_.page(later));  // due 1 ms after this tick

    advance(std::chrono::seconds(30));
    wait_ticks(3);
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_TRUE(server_.page(later));
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue"), 0);
    EXPECT_TRUE(page_->events().empty());
}

TEST_F(SyncTaskTest, WithoutSharesTheCabinetIsNeverAsked) {
    start();
    wait_ticks(1);
    advance(std::chrono::seconds(30));
    wait_ticks(2);
    EXPECT_EQ(server_.http().request_count(), 0u);
    EXPECT_TRUE(stored_token().empty());
}

TEST_F(SyncTaskTest, TakenEditsAreAnnouncedInListOrder) {
    std::string a = meeting("A"), b = meeting("B"), c = meeting("C");
    for (const auto& id : {a, b, c}) publish(id, "link");
    // The edits are made in the order b, a but expected as a, b, so the order of editing does not
    // decide. c has no edit and must bring no event.
    server_.web_edit(b, 5, "web b");
    server_.web_edit(a, 6, "web a");
    start();
    wait_ticks(1);
    advance(std::chrono::seconds(30));
    wait_ticks(2);
    EXPECT_EQ(page_->events(), (std::vector<std::string>{ready(a), ready(b)}));
    EXPECT_EQ(must(db_->get_meeting_page(a))->content_md, "web a");
    EXPECT_EQ(must(db_->get_meeting_page(b))->content_md, "web b");
}

// An edit already taken is in the local notes: an open page must hear of it even when a later
// pull fails.
TEST_F(SyncTaskTest, AFailedPullStillAnnouncesTheEditsTakenBeforeIt) {
    std::string a = meeting("A"), b = meeting("B");
    publish(a, "link");
    publish(b, "link");
    server_.web_edit(a, 5, "web a");
    server_.web_edit(b, 6, "web b");
    server_.http().script("GET", FakeTolvarinServer::api("pages/" + b + "/web-edit"), Reply::text(500, ""));
    start();
    wait_ticks(1);
    advance(std::chrono::seconds(30));
    wait_ticks(2);
    EXPECT_EQ(page_->events(), (std::vector<std::string>{ready(a)}));
    EXPECT_EQ(must(db_->get_meeting_page(b))->content_md, "## Summary\nWe met.");
}

TEST_F(SyncTaskTest, AFailedQueuedUploadDoesNotStopTheNext) {
    auto_upload(true);
    std::string first = meeting("First"), second = meeting("Second");
    // Both rows are already due, this one 1 ms longer, so its failing upload is expected to come
    // first.
    queue_row(first, clock_.now_ms() - 2);
    queue_row(second, clock_.now_ms() - 1);
    server_.http().script("PUT", FakeTolvarinServer::api("pages/" + first), Reply::text(500, ""));
    start();
    wait_ticks(1);
    auto puts = page_puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].path, FakeTolvarinServer::api("pages/" + first));
    EXPECT_EQ(puts[1].path, FakeTolvarinServer::api("pages/" + second));
    // The failed row stays queued and its attempts go from 1 to 2, while the uploaded one's row is
    // removed.
    EXPECT_EQ(scalar("SELECT attempts FROM sync_queue WHERE conversation_id = '" + first + "'"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE conversation_id = '" + second + "'"), 0);
}

}  // namespace
}  // namespace tolvarin::share::testing
