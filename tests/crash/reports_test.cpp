/*
 * Checks which crash report is offered, how it is cleared and how it is uploaded, using real
 * files, a fixed clock and a local HTTP peer. Two files hold the state: the pending panic, and a
 * mark in seconds that parts handled native reports from new ones. Collecting prefers the panic,
 * then takes the newest native report past the mark. Clearing, or an upload the server accepts,
 * removes the panic and moves the mark to the clock's time. The tests plant these files themselves
 * and then look at what is left of them.
 */
#include "crash/reports.hpp"

#include "core/log.hpp"
#include "settings/settings.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/support/basics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvarin::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::must;

constexpr std::int64_t kNowSeconds = 1'800'000'000;

// A header line and then the body; it reads as "Segmentation fault (SIGSEGV)" with the single
// backtrace line "tolvarin  main".
const char* kIps = R"({"app_name":"tolvarin"}
{"exception":{"type":"Segmentation fault","signal":"SIGSEGV"},"faultingThread":0,"threads":[{"frames":[{"imageIndex":0,"symbol":"main"}]}],"usedImages":[{"name":"tolvarin"}]}
)";

class CrashReportsTest : public ::testing::Test {
protected:
    // The context is filled in by hand so that version, system and clock are fixed. It only points
    // at the fixture's clock, which is declared before it and so outlives it.
    void SetUp() override {
        root_ = test_support::make_temp_dir("tolvarin-crash");
        context_.crash_dir = must(crash_dir(root_));
        context_.reports_dir = native_reports_dir(context_.crash_dir);
        fs::create_directories(context_.reports_dir);
        context_.version = "0.7.18";
        context_.os = "Linux Test 1";
        context_.clock = &clock_;
        settings_.server.url = peer_.url();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Gives none when the file cannot be opened, so a missing file is told apart from an empty
    // one.
    static std::optional<std::string> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void set_mtime(const fs::path& path, std::int64_t seconds) {
        timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    fs::path native(const std::string& name, std::int64_t mtime, const std::string& text = kIps) {
        auto path = context_.reports_dir / name;
        write(path, text);
        // The time is set after the text, because writing the file would set it to the present
        // again.
        set_mtime(path, mtime);
        return path;
    }
    void set_seen(std::int64_t seconds) { write(context_.crash_dir / kNativeSeenFile, std::to_string(seconds)); }
    // The version differs from the context's 0.7.18 on purpose: it shows whether a report keeps
    // the version that crashed or takes the running one.
    void set_panic(const std::string& message) {
        CrashReport report{"0.7.17", "Linux Test 1", "panic", message, "src/a.cpp:1", "0: main", 1'700'000'000};
        write(context_.crash_dir / kPendingPanicFile, report.to_json().dump());
    }
    std::optional<CrashReport> collect() { return must(collect_crash_report(context_)); }

    fs::path root_;
    // The clock stands 999 ms past the full second, so a mark that was rounded up instead of cut
    // to whole seconds would come out as 1800000001.
    FakeClock clock_{kNowSeconds * 1000 + 999};
    CrashContext context_;
    settings::Settings settings_;
    peers::HttpPeer peer_;
};

// With no mark there is nothing to tell old reports from new, so even one from 100 seconds ago is
// not offered.
TEST_F(CrashReportsTest, TheFirstRunOnlySetsTheMark) {
    native("tolvarin-1.ips", kNowSeconds - 100);
    EXPECT_FALSE(collect());
    EXPECT_EQ(read(context_.crash_dir / kNativeSeenFile), std::to_string(kNowSeconds));
    // The mark is read back on the next collection: the old report stays handled.
    EXPECT_FALSE(collect());
}

TEST_F(CrashReportsTest, TheMarkIsReadAsASignedNumber) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Blanks around the number and one sign are allowed; an exponent, a second sign, two numbers
    // or a value too big for 64 bits are not. The report's time of 200 lies past both 100 and -5,
    // so each valid mark offers it. An invalid mark acts like a missing one: nothing is offered
    // and the present time is written.
    const Case cases[] = {{" 100\n", true}, {"+100", true}, {"-5", true}, {"1e3", false}, {"", false},
                          {"++1", false}, {"12 34", false}, {"99999999999999999999", false}};
    for (const auto& c : cases) {
        write(context_.crash_dir / kNativeSeenFile, c.text);
        native("tolvarin-a.ips", 200);
        auto report = collect();
        EXPECT_EQ(report.has_value(), c.valid) << c.text;
        if (!c.valid) EXPECT_EQ(read(context_.crash_dir / kNativeSeenFile), std::to_string(kNowSeconds)) << c.text;
    }
}

TEST_F(CrashReportsTest, OnlyReportsAfterTheMarkAndTheNewestOfThem) {
    set_seen(1000);
    // A report must be later than the mark: 1000 against a mark of 1000 is already handled, 1001
    // is new.
    native("tolvarin-at-mark.ips", 1000);
    EXPECT_FALSE(collect());
    native("tolvarin-later.ips", 1001);
    auto report = collect();
    ASSERT_TRUE(report);
    // The body carries no time, so the report takes the file's modification time.
    EXPECT_EQ(report->at, 1001);
    EXPECT_EQ(report->message, "Segmentation fault (SIGSEGV)");
    EXPECT_EQ(report->backtrace, "tolvarin  main");

    // Names that fail the test are never read; the newest readable one wins.
    native("Tolvarin-newest.ips", 5000);
    native("tolvarin-newest.ips.part", 5000);
    // This frame names no image, so its line starts with "?", which also shows that this file was
    // read and not the default text of the earlier one.
    native("tolvarin-newer.ips", 3000, "header\n{\"faultingThread\":0,\"threads\":[{\"frames\":[{\"symbol\":\"x\"}]}]}");
    report = collect();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at, 3000);
    EXPECT_EQ(report->backtrace, "?  x");

    // A newest report that yields nothing is not replaced by an older one.
    native("tolvarin-broken.ips", 4000, "no header line");
    EXPECT_FALSE(collect());
}

TEST_F(CrashReportsTest, APendingPanicComesFirstAndAMalformedOneIsPassedOver) {
    set_seen(1000);
    native("tolvarin-1.ips", 2000);
    set_panic("disk on fire");
    auto report = collect();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, "panic");
    EXPECT_EQ(report->message, "disk on fire");
    EXPECT_EQ(report->version, "0.7.17");

