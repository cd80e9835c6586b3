/*
 * Checks how autostart is expressed as a desktop entry. The first tests give desktop_exec_line
 * paths and arguments and compare the quoted line or expect a refusal. The rest drive autostart
 * objects against real files in a temporary folder, reading back what enable wrote or asking
 * is_enabled about the entry.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace tolvarin::platform {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecLineQuotesEveryWord) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string expected;
    };
    // Worked through for the path with one backslash: quoting turns it into two, and the doubling
    // for the entry turns those into four.
    const Case cases[] = {
        {"/usr/bin/tolvarin", {"--hidden"}, R"("/usr/bin/tolvarin" "--hidden")"},
        {"/opt/My Apps/tolvarin", {"--hidden"}, R"("/opt/My Apps/tolvarin" "--hidden")"},
        // Inside quotes: \" \` \$ \\ ; then every backslash doubled for the desktop-entry string.
        {"/tmp/a\"b", {}, R"("/tmp/a\\"b")"},
        {"/tmp/$HOME`x`", {}, R"("/tmp/\\$HOME\\`x\\`")"},
        {"/tmp/back\\slash", {}, R"("/tmp/back\\\\slash")"},
        // A percent is a field code unless doubled.
        {"/tmp/100%u", {"%f"}, R"("/tmp/100%%u" "%%f")"},
    };
    for (const auto& c : cases) {
        auto line = desktop_exec_line(c.exe, c.args);
        ASSERT_TRUE(line.ok()) << c.exe;
        EXPECT_EQ(*line, c.expected) << c.exe;
    }
}

TEST(Autostart, ExecLineRefusesWhatWouldBreakTheEntry) {
    EXPECT_FALSE(desktop_exec_line("relative/tolvarin", {}).ok());
    EXPECT_FALSE(desktop_exec_line("", {}).ok());
    // An entry is read line by line, so a newline let through would start a second Exec line.
    auto broken = desktop_exec_line("/tmp/x\nExec=/bin/evil", {});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Invalid);
}

class AutostartFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/tolvarin-autostart-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(AutostartFiles, EnableWritesAnEntryThatStartsHiddenAndDisableRemovesIt) {
    AutostartEntry entry;
    entry.executable = "/usr/lib/tolvarin/tolvarin";
    entry.args = {"--hidden"};
    // The autostart subfolder does not exist yet, so enable has to create it.
    XdgAutostart autostart(root_ / "autostart", "com.wendrak.tolvarin.desktop", entry);

    EXPECT_FALSE(*autostart.is_enabled());
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_TRUE(*autostart.is_enabled());

    std::ifstream in(autostart.file());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.str().find("\nType=Application\n"), std::string::npos);
    // The leading newline pins Exec to the start of a line.
    EXPECT_NE(text.str().find("\nExec=\"/usr/lib/tolvarin/tolvarin\" \"--hidden\"\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(autostart.file().string() + ".tmp"));

    // Enabling twice keeps one entry.
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "autostart"), fs::directory_iterator()), 1);

    ASSERT_TRUE(autostart.disable().ok());
    EXPECT_FALSE(*autostart.is_enabled());
    EXPECT_TRUE(autostart.disable().ok()) << "disabling what is not there is not an error";
}

TEST_F(AutostartFiles, EntryTheSessionSwitchedOffCountsAsDisabled) {
    fs::create_directories(root_ / "autostart");
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // is_enabled looks at it.
    std::ofstream(root_ / "autostart" / "x.desktop") << "[Desktop Entry]\nExec=/bin/true\nHidden=true\n";
    XdgAutostart autostart(root_ / "autostart", "x.desktop", {});
    EXPECT_FALSE(*autostart.is_enabled());
}

TEST_F(AutostartFiles, AppEntryLivesInTheConfigFolderAndStartsThisProgramHidden) {
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps unset apart
    // from empty, so the end of the test can restore either.
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    auto autostart = make_app_autostart();
    ASSERT_TRUE(autostart.ok()) << autostart.error().display();
    ASSERT_TRUE((*autostart)->enable().ok());
    auto file = root_ / "autostart" / "com.wendrak.tolvarin.desktop";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // The running program here is the test binary itself, so that is the path the entry must name.
    auto exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.str().find("Exec=\"" + exe + "\" \"--hidden\"\n"), std::string::npos) << text.str();
    if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tolvarin::platform
