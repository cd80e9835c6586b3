// The UI translates the core's user-facing sentences by looking them up as English keys, so each
// such sentence must be a key of ui/src/i18n/messages.json byte for byte. The sentences are taken
// from the core itself (its constants and functions), never re-typed here. A new source of such
// sentences (listening notices, more command errors) gets one more test: collect, then expect_keys.

#include "audio/capture_thread.hpp"
#include "cloud/cloud.hpp"
#include "commands/chat_commands.hpp"
#include "commands/meeting_commands.hpp"
#include "core/json.hpp"
#include "core/value_limits.hpp"
#include "db/db.hpp"
#include "db/failure.hpp"
#include "dictation/dictation.hpp"
#include "dictation/paste.hpp"
#include "integrations/notion.hpp"
#include "integrations/webhook.hpp"
#include "llm/sse.hpp"
#include "settings/settings.hpp"
#include "settings/settings_store.hpp"
#include "stt/events.hpp"
#include "share/server_client.hpp"
#include "shell/database_gate.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/built_paths.hpp"

namespace tolvarin {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
    if (const char* dir = std::getenv("TOLVARIN_SOURCE_DIR"); dir && *dir) return dir;
    return TOLVARIN_BUILT(TOLVARIN_SOURCE_TREE);
}

const json::Value& table() {
    static const json::Value loaded = [] {
        std::ifstream in(source_dir() / "ui/src/i18n/messages.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse(text.str());
        return parsed.ok() ? *parsed : json::Value();
    }();
    return loaded;
}

class Translations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(table().is_object()) << "ui/src/i18n/messages.json is missing or not valid JSON";
    }

    // Every message must be a key of every language.
    static void expect_keys(const std::string& source, const std::vector<std::string>& messages) {
        ASSERT_FALSE(messages.empty()) << source << " gave no messages";
        for (const auto& message : messages) {
            for (const char* language : {"ru", "es"}) {
                EXPECT_TRUE(table()[language].contains(message))
                    << source << ": \"" << message << "\" is not a key of the " << language << " table";
            }
        }
    }
};

TEST_F(Translations, EveryLanguageHasTheSameKeys) {
    const auto& ru = table()["ru"];
    const auto& es = table()["es"];
    ASSERT_TRUE(ru.is_object() && es.is_object());
    EXPECT_EQ(ru.size(), es.size());
    for (const auto& [key, text] : ru.items()) {
        EXPECT_TRUE(es.contains(key)) << "missing in es: " << key;
        EXPECT_TRUE(text.is_string()) << key;
    }
}

TEST_F(Translations, CloudServiceMessagesAreKeys) {
    std::vector<std::string> messages = {
        std::string(cloud::kSignInText),
        std::string(cloud::kAllowanceUsedText),
        std::string(cloud::kUnreachableText),
        std::string(cloud::kUnexpectedText),
        cloud::CloudError{cloud::CloudError::Kind::PaymentRequired, {}}.to_app_error().display(),
    };
    struct Answer {
        int status;
        const char* body;
    };
    for (auto [status, body] : {Answer{401, "{}"}, Answer{403, "{}"}, Answer{404, "{}"}, Answer{413, "{}"},
                                Answer{429, "{}"}, Answer{503, R"({"error":"free tier paused"})"},
                                Answer{503, R"({"error":"overloaded"})"}}) {
        messages.push_back(cloud::status_error(status, body).message);
    }
    expect_keys("cloud", messages);
}

TEST_F(Translations, AnswerEndingMessagesAreKeys) {
    expect_keys("answer endings", {std::string(llm::sse::kBrokeOffText), std::string(llm::sse::kStoppedAnsweringText),
                                   std::string(llm::sse::kEmptyAnswerText), std::string(llm::sse::kNotAnAnswerText)});
}

TEST_F(Translations, TimeLimitAndSizeMessagesAreKeys) {
    expect_keys("limits", {std::string(llm::sse::kTooLongText), std::string(llm::sse::kDeadlineText),
                           std::string(share::kTooSlowText), std::string(cloud::kTooSlowText),
                           std::string(integrations::kNotionTooSlowText), std::string(integrations::kNotionTooLargeText),
                           std::string(integrations::kTooSlowText)});
}

TEST_F(Translations, MeetingExportMessagesAreKeys) {
    expect_keys("meeting export", {commands::kNoFreeExportNameText});
}

TEST_F(Translations, DatabaseFailureMessagesAreKeys) {
    std::vector<std::string> messages = {db::kCouldNotOpen, db::kNotOpenYet};
    for (auto failure : {db::StoreFailure::Locked, db::StoreFailure::Full, db::StoreFailure::ReadOnly,
                         db::StoreFailure::Corrupt}) {
        messages.emplace_back(db::store_failure_sentence(failure));
    }
    expect_keys("database failures", messages);
}

TEST_F(Translations, RefusedSaveAndHalfDoneMessagesAreKeys) {
    expect_keys("settings saves", {settings::kSaveDiskFull, settings::kSaveReadOnly, settings::kSaveFolderInTheWay,
                                   settings::kSaveFailed, "{detail} (file: {file})"});
    expect_keys("kept drafts", {commands::kDraftConversationGoneText});
    expect_keys("notion disconnect", {std::string(integrations::kDisconnectedTokenKeptText) + "{detail}"});
}

