// Opening while another program holds the database, with long work ahead, or on a file that cannot
// be used: what the opening waits for, where it stops, and the sentence each failure becomes.

#include "core/log.hpp"
#include "db/failure.hpp"
#include "tests/db/fixture.hpp"
#include "tests/support/small_disk.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolvarin::db::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::int64_t version_of(const fs::path& file) {
    auto conn = must(Connection::open(file));
    return must(conn.query_row("PRAGMA user_version", [](const Row& row) { return row.int64(0); }));
}

// Another program's connection holding the write lock (BEGIN IMMEDIATE) until released.
class OtherWriter {
public:
    explicit OtherWriter(const fs::path& file) : conn_(must(Connection::open(file, OpenOptions{0}))) {
        must(conn_.execute_batch("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE"));
    }
    void release() { must(conn_.execute_batch("COMMIT")); }

private:
    Connection conn_;
};

class OpenTest : public ::testing::Test {
public:  // the table of failures reaches these through the fixture
    void SetUp() override { dir_ = make_temp_dir("tolvarin-open"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "tolvarin.db"; }

    // A file left by the program before the conversation indexes were rebuilt, with `lines` lines.
    void file_at_v16(int lines) {
        auto conn = must(Connection::open(file()));
        must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
        must(run_migrations(conn, MIGRATIONS, 16));
        must(conn.execute_batch("BEGIN; INSERT INTO conversations (id, kind, title, created_at, updated_at) "
                                "VALUES ('m', 'listen', 'Meeting', 0, 0)"));
        for (int i = 0; i < lines; ++i) {
            must(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                              "VALUES (?1, 'm', 'mic', ?2, ?3, 0)",
                              "l" + std::to_string(i), "budget line " + std::to_string(i), std::int64_t{i}));
        }
        must(conn.execute_batch("COMMIT"));
    }

    // The error of `write` on a freshly opened database whose connection was first given `setting`.
    AppError refused_write(const char* setting, const char* write) {
        auto db = must(Db::open(file(), clock_));
        Status status = db->with_conn([&](Connection& conn) -> Status {
            TRY(conn.execute_batch(setting));
            return conn.execute_batch(write);
        });
        EXPECT_FALSE(status.ok());
        return status.ok() ? AppError::other("the write went through") : status.error();
    }

    FakeClock clock_;
    fs::path dir_;
};

TEST_F(OpenTest, WaitsForAnotherProgramsLockAndOpensOnceItIsReleased) {
    file_at_v16(3);
    OtherWriter other(file());
    // The other program lets go as soon as the opening says it waits: no time passes on purpose.
    std::atomic<int> told{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool waiting = false;
    std::thread releaser([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return waiting; });
        other.release();
    });
    OpenWatch watch;
    watch.lock_wait = std::chrono::minutes(5);
    watch.on_waiting = [&] {
        ++told;
        std::lock_guard lock(mutex);
        waiting = true;
        cv.notify_one();
    };
    std::int64_t rebuilt = -1;
    watch.on_rebuild = [&](std::int64_t rows) { rebuilt = rows; };
    auto db = Db::open(file(), clock_, watch);
    {
        // An opening that never waited still lets the other program go.
        std::lock_guard lock(mutex);
        waiting = true;
        cv.notify_one();
    }
    releaser.join();
    ASSERT_TRUE(db.ok()) << db.error().display();
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(rebuilt, 3);
    (*db)->end_open_wait();
    EXPECT_EQ(version_of(file()), kSchemaVersion);
    EXPECT_EQ((*db)->list_conversations(std::nullopt, std::string_view("budget")).value().size(), 1u);
}

