/*
 * Checks the small helpers that other code builds on: random ids, Unicode text handling, opening
 * files without hanging on special ones, time formatting, a hand-moved clock, and the data and
 * cache directories. The tests do not depend on each other's results, but the time and path tests
 * change environment variables of the whole process, so they must not run beside other threads
 * that read them.
 */
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin {
namespace {

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
    // The fixed 4 is the UUID version. The class [89ab] holds the variant, whose top two bits are
    // 10: 8 is 1000 and b is 1011.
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
    // Counts code points, not bytes: this text has 4 characters in 9 bytes.
    EXPECT_EQ(unicode::length("ёж🦔a"), 4u);
    // The last sigma of a word has its own lower-case form, so the two Σ in ΣΑΣ come out
    // differently.
    EXPECT_EQ(unicode::to_lower("ÀÉÎ ПРИВЕТ ΣΑΣ"), "àéî привет σας");
    EXPECT_EQ(unicode::prefix("ёжик", 2), "ёж");
    EXPECT_TRUE(unicode::is_alphabetic(U'ж'));
    EXPECT_TRUE(unicode::is_numeric(U'٣'));
    EXPECT_FALSE(unicode::is_alphanumeric(U'-'));
}

// What may stand where a file of the program belongs: only a regular file is opened, and nothing
// else ever blocks the open (a FIFO without a writer would block a plain one for ever).
TEST(RegularFile, OnlyARegularFileOpensAndNothingBlocks) {
    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart. Leftovers are removed first, because mkfifo and
    // create_symlink fail on a name that exists.
    const fs::path dir = fs::path(::testing::TempDir()) / ("regular-file-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "plain") << "text";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink("/dev/null", dir / "link-to-device");
    // Two separate outcomes: "missing" does not open either, yet its error must not be reported as
    // a file of the wrong type. "created" does not exist until O_CREAT makes it.
    struct Case {
        const char* name;
        int flags;
        bool opens;
        bool not_regular;
    } cases[] = {
        {"plain", O_RDONLY, true, false},
        {"plain", O_WRONLY | O_APPEND, true, false},
        {"created", O_WRONLY | O_CREAT, true, false},
        {"missing", O_RDONLY, false, false},
        {"fifo", O_RDONLY, false, true},
        {"fifo", O_WRONLY | O_CREAT | O_TRUNC, false, true},  // no reader: a plain open blocks here
        {"fifo", O_RDWR, false, true},
        {"link-to-fifo", O_RDONLY, false, true},
        {"link-to-device", O_RDONLY, false, true},
        {"folder", O_RDONLY, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_regular_file(dir / c.name, c.flags);
        EXPECT_EQ(opened.ok(), c.opens);
        if (opened.ok()) {
            EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);  // blocking again
            ::close(*opened);
            continue;
        }
        EXPECT_EQ(is_not_regular_file(opened.error()), c.not_regular) << opened.error().display();
        if (c.not_regular) {
            // The message names the path that was asked for, so for a link it is the link's own
            // path.
            EXPECT_NE(opened.error().display().find((dir / c.name).string()), std::string::npos);
        }
    }
    // The append case above wrote nothing, so the content is unchanged.
    EXPECT_EQ(read_regular_file(dir / "plain").value(), "text");
    EXPECT_FALSE(read_regular_file(dir / "fifo").ok());
    fs::remove_all(dir);
}

TEST(Unicode, PrintableKeepsOnlyTextToShow) {
    struct Case {
        std::string bytes;
        std::size_t max_chars;
        std::string want;
    };
    // White space of any length, line breaks included, becomes one space, while control characters
    // vanish without one. The limit counts characters: "ёжик в" is 6 of them in 11 bytes. Byte
    // lengths 24 and 14 are given because a string built from a plain literal would stop at the
    // first NUL. Literals are split after some \x escapes, since a following letter such as the d
    // of "del" would be read as another hex digit.
    const std::vector<Case> cases = {
        {"plain words", 100, "plain words"},
        {"  line\r\n\tbreaks\n\n ", 100, "line breaks"},
        {std::string("nul\0bell\x07" "esc\x1b" "del\x7f" "c1\xc2\x85" "end", 24), 100, "nulbellescdelc1end"},
        {"rtl \u202eevil\u202c \u2066x\u2069", 100, "rtl evil x"},
        {"broken \xff\xfe utf", 100, "broken \uFFFD\uFFFD utf"},
        {"ёжик в тумане", 6, "ёжик в"},
        {"ab cd", 3, "ab"},  // never a space at the end
        {"日本語 ok 🦔", 100, "日本語 ok 🦔"},
        {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x06\x00", 14), 100, ""},  // gzip: not text
        {"line\u2028separator\u2029paragraph", 100, "line separator paragraph"},
        {"\uFEFFzero\u200Bwidth\u2060word\u00ADhyphen", 100, "zerowidthwordhyphen"},
        {"tags\U000E0041\U000E007F end", 100, "tags end"},
        {"non\uFDD0char\uFFFE\U0001FFFF\U0010FFFF", 100, "nonchar"},
        // Joiners stay where they join: inside an emoji sequence, not at an edge or a space.
        {"\u200Dfamily \U0001F468\u200D\U0001F469 \u200Cend\u200D", 100, "family \U0001F468\u200D\U0001F469 end"},
        {"\u200B\u2028\u200B", 100, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::printable(c.bytes, c.max_chars), c.want) << c.bytes;
}

TEST(Unicode, CutNeverSplitsACharacter) {
    std::string text = "aж🦔";  // 1 + 2 + 4 bytes
    EXPECT_EQ(unicode::cut_to_bytes(text, 7), text);
    // The last character needs bytes 4 to 7, so a limit of 6 falls back to the 3 bytes before it.
    // A limit of 2 lands inside ж and leaves "a".
    EXPECT_EQ(unicode::cut_to_bytes(text, 6), "aж");
    EXPECT_EQ(unicode::cut_to_bytes(text, 2), "a");
    EXPECT_EQ(unicode::cut_to_bytes(text, 0), "");
    // Goes forward instead: offset 2 is inside ж, which ends at 3.
    EXPECT_EQ(unicode::next_boundary(text, 2), 3u);
}

TEST(TimeFormat, LocalAndUtc) {
    setenv("TZ", "Europe/Berlin", 1);
    // 2026-03-05 14:07 UTC is 15:07 in Berlin
    std::int64_t ms = 1772719620000;
    // Early March is still winter time in Berlin, one hour ahead of UTC. The dash in %-d drops the
    // leading zero.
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
    // One advance moves wall time and monotonic time by the same amount. The monotonic start value
    // is arbitrary, so the difference is compared.
    EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(2500));
}

TEST(Paths, DataDirFollowsXdgThenHome) {
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/x/data/com.wendrak.tolvarin");
    // The XDG rules accept absolute paths alone, so a relative value counts as unset and HOME
    // decides.
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/home/u/.local/share/com.wendrak.tolvarin");
    unsetenv("XDG_DATA_HOME");
}

// Same rule as for the data directory, with .cache under HOME as the fallback.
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