// A window draws the database screen's heading itself until its page has drawn it: the same
// words as the page's, in each language.
TEST_F(Translations, DatabaseHeadingsDrawnByTheWindowAreThePagesOwn) {
    std::ifstream in(source_dir() / "ui/src/frame/databaseGate.tsx", std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    ASSERT_FALSE(page.str().empty()) << "ui/src/frame/databaseGate.tsx is missing";
    auto state = [](shell::DatabaseState::Phase phase, bool waiting, std::int64_t rows) {
        shell::DatabaseState s;
        s.phase = phase;
        s.waiting = waiting;
        s.rebuilding_rows = rows;
        return s;
    };
    using Phase = shell::DatabaseState::Phase;
    std::set<std::string> headings;
    for (const auto& s : {state(Phase::Opening, false, 0), state(Phase::Opening, true, 0),
                          state(Phase::Opening, false, 25'000), state(Phase::Failed, false, 0)}) {
        const std::string english(shell::database_heading(s, "en"));
        headings.insert(english);
        EXPECT_NE(page.str().find("t(\"" + english + "\")"), std::string::npos) << "not a heading of the page: " << english;
        EXPECT_EQ(shell::database_heading(s, "de"), english) << "other languages are shown in English";
        for (const char* language : {"ru", "es"}) {
            ASSERT_TRUE(table()[language].contains(english)) << english << " is not a key of " << language;
            EXPECT_EQ(shell::database_heading(s, language), table()[language][english].get<std::string>())
                << english << " in " << language;
        }
    }
    EXPECT_EQ(headings.size(), 4u) << "each screen has its own heading";
    EXPECT_EQ(shell::database_heading(state(Phase::Ready, false, 0), "en"), "");
}

// What a window says when its page never drew, in each language: the translation table's rows.
TEST_F(Translations, ThePageThatDidNotDrawIsToldInTheTablesWords) {
    const auto english = shell::page_not_drawn_text("en");
    for (std::string_view key : {english.heading, english.body, english.quit}) {
        for (const char* language : {"ru", "es"}) {
            ASSERT_TRUE(table()[language].contains(std::string(key))) << key << " is not a key of " << language;
        }
    }
    for (const char* language : {"ru", "es"}) {
        const auto shown = shell::page_not_drawn_text(language);
        EXPECT_EQ(shown.heading, table()[language][std::string(english.heading)].get<std::string>()) << language;
        EXPECT_EQ(shown.body, table()[language][std::string(english.body)].get<std::string>()) << language;
        EXPECT_EQ(shown.quit, table()[language][std::string(english.quit)].get<std::string>()) << language;
    }
}

TEST_F(Translations, UpdateMessagesAreKeys) {
    expect_keys("updates", {updater::kPackageManagedText});
}

TEST_F(Translations, BuiltInPromptNamesAreKeys) {
    std::string pattern = (fs::temp_directory_path() / "tolvarin-i18n-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path dir = pattern;
    std::vector<std::string> names;
    {
        auto db = db::Db::open(dir / "tolvarin.db");
        ASSERT_TRUE(db.ok()) << db.error().display();
        ASSERT_TRUE((*db)->seed_builtin_prompts().ok());
        for (const char* id : {"builtin-general", "builtin-interview", "builtin-coding", "builtin-translate",
                               "builtin-meeting"}) {
            auto prompt = (*db)->get_prompt(id);
            ASSERT_TRUE(prompt.ok()) << id << ": " << prompt.error().display();
            names.push_back(prompt->name);
        }
    }
    fs::remove_all(dir);
    expect_keys("built-in prompts", names);
}

TEST_F(Translations, DefaultQuickActionLabelsAreKeys) {
    std::vector<std::string> labels;
    for (const auto& action : settings::default_quick_actions()) labels.push_back(action.label);
    for (const auto& [prompt, actions] : settings::default_actions_by_prompt()) {
        for (const auto& action : actions) labels.push_back(action.label);
    }
    expect_keys("default quick actions", labels);
}

TEST_F(Translations, DictationMessagesAreKeys) {
    expect_keys("dictation", {dictation::kNothingHeard,
                              std::string(dictation::kUntrustedText) + dictation::kOnClipboardSuffix});
}

TEST_F(Translations, StoredValueLimitMessagesAreKeys) {
    expect_keys("stored value limits", {limits::kTranscriptLineTooLong, limits::kSecretTooLong,
                                        limits::kPromptNameTooLong, limits::kPromptTooLong,
                                        limits::kSettingValueTooLong, limits::kSettingsTooLarge,
                                        limits::kNotesTooLong, limits::kTitleTooLong,
                                        limits::kQuestionTooLong, limits::kAnswerTooLong});
}

// What a listening session says as its capture devices and its recognition go and come back.
TEST_F(Translations, CaptureAndConnectionNoticesAreKeys) {
    using audio::AudioSource;
    FakeClock clock;
    runtime::TimerService timers(clock);
    std::vector<std::string> said;
    for (bool mic_present : {true, false}) {
        for (auto lost : {std::vector{AudioSource::Mic}, std::vector{AudioSource::System},
                          std::vector{AudioSource::Mic, AudioSource::System}}) {
            audio::CaptureHealth health([&](const std::string& text) { said.push_back(text); }, timers);
            health.set_present(AudioSource::Mic, mic_present);
            health.set_present(AudioSource::System, !mic_present || lost.size() > 1 || lost[0] == AudioSource::System);
            for (auto side : lost) health.lost(side);
            clock.advance(audio::CaptureHealth::kSettle);
            health.poll();
            health.back(AudioSource::System, {});
        }
    }
    said.emplace_back(audio::kMicBackText);
    said.emplace_back(stt::kConnectionLostText);
    said.emplace_back(stt::kConnectionBackText);
    expect_keys("capture and connection notices", said);
}

}  // namespace
}  // namespace tolvarin
