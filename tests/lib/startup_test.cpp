#include "lib/hooks.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"

#include "chat/screen_text.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "db/failure.hpp"
#include "shell/database_gate.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/basics.hpp"
#include "dictation/dictation.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "tests/lib/fake_backend.hpp"
#include "tests/support/recording_page.hpp"
#include "windows/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace tolvarin::lib {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeBackend;

using test_support::must;
using test_support::RecordingPage;

class StartupTest : public ::testing::Test {
protected:
    // Cases that start over call this again: the folder of the start before goes first.
    void SetUp() override {
        if (!root_.empty()) TearDown();
        char pattern[] = "/tmp/tolvarin-startup-XXXXXX";
        root_ = mkdtemp(pattern);
        data_dir_ = root_ / "data";
        fs::create_directories(data_dir_);
    }
    void TearDown() override {
        app_.reset();
        log::init({{}, true});
        // A retention pass of this test may still be closing its database on a worker.
        std::error_code ec;
        fs::remove_all(root_, ec);
        root_.clear();
    }

    void write_settings(const std::string& text) { std::ofstream(data_dir_ / "settings.json") << text; }

    BuildOptions options() {
        BuildOptions o = testing::options_in(root_);
        o.runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 4, "startup-test", nullptr});
        o.setup.facilities.permissions = granted_;
        o.trace = [this](std::string_view step) { trace_.emplace_back(step); };
        return o;
    }

    Result<std::unique_ptr<Application>> build(BuildOptions o) { return Application::build(backend_, std::move(o)); }

    void build_ok(BuildOptions o) {
        auto built = build(std::move(o));
        ASSERT_TRUE(built.ok()) << built.error().display();
        ASSERT_NE(*built, nullptr);
        app_ = std::move(*built);
    }

    shell::App& app() { return app_->app(); }
    shell::FakeWindow& window(const std::string& label) {
        return dynamic_cast<shell::FakeWindow&>(*app().window(label));
    }
    std::string log_text() {
        std::ifstream in(data_dir_ / "logs" / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_, data_dir_;
    // Microphone and screen readable, as on a desktop where nothing has to be asked for.
    std::shared_ptr<platform::FakePermissions> granted_ = [] {
        auto p = std::make_shared<platform::FakePermissions>();
        p->set_all(platform::PermissionState::Granted);
        return p;
    }();
    FakeBackend backend_;
    std::vector<std::string> trace_;
    std::unique_ptr<Application> app_;
};

TEST_F(StartupTest, RunsEveryStepInOrder) {
    build_ok(options());
    EXPECT_THAT(trace_, ElementsAreArray<std::string>({
                            "plugin logging", "plugin single-instance", "plugin opener", "plugin process",
                            "plugin updater", "plugin notification", "plugin os", "plugin global-shortcut",
                            "plugin autostart", "hooks", "context", "build", "setup panels", "setup crash",
                            "setup settings", "setup database", "setup state", "setup background", "setup overlay",
                            "setup welcome", "setup trigger", "setup shortcuts",
                        }));
    // The overlay is prepared in its order: protected, on top, on every workspace, placed,
    // converted into the panel, then shown without activation.
    EXPECT_THAT(backend_.fake_desktop()->journal(),
                ElementsAreArray<std::string>({
                    "watch overlay", "content_protected overlay true", "all_workspaces overlay true",
                    "make_panel overlay overlay", "panel overlay level 4", "panel overlay style 0",
                    "panel overlay collection 0x111", "panel overlay hides_on_deactivate false",
                    "panel overlay shadow false", "panel overlay movable false", "panel overlay show",
                }));
    EXPECT_THAT(window("overlay").calls(), ElementsAre("set_always_on_top true", "set_position 600,48", "show"));
    EXPECT_TRUE(app().services().settings);
    EXPECT_TRUE(app().services().db);
    // The screen task's text is what chat_send reads.
    EXPECT_TRUE(app().services().screen_text);
    // The dictation pill's webview is made when dictation is first switched on or used.
    EXPECT_FALSE(app().window(windows::kDictationLabel));
    EXPECT_THAT(log_text(), HasSubstr("[tolvarin_lib][INFO] tolvarin 0.7.18 ready in "));
}

TEST_F(StartupTest, PlacesTheOverlayAtTheTopCentreOfThePrimaryDisplay) {
    // 1,440 logical pixels wide at the origin (a 2x display) and an overlay 720 wide.
    backend_.fake_desktop()->set_monitors({{2880, 0, 1920, 1080, 1.0}, {0, 0, 2880, 1800, 2.0}},
                                          windows::Monitor{0, 0, 2880, 1800, 2.0});
    write_settings(R"({"onboardingDone": true, "behavior": {"followCursorScreen": false}})");
    build_ok(options());
    EXPECT_EQ(window("overlay").position(), std::make_pair(360.0, 48.0));
}

TEST_F(StartupTest, SavedPositionIsKeptWhenOnADisplayAndRescuedWhenNot) {
    struct Case {
        const char* position;
        std::pair<double, double> expected;
    };
    const Case cases[] = {
        {"[100.5, 200]", {100.5, 200}},
        {"[5000, 5000]", {600, 48}},  // the display it was on is gone
    };
    for (const auto& c : cases) {
        SetUp();
        write_settings(std::string(R"({"onboardingDone": true, "behavior": {"followCursorScreen": false}, )") +
                       R"("overlayPosition": )" + c.position + "}");
        FakeBackend backend;
        auto built = Application::build(backend, options());
        ASSERT_TRUE(built.ok() && *built) << c.position;
        EXPECT_EQ(dynamic_cast<shell::FakeWindow&>(*(*built)->app().window("overlay")).position(), c.expected)
            << c.position;
        built->reset();
    }
}

TEST_F(StartupTest, StartHiddenPreparesButDoesNotShowTheOverlay) {
    write_settings(R"({"onboardingDone": true, "behavior": {"startHidden": true, "alwaysOnTop": false, "hideAppIcon": true}})");
    auto page = std::make_shared<RecordingPage>("overlay");
    build_ok(options());
    EXPECT_FALSE(window("overlay").is_visible());
    EXPECT_THAT(window("overlay").calls(), ElementsAre("set_always_on_top false", "set_position 600,48"));
    auto journal = backend_.fake_desktop()->journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "make_panel overlay overlay"), journal.end());
    EXPECT_EQ(std::find(journal.begin(), journal.end(), "panel overlay show"), journal.end());
    EXPECT_FALSE(app().window(windows::kDashboardLabel)) << "onboarding is done, access granted";
    EXPECT_EQ(windows::window_state(app()), json::Value({{"overlayVisible", false}, {"dashboardVisible", false}}));
}

