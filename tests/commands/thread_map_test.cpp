// The thread map the code keeps (docs/threads.md): every thread knows its role from where it
// starts, and a wait on the database, the keyring or the network where the map forbids one ends
// the process with the thread's role and the call.

#include "core/thread_role.hpp"
#include "keychain/keychain.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "tests/commands/fixture.hpp"

#include <gmock/gmock.h>

#include <future>
#include <string>
#include <vector>

namespace tolvarin::commands::testing {
namespace {

using threads::Role;

class ThreadMapTest : public CommandsTest {
protected:
    // One call that waits on `facility`, as the application makes it.
    void wait_on(const std::string& facility) {
        if (facility == "database") {
            (void)db_->sync_log(1);
        } else if (facility == "keyring") {
            (void)keychain::get(keychain::kNotionToken);
        } else if (facility == "network") {
            auto client = must(net::HttpClient::create({}));
            // Refused at once: nothing listens on the discard port of loopback.
            (void)client.send(net::Request::get("http://127.0.0.1:9/"));
        } else {
            FAIL() << facility;
        }
    }
};

const std::vector<std::string> kFacilities = {"database", "keyring", "network"};

TEST_F(ThreadMapTest, AWaitWhereTheMapForbidsItEndsTheProcessNamingTheRoleAndTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (Role role : {Role::Main, Role::Worker, Role::Timer, Role::Device}) {
        for (const auto& facility : kFacilities) {
            const std::string expected = "waits on the " + facility + " on a " + threads::to_text(role) + " thread";
            EXPECT_DEATH(
                {
                    threads::ScopedRole as(role);
                    wait_on(facility);
                },
                expected)
                << facility;
        }
    }
}

TEST_F(ThreadMapTest, ThreadsThatMayWaitAndTheNamedExceptionWait) {
    for (Role role : {Role::Other, Role::Blocking, Role::SerialLane, Role::System}) {
        threads::ScopedRole as(role);
        EXPECT_TRUE(db_->sync_log(1).ok()) << threads::to_text(role);
        EXPECT_TRUE(keychain::get(keychain::kNotionToken).ok()) << threads::to_text(role);
    }
    threads::ScopedRole main(Role::Main);
    threads::AllowWait start_up("start-up's first try of the database");
    EXPECT_TRUE(db_->sync_log(1).ok());
}

Reply where(Call&) { return json::Value(threads::to_text(threads::current_role())); }
Reply reads_the_database(Call& call) {
    auto db = TRY(call.db());
    return to_reply(db->sync_log(1));
}
// Outlive the lanes' jobs.
const Command kWhere[] = {{"test_where", Mode::Sync, where},
                          {"test_where", Mode::Task, where},
                          {"test_where", Mode::SerialBlocking, where},
                          {"test_where", Mode::SerialHeavy, where}};
const Command kSyncRead{"test_sync_read", Mode::Sync, reads_the_database};
const Command kTaskRead{"test_task_read", Mode::Task, reads_the_database};

TEST_F(ThreadMapTest, EachThreadOfTheMapCarriesItsRole) {
    const std::vector<std::string> expected = {"main", "runtime worker", "serial lane", "serial lane"};
    for (std::size_t i = 0; i < std::size(kWhere); ++i) {
        auto answer = run_test_command(kWhere[i], *app_, *runtime_)->wait();
        ASSERT_TRUE(answer) << to_text(kWhere[i].mode);
        EXPECT_EQ(answer->value, expected[i]) << to_text(kWhere[i].mode);
    }
    auto pool = runtime_->spawn_blocking([] { return threads::current_role(); });
    auto pooled = pool.recv();
    ASSERT_TRUE(pooled);
    EXPECT_EQ(*pooled, Role::Blocking);

    runtime::TimerService timers;
    std::promise<Role> fired;
    auto handle = timers.schedule_after(std::chrono::milliseconds(0), [&] { fired.set_value(threads::current_role()); });
    EXPECT_EQ(fired.get_future().get(), Role::Timer);
    // The test's own thread plays no part outside the main thread's work.
    EXPECT_EQ(threads::current_role(), Role::Other);
}

// No command waits for the database on the main thread, nor on a worker: the body that would
// ends the run, whichever test reaches it.
TEST_F(ThreadMapTest, ACommandThatReachesTheDatabaseOnTheMainThreadOrAWorkerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_test_command(kSyncRead, *app_, *runtime_)->wait(),
                 "Db operation waits on the database on a main thread");
    EXPECT_DEATH(run_test_command(kTaskRead, *app_, *runtime_)->wait(),
                 "Db operation waits on the database on a runtime worker thread");
}

// Task commands that read the keyring or the database do it from the pool now, and still answer
// as before: a signed-out account has no status, a meeting never shared has nothing to pull.
TEST_F(ThreadMapTest, TaskCommandsThatWaitAnswerFromThePool) {
    EXPECT_EQ(ok("account_status"), nullptr);
    EXPECT_EQ(ok("share_pull", {{"conversationId", "never-shared"}}), false);
}

}  // namespace
}  // namespace tolvarin::commands::testing
