// Prompt and conversation commands against a real database file.

#include "tests/commands/fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tolvarin::commands::testing {
namespace {

using ::testing::ElementsAre;

// Exercises the prompt and conversation commands and the history-limit count, each called by name
// and compared with the JSON a page would receive. Rows come from the commands themselves where
// creation is under test, and from plain SQL where fixed ids, times or links are needed. The
// fixture's clock moves only when a test advances it, which lets timestamps be compared exactly.
// `ids` turns an answered list into its ids, so that order can be checked without repeating whole
// records.
std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"].get<std::string>());
    return out;
}

// ---- prompts ----

TEST_F(CommandsTest, PromptsListBuiltinsFirstThenTheUsersInCreationOrder) {
    // The names run against the order of creation, so a list sorted by name would put these two
    // the other way round.
    auto first = ok("prompt_create", {{"input", {{"name", "Second"}, {"content", "b"}}}});
    // Separates the two creation times, which would otherwise be equal.
    clock_.advance(std::chrono::milliseconds(5));
    auto second = ok("prompt_create", {{"input", {{"name", "First"}, {"content", "a"}, {"listenMode", true}}}});
    auto list = ok("prompts_list");
    // Five built-in prompts and the two new ones. This is an assertion that stops the test, since
    // `list[6]` is read below.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_THAT(ids(list), ElementsAre("builtin-general", "builtin-interview", "builtin-coding", "builtin-translate",
                                       "builtin-meeting", first["id"], second["id"]));
    std::vector<std::string> keys;
    for (auto it = list[6].begin(); it != list[6].end(); ++it) keys.push_back(it.key());
    // Pins the order of the fields too, not only their presence.
    EXPECT_THAT(keys, ElementsAre("id", "name", "content", "isBuiltin", "listenMode", "sortOrder", "createdAt",
                                  "updatedAt"));
    EXPECT_EQ(list[6]["listenMode"], true);
    EXPECT_EQ(list[6]["isBuiltin"], false);
    EXPECT_EQ(list[0]["isBuiltin"], true);
}

TEST_F(CommandsTest, PromptCreateTrimsTheNameNotTheContent) {
    auto record = ok("prompt_create", {{"input", {{"name", "  Sales call \n"}, {"content", "  be brief  "}}}});
    EXPECT_EQ(record["name"], "Sales call");
    EXPECT_EQ(record["content"], "  be brief  ");
    EXPECT_EQ(record["sortOrder"], 100);
    // The clock has not moved since the call, so both times must match it to the millisecond.
    EXPECT_EQ(record["createdAt"], clock_.now_ms());
    EXPECT_EQ(record["updatedAt"], clock_.now_ms());
    const std::string id = record["id"];
    // The text form of a random UUID: 36 characters in groups of 8-4-4-4-12. Index 14 is the first
    // digit of the third group (8 + 1 + 4 + 1), where version 4 is written.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
}