TEST_F(StartupTest, DashboardOpensUntilOnboardingIsDoneAndAccessGranted) {
    struct Case {
        bool onboarded, microphone, screen, dashboard;
    };
    const Case cases[] = {
        {false, true, true, true},
        {true, false, true, true},
        {true, true, false, true},
        {true, true, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        write_settings(c.onboarded ? R"({"onboardingDone": true})" : "{}");
        auto o = options();
        auto permissions = std::make_shared<platform::FakePermissions>();
        permissions->set_all(platform::PermissionState::Granted);
        // Only these two matter; accessibility is asked for later, by dictation.
        permissions->set(platform::Permission::Accessibility, platform::PermissionState::Denied);
        if (!c.microphone) permissions->set(platform::Permission::Microphone, platform::PermissionState::NotAsked);
        if (!c.screen) permissions->set(platform::Permission::ScreenRecording, platform::PermissionState::Denied);
        o.setup.facilities.permissions = permissions;
        FakeBackend backend;
        // The access check answers from the pool; main-thread work runs until it has.
        o.trace = [&backend, trace = o.trace](std::string_view step) {
            trace(step);
            if (step == "setup welcome answered") backend.loop().stop();
        };
        auto built = Application::build(backend, std::move(o));
        ASSERT_TRUE(built.ok() && *built);
        if (c.onboarded) backend.loop().run();
        EXPECT_EQ(windows::dashboard_visible((*built)->app()), c.dashboard)
            << c.onboarded << c.microphone << c.screen;
        built->reset();
    }
}

TEST_F(StartupTest, ThePillIsMadeOnFirstUseAndItsFailureIsOnlyLogged) {
    backend_.fake_desktop()->fail_panel(windows::kDictationLabel);
    build_ok(options());
    EXPECT_TRUE(window("overlay").is_visible());
    EXPECT_FALSE(app().window(windows::kDictationLabel));

    dictation::ensure_indicator(app());
    EXPECT_THAT(log_text(), HasSubstr("[WARN] dictation indicator: Failed to get NSWindow: "));
    EXPECT_EQ(windows::panel_facility(app())->registry().get(windows::kDictationLabel), nullptr);
}

TEST_F(StartupTest, WorkspaceFailureIsIgnoredButAFailedOverlayPanelEndsStartUp) {
    backend_.fake_desktop()->fail_all_workspaces(true);
    build_ok(options());
    app_.reset();

    SetUp();
    FakeBackend backend;
    backend.fake_desktop()->fail_panel(windows::kOverlayLabel);
    auto built = Application::build(backend, options());
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().display(), HasSubstr("Failed to get NSWindow"));
}

