// SettingsStore against real files in a temporary data directory.

#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "tests/support/small_disk.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvarin::settings {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Reads the whole file as raw bytes, so NULs and line ends compare exactly. A file that cannot be
// opened gives an empty string rather than an error, so a missing file and an empty one look the
// same here; tests that care about the difference ask fs::exists as well.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and reports no failure. The parent folder must already exist, and an
// existing link at the path is written through to its target.
void spit(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives each test its own root folder with separate data and log folders, so files, backups and
// log lines of one test cannot reach another. Tests drive the store through load() and then check
// three places against each other: the memory (get()), the bytes on disk (slurp(file())) and the
// log (log_text()).
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvarin-settings-XXXXXX";
        // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable
        // array and not a pointer to a literal.
        root_ = mkdtemp(pattern);
        // Only the path is set; the folder is not created here, so tests can start with no data
        // directory at all. A test that needs a file beforehand creates the folder through
        // given_file().
        dir_ = root_ / "data";
        logs_ = root_ / "logs";
        log::init({logs_, false});
    }
    void TearDown() override {
        // Logging ends before the folder that holds its file is deleted.
        log::shutdown();
        std::error_code ec;
        // A test may leave dir_ without write permission, and then its entries could not be
        // removed. The error_code overloads keep a missing dir_ from throwing out of the teardown.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    // Opens a new store on the same dir_ at each call, which is how the tests stand in for a
    // restart. A load error is recorded but does not stop the test: the caller gets nullptr, so a
    // test that wants to stop there asserts on the pointer itself.
    std::unique_ptr<SettingsStore> load() {
        auto store = SettingsStore::load_from(dir_);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
        return store.ok() ? std::move(store).value() : nullptr;
    }
    fs::path file() const { return dir_ / "settings.json"; }
    // Reads the log again from its start, so the text covers everything logged since SetUp,
    // including earlier loads in the same test.
    std::string log_text() { return slurp(logs_ / log::kFileName); }
    // Writes a settings file before the store loads it.
    void given_file(std::string_view text) {
        fs::create_directories(dir_);
        spit(file(), text);
    }

    fs::path root_, dir_, logs_;
};

// The braces build a nested JSON object: 50 gives {"appearance": {"opacity": 0.5}}. Dividing by
// 100.0 gives the double nearest to the fraction, the same one a literal such as 0.45 stands for,
// so the tests can compare opacities with plain equality.
Value opacity_patch(int percent) { return {{"appearance", {{"opacity", percent / 100.0}}}}; }

// The default document after the load upgrades (which leave it unchanged).
Settings loaded_defaults() {
    // Expectations after reading a file go through the same upgrade function as the load, so they
    // would still hold if an upgrade began to change the defaults.
    Settings s;
    apply_load_upgrades(s);
    return s;
}