    // This JSON is cut short. It must not block the native report behind it, nor be deleted by the
    // attempt to read it.
    write(context_.crash_dir / kPendingPanicFile, R"({"version":"1")");
    report = collect();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, "native");
    EXPECT_TRUE(fs::exists(context_.crash_dir / kPendingPanicFile));  // left in place
}

TEST_F(CrashReportsTest, ClearingRemovesThePanicAndMovesTheMark) {
    set_seen(1000);
    set_panic("boom");
    auto old_report = native("tolvarin-1.ips", 2000);
    must(clear_pending_report(context_));
    EXPECT_FALSE(fs::exists(context_.crash_dir / kPendingPanicFile));
    EXPECT_EQ(read(context_.crash_dir / kNativeSeenFile), std::to_string(kNowSeconds));
    // Its time of 2000 lies below the new mark, so it could not be offered again.
    EXPECT_FALSE(fs::exists(old_report));  // covered by the mark
    EXPECT_FALSE(collect());
    // Clearing with nothing pending is fine.
    must(clear_pending_report(context_));
}

TEST_F(CrashReportsTest, AnAcceptedUploadClearsBothFiles) {
    peer_.on("POST", "/api/v1/crash", peers::Reply::empty(200));
    set_seen(1000);
    set_panic("boom");
    auto report = *collect();
    must(upload_crash_report(context_, settings_, report));
    ASSERT_EQ(peer_.request_count(), 1u);
    auto request = peer_.requests()[0];
    // The body is the report's own JSON, byte for byte, with nothing wrapped around it.
    EXPECT_EQ(request.body, report.to_json().dump());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("User-Agent"));
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(fs::exists(context_.crash_dir / kPendingPanicFile));
    EXPECT_EQ(read(context_.crash_dir / kNativeSeenFile), std::to_string(kNowSeconds));
}

TEST_F(CrashReportsTest, ARefusedUploadLeavesEverything) {
    peer_.on("POST", "/api/v1/crash", peers::Reply::text(500, "oops"));
    set_seen(1000);
    set_panic("boom");
    // Taken before the upload, so the comparison below shows the panic file unchanged and not
    // merely present. With the mark still at 1000 as well, the same report can be collected and
    // sent again.
    auto before = read(context_.crash_dir / kPendingPanicFile);
    auto sent = upload_crash_report(context_, settings_, *collect());
    ASSERT_FALSE(sent.ok());
    // An answer with a failing status is a Message error that names the status; an upload that
    // runs out of time is an Http error instead.
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Message);
    EXPECT_EQ(sent.error().display(), "crash report rejected: 500 Internal Server Error");
    EXPECT_EQ(read(context_.crash_dir / kPendingPanicFile), before);
    EXPECT_EQ(read(context_.crash_dir / kNativeSeenFile), "1000");
}

TEST_F(CrashReportsTest, TheUploadTrimsTheServerAddress) {
    EXPECT_EQ(crash_upload_url("https://example.test/"), "https://example.test/api/v1/crash");
    peer_.on("POST", "/api/v1/crash", peers::Reply::empty(204));
    // Two slashes at the end must both go, or the target would not be exactly "/api/v1/crash". The
    // 204 answer shows that success is not limited to 200.
    settings_.server.url = peer_.url("//");
    set_seen(1000);
    set_panic("boom");
    must(upload_crash_report(context_, settings_, *collect()));
    ASSERT_EQ(peer_.request_count(), 1u);
    EXPECT_EQ(peer_.requests()[0].target, "/api/v1/crash");
}

TEST_F(CrashReportsTest, AStalledUploadEndsAtTheTimeOutAndStaysPending) {
    peer_.on("POST", "/api/v1/crash", peers::Reply::stalled_head());
    set_seen(1000);
    set_panic("boom");
    UploadOptions options;
    // A short limit keeps the test quick, as the upload ends only when this time is up.
    options.timeout = 300ms;
    auto sent = upload_crash_report(context_, settings_, *collect(), options);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Http);
    EXPECT_TRUE(fs::exists(context_.crash_dir / kPendingPanicFile));
    // The client must also close its connection when it gives up, which the peer sees as a
    // hang-up.
    EXPECT_TRUE(peer_.wait_for_hangups(1));
}

TEST_F(CrashReportsTest, TheStartUpTaskSendsOnlyWhatIsPending) {
    peer_.on("POST", "/api/v1/crash", peers::Reply::empty(200));
    set_seen(1000);
    // The peer would accept an upload here, so a count of 0 means that none was tried.
    send_pending_report(context_, settings_);
    EXPECT_EQ(peer_.request_count(), 0u);

    set_panic("boom");
    // The test takes no result from this call, so success is read from the peer's count and the
    // removed file.
    send_pending_report(context_, settings_);
    EXPECT_EQ(peer_.request_count(), 1u);
    EXPECT_FALSE(fs::exists(context_.crash_dir / kPendingPanicFile));
}

}  // namespace
}  // namespace tolvarin::crash