TEST_F(StartupTest, AnUnusableDataFolderEndsStartUp) {
    auto o = options();
    o.setup.data_dir = root_ / "not-a-folder";
    std::ofstream(root_ / "not-a-folder") << "x";
    auto built = build(o);
    EXPECT_FALSE(built.ok());
    EXPECT_THAT(trace_, ::testing::Contains("setup settings"));
    EXPECT_THAT(trace_, ::testing::Not(::testing::Contains("setup database")));
}

// Runs main-thread work until the database is ready or a generous deadline passes.
bool database_ready(shell::App& app) {
    auto gate = app.services().database_gate;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate->ready() && std::chrono::steady_clock::now() < until) {
        shell::MainQueue::drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shell::MainQueue::drain();
    return gate->ready();
}

TEST_F(StartupTest, ADamagedDatabaseIsShownWithRetryAndStartUpGoesOnOnceItOpens) {
    write_settings(R"({"onboardingDone": true})");
    std::ofstream(data_dir_ / "tolvarin.db") << std::string(4096, 'x');
    build_ok(options());
    auto gate = app().services().database_gate;
    ASSERT_TRUE(gate);
    auto state = gate->state();
    EXPECT_EQ(state.phase, shell::DatabaseState::Phase::Failed);
    EXPECT_EQ(state.reason, "corrupt");
    EXPECT_EQ(state.message, db::store_failure_sentence(db::StoreFailure::Corrupt));
    EXPECT_EQ(state.file, (data_dir_ / "tolvarin.db").string());
    // The dashboard says so; nothing that needs the database has started.
    EXPECT_TRUE(windows::dashboard_visible(app()));
    EXPECT_FALSE(windows::overlay_visible(app()));
    EXPECT_FALSE(app().services().db);
    EXPECT_THAT(trace_, ::testing::Not(::testing::Contains("setup overlay")));
    EXPECT_THAT(log_text(), HasSubstr("database: file is not a database"));

    // The user moves the file aside and retries: a new database is made and start-up goes on.
    auto page = std::make_shared<RecordingPage>(windows::kDashboardLabel);
    app().add_page(page);
    fs::rename(data_dir_ / "tolvarin.db", root_ / "damaged.db");
    ASSERT_TRUE(gate->retry());
    // What database_retry answers; the page may hear the events that follow before this answer.
    const auto answered = gate->state();
    ASSERT_TRUE(database_ready(app()));
    // Every change counts up, so a page tells the latest state from an answer that came late.
    std::vector<std::uint64_t> revisions;
    for (const auto& event : page->events()) {
        if (!event.starts_with("database:state ")) continue;
        auto said = json::parse(event.substr(std::string_view("database:state ").size()));
        ASSERT_TRUE(said.ok());
        revisions.push_back((*said)["revision"].get<std::uint64_t>());
    }
    ASSERT_GE(revisions.size(), 2u);
    EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end(), std::greater_equal<>()), revisions.end())
        << ::testing::PrintToString(revisions);
    EXPECT_EQ(revisions.back(), gate->state().revision);
    EXPECT_LT(answered.revision, gate->state().revision);
    EXPECT_TRUE(app().services().db);
    EXPECT_THAT(trace_, ::testing::Contains("setup overlay"));
    EXPECT_TRUE(windows::overlay_visible(app()));
    EXPECT_FALSE(gate->retry()) << "nothing to retry once open";
}

// Every entry under `dir` with its kind, size, mode and change time: what "nothing changed" compares.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        state[entry.path().string()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                                       std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                                       " " + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    }
    return state;
}

