// Every kind of stored value through the commands that store it, against a real database file: a
// value past its kind's limit is refused with the kind's sentence and stores nothing; NUL and other
// control characters are stored with everything after them.

#include "tests/commands/fixture.hpp"
#include "tests/kb/fixtures.hpp"

#include <gmock/gmock.h>

namespace tolvarin::commands::testing {
namespace {

using kb::fixtures::base64;

class StoredValues : public CommandsTest {
protected:
    // How many rows of each table that can take a stored value there are.
    std::vector<std::int64_t> counts() {
        return {scalar("SELECT COUNT(*) FROM prompts"), scalar("SELECT COUNT(*) FROM kb_documents"),
                scalar("SELECT COUNT(*) FROM kb_chunks"), scalar("SELECT COUNT(*) FROM meeting_pages"),
                scalar("SELECT COUNT(*) FROM meeting_page_versions"), scalar("SELECT COUNT(*) FROM transcript_lines")};
    }
};

TEST_F(StoredValues, OversizedValuesAreRefusedWithTheirKindsSentence) {
    auto prompt = ok("prompt_create", {{"input", {{"name", "Mine"}, {"content", "Be brief."}, {"listenMode", false}}}});
    const std::string id = prompt["id"];
    const std::string meeting =
        must(db_->create_conversation(db::ConversationKind::Listen, "Meeting", std::nullopt, std::nullopt)).id;
    const auto before = counts();
    struct Case {
        const char* command;
        json::Value args;
        const char* message;
    } cases[] = {
        {"prompt_create",
         {{"input", {{"name", std::string(4 * 1024 + 1, 'n')}, {"content", "x"}, {"listenMode", false}}}},
         "The prompt's name is too long to store (over 4 KB)."},
        {"prompt_create",
         {{"input", {{"name", "Long"}, {"content", std::string(1024 * 1024 + 1, 'c')}, {"listenMode", false}}}},
         "The prompt is too long to store (over 1 MB)."},
        {"prompt_update",
         {{"id", id}, {"input", {{"name", "Mine"}, {"content", std::string(1024 * 1024 + 1, 'c')}, {"listenMode", true}}}},
         "The prompt is too long to store (over 1 MB)."},
        {"secret_set", {{"key", "provider:p1"}, {"value", std::string(64 * 1024 + 1, 'k')}},
         "The key is too long to store (over 64 KB)."},
        {"webhook_set_secret", {{"id", "w1"}, {"secret", std::string(64 * 1024 + 1, 'k')}},
         "The key is too long to store (over 64 KB)."},
        {"meeting_page_save", {{"conversationId", meeting}, {"content", std::string(4 * 1024 * 1024 + 1, 'm')}},
         "The notes are too long to store (over 4 MB)."},
        {"settings_patch", {{"patch", {{"appearance", {{"language", std::string(64 * 1024 + 1, 'e')}}}}}},
         "A setting is too long to store (over 64 KB)."},
        {"conversation_rename", {{"id", meeting}, {"title", std::string(4 * 1024 + 1, 't')}},
         "The title is too long to store (over 4 KB)."},
    };
    for (auto& c : cases) {
        auto e = error(c.command, c.args);
        EXPECT_EQ(e["message"], c.message) << c.command;
    }
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(must(db_->get_prompt(id)).content, "Be brief.");
    EXPECT_EQ(ok("secret_exists", {{"key", "provider:p1"}}), false);
    EXPECT_FALSE(keyring_->secret_of("webhook:w1"));
    EXPECT_EQ(ok("settings_get")["appearance"]["language"], "system");
    EXPECT_EQ(must(db_->get_conversation(meeting)).title, "Meeting");

    // A library document whose text passes its limit is a failed import, and nothing of it is kept.
    std::string text;
    while (text.size() <= 8 * 1024 * 1024) text += "Many words of a very long document.\n";
    auto refused = ok("kb_add", {{"name", "huge.txt"}, {"data", base64(text)}});
    EXPECT_TRUE(refused["document"].is_null());
    EXPECT_EQ(refused["error"], "invalid input: huge.txt holds more than 8 MB of text");
    EXPECT_EQ(counts(), before);

    // At the limits, values are stored.
    ok("prompt_update",
       {{"id", id}, {"input", {{"name", std::string(4 * 1024, 'n')}, {"content", std::string(1024 * 1024, 'c')},
                               {"listenMode", false}}}});
    EXPECT_EQ(must(db_->get_prompt(id)).content.size(), 1024u * 1024u);
    ok("conversation_rename", {{"id", meeting}, {"title", std::string(4 * 1024, 't')}});
    EXPECT_EQ(must(db_->get_conversation(meeting)).title.size(), 4u * 1024u);
    ok("secret_set", {{"key", "provider:p1"}, {"value", std::string(64 * 1024, 'k')}});
    EXPECT_EQ(ok("secret_exists", {{"key", "provider:p1"}}), true);
}

// SQLite's own functions end a text at NUL (substr for previews, LIKE for search, length): NUL is
// stored as U+FFFD and nothing after it is lost, wherever the text is read.
TEST_F(StoredValues, NulIsStoredAsAReplacementCharacterWithEverythingAfterIt) {
    const std::string with_nul("ctl\0nul\x01\x1f end", 13);
    const std::string stored = "ctl\xEF\xBF\xBDnul\x01\x1f end";
    auto prompt = ok("prompt_create", {{"input", {{"name", "N"}, {"content", with_nul}, {"listenMode", false}}}});
    EXPECT_EQ(prompt["content"], stored);

    auto added = ok("kb_add", {{"name", "nul.txt"}, {"data", base64(std::string("before\0after the nul", 20))}});
    ASSERT_TRUE(added["error"].is_null()) << added.dump();
    auto chunks = ok("kb_chunks", {{"docId", added["document"]["id"]}});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0][1], "before\xEF\xBF\xBD" "after the nul");
    EXPECT_EQ(ok("kb_search", {{"query", "nul"}}).size(), 1u);

    const std::string chat =
        must(db_->create_conversation(db::ConversationKind::Ask, "Chat", std::nullopt, std::nullopt)).id;
    must(db_->insert_message(chat, db::MessageRole::User, with_nul, {}));
    EXPECT_EQ(scalar("SELECT length(content) FROM messages WHERE conversation_id = '" + chat + "'"), 13);
    auto listed = ok("conversations_list", {{"limit", 10}});
    bool previewed = false;
    for (const auto& item : listed) {
        if (item["id"] == chat) previewed = item["preview"] == stored;
    }
    EXPECT_TRUE(previewed) << listed.dump();
}

}  // namespace
}  // namespace tolvarin::commands::testing
