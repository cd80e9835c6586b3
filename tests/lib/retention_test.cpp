/*
 * Checks how history past its age limit is deleted: the cutoff arithmetic alone, then single
 * passes over a real database, then the task that repeats them. The fixture keeps settings,
 * database and log in one temporary folder, and the database, the passes and the task's timers
 * share one fake clock, so time moves only when a test advances it. Single passes run on the
 * test's own thread. The task runs on a runtime, and its results come back to the test through a
 * locked counter.
 */
#include "lib/history_retention.hpp"

#include "core/log.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace tolvarin::lib {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The instant, in milliseconds, at which the fake clock starts; the tests write ages as distances
// back from it.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t k30Days = 30 * kDayMs;

TEST(RetentionCutoff, Arithmetic) {
    // No timestamp is lower than this, so as a cutoff it deletes nothing.
    constexpr auto kNever = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t now;
        std::uint64_t days;
        std::int64_t expected;
    };
    // The edge lies at 9,223,372,036,854,775,807 / 86,400,000, about 106,751,991,167.3 days: 167
    // at the end still fits, 168 does not. The row with "+ 1" is the first whose product passes 64
    // unsigned bits; wrapped, it would come to less than a day and delete nearly everything. In
    // the last row the product is small, but the subtraction would fall below the minimum.
    const Case cases[] = {
        {kNow, 30, kNow - k30Days},
        {kNow, 0, kNow},
        {kNow, 365, kNow - 365 * kDayMs},
        // The largest limit the settings can hold is far in the past, not wrapped into the future.
        {kNow, 4'294'967'295u, kNow - 4'294'967'295LL * kDayMs},
        // Past what 64-bit milliseconds can count: nothing is that old.
        {kNow, 106'751'991'167ull, kNow - 106'751'991'167LL * kDayMs},
        {kNow, 106'751'991'168ull, kNever},
        {kNow, std::numeric_limits<std::uint64_t>::max(), kNever},
        {kNow, (std::numeric_limits<std::uint64_t>::max() / 86'400'000) + 1, kNever},
        {std::numeric_limits<std::int64_t>::min() + 5, 1, kNever},
    };
    for (const auto& c : cases) EXPECT_EQ(retention_cutoff(c.now, c.days), c.expected) << c.days;
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvarin-retention-XXXXXX";
        root_ = mkdtemp(pattern);
        auto store = settings::SettingsStore::load_from(root_);
        ASSERT_TRUE(store.ok());
        settings_ = std::shared_ptr<settings::SettingsStore>(std::move(*store));
        auto opened = db::Db::open(root_ / "tolvarin.db", clock_);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        db_ = std::shared_ptr<db::Db>(std::move(*opened));
        // The log moves to this file only after the database is open, so lines written while
        // opening stay out of it; one test expects the log to be empty.
        log::init({root_ / "logs", false});
    }
    // The log leaves the folder and the database closes before the files are removed. The error
    // code keeps a failed removal from throwing.
    void TearDown() override {
        log::init({{}, true});
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // No value is written as JSON null. A failed assertion in this helper, as in the add
    // functions, ends the helper and not the calling test.
    void set_days(std::optional<std::uint32_t> days) {
        json::Value value = days ? json::Value(*days) : json::Value(nullptr);
        ASSERT_TRUE(settings_->patch({{"behavior", {{"historyDays", value}}}}).ok());
    }
    // Plain SQL lets the test choose both timestamps. Each conversation gets one message, named
    // after it with "-m", which shows whether messages go along with their conversation.
    void add_conversation(const std::string& id, std::int64_t created, std::int64_t updated) {
        ASSERT_TRUE(db_->with_conn([&](db::Connection& c) -> Status {
                           TRY(c.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) "
                                         "VALUES (?1, 'listen', 't', ?2, ?3)",
                                         id, created, updated));
                           TRY(c.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                         "VALUES (?1, ?2, 'user', 'hello', ?3)",
                                         id + "-m", id, created));
                           return {};
                       }).ok());
    }
    void add_dictation(const std::string& id, std::int64_t created) {
        ASSERT_TRUE(db_->with_conn([&](db::Connection& c) -> Status {
                           TRY(c.execute("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) "
                                         "VALUES (?1, 'r', 'f', 's', 1, ?2)",
                                         id, created));
                           return {};
                       }).ok());
    }
    // A table name cannot be a bound parameter, so it is joined into the text; pass fixed names
    // only. The ids come sorted, and expected lists must be too. A failed query fails the test and
    // gives an empty list.
    std::vector<std::string> ids(const char* table) {
        std::vector<std::string> out;
        auto got = db_->with_conn([&](db::Connection& c) {
            return c.query_list(std::string("SELECT id FROM ") + table + " ORDER BY id", db::first_text);
        });
        EXPECT_TRUE(got.ok());
        return got.ok() ? *got : out;
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string log_text() {
        std::ifstream in(root_ / "logs" / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // One pass on the calling thread, without a runtime; the callback counts how often the pass
    // asks for a clean-up.
    RetentionPass pass() {
        return run_retention_pass(*settings_, *db_, clock_, [this] { ++cleanups_; });
    }

    fs::path root_;
    // Declared ahead of the database, which is opened with it, so that it is destroyed later.
    FakeClock clock_{kNow};
    std::shared_ptr<settings::SettingsStore> settings_;
    std::shared_ptr<db::Db> db_;
    int cleanups_ = 0;
};

// The cutoff is kNow - k30Days and only what is strictly older goes: a last update at the cutoff
// minus 1 ms is deleted, one exactly on it stays. Conversations go by their last update, so one
// created 400 days ago but updated yesterday stays; dictations go by their creation.
TEST_F(RetentionTest, DeletesByLastUpdateJustPastTheLimit) {
    set_days(30);
    add_conversation("a-one-ms-too-old", kNow - k30Days - 100, kNow - k30Days - 1);
    add_conversation("b-exactly-at-the-limit", kNow - k30Days, kNow - k30Days);
    add_conversation("c-old-but-updated-yesterday", kNow - 400 * kDayMs, kNow - kDayMs);
    add_dictation("d-old", kNow - k30Days - 1);
    add_dictation("e-at-the-limit", kNow - k30Days);

    auto result = pass();
    EXPECT_TRUE(result.limited);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.conversations, 1);
    EXPECT_EQ(result.dictations, 1);
    EXPECT_EQ(ids("conversations"), (std::vector<std::string>{"b-exactly-at-the-limit", "c-old-but-updated-yesterday"}));
    EXPECT_EQ(ids("dictations"), std::vector<std::string>{"e-at-the-limit"});
    // The conversation's messages went with it.
    EXPECT_EQ(ids("messages"),
              (std::vector<std::string>{"b-exactly-at-the-limit-m", "c-old-but-updated-yesterday-m"}));
    EXPECT_EQ(cleanups_, 1);
    // The line break closes the match: the line counts conversations only and does not mention the
    // deleted dictation.
    EXPECT_THAT(log_text(), HasSubstr("[tolvarin_lib][INFO] history limit removed 1 conversations\n"));
}

// Rows stamped 0 are decades older than the clock, so only the absence of a limit can keep them.
TEST_F(RetentionTest, WithoutALimitNothingIsDeletedOrLogged) {
    add_conversation("ancient", 0, 0);
    add_dictation("ancient", 0);
    auto result = pass();
    EXPECT_FALSE(result.limited);
    EXPECT_EQ(ids("conversations").size(), 1u);
    EXPECT_EQ(ids("dictations").size(), 1u);
    EXPECT_EQ(cleanups_, 0);
    EXPECT_EQ(log_text(), "");
}

// Both the log line and the clean-up depend on a conversation having been removed.
TEST_F(RetentionTest, OnlyDictationsGoneMeansNoLogLineAndNoCleanup) {
    set_days(30);
    add_dictation("old", 0);
    auto result = pass();
    EXPECT_EQ(result.dictations, 1);
    EXPECT_EQ(cleanups_, 0);
    EXPECT_THAT(log_text(), Not(HasSubstr("history limit")));
}

// 4,294,967,295 days are about 3.7e17 ms, which still fits in 64 bits. The cutoff is therefore far
// below zero, and rows stamped 0 are newer than it.
TEST_F(RetentionTest, LargestLimitKeepsEverything) {
    set_days(std::numeric_limits<std::uint32_t>::max());
    add_conversation("epoch", 0, 0);
    add_dictation("epoch", 0);
    auto result = pass();
    EXPECT_EQ(result.conversations, 0);
    EXPECT_EQ(ids("conversations").size(), 1u);
    EXPECT_EQ(ids("dictations").size(), 1u);
}

TEST_F(RetentionTest, DatabaseFailureIsLoggedAndLeavesTheRestAlone) {
    set_days(30);
    add_conversation("old", 0, 0);
    // With its table gone, the pass meets a real SQL error, although a conversation was due for
    // deletion too.
    ASSERT_TRUE(db_->with_conn([](db::Connection& c) { return c.execute_batch("DROP TABLE dictations"); }).ok());
    auto result = pass();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(cleanups_, 0) << "a failed pass starts no clean-up";
    EXPECT_THAT(log_text(), HasSubstr("[tolvarin_lib][WARN] history limit: "));
    EXPECT_THAT(log_text(), Not(HasSubstr("history limit removed")));
}

// Waits for the task's passes with a generous deadline.
class PassCounter {
public:
    // Called from the task's pass while the test waits on another thread, so the list is changed
    // under the lock.
    void operator()(const RetentionPass& p) {
        std::lock_guard lock(mutex_);
        passes_.push_back(p);
        cv_.notify_all();
    }
    // Waits until `n` passes have been seen in total, not `n` more. Passes that came before the
    // call count, so none is missed; false means 30 seconds went by.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return passes_.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return passes_.size();
    }
    // Needs at least one recorded pass, so call wait_for first. It returns a copy because the list
    // may grow once the lock is released.
    RetentionPass last() {
        std::lock_guard lock(mutex_);
        return passes_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RetentionPass> passes_;
};

// Advancing the clock is not enough to wake the timers; clock_changed() has them look at it again.
TEST_F(RetentionTest, TaskPassesAtStartThenOnceADayWithTheLimitReadEachTime) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 2, "retention-test", &clock_});
    auto counter = std::make_shared<PassCounter>();
    add_conversation("old", 0, kNow - 40 * kDayMs);

    HistoryRetention::Options options;
    options.on_pass = [counter](const RetentionPass& p) { (*counter)(p); };
    auto task = HistoryRetention::start(rt, settings_, db_, clock_, options);
    // The first pass must be over before the limit is set, or it could read the 30 days and delete
    // the 40-day-old conversation itself.
    ASSERT_TRUE(counter->wait_for(1));
    EXPECT_FALSE(counter->last().limited);

    // A limit set now waits for the next daily pass.
    set_days(30);
    clock_.advance(kRetentionInterval - std::chrono::milliseconds(1));
    rt.timers().clock_changed();
    EXPECT_EQ(counter->count(), 1u);
    EXPECT_EQ(ids("conversations").size(), 1u);

    // The missing millisecond completes the interval, and this pass finds the limit set since the
    // last one.
    clock_.advance(std::chrono::milliseconds(1));
    rt.timers().clock_changed();
    ASSERT_TRUE(counter->wait_for(2));
    EXPECT_EQ(counter->last().conversations, 1);
    EXPECT_TRUE(ids("conversations").empty());

    // Stopped: no more passes however much time goes by.
    task->stop();
    clock_.advance(kRetentionInterval * 3);
    rt.timers().clock_changed();
    // The runtime is shut down before the count is read, so the number is taken once the work has
    // ended.
    rt.shutdown();
    EXPECT_EQ(counter->count(), 2u);
}

}  // namespace
}  // namespace tolvarin::lib