TEST_F(CommandsTest, PromptCreateRefusesBlankTexts) {
    // Counted beforehand because the table already holds the built-in prompts.
    auto before = scalar("SELECT COUNT(*) FROM prompts");
    // Blank means only whitespace, in either field, and includes the wide space U+3000 as well as
    // the ASCII ones.
    for (auto input : {json::Value{{"name", "n"}, {"content", " \n\t"}}, json::Value{{"name", ""}, {"content", "c"}},
                       json::Value{{"name", "\u3000"}, {"content", "c"}}}) {
        EXPECT_EQ(error("prompt_create", {{"input", input}}),
                  (json::Value{{"code", "invalid"}, {"message", "invalid input: name and content are required"}}));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM prompts"), before);
}

TEST_F(CommandsTest, PromptUpdate) {
    auto created = ok("prompt_create", {{"input", {{"name", "N"}, {"content", "C"}}}});
    // Moves the time on so that a kept `createdAt` and a renewed `updatedAt` can be told apart.
    clock_.advance(std::chrono::milliseconds(1000));
    // The name is trimmed here as on creation, but the blank result is stored where
    // `prompt_create` would refuse it. The content keeps its spaces.
    auto updated = ok("prompt_update", {{"id", created["id"]}, {"input", {{"name", " "}, {"content", " x "},
                                                                           {"listenMode", true}}}});
    EXPECT_EQ(updated["name"], "");  // an update may store an empty name
    EXPECT_EQ(updated["content"], " x ");
    EXPECT_EQ(updated["listenMode"], true);
    EXPECT_EQ(updated["createdAt"], created["createdAt"]);
    EXPECT_EQ(updated["updatedAt"], clock_.now_ms());

    // A built-in prompt may be edited and stays marked as built-in, so it still cannot be deleted.
    auto builtin = ok("prompt_update", {{"id", "builtin-coding"}, {"input", {{"name", "Mine"}, {"content", "c"}}}});
    EXPECT_EQ(builtin["name"], "Mine");
    EXPECT_EQ(builtin["isBuiltin"], true);

    EXPECT_EQ(error("prompt_update", {{"id", "gone"}, {"input", {{"name", "N"}, {"content", "C"}}}}),
              (json::Value{{"code", "not_found"}, {"message", "not found: prompt gone"}}));
}

TEST_F(CommandsTest, PromptDelete) {
    // An unknown id gets the same refusal as a built-in prompt, so this message does not prove
    // that the prompt exists.
    const json::Value refused{{"code", "invalid"}, {"message", "invalid input: built-in prompts cannot be deleted"}};
    EXPECT_EQ(error("prompt_delete", {{"id", "builtin-general"}}), refused);
    EXPECT_EQ(error("prompt_delete", {{"id", "unknown"}}), refused);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM prompts WHERE id = 'builtin-general'"), 1);

    auto created = ok("prompt_create", {{"input", {{"name", "N"}, {"content", "C"}}}});
    const std::string id = created["id"];
    // Plain SQL gives the document a known id and needs no import; the link below joins it to the
    // new prompt.
    exec("INSERT INTO kb_documents (id, name, kind, size, chunk_count, char_count, created_at) "
         "VALUES ('d1', 'doc', 'txt', 1, 0, 0, 1)");
    exec("INSERT INTO prompt_documents (prompt_id, doc_id) VALUES ('" + id + "', 'd1')");
    EXPECT_TRUE(ok("prompt_delete", {{"id", id}}).is_null());
    // Deleting the prompt takes its links along but leaves the linked document in the library.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM prompt_documents"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kb_documents"), 1);
}

// ---- conversations ----

class ConversationsTest : public CommandsTest {
protected:
    // Adds four conversations whose update times rise from 10 to 40, so listing the newest first
    // reverses the order below. Each has a different source for its preview: chat messages,
    // nothing at all, a meeting page and transcript lines. The rows go in by SQL, without any
    // command, and the search tests still expect to find them.
    void SetUp() override {
        CommandsTest::SetUp();
        exec(R"(
            INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES
              ('chat-plan', 'ask', 'Planning', 1, 10),
              ('chat-empty', 'ask', 'Empty chat', 2, 20),
              ('meet-notes', 'listen', 'Weekly', 3, 30),
              ('meet-lines', 'listen', 'Standup 50 people', 4, 40);
            INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) VALUES
              ('m1', 'chat-plan', 'user', 'hello there', '[]', 5),
              ('m2', 'chat-plan', 'assistant', 'the newest "quoted" answer', '[]', 6);
            INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES
              ('meet-notes', 'ready', '# Notes about budgets', 30);
            INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) VALUES
              ('t1', 'meet-lines', 'mic', 'first we talk', 0, 1),
              ('t2', 'meet-lines', 'system', 'then planning the roadmap for next quarter', 5000, 2);
        )");
    }
};

TEST_F(ConversationsTest, PlainListingWithPreviews) {
    auto list = ok("conversations_list");
    // Ordered by the last update, with chats and meetings mixed.
    EXPECT_THAT(ids(list), ElementsAre("meet-lines", "meet-notes", "chat-empty", "chat-plan"));
    // The later of the two transcript lines is shown, and the count next to it is of transcript
    // lines, since this meeting has no messages.
    EXPECT_EQ(list[0]["preview"], "then planning the roadmap for next quarter");
    EXPECT_EQ(list[0]["messageCount"], 2);
    // This meeting has no transcript, so the preview comes from its page.
    EXPECT_EQ(list[1]["preview"], "# Notes about budgets");
    EXPECT_EQ(list[2]["preview"], "");
    // The newest message is taken, whichever role wrote it.
    EXPECT_EQ(list[3]["preview"], "the newest \"quoted\" answer");
    EXPECT_EQ(list[3]["messageCount"], 2);
    // A plain listing has searched for nothing, so no item carries a matching line.
    for (const auto& item : list) EXPECT_TRUE(item["matchLine"].is_null());
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("id", "kind", "title", "providerId", "model", "cliSessionId", "createdAt",
                                  "updatedAt", "messageCount", "preview", "matchLine"));
}

