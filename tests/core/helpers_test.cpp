#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tolvarin {
namespace {

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Unicode, TrimLengthLowerAndClasses) {
    // NBSP, ideographic space and line separator are White_Space; ZWSP is not
    EXPECT_EQ(unicode::trim("\u00a0\u3000 hi there\u2028\t"), "hi there");
    EXPECT_EQ(unicode::trim("\u200bx\u200b"), "\u200bx\u200b");
    EXPECT_EQ(unicode::trim(" \n "), "");
    EXPECT_TRUE(unicode::is_blank("\u00a0\t"));
    EXPECT_EQ(unicode::length("ёж🦔a"), 4u);
    EXPECT_EQ(unicode::to_lower("ÀÉÎ ПРИВЕТ ΣΑΣ"), "àéî привет σας");
    EXPECT_EQ(unicode::prefix("ёжик", 2), "ёж");
    EXPECT_TRUE(unicode::is_alphabetic(U'ж'));
    EXPECT_TRUE(unicode::is_numeric(U'٣'));
    EXPECT_FALSE(unicode::is_alphanumeric(U'-'));
}

TEST(Unicode, CutNeverSplitsACharacter) {
    std::string text = "aж🦔";  // 1 + 2 + 4 bytes
    EXPECT_EQ(unicode::cut_to_bytes(text, 7), text);
    EXPECT_EQ(unicode::cut_to_bytes(text, 6), "aж");
    EXPECT_EQ(unicode::cut_to_bytes(text, 2), "a");
    EXPECT_EQ(unicode::cut_to_bytes(text, 0), "");
    EXPECT_EQ(unicode::next_boundary(text, 2), 3u);
}

TEST(TimeFormat, LocalAndUtc) {
    setenv("TZ", "Europe/Berlin", 1);
    // 2026-03-05 14:07 UTC is 15:07 in Berlin
    std::int64_t ms = 1772719620000;
    EXPECT_EQ(format_local_time(ms, "%b %-d, %H:%M"), "Mar 5, 15:07");
    EXPECT_EQ(format_utc_time(ms, "%Y-%m-%d %H:%M"), "2026-03-05 14:07");
    unsetenv("TZ");
}

TEST(FakeClock, MovesOnlyWhenTold) {
    FakeClock clock(1000);
    auto start = clock.monotonic();
    EXPECT_EQ(clock.now_ms(), 1000);
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(clock.now_ms(), 3500);
    EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(2500));
}

TEST(Paths, DataDirFollowsXdgThenHome) {
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/x/data/com.wendrak.tolvarin");
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/home/u/.local/share/com.wendrak.tolvarin");
    unsetenv("XDG_DATA_HOME");
}

TEST(Paths, CacheDirFollowsXdgThenHome) {
    setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(paths::app_cache_dir().value(), "/x/cache/com.wendrak.tolvarin");
    setenv("XDG_CACHE_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(paths::app_cache_dir().value(), "/home/u/.cache/com.wendrak.tolvarin");
    unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tolvarin
