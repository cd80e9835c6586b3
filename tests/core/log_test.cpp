#include "core/error.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "tests/support/small_disk.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tolvarin {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tolvarin-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        log::init({dir_, false});
    }
    void TearDown() override {
        log::shutdown();
        fs::remove_all(dir_);
    }
    std::string file_text() {
        std::ifstream in(dir_ / log::kFileName);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(LogTest, LineFormatIsExact) {
    log::info("tolvarin_lib::db", "db migrated to v{}", 14);
    log::warn("tolvarin_lib::listen", "stt reconnecting: {}", "timeout");
    log::error("tolvarin_lib::shortcuts", "shortcuts: {}", "grab failed");
    std::string text = file_text();
    std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[(INFO|WARN|ERROR)\] (.*))");
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"tolvarin_lib::db|INFO|db migrated to v14",
                                             "tolvarin_lib::listen|WARN|stt reconnecting: timeout",
                                             "tolvarin_lib::shortcuts|ERROR|shortcuts: grab failed"}));
}

// A data folder that cannot be written at start (a read-only disk, mended later, as a Retry of
// the database finds it): the log file starts with the first line after the folder can be written.
TEST_F(LogTest, TheFileStartsOnceItsFolderCanBeWritten) {
    struct Case {
        const char* name;
        std::function<void(test_support::SmallDisk&, const fs::path& logs)> refuse, mend;
    };
    const std::vector<Case> cases = {
        {"a read-only disk",
         [](test_support::SmallDisk& disk, const fs::path&) { ASSERT_TRUE(disk.read_only(true)); },
         [](test_support::SmallDisk& disk, const fs::path&) { ASSERT_TRUE(disk.read_only(false)); }},
        {"a read-only disk with the folder made before",
         [](test_support::SmallDisk& disk, const fs::path& logs) {
             fs::create_directories(logs);
             ASSERT_TRUE(disk.read_only(true));
         },
         [](test_support::SmallDisk& disk, const fs::path&) { ASSERT_TRUE(disk.read_only(false)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SmallDisk disk(dir_ / "disk", "size=1m");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.refusal();
        const fs::path logs = disk.dir() / "data" / "logs";
        c.refuse(disk, logs);
        log::init({logs, false});
        log::info("tolvarin_lib", "while read-only");
        EXPECT_FALSE(fs::exists(logs / log::kFileName));
        c.mend(disk, logs);
        log::info("tolvarin_lib", "once writable");
        log::warn("tolvarin_lib::db", "and after");
        std::ifstream in(logs / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find("while read-only"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("[tolvarin_lib][INFO] once writable"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("[tolvarin_lib::db][WARN] and after"), std::string::npos) << text.str();
        log::init({{}, false});
    }
}

TEST_F(LogTest, FolderAndFileAreTheUsersOnly) {
    log::info("t", "x");
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ / log::kFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogTest, SecretsNeverReachTheFile) {
    log::warn("t", "answered 500: {}", R"({"error":"device token dev-8f3a9c1d2e invalid","auth":"Bearer abc.def-123"})");
    log::warn("t", "failed: GET https://x.example/api?token=tok123secret&page=2 with key sk-ant-api03-AbCdEf12345");
    std::string text = file_text();
    for (const char* secret : {"abc.def-123", "tok123secret", "sk-ant-api03-AbCdEf12345"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("Bearer [redacted]"), std::string::npos) << text;
    EXPECT_NE(text.find("token=[redacted]&page=2"), std::string::npos) << text;
}

TEST(Redaction, PatternsAndKnownSecrets) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"Authorization: Bearer sk-123", "Authorization: Bearer [redacted]"},
        {"bearer  tok", "bearer  [redacted]"},
        {"key sk-proj-abcdefgh12 used", "key [redacted] used"},
        {"sk-short", "sk-short"},
        {"?access_token=a.b&x=1", "?access_token=[redacted]&x=1"},
        {"api_key=zzz", "api_key=[redacted]"},
        {"monkey=banana", "monkey=banana"},
        {"plain text, nothing to hide", "plain text, nothing to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
    EXPECT_EQ(redact("dev-token-42 again dev-token-42", {"dev-token-42"}), "[redacted] again [redacted]");
    EXPECT_EQ(redact("abc", {"ab"}), "abc") << "secrets under four characters are not looked for";
}

TEST_F(LogTest, TimestampIsUtc) {
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local stamp would differ in minutes
    tzset();
    // The logger's clock: time() reads a coarser one that can lag it across a second's turn.
    auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    std::time_t before = now();
    log::info("t", "x");
    std::time_t after = now();
    unsetenv("TZ");
    tzset();
    std::string text = file_text();
    auto stamp = [](std::time_t t) {
        char buf[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &tm);
        return std::string(buf);
    };
    EXPECT_TRUE(text.rfind(stamp(before), 0) == 0 || text.rfind(stamp(after), 0) == 0) << text;
}

TEST_F(LogTest, DebugAndTraceNeverReachTheFile) {
    log::debug("t", "secret debug");
    log::write(log::Level::Trace, "t", "trace");
    log::info("t", "visible");
    std::string text = file_text();
    EXPECT_EQ(text.find("secret debug"), std::string::npos);
    EXPECT_EQ(text.find("trace"), std::string::npos);
    EXPECT_NE(text.find("visible"), std::string::npos);
}

TEST_F(LogTest, CapKeepsOneFileUnderTheLimit) {
    std::string payload(300, 'x');
    for (int i = 0; i < 400; ++i) log::info("tolvarin_lib::test", "{} {}", i, payload);
    int files = 0;
    for (auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_LE(fs::file_size(entry.path()), log::kMaxFileBytes);
    }
    EXPECT_EQ(files, 1);
    // the newest record is the one kept
    EXPECT_NE(file_text().find("] 399 x"), std::string::npos);
}

TEST_F(LogTest, IgnoredFailuresAreLoggedWithTheirReasonAndSuccessIsNot) {
    struct Case {
        const char* name;
        std::function<void()> ignore_it;
        std::string line;  // "" when nothing reaches the file
    };
    const Case cases[] = {
        {"ok status", [] { ignore(Status(), "nothing to see", IgnoreLog::Warn); }, ""},
        {"ok result", [] { ignore(Result<int>(3), "nothing to see", IgnoreLog::Warn); }, ""},
        {"failed status, warn",
         [] { ignore(Status(AppError::message("disk full")), "best-effort cache", IgnoreLog::Warn); },
         "[tolvarin_lib][WARN] ignored (best-effort cache): disk full"},
        {"failed result, warn",
         [] { ignore(Result<int>(AppError::not_found("no row")), "optional title", IgnoreLog::Warn); },
         "[tolvarin_lib][WARN] ignored (optional title): not found: no row"},
        {"exception, warn",
         [] {
             try {
                 throw std::runtime_error("callback broke");
             } catch (...) {
                 ignore(std::current_exception(), "C callback", IgnoreLog::Warn);
             }
         },
         "[tolvarin_lib][WARN] ignored (C callback): callback broke"},
        {"no exception", [] { ignore(std::exception_ptr(), "nothing thrown", IgnoreLog::Warn); }, ""},
        // Debug lines stay below the file's level.
        {"failed status, debug", [] { ignore(Status(AppError::message("disk full")), "quiet"); }, ""},
    };
    for (const auto& c : cases) {
        log::shutdown();
        fs::remove(dir_ / log::kFileName);
        log::init({dir_, false});
        c.ignore_it();
        log::shutdown();
        const std::string text = file_text();
        if (c.line.empty()) {
            EXPECT_EQ(text.find("ignored"), std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ": " << text;
        }
    }
}

}  // namespace
}  // namespace tolvarin