TEST_F(ConversationsTest, KindAndLimit) {
    EXPECT_THAT(ids(ok("conversations_list", {{"kind", "listen"}})), ElementsAre("meet-lines", "meet-notes"));
    // The filter applies before the limit: the newest conversation of all is a meeting, yet the
    // single place goes to the newest chat.
    EXPECT_THAT(ids(ok("conversations_list", {{"kind", "ask"}, {"limit", 1}})), ElementsAre("chat-empty"));
    // Zero is a real limit and gives an empty list, while a negative one lists all four.
    EXPECT_EQ(ok("conversations_list", {{"limit", 0}}), json::Value::array());
    EXPECT_EQ(ok("conversations_list", {{"limit", -1}}).size(), 4u);
}

TEST_F(ConversationsTest, ShortOrBlankQueriesListPlainly) {
    auto plain = ok("conversations_list");
    // One letter is too short to search for. Were it searched, "p" would match the start of
    // "Planning" and narrow the list.
    EXPECT_EQ(ok("conversations_list", {{"query", "p"}}), plain);
    EXPECT_EQ(ok("conversations_list", {{"query", "   "}}), plain);
    EXPECT_EQ(ok("conversations_list", {{"query", " ü "}}), plain);  // one character, two bytes
}

TEST_F(ConversationsTest, SearchFindsTitlesMessagesTranscriptsAndNotes) {
    // The start of a word is enough: "plan" matches "planning" in the transcript of meet-lines and
    // "Planning" in the title of chat-plan.
    auto found = ok("conversations_list", {{"query", "plan"}});
    EXPECT_THAT(ids(found), ElementsAre("meet-lines", "chat-plan"));
    EXPECT_EQ(found[0]["matchLine"], "then planning the roadmap for next quarter");
    // A search result leaves the preview empty, even for this meeting, which has one in the plain
    // listing.
    EXPECT_EQ(found[0]["preview"], "");
    EXPECT_TRUE(found[1]["matchLine"].is_null());  // found by its title only

    // The word stands only in the meeting page, so notes are searched as well.
    EXPECT_THAT(ids(ok("conversations_list", {{"query", "budgets"}})), ElementsAre("meet-notes"));
    EXPECT_THAT(ids(ok("conversations_list", {{"query", "hello there"}})), ElementsAre("chat-plan"));
    // Every word must be found: "hello" occurs in a message, but "nothing" does not.
    EXPECT_EQ(ok("conversations_list", {{"query", "hello nothing"}}), json::Value::array());
    // The kind filter also holds during a search and drops the meeting found above.
    EXPECT_THAT(ids(ok("conversations_list", {{"query", "plan"}, {"kind", "ask"}})), ElementsAre("chat-plan"));
}

// No title contains a percent sign, so "50%" finds "Standup 50 people" only because the sign
// stands for the rest of the title.
TEST_F(ConversationsTest, SearchQuotesAndWildcards) {
    // A quote inside a word is searched, not a syntax error.
    EXPECT_EQ(ok("conversations_list", {{"query", "\"quoted"}}).size(), 1u);
    // Nothing contains this text; the point is an empty list instead of an error from the quote.
    EXPECT_EQ(ok("conversations_list", {{"query", "ab\"cd"}}), json::Value::array());
    // The percent sign is a wildcard of the title match.
    EXPECT_THAT(ids(ok("conversations_list", {{"query", "50%"}})), ElementsAre("meet-lines"));
}

