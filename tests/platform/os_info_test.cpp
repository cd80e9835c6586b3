/*
 * Checks that os-release text yields a name and a version, that the locale comes from environment
 * variables, and that the running machine is described as Linux. The locale test changes the
 * environment of the whole process and leaves it changed.
 */
#include "platform/os_info.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace tolvarin::platform {
namespace {

TEST(OsInfo, OsReleaseFields) {
    struct Case {
        const char* text;
        const char* name;
        const char* version;
    };
    // A missing key gives an empty string, not an error. In the first row PRETTY_NAME comes before
    // NAME, so matching only the end of a key would return the wrong value.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux", "12"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
        {"# comment\nNAME='Single Quoted'\n\nnonsense line\n", "Single Quoted", ""},
        {"NAME=\"Esc \\\"aped\\\"\"\n", "Esc \"aped\"", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto release = parse_os_release(c.text);
        EXPECT_EQ(release.name, c.name) << c.text;
        EXPECT_EQ(release.version_id, c.version) << c.text;
    }
}

TEST(OsInfo, LocaleFromTheEnvironment) {
    struct Case {
        const char* lc_all;
        const char* lang;
        std::optional<std::string> expected;
    };
    // LC_ALL wins over LANG, but an empty LC_ALL counts as unset, so the last row gives "es".
    const Case cases[] = {
        {nullptr, "en_US.UTF-8", "en-US"},
        {nullptr, "de_DE@euro", "de-DE"},
        {"ru_RU.UTF-8", "en_US.UTF-8", "ru-RU"},
        {nullptr, "C", std::nullopt},
        {nullptr, "POSIX", std::nullopt},
        {"", "es", "es"},
    };
    // Cleared because an inherited value could decide the rows without LC_ALL.
    unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        if (c.lc_all) setenv("LC_ALL", c.lc_all, 1);
        else unsetenv("LC_ALL");
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(locale_from_environment(), c.expected) << c.lang;
    }
}

TEST(OsInfo, DescribesThisMachine) {
    auto info = os_info();
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.family, "unix");
    EXPECT_FALSE(info.arch.empty());
    EXPECT_FALSE(info.kernel.empty());
}

}  // namespace
}  // namespace tolvarin::platform