TEST_F(StartupTest, AReadOnlyDataFolderIsShownWithRetryAndNothingInItChanges) {
    // A folder as a user's earlier runs left it (group-readable, as an older umask made it).
    write_settings(R"({"onboardingDone": true, "appearance": {"language": "es"}})");
    { auto made = must(db::Connection::open(data_dir_ / "tolvarin.db")); }
    fs::permissions(data_dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The folder becomes a read-only mount of itself: read-only even for root.
    if (::mount(data_dir_.c_str(), data_dir_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount: " << std::strerror(errno);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{data_dir_};
    ASSERT_EQ(::mount(nullptr, data_dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const auto before = folder_state(data_dir_);

    build_ok(options());
    auto gate = app().services().database_gate;
    ASSERT_TRUE(gate);
    auto state = gate->state();
    EXPECT_EQ(state.phase, shell::DatabaseState::Phase::Failed);
    EXPECT_EQ(state.reason, "readOnly");
    EXPECT_EQ(state.message, db::store_failure_sentence(db::StoreFailure::ReadOnly));
    EXPECT_EQ(state.file, (data_dir_ / "tolvarin.db").string());
    EXPECT_TRUE(windows::dashboard_visible(app()));
    EXPECT_FALSE(app().services().db);
    // The settings were read: the window speaks the user's language.
    EXPECT_EQ(app().services().settings->get().appearance.language, "es");
    EXPECT_EQ(folder_state(data_dir_), before);

    // Retry while it is still read-only says so again; once writable, start-up goes on.
    ASSERT_TRUE(gate->retry());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gate->state().phase != shell::DatabaseState::Phase::Failed && std::chrono::steady_clock::now() < until) {
        shell::MainQueue::drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gate->state().reason, "readOnly");
    EXPECT_EQ(folder_state(data_dir_), before);
    ASSERT_EQ(::mount(nullptr, data_dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(gate->retry());
    ASSERT_TRUE(database_ready(app()));
    EXPECT_TRUE(app().services().db);
    EXPECT_THAT(trace_, ::testing::Contains("setup overlay"));
}

TEST_F(StartupTest, ALockedDatabaseOrALongRebuildOpensBehindTheDashboard) {
    // A file whose conversation search is rebuilt at this start, held by another program's writer.
    {
        auto conn = must(db::Connection::open(data_dir_ / "tolvarin.db"));
        must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
        must(db::run_migrations(conn, db::MIGRATIONS, 16));
        must(conn.execute_batch(
            "BEGIN; INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES ('m', 'listen', 'M', 0, 0);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
            "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
            "SELECT 'l' || i, 'm', 'mic', 'budget line ' || i, i, 0 FROM n; COMMIT;"));
    }
    auto other = must(db::Connection::open(data_dir_ / "tolvarin.db", db::OpenOptions{0}));
    must(other.execute_batch("BEGIN IMMEDIATE"));

    write_settings(R"({"onboardingDone": true})");
    build_ok(options());
    auto gate = app().services().database_gate;
    // The window is up while the migration has not even begun: the lock still holds it.
    EXPECT_EQ(gate->state().phase, shell::DatabaseState::Phase::Opening);
    EXPECT_TRUE(windows::dashboard_visible(app()));
    EXPECT_FALSE(app().services().db);
    EXPECT_THAT(trace_, ::testing::Not(::testing::Contains("setup overlay")));
    {
        auto version = must(other.query_row("PRAGMA user_version", [](const db::Row& row) { return row.int64(0); }));
        EXPECT_EQ(version, 16);
    }

    must(other.execute_batch("COMMIT"));
    ASSERT_TRUE(database_ready(app()));
    EXPECT_THAT(trace_, ::testing::Contains("setup overlay"));
    auto found = app().services().db->list_conversations(std::nullopt, std::string_view("budget"));
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found->size(), 1u);
    EXPECT_THAT(log_text(), HasSubstr("db migrated to v17"));
}

// An upgrade's long rebuild reads and writes the whole file: it waits until the window has drawn the
// screen that tells of it, so that screen is painted at once, and the window hears how far it got.
TEST_F(StartupTest, AnUpgradesRebuildWaitsForTheWindowsFirstPaintAndReportsItsProgress) {
    {
        auto conn = must(db::Connection::open(data_dir_ / "tolvarin.db"));
        must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
        must(db::run_migrations(conn, db::MIGRATIONS, 16));
        must(conn.execute_batch(
            "BEGIN; INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES ('m', 'listen', 'M', 0, 0);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
            "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
            "SELECT 'l' || i, 'm', 'mic', 'budget line ' || i, i, 0 FROM n; COMMIT;"));
    }
    write_settings(R"({"onboardingDone": true})");
    auto o = options();
    o.setup.first_draw_wait = std::chrono::hours(1);  // only the window's word starts it here
    build_ok(std::move(o));
    auto gate = app().services().database_gate;
    auto page = std::make_shared<RecordingPage>(windows::kDashboardLabel);
    app().add_page(page);
    EXPECT_TRUE(windows::dashboard_visible(app()));
    EXPECT_THAT(trace_, ::testing::Not(::testing::Contains("setup database opening")));
    EXPECT_EQ(gate->state().phase, shell::DatabaseState::Phase::Opening);
    EXPECT_EQ(gate->state().rebuilding_rows, 0);
    // Until its page draws, the window draws the screen's heading itself, from before it is shown.
    auto& dashboard = window(windows::kDashboardLabel);
    EXPECT_TRUE(dashboard.covered());
    {
        const auto calls = dashboard.calls();
        const auto covered = std::find(calls.begin(), calls.end(), "cover Opening your history");
        EXPECT_TRUE(covered != calls.end() && std::find(covered, calls.end(), "show") != calls.end())
            << ::testing::PrintToString(calls);
    }

    // The dashboard's screen is drawn: the opening starts, once however often the pages say so.
    gate->drawn();
    gate->drawn();
    ASSERT_TRUE(database_ready(app()));
    // A window whose page never said it drew that screen shows its page once the database is open.
    EXPECT_FALSE(dashboard.covered()) << ::testing::PrintToString(dashboard.calls());
    EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "setup database opening"), 1);
    EXPECT_THAT(log_text(), HasSubstr("db migrated to v17"));
    // The last word before "ready": every row indexed, of the rows there were to index.
    std::optional<json::Value> last;
    for (const auto& event : page->events()) {
        if (!event.starts_with("database:state ")) continue;
        auto state = json::parse(event.substr(std::string_view("database:state ").size()));
        if (state.ok() && (*state)["phase"] == "opening" && (*state)["rebuildingRows"].get<std::int64_t>() > 0)
            last = *state;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["rebuildingRows"], 25'000);
    EXPECT_EQ((*last)["rebuiltRows"], 25'000);
}

// The window draws the database's heading itself only while the database cannot be used and its
// page has not drawn: however start-up went, a window shown once the database is ready shows its
// page, also one put up, hidden and shown again while the database was held by another program.
TEST_F(StartupTest, NoWindowKeepsItsOwnHeadingOnceTheDatabaseIsReady) {
    // A first start: the welcome opens the dashboard while the rest of start-up runs.
    write_settings("{}");
    build_ok(options());
    ASSERT_TRUE(app().services().database_gate->ready());
    ASSERT_TRUE(windows::dashboard_visible(app()));
    EXPECT_FALSE(window(windows::kDashboardLabel).covered()) << ::testing::PrintToString(window(windows::kDashboardLabel).calls());

    // Another program holds the database: the window covers its page until the page draws.
    SetUp();
    write_settings("{}");
    {
        auto conn = must(db::Connection::open(data_dir_ / "tolvarin.db"));
        must(conn.execute_batch("PRAGMA journal_mode = WAL;"));
    }
    auto other = must(db::Connection::open(data_dir_ / "tolvarin.db", db::OpenOptions{0}));
    must(other.execute_batch("BEGIN EXCLUSIVE"));
    auto o = options();
    o.setup.page_draw_wait = std::chrono::milliseconds(12'345);
    build_ok(std::move(o));
    ASSERT_FALSE(app().services().database_gate->ready());
    auto& dashboard = window(windows::kDashboardLabel);
    ASSERT_TRUE(dashboard.covered());
    // Should the page never draw, the window says so in time and offers to quit.
    const auto cover = dashboard.current_cover();
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->give_up_after, std::chrono::milliseconds(12'345));
    EXPECT_EQ(cover->not_drawn_heading, "Tolvarin's window did not load");
    EXPECT_EQ(cover->quit_label, "Quit Tolvarin");
    int exited = -1;
    backend_.fake_platform()->on_exit = [&](int code) { exited = code; };
    ASSERT_TRUE(cover->quit);
    cover->quit();
    EXPECT_EQ(exited, 0);
    backend_.fake_platform()->on_exit = nullptr;

    // Hidden and shown again while the database is still held: still the heading of the moment.
    ASSERT_TRUE(windows::hide_dashboard(app()).ok());
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    EXPECT_TRUE(dashboard.covered());
    must(other.execute_batch("COMMIT"));
    ASSERT_TRUE(database_ready(app()));
    EXPECT_FALSE(dashboard.covered()) << ::testing::PrintToString(dashboard.calls());
    ASSERT_TRUE(windows::hide_dashboard(app()).ok());
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    EXPECT_FALSE(dashboard.covered());

    // The page drew (its view, the database ready): the window's own drawing goes at once.
    SetUp();
    write_settings("{}");
    other = must(db::Connection::open(data_dir_ / "tolvarin.db", db::OpenOptions{0}));
    must(other.execute_batch("PRAGMA journal_mode = WAL; BEGIN EXCLUSIVE"));
    build_ok(options());
    auto& second = window(windows::kDashboardLabel);
    ASSERT_TRUE(second.covered());
    windows::page_drew(app(), windows::kDashboardLabel);
    EXPECT_FALSE(second.covered());
    must(other.execute_batch("COMMIT"));
    ASSERT_TRUE(database_ready(app()));
}

TEST_F(StartupTest, ASecondLaunchShowsTheRunningCopysOverlayAndStepsAside) {
    write_settings(R"({"onboardingDone": true, "behavior": {"startHidden": true}})");
    build_ok(options());
    ASSERT_FALSE(windows::overlay_visible(app()));

    // The second copy is built on another thread, as another process would.
    std::optional<Result<std::unique_ptr<Application>>> second;
    std::thread launcher([&] {
        FakeBackend other;
        auto o = options();
        o.trace = nullptr;
        o.launch = {{"--hidden"}, "/"};
        second.emplace(Application::build(other, std::move(o)));
        backend_.loop().stop();
    });
    backend_.loop().run();
    launcher.join();
    ASSERT_TRUE(second->ok()) << second->error().display();
    EXPECT_EQ(**second, nullptr) << "the second copy must not start";
    // The show was posted from the socket thread; run what is queued.
    shell::MainQueue::drain();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!windows::overlay_visible(app()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shell::MainQueue::drain();
    }
    EXPECT_TRUE(windows::overlay_visible(app()));
}

TEST_F(StartupTest, ClosingWindowsNeverEndsTheProcessButAnExitWithACodeDoes) {
    build_ok(options());
    auto page = std::make_shared<RecordingPage>("overlay");
    app().add_page(page);

    // The desktop closes the overlay: refused, the overlay hidden and its page told.
    EXPECT_TRUE(backend_.fake_desktop()->fire(windows::kOverlayLabel, windows::WindowEventKind::CloseRequested));
    EXPECT_FALSE(windows::overlay_visible(app()));
    EXPECT_THAT(page->events(), ElementsAre("overlay:visibility false"));

    bool prevented = false;
    on_run_event(app(), ExitRequest{std::nullopt, [&] { prevented = true; }});
    EXPECT_TRUE(prevented);
    on_run_event(app(), ExitRequest{0, [&] { FAIL() << "an exit with a code is never held back"; }});
    on_run_event(app(), ExitRequest{2147483647, [&] { FAIL() << "nor the restart"; }});

    // A later second launch brings the overlay back.
    on_second_instance(app(), {{"--hidden"}, "/"});
    EXPECT_TRUE(windows::overlay_visible(app()));

    // The application's own exit ends the loop with its code.
    ASSERT_TRUE(shell::run_on_main([this] { app().exit(0); }).ok());
    EXPECT_EQ(app_->run(), 0);
}

TEST_F(StartupTest, OnlyOverlayMovesAreSaved) {
    build_ok(options());
    auto store = app().services().settings;
    on_window_event(app(), windows::kDashboardLabel, windows::WindowEventKind::Moved);
    EXPECT_FALSE(store->get().overlay_position.has_value());

    window("overlay").set_position(321, 45);
    EXPECT_TRUE(backend_.fake_desktop()->fire(windows::kOverlayLabel, windows::WindowEventKind::Moved));
    // The move's save is queued off the main thread; a waiting patch comes after it.
    ASSERT_TRUE(store->patch(json::Value::object()).ok());
    EXPECT_EQ(store->get().overlay_position, (settings::OverlayPosition{321, 45}));
    EXPECT_EQ(settings::SettingsStore::load_from(store->path().parent_path()).value()->get().overlay_position,
              (settings::OverlayPosition{321, 45}));
}

}  // namespace
}  // namespace tolvarin::lib