// Loading with nothing on disk creates the data folder but no settings file; the file first
// appears with a save, even one whose patch is empty.
TEST_F(SettingsStoreTest, NoFileStartsFromDefaultsAndWritesNothing) {
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(log_text().find("unreadable"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type bits that st_mode also carries.
    // The folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The first patch creates the file, through the temporary one.
    ASSERT_TRUE(store->patch(Value::object()).ok());
    // The patch names no key, yet the complete default document is written, not just the changed
    // part.
    EXPECT_EQ(slurp(file()), Settings{}.to_pretty_text().value());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, UnacceptableFilesGiveDefaultsAWarnLineAndStayAsTheyAre) {
    // The two strings with an embedded NUL are given explicit lengths (7 and 10), because a
    // conversion from a plain char pointer would stop at the NUL and test a shorter input. The
    // first of them is split into two literals since a hex escape would otherwise swallow the
    // following E as another digit.
    const std::string cases[] = {"", "   \n", "null", "{} trailing", "{\"appearance\": {\"theme\": \"x\"}}",
                                 std::string("\x7f" "ELF\x00\x01\xff", 7), "{\"appearance\": {\"them",
                                 std::string("{}\0garbage", 10), "\xEF\xBB\xBF{} x"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        given_file(text);
        // Each round loads a fresh store over the new text. The log is not cleared between rounds,
        // so one look at it after the loop covers all the cases.
        auto store = load();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->get(), loaded_defaults());
        // The rejected bytes must survive the load untouched, since nothing has been saved yet and
        // they may still be wanted.
        EXPECT_EQ(slurp(file()), text);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("[tolvarin_lib::settings][WARN] settings.json unreadable (EOF while parsing a value at line 1 "
                       "column 1), starting from defaults"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("settings.json unreadable (invalid type: null, expected struct Settings at line 1 column 1), "
                       "starting from defaults"),
              std::string::npos);
}

// What is checked is that the word "unreadable" stays out of the log. A folder at this path is
// reported in other words, which AFolderAtSettingsJsonIsSaidAtLoadAndEverySaveNamesIt looks for.
TEST_F(SettingsStoreTest, AnUnreadableFileIsNotLogged) {
    fs::create_directories(file());  // a folder where the file should be: reading fails
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_EQ(log_text().find("unreadable"), std::string::npos);
}

TEST_F(SettingsStoreTest, AFileWithOneSectionKeepsTheOthersAtDefaults) {
    given_file(R"({"behavior": {"startHidden": true, "historyDays": 90}, "stt": {"captureMic": true}})");
    auto store = load();
    // Starts from the defaults and changes just the two values the file sets. Comparing whole
    // documents then shows both that these arrived and that no other section moved.
    Settings expected = loaded_defaults();
    expected.behavior.start_hidden = true;
    expected.behavior.history_days = 90;
    EXPECT_EQ(store->get(), expected);  // captureMic off again: no opt-in
}

// Runs one store through a chain of patches, each building on the last, so the order of the blocks
// matters: the theme set first must still be there when the opacity changes.
TEST_F(SettingsStoreTest, PatchesMergeSaveAndInstall) {
    auto store = load();
    auto r = store->patch(Value::parse(R"({"appearance": {"theme": "dark"}})"));
    ASSERT_TRUE(r.ok());
    Settings expected;
    expected.appearance.theme = Theme::Dark;
    // The answer, the memory and the file must agree after a patch; these checks compare all three
    // with the same expected document.
    EXPECT_EQ(r.value(), expected);
    EXPECT_EQ(store->get(), expected);
    EXPECT_EQ(slurp(file()), expected.to_pretty_text().value());

    // A second patch starts from the first one's result.
    r = store->patch(Value::parse(R"({"appearance": {"opacity": 0.5}})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->appearance.theme, Theme::Dark);
    EXPECT_EQ(r->appearance.opacity, 0.5);

    // A list is replaced whole.
    r = store->patch(Value::parse(R"({"ai": {"providers": [{"id": "p", "name": "P", "kind": "anthropic"}]}})"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ai.providers.size(), 1u);
    EXPECT_EQ(r->ai.providers[0].kind, ProviderKind::Anthropic);

    // One entry of the per-prompt map is replaced; the others stay.
    r = store->patch(Value::parse(R"({"listen": {"quickActionsByPrompt": {"builtin-coding": []}}})"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->listen.quick_actions_by_prompt.at("builtin-coding").empty());
    // The defaults hold five entries for this prompt. Patching its neighbour to an empty list
    // leaves all five, because maps merge key by key while a list is swapped as a whole.
    EXPECT_EQ(r->listen.quick_actions_by_prompt.at("builtin-interview").size(), 5u);

    // Unknown top-level keys vanish; the overlay position is saved as two floats.
    r = store->patch(Value::parse(R"({"somethingNew": 1, "overlayPosition": [812, 40]})"));
    ASSERT_TRUE(r.ok());
    const std::string text = slurp(file());
    EXPECT_EQ(text.find("somethingNew"), std::string::npos);
    // The patch gave the integers 812 and 40; they come back as 812.0 and 40.0 because the value
    // passes through the typed settings before it is written.
    EXPECT_NE(text.find("\"overlayPosition\": [\n    812.0,\n    40.0\n  ]"), std::string::npos);

    // The patch path applies no load upgrade; the next load does.
    r = store->patch(Value::parse(R"({"stt": {"captureMic": true}})"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->stt.capture_mic);
    // A second store opens the file while the first is still alive. The first keeps captureMic on
    // in its memory, the second turns it off while loading, and apart from that field the two must
    // be equal.
    auto reloaded = load();
    EXPECT_FALSE(reloaded->get().stt.capture_mic);
    Settings same = store->get();
    same.stt.capture_mic = false;
    EXPECT_EQ(reloaded->get(), same);
}

// Each bad patch must come back as Invalid with its exact message, and leave memory and file as
// they were.
TEST_F(SettingsStoreTest, RefusedPatchesChangeNothing) {
    auto store = load();
    // A value differing from the defaults is saved first, so that "nothing changed" can be told
    // apart from "fell back to the defaults".
    ASSERT_TRUE(store->patch(Value::parse(R"({"appearance": {"theme": "light"}})")).ok());
    const std::string before_file = slurp(file());
    const Settings before = store->get();
    // A section may also be written as an array whose elements are taken by position. That is why
    // [1,2,...] fails on the type of its first element, while the array starting with "dark" gets
    // through six elements and is refused for having a seventh.
    struct Case {
        Value patch;
        const char* message;
    } cases[] = {
        {Value("dark"), "invalid input: settings patch rejected: invalid type: string \"dark\", expected struct Settings"},
        {Value(5), "invalid input: settings patch rejected: invalid type: integer `5`, expected struct Settings"},
        {Value(nullptr), "invalid input: settings patch rejected: invalid type: null, expected struct Settings"},
        {Value::parse(R"({"appearance": {"theme": 3}})"),
         "invalid input: settings patch rejected: invalid type: integer `3`, expected string or map"},
        {Value::parse(R"({"ai": {"providers": [{"name": "x", "kind": "cli"}]}})"),
         "invalid input: settings patch rejected: missing field `id`"},
        {Value::parse(R"({"ai": {"providers": [{"id": "x", "name": "x", "kind": "newKind"}]}})"),
         "invalid input: settings patch rejected: unknown variant `newKind`, expected one of `openAiCompatible`, "
         "`anthropic`, `cli`, `tolvarin`"},
        {Value::parse(R"({"appearance": [1,2,3,4,5,6,7]})"),
         "invalid input: settings patch rejected: invalid type: integer `1`, expected string or map"},
        {Value::parse(R"({"appearance": ["dark",1,"m","en",false,"white",7]})"),
         "invalid input: settings patch rejected: invalid length 7, expected fewer elements in array"},
        {Value::parse(R"({"listen": {"quickActions": null}})"),
         "invalid input: settings patch rejected: invalid type: null, expected a sequence"},
        {Value::parse(R"({"overlayPosition": [1]})"),
         "invalid input: settings patch rejected: invalid length 1, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        auto r = store->patch(c.patch);
        // Stops at the first patch that is accepted, since error() below is for a failed result
        // and later cases rely on the unchanged state.
        ASSERT_FALSE(r.ok()) << c.patch.dump();
        EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_EQ(store->get(), before);
        EXPECT_EQ(slurp(file()), before_file);
    }
}

// A value, or a whole document, that no real use reaches is refused and changes nothing; NUL in a
// value is kept through the file and read back after a restart.
TEST_F(SettingsStoreTest, OversizedValuesAreRefusedAndNulIsKept) {
    auto store = load();
    ASSERT_TRUE(store->patch(Value::parse(R"({"appearance": {"theme": "light"}})")).ok());
    const std::string before_file = slurp(file());
    const Settings before = store->get();
    // Builds a patch of `count` webhooks whose URLs are slightly longer than `url_bytes`. It
    // reaches the limit on the whole document while each single string stays under the limit for
    // one value: 40 entries of 30 KiB make about 1200 KiB, over 1 MB, yet no string comes near 64
    // KB.
    auto webhooks = [](std::size_t count, std::size_t url_bytes) {
        Value list = Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back({{"id", "w" + std::to_string(i)}, {"name", "hook"},
                            {"url", "https://example.com/" + std::string(url_bytes, 'u')}});
        }
        return Value{{"integrations", {{"webhooks", std::move(list)}}}};
    };
    // The first case is one byte over the limit for a single value (64 * 1024 + 1), the last is
    // over the limit for the whole document; the two limits have separate messages.
    struct Case {
        Value patch;
        const char* message;
    } cases[] = {
        {Value{{"appearance", {{"language", std::string(64 * 1024 + 1, 'e')}}}},
         "A setting is too long to store (over 64 KB)."},
        // Unknown keys are dropped at the next save, but a patch never carries one this large in.
        {Value{{"unknown", std::string(100 * 1024, 'x')}}, "A setting is too long to store (over 64 KB)."},
        {webhooks(40, 30 * 1024), "The settings are too large to store (over 1 MB)."},
    };
    for (const auto& c : cases) {
        auto r = store->patch(c.patch);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_EQ(store->get(), before);
        EXPECT_EQ(slurp(file()), before_file);
    }

    // The length 14 is spelled out so the text goes on past its embedded NUL: 3 letters, the NUL,
    // 3 letters, the control byte, a space and 5 letters.
    const std::string with_nul("ctl\0nul\x01 after", 14);
    ASSERT_TRUE(store->patch(webhooks(10, 30 * 1024)).ok()) << "300 KB of settings is still fine";
    ASSERT_TRUE(store->patch(Value{{"appearance", {{"language", with_nul}}}}).ok());
    // The first store is destroyed before the reload, so the value read next can come only from
    // the file.
    store.reset();
    EXPECT_EQ(load()->get().appearance.language, with_nul);
}

// An empty array is not merged like an object: it takes the place of the whole document, and with
// no elements every section falls back to its default. An empty object, by contrast, keeps the
// current values.
TEST_F(SettingsStoreTest, AnEmptyArrayPatchSavesTheDefaultDocument) {
    given_file(R"({"listen": {"quickActionsByPrompt": {"builtin-interview": [{"id":"say","label":"S","instruction":"i"}]}}})");
    auto store = load();
    // The file lists one action for this prompt and two are present after the load, because an
    // upgrade adds one. The patch below then has something to wipe out.
    EXPECT_EQ(store->get().listen.quick_actions_by_prompt.at("builtin-interview").size(), 2u);  // detail offered
    auto r = store->patch(Value::array());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Settings{});
    EXPECT_EQ(slurp(file()), Settings{}.to_pretty_text().value());
}

TEST_F(SettingsStoreTest, AnUnwritableDirectoryFailsWithIoAndKeepsTheSettings) {
    // Permission bits do not stop root, so the save would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    auto store = load();
    // This save succeeds while the folder is still writable, so the later failure can be put down
    // to the changed permissions.
    ASSERT_TRUE(store->patch(Value::object()).ok());
    // Read and execute without write lets files be found and read but not created or renamed,
    // which a save through a temporary file needs. TearDown gives the permissions back.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = store->patch(Value::parse(R"({"onboardingDone": true})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(store->get().onboarding_done);
}

TEST_F(SettingsStoreTest, AFailedRenameLeavesTheTemporaryFileAndChangesNothing) {
    auto store = load();
    ASSERT_TRUE(store->patch(Value::object()).ok());
    const std::string before = slurp(file());
    // A non-empty folder in place of settings.json makes the rename fail (even for root).
    fs::remove(file());
    fs::create_directories(file() / "blocker");
    auto r = store->patch(Value::parse(R"({"onboardingDone": true})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(store->get().onboarding_done);
    // The temporary file already holds the new value, which shows that the text is written out in
    // full before the rename. Memory still has the old value, as the settings are installed only
    // after the file is in place.
    EXPECT_NE(slurp(dir_ / "settings.json.tmp").find("\"onboardingDone\": true"), std::string::npos);
}

TEST_F(SettingsStoreTest, AFolderAtSettingsJsonIsSaidAtLoadAndEverySaveNamesIt) {
    // The inner folder makes the outer one non-empty, and the last check uses it to show that
    // neither the load nor the failed save removed anything.
    fs::create_directories(file() / "inside");
    auto store = load();
    EXPECT_EQ(store->get(), loaded_defaults());
    EXPECT_NE(log_text().find(file().string() + " is a folder, not a file"), std::string::npos) << log_text();
    auto r = store->patch(Value::parse(R"({"onboardingDone": true})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(r.error().display(), std::string(kSaveFolderInTheWay) + " (file: " + file().string() + ")");
    EXPECT_FALSE(store->get().onboarding_done);
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

// Each way the disk refuses a save becomes the sentence of what to do, with the file as the detail
// and no words of the system; nothing changes, and the same patch saves once the cause is gone.
TEST_F(SettingsStoreTest, ARefusedSaveSaysWhatToDoAndNamesTheFileOnly) {
    // One way to make a save fail and the matching way to undo it. Both functions share a
    // signature so the loop can treat disk faults and misplaced folders alike; each uses just the
    // argument it needs.
    struct Case {
        const char* name;
        const char* sentence;
        const char* at_fault;  // the file the detail names
        // An ASSERT inside one of these lambdas leaves only the lambda. A failed remount is
        // therefore recorded as a test failure, but the loop carries on with the following checks.
        std::function<void(test_support::SmallDisk&, const fs::path& dir)> refuse, mend;
    };
    const std::vector<Case> cases = {
        {"the disk is full", kSaveDiskFull, "settings.json",
         [](test_support::SmallDisk& disk, const fs::path&) { disk.fill(); },
         [](test_support::SmallDisk& disk, const fs::path&) { disk.free(); }},
        {"the disk is read-only", kSaveReadOnly, "settings.json",
         [](test_support::SmallDisk& disk, const fs::path&) { ASSERT_TRUE(disk.read_only(true)); },
         [](test_support::SmallDisk& disk, const fs::path&) { ASSERT_TRUE(disk.read_only(false)); }},
        {"a folder at settings.json", kSaveFolderInTheWay, "settings.json",
         [](test_support::SmallDisk&, const fs::path& dir) {
             // The regular file has to go first, since a folder cannot be created over it.
             fs::remove(dir / "settings.json");
             fs::create_directories(dir / "settings.json" / "inside");
         },
         [](test_support::SmallDisk&, const fs::path& dir) { fs::remove_all(dir / "settings.json"); }},
        {"a folder at the temporary file", kSaveFolderInTheWay, "settings.json.tmp",
         [](test_support::SmallDisk&, const fs::path& dir) {
             fs::create_directories(dir / "settings.json.tmp" / "inside");
         },
         [](test_support::SmallDisk&, const fs::path& dir) { fs::remove_all(dir / "settings.json.tmp"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own small disk, so one fault cannot carry over into the next. The
        // disk is declared before the store and is therefore destroyed after it.
        test_support::SmallDisk disk(root_ / "disk", "size=1m");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.refusal();
        const fs::path dir = disk.dir() / "data";
        auto loaded = SettingsStore::load_from(dir);
        ASSERT_TRUE(loaded.ok());
        auto store = std::move(loaded).value();
        // Saves 0.5 as the known good state. The refused patch asks for 0.6, so a store that
        // installed the value before saving it would show 0.6 below.
        ASSERT_TRUE(store->patch(opacity_patch(50)).ok());
        const std::string before = slurp(dir / "settings.json");

        c.refuse(disk, dir);
        auto r = store->patch(opacity_patch(60));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
        // The detail names the path that is in the way: settings.json.tmp when the folder sits at
        // the temporary file, settings.json in the other cases.
        EXPECT_EQ(r.error().display(), std::string(c.sentence) + " (file: " + (dir / c.at_fault).string() + ")");
        EXPECT_EQ(store->get().appearance.opacity, 0.5);

        c.mend(disk, dir);
        // Undoing the case with a folder at settings.json leaves no file at all, so there is
        // nothing to compare. Where the file is still there it must hold the bytes from before the
        // refusal.
        if (fs::is_regular_file(dir / "settings.json")) EXPECT_EQ(slurp(dir / "settings.json"), before);
        // The same store must be able to save again without being reopened, and a fresh load then
        // reads the new value back from disk.
        ASSERT_TRUE(store->patch(opacity_patch(60)).ok());
        EXPECT_EQ(SettingsStore::load_from(dir).value()->get().appearance.opacity, 0.6);
    }
}

// Opening the temporary name in the ordinary way would follow the link and overwrite a file
// outside the data folder. The save has to fail instead, with the link's target unchanged.
TEST_F(SettingsStoreTest, ATemporaryFileThatIsALinkIsRefused) {
    auto store = load();
    fs::create_directories(dir_);
    const fs::path elsewhere = root_ / "elsewhere";
    spit(elsewhere, "untouched");
    fs::create_symlink(elsewhere, dir_ / "settings.json.tmp");
    auto r = store->patch(Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(slurp(elsewhere), "untouched");
}

TEST_F(SettingsStoreTest, ARefusedFileIsBackedUpBeforeTheFirstSave) {
    // A provider kind from a newer version refuses the whole file at load.
    const std::string newer =
        R"({"ai": {"providers": [{"id": "p", "name": "Mine", "kind": "gemini"}]}, "integrations": {"webhooks": [{"id": "w"}]}})";
    given_file(newer);
    auto store = load();
    // One unknown provider kind rejects the document as a whole, so the list is empty instead of
    // holding the entries that could be read.
    EXPECT_TRUE(store->get().ai.providers.empty());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak"));  // loading writes nothing

    // The patch has nothing to do with the rejected content. The first successful save is what
    // would overwrite that content, so the copy has to exist by then.
    ASSERT_TRUE(store->patch(Value::parse(R"({"overlayPosition": [1, 2]})")).ok());
    EXPECT_EQ(slurp(dir_ / "settings.json.bak"), newer);
    EXPECT_NE(log_text().find("[WARN] settings.json was refused at load; its former content is kept in settings.json.bak"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "settings.json.bak").c_str(), &st), 0);
    // The copy is private to its owner like the settings file, whatever permissions the
    // hand-written original had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only the first save backs up; later saves leave the copy alone.
    spit(dir_ / "settings.json.bak", "kept");
    ASSERT_TRUE(store->patch(Value::object()).ok());
    EXPECT_EQ(slurp(dir_ / "settings.json.bak"), "kept");
}

// Each refused file gets its own backup; an earlier one is never replaced.
TEST_F(SettingsStoreTest, ASecondRefusalKeepsTheFirstBackup) {
    // Each round writes a rejected file, loads it in a new store and saves once. The save replaces
    // the file with an accepted one, so the second given_file() is a new refusal that takes the
    // next free name, settings.json.bak.1.
    given_file(R"({"ai": {"providers": [{"id": "p", "name": "First", "kind": "gemini"}]}})");
    ASSERT_TRUE(load()->patch(Value::object()).ok());
    given_file(R"({"ai": {"providers": [{"id": "p", "name": "Second", "kind": "gemini"}]}})");
    ASSERT_TRUE(load()->patch(Value::object()).ok());
    EXPECT_NE(slurp(dir_ / "settings.json.bak").find("First"), std::string::npos);
    EXPECT_NE(slurp(dir_ / "settings.json.bak.1").find("Second"), std::string::npos);
    EXPECT_NE(log_text().find("its former content is kept in settings.json.bak.1"), std::string::npos);
    // An accepted file needs no copy: the slots stay as they are.
    ASSERT_TRUE(load()->patch(Value::object()).ok());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak.2"));
}

// No real settings come near the cap: a larger file is refused like a corrupt one (defaults, a
// warning, a backup at the first save) without being read, so even one of many gigabytes loads at
// once. At the cap a file is still read.
TEST_F(SettingsStoreTest, AnOversizedFileIsRefusedUnreadAndKeptAsTheBackup) {
    const std::string dark = R"({"appearance": {"theme": "dark"}})";
    // One file to load. A size of 0 leaves the file as long as its head; any other size extends
    // it, without the test having to write that many bytes.
    struct Case {
        const char* label;
        std::string head;              // written first
        std::uint64_t size;            // then the file is grown to this size (zeros, a hole)
        bool accepted;
    };
    // The first two cases sit on either side of the limit: padding by the cap minus the length of
    // `dark` makes a file of exactly the cap, and one more space goes over it. Trailing spaces are
    // valid JSON, so length alone decides between them.
    const Case cases[] = {
        {"trailing spaces up to the cap", dark + std::string(kMaxSettingsFileBytes - dark.size(), ' '), 0, true},
        {"one byte over the cap", dark + std::string(kMaxSettingsFileBytes + 1 - dark.size(), ' '), 0, false},
        {"a huge string", R"({"appearance": {"theme": "dark", "x": ")" + std::string(6 << 20, 'a') + "\"}}", 0, false},
        {"64 GiB of nothing", dark, 64ull << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the backup of the previous case too; otherwise the next one would land in
        // settings.json.bak.1 and the checks below would look at the old copy.
        fs::remove_all(dir_);
        given_file(c.head);
        if (c.size) fs::resize_file(file(), c.size);
        const auto size = fs::file_size(file());
        auto store = load();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->get().appearance.theme, c.accepted ? Theme::Dark : loaded_defaults().appearance.theme);
        EXPECT_EQ(fs::file_size(file()), size);  // loading writes nothing
        if (c.accepted) continue;
        EXPECT_NE(log_text().find("[WARN] settings.json unreadable (larger than 4 MiB), starting from defaults"),
                  std::string::npos);

        ASSERT_TRUE(store->patch(Value::parse(R"({"overlayPosition": [1, 2]})")).ok());
        // The backup must keep the full length, 64 GiB in the last case. It is checked by size and
        // first bytes because slurp() would pull all of it into memory.
        EXPECT_EQ(fs::file_size(dir_ / "settings.json.bak"), size);
        std::ifstream backup(dir_ / "settings.json.bak", std::ios::binary);
        // Compares at most 64 bytes, or the whole head when it is shorter, so the check does not
        // run into the zeros that follow a short head.
        std::string start(c.head.size() < 64 ? c.head.size() : 64, '\0');
        backup.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, c.head.substr(0, start.size()));
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "settings.json.bak").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The save that made the backup also left an accepted file behind, so a new load finds the
        // patched position.
        EXPECT_EQ(load()->get().overlay_position, store->get().overlay_position);
    }
}

// A FIFO (a plain open blocks on it for ever) or a device (it reads without end) at settings.json
// starts from the defaults with a warning; the first save puts a file there.
TEST_F(SettingsStoreTest, AFifoOrDeviceStartsFromDefaultsAndIsReplacedAtTheFirstSave) {
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Both kinds expect the same warning, so a line left from the FIFO round would satisfy the
        // device round. resize_file throws on a missing file, hence the check first.
        if (fs::exists(logs_ / log::kFileName)) fs::resize_file(logs_ / log::kFileName, 0);
        if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", file());
        auto store = load();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->get().appearance.theme, loaded_defaults().appearance.theme);
        EXPECT_NE(log_text().find("[WARN] settings.json unreadable (not a regular file), starting from defaults"),
                  std::string::npos);
        ASSERT_TRUE(store->patch(Value::parse(R"({"appearance": {"theme": "dark"}})")).ok());
        // is_regular_file follows links, so a link to the device left in place would fail here.
        // The save has to replace the entry itself and not write through it.
        EXPECT_TRUE(fs::is_regular_file(file()));
        // Unlike a refused regular file, a FIFO or device has no stored content to keep, so no
        // copy is made.
        EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak"));
        EXPECT_EQ(load()->get().appearance.theme, Theme::Dark);
    }
}

// The mark alone does not make a file unacceptable. Text after the document still does, as the
// last case of UnacceptableFilesGiveDefaultsAWarnLineAndStayAsTheyAre shows.
TEST_F(SettingsStoreTest, AByteOrderMarkIsSkipped) {
    given_file("\xEF\xBB\xBF{\"appearance\": {\"theme\": \"dark\"}}");
    auto store = load();
    EXPECT_EQ(store->get().appearance.theme, Theme::Dark);
    EXPECT_EQ(log_text().find("unreadable"), std::string::npos);
}

TEST_F(SettingsStoreTest, AnAcceptedFileIsNotBackedUp) {
    given_file("{}");
    auto store = load();
    ASSERT_TRUE(store->patch(Value::object()).ok());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.bak"));
}

// get() hands out a copy, so changes a caller makes to lists or strings in it do not reach the
// store without a patch.
TEST_F(SettingsStoreTest, CopiesAreIndependent) {
    auto store = load();
    Settings copy = store->get();
    copy.listen.quick_actions.clear();
    copy.appearance.language = "xx";
    EXPECT_EQ(store->get(), Settings{});
}

// Patches from several threads must each be merged into the latest settings. If two of them
// started from the same old document, the later one would undo the earlier one's key.
TEST_F(SettingsStoreTest, EightThreadsPatchingDifferentSectionsLoseNothing) {
    auto store = load();
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    // Each thread owns one key and counts it up; a lost patch would leave a count behind.
    auto patch_for = [](int thread, int round) -> Value {
        const std::string n = std::to_string(round);
        switch (thread) {
            case 0: return {{"appearance", {{"language", "l" + n}}}};
            case 1: return {{"behavior", {{"historyDays", round}}}};
            case 2: return {{"ai", {{"responseLanguage", "r" + n}}}};
            case 3: return {{"stt", {{"micDevice", "m" + n}}}};
            case 4: return {{"listen", {{"silenceSecs", round}}}};
            case 5: return {{"costs", {{"monthlyBudgetUsd", round}}}};
            case 6: return {{"server", {{"url", "u" + n}}}};
            default: return {{"overlayPosition", {round, -round}}};
        }
    };
    // The counterpart of patch_for: tells whether the settings hold what that thread wrote in that
    // round. The two switches must stay in step, case by case.
    auto holds = [](const Settings& s, int thread, int round) {
        const std::string n = std::to_string(round);
        switch (thread) {
            case 0: return s.appearance.language == "l" + n;
            case 1: return s.behavior.history_days == static_cast<std::uint32_t>(round);
            case 2: return s.ai.response_language == "r" + n;
            case 3: return s.stt.mic_device == "m" + n;
            case 4: return s.listen.silence_secs == round;
            case 5: return s.costs.monthly_budget_usd == static_cast<double>(round);
            case 6: return s.server.url == "u" + n;
            default: return s.overlay_position == OverlayPosition{double(round), double(-round)};
        }
    };
    std::vector<std::thread> threads;
    // Counted by all threads at once, so it is atomic; the total is checked after the join.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Rounds start at 1 and the last is 25, so at the end thread 0's language is "l25" and
            // thread 7's position is {25, -25}.
            for (int round = 1; round <= kRounds; ++round) {
                // Other threads' changes may be in this answer as well, but nobody else writes
                // this thread's key, so its value must be exactly the one just sent.
                auto r = store->patch(patch_for(t, round));
                // Every answer holds this thread's latest change.
                if (!r.ok() || !holds(r.value(), t, round)) ++failures;
                (void)store->get();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const Settings s = store->get();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(holds(s, t, kRounds)) << "thread " << t;
    // The file holds exactly what memory holds: no lost or mixed write.
    EXPECT_EQ(slurp(file()), s.to_pretty_text().value());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

// ---- queued patches ----

// What each queued patch was told, in the order the store told them.
struct Outcomes {
    struct One {
        int tag;
        Settings old;
        Result<Settings> now;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<One> told;

    // The callback keeps a pointer to this object, so the object must live until every patch
    // recorded with it has been told.
    SettingsStore::PatchDone record(int tag) {
        return [this, tag](Settings old, Result<Settings> now) {
            std::lock_guard lock(mutex);
            told.push_back({tag, std::move(old), std::move(now)});
            cv.notify_all();
        };
    }
    // Waits (generous deadline) until `count` patches were told.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // Counting under the lock means a patch told before the wait began is not missed. The time
        // limit turns a lost callback into a failed test instead of a hang.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return told.size() >= count; });
    }
};

// Holds the saving thread inside a patch's `done` until released, so that the patches queued
// meanwhile are taken together.
struct Gate {
    std::promise<void> entered, release;
    // Initialised from `release`, so it has to be declared after it.
    std::shared_future<void> released = release.get_future().share();
    SettingsStore::PatchDone hold() {
        return [this](Settings, Result<Settings>) {
            entered.set_value();
            released.wait();
        };
    }
};


TEST_F(SettingsStoreTest, RapidPatchesAreToldInOrderAndTheLastWinsOnDisk) {
    auto store = load();
    Outcomes outcomes;
    constexpr int kPatches = 120;
    // i % 61 + 40 walks through 40 to 100: patch 1 asks for 41, patch 60 for 100, patch 61 for 40
    // and patch 120 for 99. Neighbouring patches thus differ, and the last value is 0.99.
    for (int i = 1; i <= kPatches; ++i) store->patch_then(opacity_patch(i % 61 + 40), outcomes.record(i));
    ASSERT_TRUE(outcomes.wait_for(kPatches));
    // The chain of old values begins with the default, which is what the store holds before the
    // first patch.
    double before = Settings{}.appearance.opacity;
    for (int i = 0; i < kPatches; ++i) {
        const auto& one = outcomes.told[i];
        // Tags start at 1 and indices at 0, so entry i belongs to patch i + 1; the same shift
        // appears in the expected opacity below.
        ASSERT_EQ(one.tag, i + 1);
        ASSERT_TRUE(one.now.ok()) << one.now.error().display();
        // Each is told the settings right before and right after its own patch.
        EXPECT_EQ(one.old.appearance.opacity, before);
        EXPECT_EQ(one.now.value().appearance.opacity, ((i + 1) % 61 + 40) / 100.0);
        before = one.now.value().appearance.opacity;
    }
    // Told means saved: the file, the memory and a fresh load agree on the last value.
    EXPECT_EQ(store->get().appearance.opacity, before);
    EXPECT_EQ(slurp(file()), store->get().to_pretty_text().value());
    EXPECT_EQ(load()->get().appearance.opacity, before);
}

TEST_F(SettingsStoreTest, PatchesQueuedDuringASaveAreMergedInOrderAndRefusalsStayAlone) {
    auto store = load();
    Gate gate;
    Outcomes outcomes;
    store->patch_then(opacity_patch(50), gate.hold());
    // Returns once the first patch is saved and its callback is holding the saving thread. The
    // three patches below are therefore all queued before any of them is looked at.
    gate.entered.get_future().wait();
    store->patch_then({{"behavior", {{"historyDays", 30}}}}, outcomes.record(1));
    // A number where a section belongs makes this patch invalid. It must be refused by itself,
    // with the patches before and after it still applied.
    store->patch_then({{"behavior", 5}}, outcomes.record(2));
    store->patch_then(opacity_patch(70), outcomes.record(3));
    gate.release.set_value();
    ASSERT_TRUE(outcomes.wait_for(3));

    const auto& told = outcomes.told;
    ASSERT_TRUE(told[0].now.ok());
    EXPECT_EQ(told[0].now.value().behavior.history_days, 30u);
    EXPECT_EQ(told[0].now.value().appearance.opacity, 0.5);  // not yet the later patch's value
    ASSERT_FALSE(told[1].now.ok());
    EXPECT_EQ(told[1].now.error().kind(), AppError::Kind::Invalid);
    EXPECT_NE(told[1].now.error().display().find("settings patch rejected: "), std::string::npos);
    ASSERT_TRUE(told[2].now.ok());
    // The refused patch leaves no trace: the third patch starts from the first one's result, with
    // historyDays at 30.
    EXPECT_EQ(told[2].old.behavior.history_days, 30u);
    EXPECT_EQ(told[2].now.value().appearance.opacity, 0.7);
    EXPECT_EQ(told[2].now.value().behavior.history_days, 30u);
    // The file ends up with the result of the last accepted patch, which also carries the change
    // of the first.
    EXPECT_EQ(load()->get(), told[2].now.value());
}

TEST_F(SettingsStoreTest, AFailedSaveFailsEveryPatchSavedWithItAndTheNextSaveRecovers) {
    auto store = load();
    ASSERT_TRUE(store->patch(opacity_patch(50)).ok());
    const std::string before = slurp(file());
    Gate gate;
    Outcomes outcomes;
    // The empty patch is there to occupy the saving thread. Its own save is over before its
    // callback runs, so the folder created next cannot disturb it.
    store->patch_then(Value::object(), gate.hold());
    gate.entered.get_future().wait();
    // A folder in place of the temporary file: its open fails (even for root).
    fs::create_directories(dir_ / "settings.json.tmp" / "blocker");
    store->patch_then(opacity_patch(60), outcomes.record(1));
    store->patch_then({{"onboardingDone", true}}, outcomes.record(2));
    gate.release.set_value();
    ASSERT_TRUE(outcomes.wait_for(2));
    // Both patches are valid on their own, but neither reached the disk, so both must be told Io
    // and neither may show in memory.
    for (const auto& one : outcomes.told) {
        ASSERT_FALSE(one.now.ok()) << one.tag;
        EXPECT_EQ(one.now.error().kind(), AppError::Kind::Io);
    }
    EXPECT_EQ(store->get().appearance.opacity, 0.5);
    EXPECT_FALSE(store->get().onboarding_done);
    EXPECT_EQ(slurp(file()), before);

    // With the obstacle gone, the next patch starts from the last saved state (0.5) and goes
    // through without reopening the store.
    fs::remove_all(dir_ / "settings.json.tmp");
    auto r = store->patch(opacity_patch(60));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(load()->get().appearance.opacity, 0.6);
}

TEST_F(SettingsStoreTest, PatchesStillQueuedWhenTheStoreGoesAreSaved) {
    // Declared outside the block so that it outlives the store, whose destruction still runs
    // callbacks.
    Outcomes outcomes;
    {
        auto store = load();
        for (int i = 1; i <= 40; ++i) store->patch_then(opacity_patch(40 + i), outcomes.record(i));
    }
    // Read without waiting: leaving the block must not finish until all 40 patches are saved and
    // told. The last one asks for 40 + 40, hence 0.8 below.
    ASSERT_EQ(outcomes.told.size(), 40u);
    for (const auto& one : outcomes.told) EXPECT_TRUE(one.now.ok()) << one.tag;
    EXPECT_EQ(load()->get().appearance.opacity, 0.8);
}

TEST_F(SettingsStoreTest, AStoreDroppedByAPatchsCallerStillSavesWhatWasQueuedBehindIt) {
    auto owner = load();
    // A plain pointer for calls from the test thread, since `owner` is reset on the saving thread.
    // It may be used only while the callback is held at the gate.
    SettingsStore* store = owner.get();
    Gate gate;
    std::promise<void> gone;
    Outcomes outcomes;
    store->patch_then(opacity_patch(50), [&](Settings, Result<Settings>) {
        gate.entered.set_value();
        gate.released.wait();
        // The destructor now runs on the thread it would normally wait for, so it must not wait
        // for that thread. It still has to save the queued patch before it returns, because `gone`
        // is set right after and the test then expects one outcome.
        owner.reset();  // the last owner goes on the saving thread
        gone.set_value();
    });
    gate.entered.get_future().wait();
    store->patch_then(opacity_patch(70), outcomes.record(1));
    gate.release.set_value();
    auto done = gone.get_future();
    // A destructor waiting for itself would show up here as a timeout.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(outcomes.told.size(), 1u);
    EXPECT_TRUE(outcomes.told[0].now.ok());
    EXPECT_EQ(load()->get().appearance.opacity, 0.7);
}

TEST_F(SettingsStoreTest, AWaitingPatchFromTheSavingThreadDoesNotWaitForItself) {
    auto store = load();
    std::promise<Result<Settings>> inner;
    store->patch_then(opacity_patch(45), [&](Settings, Result<Settings>) {
        // patch() waits for an answer from the saving thread, and here it is called on that very
        // thread. It has to do the work directly, or it would wait for itself without end.
        inner.set_value(store->patch({{"onboardingDone", true}}));
    });
    auto future = inner.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = future.get();
    ASSERT_TRUE(r.ok());
    // The inner patch builds on the outer one, which was installed before its callback ran: 45 /
    // 100.0 is still there beside the new flag.
    EXPECT_EQ(r.value().appearance.opacity, 0.45);
    EXPECT_TRUE(load()->get().onboarding_done);
}

TEST_F(SettingsStoreTest, LoadResolvesTheDataDirectoryFromTheEnvironment) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the text getenv returned. Afterwards the pointer serves
    // just to tell an unset variable from a set one.
    const std::string saved = old_xdg ? old_xdg : "";
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    auto store = SettingsStore::load();
    // The variable is put back before the first assertion, so a failure cannot leave other tests
    // pointing at this temporary folder.
    if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->path(), root_ / "xdg" / "com.wendrak.tolvarin" / "settings.json");
    // The xdg folder did not exist either, so the load creates the missing parents along with the
    // data directory.
    EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "com.wendrak.tolvarin"));
}

}  // namespace
}  // namespace tolvarin::settings