TEST_F(ConversationsTest, GetMessagesAndRename) {
    auto got = ok("conversation_get", {{"id", "chat-plan"}});
    // The whole object is compared, so the listing's extra fields, such as the preview and the
    // message count, must not appear here.
    EXPECT_EQ(got, (json::Value{{"id", "chat-plan"}, {"kind", "ask"}, {"title", "Planning"}, {"providerId", nullptr},
                                {"model", nullptr}, {"cliSessionId", nullptr}, {"createdAt", 1}, {"updatedAt", 10}}));
    auto messages = ok("conversation_messages", {{"id", "chat-plan"}});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], "hello there");
    // Stored as the text "[]" but answered as a real array.
    EXPECT_EQ(messages[0]["attachments"], json::Value::array());
    // An unknown conversation gives an empty list, not an error.
    EXPECT_EQ(ok("conversation_messages", {{"id", "nope"}}), json::Value::array());

    EXPECT_TRUE(ok("conversation_rename", {{"id", "chat-plan"}, {"title", "  Roadmap  "}}).is_null());
    got = ok("conversation_get", {{"id", "chat-plan"}});
    EXPECT_EQ(got["title"], "Roadmap");
    // The clock stands in 2026, far above the seeded times of 10 to 40, which is why the renamed
    // chat comes first below.
    EXPECT_EQ(got["updatedAt"], clock_.now_ms());
    EXPECT_EQ(ids(ok("conversations_list"))[0], "chat-plan");  // renaming moves it to the top

    // Renaming an unknown conversation succeeds without effect, and a blank title is stored as an
    // empty one.
    EXPECT_TRUE(ok("conversation_rename", {{"id", "nope"}, {"title", "x"}}).is_null());
    ok("conversation_rename", {{"id", "chat-empty"}, {"title", " "}});
    EXPECT_EQ(ok("conversation_get", {{"id", "chat-empty"}})["title"], "");
}

// The count a page shows before it saves a shorter history limit: the same rows a retention pass
// would delete (older than the cut-off, by kind), and nothing goes while counting.
TEST_F(CommandsTest, HistoryLimitCountSaysWhatAPassWouldDeleteAndDeletesNothing) {
    // One day in milliseconds: 24 × 60 × 60 × 1000.
    const std::int64_t day = 86'400'000;
    const std::int64_t now = clock_.now_ms();
    struct Row {
        const char* id;
        const char* kind;
        std::int64_t updated;
    };
    // The ages sit on both sides of the 30-day limit, and `edge-meeting` differs from
    // `kept-meeting` by a single millisecond.
    const Row rows[] = {
        {"old-chat", "ask", now - 40 * day},
        {"old-meeting", "listen", now - 40 * day},
        {"edge-meeting", "listen", now - 30 * day - 1},  // one millisecond past the limit
        {"kept-meeting", "listen", now - 30 * day},      // exactly at the limit stays
        {"created-long-ago", "ask", now - day},          // updated yesterday
        {"new-chat", "ask", now},
    };
    // Each row is created 400 days ago, so a count by creation time would report all six even for
    // the 365-day limit, where zero is expected.
    for (const auto& row : rows)
        exec(fmt::format("INSERT INTO conversations (id, kind, title, created_at, updated_at) "
                         "VALUES ('{}', '{}', 't', {}, {})",
                         row.id, row.kind, now - 400 * day, row.updated));
    // A dictation has only its creation time to go by. The two lie one day on either side of the
    // 30-day limit.
    exec(fmt::format("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) VALUES "
                     "('d-old', 'a', 'a', 'plain', 1, {}), ('d-new', 'b', 'b', 'plain', 1, {})",
                     now - 31 * day, now - 29 * day));

    struct Case {
        std::int64_t days;
        int conversations, meetings, dictations;
    };
    // With 30 days, old-chat, old-meeting, edge-meeting and d-old are past the limit. With 365
    // nothing is. With 1 all three meetings and both dictations go, but of the chats only
    // old-chat, because created-long-ago was updated exactly one day ago and the limit itself is
    // kept.
    for (const auto& c : std::vector<Case>{{30, 1, 2, 1}, {365, 0, 0, 0}, {1, 1, 3, 2}}) {
        auto count = ok("history_limit_count", {{"historyDays", c.days}});
        EXPECT_EQ(count, json::Value({{"conversations", c.conversations}, {"meetings", c.meetings},
                                      {"dictations", c.dictations}}))
            << c.days << " days";
    }
    // Both tables are still full after three counts, so counting deleted nothing.
    EXPECT_EQ(scalar("SELECT count(*) FROM conversations"), 6);
    EXPECT_EQ(scalar("SELECT count(*) FROM dictations"), 2);

    // Zero, a negative number and 2 to the power of 32, which would become 0 if cut to 32 bits,
    // are all refused by the command with its error object.
    for (const json::Value& days : {json::Value(0), json::Value(-5), json::Value(4'294'967'296LL)})
        EXPECT_EQ(error("history_limit_count", {{"historyDays", days}})["code"], "invalid") << days.dump();
    // A number sent as a string fails earlier, while the arguments are read, and so gives plain
    // text that names the argument.
    EXPECT_THAT(refusal("history_limit_count", {{"historyDays", "30"}}), ::testing::HasSubstr("historyDays"));
}

}  // namespace
}  // namespace tolvarin::commands::testing