TEST_F(OpenTest, LongIndexWorkIsLeftForLaterAndAStoppedRebuildKeepsTheOldFile) {
    file_at_v16(2000);
    {
        // Asked to leave long work for a window that shows it: nothing is migrated.
        OpenWatch watch;
        watch.defer_above_rows = 1999;
        auto db = Db::open(file(), clock_, watch);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().display(), kOpenDeferred);
        EXPECT_EQ(version_of(file()), 16);
    }
    {
        // The process quits during the rebuild: it is rolled back.
        std::atomic<bool> quitting{false};
        OpenWatch watch;
        watch.on_rebuild = [&](std::int64_t) { quitting = true; };
        watch.stop = [&] { return quitting.load(); };
        auto db = Db::open(file(), clock_, watch);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(version_of(file()), 16);
    }
    OpenWatch within;
    within.defer_above_rows = 2000;
    auto db = Db::open(file(), clock_, within);
    ASSERT_TRUE(db.ok()) << db.error().display();
    (*db)->end_open_wait();
    EXPECT_EQ(version_of(file()), kSchemaVersion);
}

// The rebuild says how far it got: rows indexed of rows to index, rising to all of them.
TEST_F(OpenTest, ARebuildReportsTheRowsIndexedOfTheRowsToIndex) {
    file_at_v16(20'000);
    {
        auto conn = must(Connection::open(file()));
        for (int i = 0; i < 300; ++i) {
            must(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                              "VALUES (?1, 'm', 'user', 'a question about the budget', 0)",
                              "q" + std::to_string(i)));
        }
    }
    std::int64_t told_rows = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    OpenWatch watch;
    watch.on_rebuild = [&](std::int64_t rows) { told_rows = rows; };
    watch.on_progress = [&](std::int64_t indexed, std::int64_t total) { reports.emplace_back(indexed, total); };
    watch.progress_every = std::chrono::milliseconds(0);  // every check the engine makes
    auto db = Db::open(file(), clock_, watch);
    ASSERT_TRUE(db.ok()) << db.error().display();
    (*db)->end_open_wait();
    EXPECT_EQ(told_rows, 20'300);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{20'300}, std::int64_t{20'300}));
    bool partway = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, 20'300);
        EXPECT_LE(reports[i].first, 20'300);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first) << "at report " << i;
        }
        partway = partway || (reports[i].first > 0 && reports[i].first < 20'300);
    }
    EXPECT_TRUE(partway) << "no report between the first row and the last";

    // Opened again: nothing to rebuild, nothing reported.
    db->reset();
    reports.clear();
    told_rows = 0;
    ASSERT_TRUE(Db::open(file(), clock_, watch).ok());
    EXPECT_EQ(told_rows, 0);
    EXPECT_TRUE(reports.empty());
}

TEST(RebuildEstimate, TimeLeftFollowsThePaceSoFar) {
    using std::chrono::milliseconds;
    const struct {
        std::int64_t indexed, total;
        milliseconds elapsed;
        std::optional<std::int64_t> left;
    } cases[] = {
        {0, 1'000'000, milliseconds(10'000), std::nullopt},        // nothing indexed yet
        {19'999, 1'000'000, milliseconds(10'000), std::nullopt},   // under a fiftieth: too early to say
        {500'000, 1'000'000, milliseconds(1'500), std::nullopt},   // under two seconds
        {20'000, 1'000'000, milliseconds(2'000), 98},              // 2 s for 2 %: 98 s for the rest
        {250'000, 1'000'000, milliseconds(20'000), 60},
        {999'999, 1'000'000, milliseconds(60'000), 1},             // rounded up, never 0 before the end
        {1'000'000, 1'000'000, milliseconds(60'000), 0},
        {5, 0, milliseconds(60'000), std::nullopt},                // nothing to index
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rebuild_seconds_left(c.indexed, c.total, c.elapsed), c.left) << c.indexed << " of " << c.total;
    }
}

// Each common failure made by the real engine or system, and the sentence it becomes.
TEST_F(OpenTest, CommonFailuresBecomeSentencesWithANextStep) {
    struct Case {
        const char* name;
        std::function<AppError(OpenTest&)> fail;
        StoreFailure expected;
    };
    const std::vector<Case> cases = {
        {"another program holds the write lock",
         [](OpenTest& t) {
             auto db = must(Db::open(t.file(), t.clock_));
             OtherWriter other(t.file());
             OpenWatch short_wait;
             short_wait.lock_wait = std::chrono::milliseconds(0);
             // A fresh connection that waits no longer than asked.
             db.reset();
             auto again = must(Db::open(t.file(), t.clock_, short_wait));
             auto status = again->seed_builtin_prompts();
             EXPECT_FALSE(status.ok());
             return status.error();
         },
         StoreFailure::Locked},
        {"the file is not a database",
         [](OpenTest& t) {
             std::ofstream(t.file()) << std::string(4096, 'x');
             auto db = Db::open(t.file(), t.clock_);
             EXPECT_FALSE(db.ok());
             return db.error();
         },
         StoreFailure::Corrupt},
        {"the database holds no more pages",
         [](OpenTest& t) {
             return t.refused_write("PRAGMA max_page_count = 1",
                                    "CREATE TABLE big (x); INSERT INTO big VALUES (zeroblob(1000000))");
         },
         StoreFailure::Full},
        {"the connection may only read",
         [](OpenTest& t) { return t.refused_write("PRAGMA query_only = ON", "DELETE FROM prompts"); },
         StoreFailure::ReadOnly},
        {"the disk is read-only", [](OpenTest&) { return AppError::io_errno(EROFS); }, StoreFailure::ReadOnly},
        {"the disk is full", [](OpenTest&) { return AppError::io_errno(ENOSPC); }, StoreFailure::Full},
        {"another failure", [](OpenTest&) { return AppError::db("no such table: nowhere"); }, StoreFailure::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        AppError error = c.fail(*this);
        EXPECT_EQ(store_failure(error), c.expected) << error.display();
        AppError shown = user_facing(error);
        if (c.expected == StoreFailure::None) {
            EXPECT_EQ(shown, error);
        } else {
            EXPECT_EQ(shown.display(), store_failure_sentence(c.expected));
            EXPECT_THAT(shown.display(), HasSubstr("then try again"));
            EXPECT_EQ(shown.kind(), error.kind());
        }
    }
}

// A real disk with no room left: whatever the engine calls it ("database or disk is full", or a
// "disk I/O error" from a write or a sync the system refused), a user reads that the disk is full.
TEST_F(OpenTest, AFullDiskIsSaidAsFullWhereverTheEngineMeetsIt) {
    struct Case {
        const char* name;
        std::function<AppError(OpenTest&, test_support::SmallDisk&)> fail;
    };
    const std::vector<Case> cases = {
        {"a new database",
         [](OpenTest& t, test_support::SmallDisk& disk) {
             disk.fill();
             auto db = Db::open(disk.dir() / "tolvarin.db", t.clock_);
             EXPECT_FALSE(db.ok());
             return db.ok() ? AppError::other("opened") : db.error();
         }},
        {"an existing database opened again",
         [](OpenTest& t, test_support::SmallDisk& disk) {
             must(Db::open(disk.dir() / "tolvarin.db", t.clock_)).reset();
             disk.fill();
             auto db = Db::open(disk.dir() / "tolvarin.db", t.clock_);
             EXPECT_FALSE(db.ok());
             return db.ok() ? AppError::other("opened") : db.error();
         }},
        {"a database that grows",
         [](OpenTest& t, test_support::SmallDisk& disk) {
             auto db = must(Db::open(disk.dir() / "tolvarin.db", t.clock_));
             disk.fill();
             Status status = db->with_conn([](Connection& conn) {
                 return conn.execute_batch("CREATE TABLE big (x); INSERT INTO big VALUES (zeroblob(2000000))");
             });
             EXPECT_FALSE(status.ok());
             return status.ok() ? AppError::other("written") : status.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SmallDisk disk(dir_ / "disk", "size=1m");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.refusal();
        AppError error = c.fail(*this, disk);
        EXPECT_EQ(store_failure(error), StoreFailure::Full) << error.display();
        EXPECT_EQ(user_facing(error).display(), "The disk is full. Free some space, then try again.");
    }
}

}  // namespace
}  // namespace tolvarin::db::testing
