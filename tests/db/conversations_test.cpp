// Conversations, messages, transcript lines, the conversation list and cascades.

#include "tests/db/fixture.hpp"

#include "db/columns.hpp"

#include <sqlite3.h>

#include <string_view>

namespace tolvarin::db::testing {
namespace {

// A microphone line "line-<n>", for histories written in one transaction (add_line takes the
// database's lock for each line).
Result<std::int64_t> insert_line(Connection& conn, const std::string& conversation, int n, const std::string& text,
                                 std::int64_t offset_ms) {
    return conn.execute(
        "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
        "VALUES (?1, ?2, 'mic', ?3, ?4, 0)",
        "line-" + std::to_string(n), conversation, text, offset_ms);
}

class ConversationTest : public DbTest {
protected:
    // `n` conversations, oldest first: every `ask_every`-th an Ask, the rest meetings; number
    // `titled` carries `title`, the others `prefix` and their number. One millisecond apart, except
    // that every `same_time_every`-th shares the next one's time (0: none does).
    std::vector<std::string> history(int n, int ask_every, int titled, const std::string& title,
                                     const std::string& prefix, int same_time_every) {
        std::vector<std::string> ids;
        for (int c = 0; c < n; ++c) {
            ids.push_back(must(db_->create_conversation(c % ask_every ? ConversationKind::Listen : ConversationKind::Ask,
                                                        c == titled ? title : prefix + std::to_string(c),
                                                        std::nullopt, std::nullopt))
                              .id);
            const bool same_time = same_time_every > 0 && c % same_time_every == 0;
            clock_.advance(std::chrono::milliseconds(same_time ? 0 : 1));
        }
        return ids;
    }
};

TEST_F(ConversationTest, CreateReadRenameAndJson) {
    auto c = must(db_->create_conversation(ConversationKind::Ask, "Plan", std::string("p1"), std::string("gpt")));
    EXPECT_EQ(c.created_at, clock_.now_ms());
    EXPECT_EQ(c.updated_at, clock_.now_ms());
    EXPECT_EQ(c.id.size(), 36u);
    EXPECT_EQ(must(db_->get_conversation(c.id)), c);

    clock_.advance(std::chrono::seconds(5));
    must(db_->rename_conversation(c.id, "Renamed"));
    must(db_->set_cli_session_id(c.id, "sess-1"));
    auto after = must(db_->get_conversation(c.id));
    EXPECT_EQ(after.title, "Renamed");
    EXPECT_EQ(after.updated_at, clock_.now_ms());
    EXPECT_EQ(json::compact(after.to_json()),
              R"({"id":")" + c.id + R"(","kind":"ask","title":"Renamed","providerId":"p1","model":"gpt",)" +
                  R"("cliSessionId":"sess-1","createdAt":1700000000000,"updatedAt":1700000005000})");

    // Unknown ids are not errors for updates, but are for reads.
    must(db_->rename_conversation("nope", "x"));
    must(db_->delete_conversation("nope"));
    auto missing = db_->get_conversation("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "not found: conversation nope");
}

TEST_F(ConversationTest, MessagesKeepInsertionOrderWithinOneMillisecond) {
    auto c = must(db_->create_conversation(ConversationKind::Ask, "", std::nullopt, std::nullopt));
    clock_.advance(std::chrono::seconds(1));
    auto user = must(db_->insert_message(c.id, MessageRole::User, "question", {{"image", "shot.png", std::nullopt}}));
    auto assistant = must(db_->insert_message(c.id, MessageRole::Assistant, "", {}));
    must(db_->update_message_content(assistant.id, "answer"));

    auto list = must(db_->messages(c.id));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, user.id);
    EXPECT_EQ(list[1].content, "answer");
    EXPECT_EQ(json::compact(list[0].to_json()),
              R"({"id":")" + user.id + R"(","conversationId":")" + c.id +
                  R"(","role":"user","content":"question","attachments":[{"kind":"image","name":"shot.png","mime":null}],"createdAt":1700000001000})");
    EXPECT_EQ(must(db_->get_conversation(c.id)).updated_at, clock_.now_ms());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE attachments = '[]'"), 1);

    // A message for an unknown conversation is refused and leaves nothing.
    auto refused = db_->insert_message("nope", MessageRole::User, "x", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Db);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(ConversationTest, StoredAttachmentsAndRolesReadLeniently) {
    auto c = must(db_->create_conversation(ConversationKind::Ask, "", std::nullopt, std::nullopt));
    struct Case {
        const char* stored;
        std::size_t count;
    };
    std::vector<Case> cases = {
        {"[]", 0},
        {"{}", 0},
        {"not json", 0},
        {"[] x", 0},
        {R"([{"kind":"file","name":"a.pdf","mime":"application/pdf","extra":1}])", 1},
        {R"([["file","a.pdf",null]])", 1},
        {R"([{"kind":"file"}])", 0},
        {R"([{"kind":"file","name":"a","name":"b"}])", 0},
        {R"([["file","a.pdf"]])", 0},
    };
    int i = 0;
    for (const auto& c2 : cases) {
        must(db_->with_conn([&](Connection& conn) {
            return conn.execute("INSERT INTO messages VALUES (?1, ?2, 'system', 'x', ?3, ?4)", "m" + std::to_string(i),
                                c.id, c2.stored, static_cast<std::int64_t>(i));
        }));
        ++i;
    }
    auto list = must(db_->messages(c.id));
    ASSERT_EQ(list.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(list[k].attachments.size(), cases[k].count) << cases[k].stored;
        EXPECT_EQ(list[k].role, MessageRole::System);
    }
    EXPECT_EQ(list[4].attachments[0].mime, "application/pdf");

    EXPECT_EQ(message_role_from_text("robot"), MessageRole::User);
    EXPECT_EQ(conversation_kind_from_text("LISTEN"), ConversationKind::Ask);

    // A value of the wrong type fails the whole list, while damaged JSON never does.
    exec("UPDATE messages SET content = X'41' WHERE id = 'm3';");
    auto broken = db_->messages(c.id);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Db);
}

TEST_F(ConversationTest, ConstraintsRefuseUnknownKindsAndRoles) {
    for (const char* sql : {
             "INSERT INTO conversations (id, kind, created_at, updated_at) VALUES ('x', 'chat', 1, 1)",
             "INSERT INTO usage_events (created_at, category, provider, cost_basis) VALUES (1, 'other', 'p', 'unknown')",
             "INSERT INTO usage_events (created_at, category, provider, cost_basis) VALUES (1, 'answers', 'p', 'free')",
         }) {
        auto result = db_->with_conn([&](Connection& conn) { return conn.execute(sql); });
        ASSERT_FALSE(result.ok()) << sql;
        EXPECT_NE(result.error().display().find("CHECK constraint failed"), std::string::npos);
    }
}

TEST_F(ConversationTest, TranscriptLinesSpeakersAndText) {
    std::string c = listen_conversation();
    add_line(c, "l1", "mic", "hello", 0);
    add_line(c, "l2", "system", "hi there", 3'599'999);
    add_line(c, "l3", "system", "same time", 3'599'999);
    add_line(c, "l4", "zoom", "odd source", 75 * 60'000 + 5'000);
    add_line(c, "l5", "system", "late", 125 * 60'000);
    must(db_->set_speakers(c, {{"l1", 1}, {"l2", 2}}));
    must(db_->set_line_doubtful("l2", {"there", "hi"}));
    exec("UPDATE transcript_lines SET fixes = '[{\"from\":\"hi\",\"to\":\"Hi\"}]', clean_text = 'Hi there' "
         "WHERE id = 'l2';"
         "UPDATE transcript_lines SET fixes = '[{\"from\":\"x\"}]', doubtful = 'oops' WHERE id = 'l3';");

    auto lines = must(db_->transcript_lines(c));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].speaker, "You");  // a mic line stays "You" even with a number
    EXPECT_EQ(lines[1].speaker, "Speaker 2");
    EXPECT_EQ(lines[2].id, "l3");  // equal offsets keep insertion order
    EXPECT_EQ(lines[2].speaker, "Them");
    EXPECT_TRUE(lines[2].fixes.empty());
    EXPECT_TRUE(lines[2].doubtful.empty());
    EXPECT_EQ(lines[3].source, AudioSource::System);
    EXPECT_EQ(json::compact(lines[1].to_json()),
              R"({"id":"l2","conversationId":")" + c +
                  R"(","source":"system","speaker":"Speaker 2","text":"hi there","offsetMs":3599999,"createdAt":1700000000000,)"
                  R"("cleanText":"Hi there","fixes":[{"from":"hi","to":"Hi"}],"doubtful":["there","hi"],"speakerN":2})");

    EXPECT_EQ(must(db_->transcript_text(c)),
              "[00:00] You: hello\n"
              "[59:59] Speaker 2: hi there\n"
              "[59:59] Them: same time\n"
              "[75:05] Them: odd source\n"
              "[125:00] Them: late");
    EXPECT_EQ(must(db_->transcript_text("none")), "");

    // The list written in one pass is the records' JSON exactly, damaged columns, odd sources,
    // quotes, control characters, other scripts and bytes that are not UTF-8 included.
    add_line(c, "l6", "mic", "say \"hi\"\\ now\n\ttab \x01 \xE2\x82 Größe 日本", 130 * 60'000);
    exec("UPDATE transcript_lines SET fixes = '[[\"a\",\"b\"]]', doubtful = '[\"now\"]', clean_text = 'Say' "
         "WHERE id = 'l6';");
    json::Value expected = json::Value::array();
    for (const auto& line : must(db_->transcript_lines(c))) expected.push_back(line.to_json());
    EXPECT_EQ(must(db_->transcript_lines_json(c)), json::compact(expected));
    EXPECT_EQ(must(db_->transcript_lines_json("none")), "[]");
}

// The tail holds whole newest lines: just enough of them to pass the limit, or all.
TEST_F(ConversationTest, TranscriptTailIsTheWholeTextsEndCutAtALine) {
    std::string c = listen_conversation();
    add_line(c, "l1", "mic", "первая строка", 0);
    add_line(c, "l3", "system", "third, said later", 90'000);
    add_line(c, "l2", "system", "second", 30'000);  // written after l3, read before it
    add_line(c, "l4", "system", "same moment", 90'000);
    add_line(c, "l5", "mic", "última", 125 * 60'000);
    const std::string whole = must(db_->transcript_text(c));
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{21}, std::size_t{22},
                              std::size_t{45}, std::size_t{70}, whole.size() - 1, whole.size(), std::size_t{10'000}}) {
        SCOPED_TRACE(limit);
        const std::string tail = must(db_->transcript_text_tail(c, limit));
        ASSERT_TRUE(whole.ends_with(tail));
        if (tail == whole) {
            EXPECT_TRUE(limit >= whole.size() || whole.find('\n') == std::string::npos ||
                        whole.substr(whole.find('\n') + 1).size() <= limit);
            continue;
        }
        EXPECT_GT(tail.size(), limit);
        EXPECT_EQ(whole[whole.size() - tail.size() - 1], '\n');
        // One line fewer would not have reached past the limit.
        const auto newline = tail.find('\n');
        EXPECT_TRUE(newline == std::string::npos || tail.size() - newline - 1 <= limit);
    }
    EXPECT_EQ(must(db_->transcript_text_tail(c, 0)), "[125:00] You: última");
    EXPECT_EQ(must(db_->transcript_text_tail("none", 100)), "");
}

TEST_F(ConversationTest, SpeakerNumbersLandTogetherOrNotAtAll) {
    std::string a = listen_conversation();
    std::string b = listen_conversation();
    add_line(a, "a1", "system", "one", 0);
    add_line(a, "a2", "system", "two", 1);
    add_line(b, "b1", "system", "other", 0);
    // A line of another conversation is left alone.
    must(db_->set_speakers(a, {{"a1", 1}, {"b1", 3}}));
    EXPECT_EQ(scalar("SELECT speaker_n FROM transcript_lines WHERE id = 'a1'"), 1);
    EXPECT_EQ(scalar("SELECT speaker_n IS NULL FROM transcript_lines WHERE id = 'b1'"), 1);

    // A failing update in the middle undoes the ones before it.
    exec("CREATE TRIGGER refuse_a2 BEFORE UPDATE OF speaker_n ON transcript_lines WHEN new.id = 'a2' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto status = db_->set_speakers(a, {{"a1", 5}, {"a2", 6}});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(scalar("SELECT speaker_n FROM transcript_lines WHERE id = 'a1'"), 1);
    EXPECT_FALSE(db_->with_conn([](Connection& conn) { return conn.in_transaction(); }));
    must(db_->set_speakers(a, {}));
}

TEST_F(ConversationTest, FixListsParseStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::size_t count;
    };
    std::vector<Case> cases = {
        {"[]", true, 0},
        {R"([{"to":"b","from":"a"}])", true, 1},
        {R"([["a","b"],{"from":"c","to":"d","note":1}])", true, 2},
        {R"([{"from":"a"}])", false, 0},
        {R"([{"from":"a","to":"b","to":"c"}])", false, 0},
        {R"([["a"]])", false, 0},
        {R"([["a","b","c"]])", false, 0},
        {R"([] [])", false, 0},
        {"nope", false, 0},
    };
    for (const auto& c : cases) {
        auto parsed = Fix::parse_list(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text;
        if (parsed.ok()) {
            EXPECT_EQ(parsed->size(), c.count) << c.text;
        }
    }
    EXPECT_EQ(Fix::serialize_list({{"a", "b"}}), R"([{"from":"a","to":"b"}])");
    EXPECT_EQ(serialize_words({}), "[]");
}

TEST_F(ConversationTest, DeletingAConversationTakesEverythingAndItsSearchRows) {
    std::string c = listen_conversation();
    std::string other = listen_conversation();
    add_line(c, "l1", "system", "quarterly roadmap", 0);
    add_line(other, "o1", "system", "quarterly budget", 0);
    must(db_->insert_message(c, MessageRole::User, "roadmap question", {}));
    must(db_->save_generated_page(c, "notes", std::nullopt));
    must(db_->save_page_content(c, "edited notes", true));
    must(db_->upsert_recording(c, 1000, 2000));
    must(db_->log_sync("publish", c, "Meeting", 10, std::nullopt));
    exec("INSERT INTO shares VALUES ('" + c + "', 's', 'u', 'link', 0, 1, 1, 0);"
         "INSERT INTO sync_queue VALUES ('" + c + "', 0, 1, NULL);"
         "INSERT INTO imports VALUES ('slug', '" + c + "', 1, 1);");
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM meeting_page_versions"), 1);

    must(db_->delete_conversation(c));
    for (const char* table : {"messages", "transcript_lines", "meeting_pages", "meeting_page_versions", "shares",
                              "sync_queue", "imports", "recordings"}) {
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE conversation_id = '" + c + "'"), 0)
            << table;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_log WHERE conversation_id = '" + c + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_fts WHERE transcript_fts MATCH 'quarterly'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_fts WHERE transcript_fts MATCH 'roadmap'"), 0);
    // The full-text tables agree with their sources.
    exec("INSERT INTO transcript_fts(transcript_fts) VALUES ('integrity-check');"
         "INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check');");
}

// An answer's text is indexed after its call: whatever happens to the message meanwhile (a restart,
// another edit, its deletion and the row id taken again), search finds what the messages hold.
TEST_F(ConversationTest, AnswersWaitingForTheirIndexAreFoundAsTheyAre) {
    auto found = [&](const char* query) {
        std::vector<std::string> ids;
        for (const auto& s : must(db_->list_conversations(std::nullopt, query, 10))) ids.push_back(s.conversation.id);
        return ids;
    };
    auto answer = [&](const std::string& text) {
        auto c = must(db_->create_conversation(ConversationKind::Ask, "", std::nullopt, std::nullopt));
        auto m = must(db_->insert_message(c.id, MessageRole::Assistant, "", {}));
        must(db_->update_message_content(m.id, text));
        return std::pair{c.id, m.id};
    };

    // Left waiting by a program that ended before indexing it.
    auto [kept, kept_message] = answer("kubernetes rollout");
    db_.reset();
    db_ = must(Db::open(file(), clock_));
    EXPECT_EQ(found("kubernetes"), std::vector<std::string>{kept});

    // Edited twice while waiting: only the last text.
    must(db_->update_message_content(kept_message, "draft wording"));
    must(db_->update_message_content(kept_message, "final wording"));
    EXPECT_TRUE(found("draft").empty());
    EXPECT_EQ(found("final"), std::vector<std::string>{kept});

    // Deleted while waiting, then its row id given to a new message that is indexed at once.
    auto [gone, gone_message] = answer("terraform plan");
    const auto gone_row = scalar("SELECT rowid FROM messages WHERE id = '" + gone_message + "'");
    must(db_->delete_conversation(gone));
    auto next = must(db_->create_conversation(ConversationKind::Ask, "", std::nullopt, std::nullopt));
    auto reused = must(db_->insert_message(next.id, MessageRole::User, "ansible inventory", {}));
    ASSERT_EQ(scalar("SELECT rowid FROM messages WHERE id = '" + reused.id + "'"), gone_row);
    must(db_->index_waiting_messages());
    EXPECT_TRUE(found("terraform").empty());
    EXPECT_EQ(found("ansible"), std::vector<std::string>{next.id});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts_waiting"), 0);
    exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check');");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), scalar("SELECT COUNT(*) FROM messages"));
}

TEST_F(ConversationTest, EditedMessagesAndDeletedChunksChangeWhatSearchFinds) {
    auto c = must(db_->create_conversation(ConversationKind::Ask, "", std::nullopt, std::nullopt));
    auto m = must(db_->insert_message(c.id, MessageRole::Assistant, "", {}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kubernetes'"), 0);
    must(db_->update_message_content(m.id, "kubernetes answer"));
    EXPECT_EQ(must(db_->list_conversations(std::nullopt, "kubernetes", 10)).size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kubernetes'"), 1);

    exec("INSERT INTO kb_documents VALUES ('d1', 'Résumé', 'pdf', 10, NULL, 2, 20, 1);"
         "INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES ('d1', 0, 1, 'café experience'), "
         "('d1', 1, NULL, 'other');"
         "INSERT INTO prompts VALUES ('p', 'P', 'c', 0, 2, 0, 1, 1);"
         "INSERT INTO prompt_documents VALUES ('p', 'd1');");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH 'cafe'"), 1);
    EXPECT_EQ(must(db_->prompt_document_ids("p")), std::vector<std::string>{"d1"});
    EXPECT_TRUE(must(db_->get_prompt("p")).listen_mode);  // any non-zero flag is on

    auto doc = must(db_->with_conn([](Connection& conn) {
        return conn.query_row("SELECT id, name, kind, size, pages, chunk_count, char_count, created_at FROM kb_documents",
                              Columns<KbDocument>::read);
    }));
    EXPECT_EQ(json::compact(doc.to_json()),
              R"({"id":"d1","name":"Résumé","kind":"pdf","size":10,"pages":null,"chunkCount":2,"charCount":20,"createdAt":1})");
    auto chunks = must(db_->with_conn([](Connection& conn) {
        return conn.query_list("SELECT page, text FROM kb_chunks ORDER BY ord", Columns<KbChunkView>::read);
    }));
    EXPECT_EQ(json::compact(chunks[1].to_json()), R"([null,"other"])");

    exec("DELETE FROM kb_documents WHERE id = 'd1';");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH 'cafe'"), 0);
    EXPECT_TRUE(must(db_->prompt_document_ids("p")).empty());
}

// What asking the index once per conversation answers for the list: each conversation that
// matches and its first matching message, else its first matching line; for every query given,
// all kinds and meetings only, and each limit given (-1: none).
void expect_same_as_reference(Db& db, const std::vector<const char*>& queries, const std::vector<std::int64_t>& limits) {
    const std::string reference = kSearchReferenceSql;
    for (const char* query : queries) {
        for (std::optional<ConversationKind> kind :
             {std::optional<ConversationKind>(), std::optional<ConversationKind>(ConversationKind::Listen)}) {
            for (std::int64_t limit : limits) {
                SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
                std::optional<std::string> kind_text;
                if (kind) kind_text = to_text(*kind);
                auto expected = must(db.with_conn([&](Connection& conn) {
                    return conn.query_list(
                        reference,
                        [](const Row& row) -> Result<std::string> {
                            return TRY(row.text(0)) + "|" + TRY(row.text(1));
                        },
                        Db::match_expression(query), kind_text, std::string(query), limit);
                }));
                std::vector<std::string> got;
                for (const auto& s : must(db.list_conversations(kind, std::string_view(query), limit))) {
                    got.push_back(s.conversation.id + "|" + s.match_line.value_or(""));
                }
                EXPECT_EQ(got, expected);
            }
        }
    }
}

TEST_F(ConversationTest, ListingPreviewsAndSearch) {
    auto chat = must(db_->create_conversation(ConversationKind::Ask, "Planning", std::nullopt, std::nullopt));
    clock_.advance(std::chrono::seconds(1));
    must(db_->insert_message(chat.id, MessageRole::User, std::string(200, 'a'), {}));
    clock_.advance(std::chrono::seconds(1));
    std::string meeting = listen_conversation();
    add_line(meeting, "l1", "system", "first we talk about planning the release", 0);
    add_line(meeting, "l2", "mic", "last words", 10);
    clock_.advance(std::chrono::seconds(1));
    std::string noted = listen_conversation();
    must(db_->save_generated_page(noted, std::string(500, 'n'), std::nullopt));
    clock_.advance(std::chrono::seconds(1));
    auto empty = must(db_->create_conversation(ConversationKind::Ask, "Say \"hi\" 50%", std::nullopt, std::nullopt));

    auto all = must(db_->list_conversations(std::nullopt, std::nullopt, 200));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].conversation.id, empty.id);
    EXPECT_EQ(all[0].preview, "");
    EXPECT_EQ(all[1].preview, std::string(400, 'n'));
    EXPECT_EQ(all[2].preview, "last words");
    EXPECT_EQ(all[2].message_count, 2);
    EXPECT_EQ(all[3].preview, std::string(160, 'a'));
    EXPECT_EQ(all[3].match_line, std::nullopt);

    // One character or blanks list like no query.
    EXPECT_EQ(must(db_->list_conversations(std::nullopt, std::string_view("p"), 200)).size(), 4u);
    EXPECT_EQ(must(db_->list_conversations(std::nullopt, std::string_view("   "), 200)).size(), 4u);
    EXPECT_EQ(must(db_->list_conversations(ConversationKind::Listen, std::nullopt, 1)).size(), 1u);

    auto found = must(db_->list_conversations(std::nullopt, std::string_view(" plan "), 200));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].conversation.id, meeting);
    EXPECT_EQ(found[0].match_line, "first we talk about planning the release");
    EXPECT_EQ(found[0].preview, "");
    EXPECT_EQ(found[1].conversation.id, chat.id);
    EXPECT_EQ(found[1].match_line, std::nullopt);
    EXPECT_EQ(json::compact(found[1].to_json()).find(R"("messageCount":1,"preview":"","matchLine":null})") !=
                  std::string::npos,
              true);

    // Quotes inside a word are searched, not parsed.
    auto quoted = db_->list_conversations(std::nullopt, std::string_view("\"hi\" say"), 200);
    ASSERT_TRUE(quoted.ok()) << quoted.error().display();
    EXPECT_EQ(Db::match_expression("say \"hi\""), R"("say"* """hi"""*)");
    EXPECT_EQ(must(db_->list_conversations(std::nullopt, std::string_view("50%"), 200)).size(), 1u);
}

// The search finds its excerpts in one pass; it must answer what asking the index once
// per conversation answers: the first matching message, else the first matching line.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversation) {
    const auto ids = history(12, 3, 5, "budget review", "c", 0);
    // Lines and messages interleaved across conversations, so rowids of one conversation are not contiguous.
    // Also: capitals and accents the index folds, one stem covering many words, a word of two.
    const char* texts[] = {"we plan the budget for friday", "nothing here at all", "budget budget planning later",
                           "ship it on friday with the plan", "a planning session about the roadmap",
                           "Café plans at the CAFETERIA, planned", "kx1 kx2 kx3 kx4 kx5 kx6 kx7 kx8 kx9 kx10 kx11 "
                           "kx12 kx13 kx14 kx15 kx16 kx17 kx18 kx19 kx20 budget-friday"};
    for (int i = 0; i < 70; ++i) {
        const std::string& c = ids[(i * 7) % ids.size()];
        add_line(c, "line-" + std::to_string(i), i % 2 ? "mic" : "system", texts[i % 7], 100 - i);
        if (i % 4 == 0) must(db_->insert_message(ids[(i * 5) % ids.size()], MessageRole::User, texts[(i + 1) % 7], {}));
    }
    must(db_->save_generated_page(ids[11], "notes mention the budget", std::nullopt));

    expect_same_as_reference(*db_,
                             {"budget", "plan", "fri bud", "roadmap", "zz", "notes", "PLANNING", "café", "CAFE plan",
                              "budget-fri", "kx budget", "kx1", "plans zz", "CAF", "plan – budget"},
                             {200, 3, -1});
}

// A history where common words match thousands of rows, so the list is found by walking the
// conversations newest first; and a word whose thousands of matches all sit in the oldest
// conversation, where that walk reads more rows than there are matches and gives way. Both with
// exact words and with stems covering several words.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationOnALargeHistory) {
    const auto ids = history(30, 4, 20, "legacy budget", "c", 5);  // some share a time
    const char* texts[] = {"we plan the budget for friday", "nothing here at all", "budget numbers again",
                           "ship it on friday with the plans", "the roadmap and the budget planning"};
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int i = 0; i < 2'100; ++i, ++n) TRY(insert_line(conn, ids[0], n, "legacy system notes", n));
        for (int i = 0; i < 8'600; ++i, ++n) TRY(insert_line(conn, ids[1 + (i * 7) % 29], n, texts[i % 5], n));
        for (int i = 0; i < 400; ++i)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[(i * 11) % 30], texts[(i + 2) % 5]));
        return tx.commit();
    }));
    must(db_->save_generated_page(ids[3], "notes mention the budget", std::nullopt));
    // Newer conversations without a match: a walk for a short page gives up before reaching the
    // matches, one for a long page gets there.
    for (int c = 0; c < 110; ++c) {
        clock_.advance(std::chrono::milliseconds(1));
        must(db_->create_conversation(ConversationKind::Ask, "e" + std::to_string(c), std::nullopt, std::nullopt));
    }
    expect_same_as_reference(*db_, {"budget", "legacy", "fri bud", "roadmap", "zz", "plan", "budg plan"},
                             {3, 12, 200, -1});
}

// Meetings whose lines were written together, as a listening session or an import writes them,
// are searched from the range of their row ids; the range says nothing once lines were deleted from
// it, or when another meeting's rows sit inside it (a row id used again).
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationOnMeetingsWrittenTogether) {
    const auto ids = history(40, 8, 30, "budget call", "m", 6);  // some share a time
    const char* texts[] = {"we plan the budget for friday", "nothing here at all", "budget numbers again",
                           "ship it on friday with the plans", "the roadmap and the budget planning"};
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 0; c < 40; ++c) {
            if (c % 8 == 0) continue;
            // Meeting 9 says nothing that matches; the others their own mix, first match anywhere.
            const int count = 100 + (c * 13) % 50;
            for (int i = 0; i < count; ++i) {
                const char* text = c == 9 ? texts[1] : texts[(i * (c % 4 + 1) + c) % 5];
                TRY(insert_line(conn, ids[c], n++, text, count - i));
            }
        }
        for (int i = 0; i < 60; ++i)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[(i * 11) % 40], std::string(texts[(i + 2) % 5])));
        return tx.commit();
    }));
    // Meeting 9 (no match) says one more line after all the others: its range holds their matches.
    // A gap: meeting 33's first matching lines are gone. A row id used again: meeting 39's last line
    // goes and meeting 37 writes the next one, so 37's range spans 38 and 39 and 39's holds 37's row.
    add_line(ids[9], "late-9", "mic", texts[1], 0);
    exec("DELETE FROM transcript_lines WHERE rowid IN (SELECT rowid FROM transcript_lines WHERE conversation_id = '" +
         ids[33] + "' ORDER BY rowid LIMIT 5)");
    exec("DELETE FROM transcript_lines WHERE rowid = (SELECT MAX(rowid) FROM transcript_lines)");
    add_line(ids[37], "late", "mic", "budget plans late with the zebra", 1);
    must(db_->save_generated_page(ids[3], "notes mention the budget", std::nullopt));

    // Each meeting's count is its number of lines.
    for (const auto& s : must(db_->list_conversations(ConversationKind::Listen, std::nullopt, -1))) {
        EXPECT_EQ(s.message_count,
                  scalar("SELECT COUNT(*) FROM transcript_lines WHERE conversation_id = '" + s.conversation.id + "'"));
    }
    expect_same_as_reference(*db_, {"budget", "roadmap", "fri bud", "plan", "nothing", "budg plan", "zebra", "zz"},
                             {3, 12, 200, -1});
}

// A typed word whose beginning covers many words, one of them common and the rest rare (words run
// together with numbers, as in speech turned to text): the common word is read from the index and the
// rare ones' rows from its vocabulary, and their union gives each conversation's first match. Some
// meetings' first match is a rare word, some have only rare ones, some lines sit between others'.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationWhereABeginningCoversManyWords) {
    const auto ids = history(36, 6, 7, "think tank", "m", 5);  // every sixth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 36; ++c) {
            if (c % 6 == 0) continue;
            // Meetings 11 and 23: only rare words; 17: nothing that matches; the rest a rare word
            // first in every third, then the common word in most lines.
            for (int i = 0; i < 520; ++i, ++n) {
                std::string text = "we talk about the plan";
                if (c == 17) text = "nothing here at all";
                else if (c == 11 || c == 23) text = i % 50 == 7 ? "i think" + std::to_string(rare++) + " so" : text;
                else if (i == 3 && c % 3 == 0) text = "maybe think" + std::to_string(rare++) + " then think";
                else if (i % 7 != 0 && i > 5) text = "i think so, thinking aloud";
                TRY(insert_line(conn, ids[c], n, text, n));
            }
        }
        // Chats (and a few meetings) that say the common word and rare ones.
        for (int i = 0; i < 200; ++i)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[i % 10 == 0 ? (i * 5) % 36 : (i * 6) % 36],
                             i % 3 ? std::string("i think so") : "what of think" + std::to_string(i) + " then"));
        return tx.commit();
    }));
    must(db_->save_generated_page(ids[13], "notes: think about it", std::nullopt));
    expect_same_as_reference(*db_, {"think", "thin", "think1", "thinking", "think zz"}, {3, 12, 200, -1});

    // Lines of meeting 5 said between others' (its rows are no longer one range), with rare words,
    // far past the others' row ids: the matches now look sparse, and the conversations are walked.
    must(db_->with_conn([&](Connection& conn) -> Status {
        for (int i = 0; i < 30; ++i) {
            for (int c : {5, 8}) {
                TRY(conn.execute("INSERT INTO transcript_lines (rowid, id, conversation_id, source, text, offset_ms, "
                                 "created_at) VALUES (?1, ?2, ?3, 'mic', ?4, 0, 0)",
                                 std::int64_t{1'000'000} + 2 * i + (c == 8), "far-" + std::to_string(c) + "-" + std::to_string(i),
                                 ids[c], c == 5 ? "late think" + std::to_string(900 + i) : std::string("late talk")));
            }
        }
        return Status{};
    }));
    expect_same_as_reference(*db_, {"think", "thin"}, {3, 12, 200, -1});
}

// A long beginning typed beside other words, its common words said now and then in every meeting
// and its rare ones (run together with numbers) here and there: a rare word's line matches only
// when it holds the other word too. Meetings hold few matches each among many lines, so their
// matches are read a stretch of rows at a time; some meetings' first match is such a line, some
// have one before their first match that does not hold the other word, some have only those.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationWhereALongBeginningIsTypedBesideOtherWords) {
    const auto ids = history(64, 8, 9, "so think", "m", 6);  // every eighth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 64; ++c) {
            if (c % 8 == 0) continue;
            // 21 and 22: only rare words, with the other word (22) or without it (21).
            const bool rare_only = c == 21 || c == 22;
            for (int i = 0; i < 400; ++i, ++n) {
                std::string text = "we talk about the plan";
                if (i == 2 + c % 5 && c % 3 != 2)
                    text = "think" + std::to_string(rare++) + (c % 3 == 0 || c == 22 ? " so" : " alone");
                else if (rare_only && i % 50 == 9)
                    text = "i think" + std::to_string(rare++) + (c == 22 ? " so" : " then");
                else if (!rare_only && i % 9 == 4 && i > 3)
                    text = i % 2 ? "so i think" : "thinking alone, so";
                TRY(insert_line(conn, ids[c], n, text, i));
            }
        }
        for (int i = 0; i < 120; ++i)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[8 * (i % 8)],
                             i % 3 ? "so we think" + std::to_string(i) : std::string("i think so")));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"so think", "think so", "think alone", "think", "thi so", "so think zz"},
                             {3, 12, 200, -1});
}

// Meetings that hold few matches each are placed by one read of the matches over a batch's ranges,
// the rare words of a long beginning among them (its frequent word common in the chats). Then newer
// meetings say the word in every line: the first matches promise few, a batch's ranges hold many,
// and its meetings are sought one by one.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationWhereMeetingsHoldFewMatchesEach) {
    const auto ids = history(48, 6, 7, "budget talk", "m", 5);  // every sixth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 48; ++c) {
            if (c % 6 == 0) continue;
            for (int i = 0; i < 600; ++i, ++n) {
                // Every third meeting's first match is a rare word; meetings 11 and 23 say only rare ones.
                std::string text = "nothing said";
                if ((i == 1 && c % 3 == 0) || i % 97 == 5) text = "the budget" + std::to_string(rare++) + " rose";
                else if (i % 12 == 3 && c != 11 && c != 23) text = "budget talk";
                TRY(insert_line(conn, ids[c], n, text, i));
            }
        }
        for (int i = 0; i < 220; ++i) {
            std::string text;
            if (i < 200) for (int w = 0; w < 60; ++w) text += "budget ";
            else text = "a budget" + std::to_string(900 + i) + " talk";
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[6 * (i % 8)], text));
        }
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"budget", "bud", "budget talk", "talk"}, {3, 12, 200});

    std::vector<std::string> newer;
    for (int c = 0; c < 4; ++c) {
        clock_.advance(std::chrono::milliseconds(1));
        newer.push_back(listen_conversation());
    }
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 100'000;
        for (const auto& id : newer)
            for (int i = 0; i < 4'000; ++i, ++n) TRY(insert_line(conn, id, n, "budget again", i));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"budget", "bud"}, {3, 12, 200});
}

// Meetings where nearly every line matches (too many to read): each meeting's first lines are matched in a small copy,
// and a meeting whose first match lies past them is sought. Some meetings' first match is a rare
// word of a long beginning, just before its common word.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationWhereNearlyEveryLineMatches) {
    const auto ids = history(24, 6, 7, "plan review", "m", 4);  // every sixth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 24; ++c) {
            if (c % 6 == 0) continue;
            const int first = c % 9;  // where the meeting's matches begin
            for (int i = 0; i < 800; ++i, ++n) {
                std::string text = "nothing said here";
                if (i == first - 1 && c % 4 == 1) text = "the plan" + std::to_string(rare++) + " first";
                else if (i >= first && i % 10 != 9) text = "we plan the budget " + std::to_string(i);
                TRY(insert_line(conn, ids[c], n, text, i));
            }
        }
        for (int i = 0; i < 40; ++i)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(i), ids[6 * (i % 4)],
                             i % 2 ? std::string("a budget plan") : "plan" + std::to_string(500 + i) + " later"));
        for (int i = 0; i < 20; ++i)
            TRY(insert_line(conn, ids[1], n++, "plan" + std::to_string(700 + i), 1'000 + i));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"budget", "bud", "pla", "plan", "we plan"}, {3, 12, 200});
}

// Excerpts of a word in every line: the chosen rows lie beyond the first 20,000 matches of their
// range, so the walk over the range stops and the rest are sought one by one.
TEST_F(ConversationTest, ExcerptsPastManyMatchesAreSought) {
    const auto ids = history(4, 4, -1, "", "m", 0);  // one chat, then three meetings
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 1; c < 4; ++c) {
            for (int i = 0; i < 12'000; ++i) {
                // The first lines say nothing; the first match of each meeting comes late.
                const std::string text = i < 1'000 * c ? "nothing here" : "the budget line " + std::to_string(i);
                TRY(insert_line(conn, ids[c], n++, text, i));
            }
        }
        return tx.commit();
    }));
    must(db_->insert_message(ids[0], MessageRole::User, "a budget for the chat", {}));
    expect_same_as_reference(*db_, {"budget", "bu", "the bud", "the b"}, {2, 200});
}

// Speech as a long history holds it: English words by frequency, words that share long beginnings
// ("internation…", "overcompens…"), Russian and numbers, so that short beginnings match nearly every
// line and a page is chosen among thousands of matches. Some meetings were written at the same time
// (their lines interleave), chats continue much later, a beginning matches nothing, a word only a few
// conversations, and one letter lists like no query at all.
TEST_F(ConversationTest, SearchAgreesWithOneLookupPerConversationOverMixedVocabularies) {
    const auto ids = history(72, 4, 9, "International review", "c", 7);  // every fourth a chat; some share a time
    const char* english[] = {"the", "we", "think", "that", "this", "there", "so", "in", "it", "is", "what", "should"};
    const char* shared[] = {"international", "internationally", "internationalization", "internationalism",
                            "overcompensate", "overcompensated", "overcompensation", "overcompensating"};
    const char* russian[] = {"и", "в", "привет", "проект", "работа", "правда", "надо", "ПРОСТО", "вопрос"};
    std::uint32_t seed = 77;
    auto next = [&] { return seed = seed * 1'103'515'245u + 12'345u, (seed >> 16) & 0x7fff; };
    auto sentence = [&](int words) {
        std::string out;
        for (int w = 0; w < words; ++w) {
            if (w) out += ' ';
            const auto pick = next() % 100;
            if (pick < 55) out += english[next() % 12 % (1 + next() % 12)];  // the first words most often
            else if (pick < 62) out += shared[next() % 8];
            else if (pick < 88) out += russian[next() % 9];
            else out += std::to_string(next() % 2'030);
        }
        return out;
    };
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 0; c < 72; ++c) {
            if (c % 4 == 0) continue;
            // Meetings 17 and 18 were recorded together; 33 says nothing the queries find but numbers.
            const int partner = c == 17 ? 18 : -1;
            if (c == 18) continue;
            for (int l = 0; l < 60; ++l) {
                const std::string text = c == 33 ? "42 " + std::to_string(l) : sentence(4 + static_cast<int>(next() % 6));
                TRY(insert_line(conn, ids[c], n++, text, l));
                if (partner >= 0) TRY(insert_line(conn, ids[partner], n++, sentence(5), l));
            }
        }
        for (int m = 0; m < 90; ++m) {
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(m), ids[4 * (m % 18)], sentence(m % 2 ? 30 : 6)));
        }
        // A word of one old meeting, and an old chat continued at the end of the history.
        TRY(insert_line(conn, ids[5], n++, "overcompensations aside, zyxwv", 99));
        TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                         "VALUES ('m-late', ?1, 'assistant', 'правда про 12 международный internationalist', 0)",
                         ids[8]));
        return tx.commit();
    }));
    must(db_->save_generated_page(ids[21], "Notes: проект и бюджет", std::nullopt));

    expect_same_as_reference(*db_,
                             {"th", "in", "internation", "INTERNATIONALLY", "overcompens", "и в", "при", "Привет",
                              "we s", "12", "42", "zyxwv", "qq", "internation пр"},
                             {200, 7});
    expect_same_as_reference(*db_, {"проект", "internationalist"}, {-1, 3});

    // One letter, Latin or Cyrillic, lists like no query.
    const auto plain = must(db_->list_conversations(std::nullopt, std::nullopt, 200));
    for (const char* letter : {"t", "и", " в "}) {
        const auto listed = must(db_->list_conversations(std::nullopt, std::string_view(letter), 200));
        ASSERT_EQ(listed.size(), plain.size()) << letter;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(listed[i].conversation.id, plain[i].conversation.id) << letter;
            EXPECT_EQ(listed[i].preview, plain[i].preview) << letter;
            EXPECT_EQ(listed[i].match_line, std::nullopt) << letter;
        }
    }
}

// How many statements whose text holds `part` a call runs on the database's connection; with
// `bound`, their text with the values bound to them.
template <class F>
int statements_run(Db& db, const std::string& part, F&& call, bool bound = false) {
    struct Count {
        std::string part;
        bool bound;
        int n = 0;
    } count{part, bound};
    auto on_statement = [](unsigned, void* self, void* stmt, void*) {
        auto* c = static_cast<Count*>(self);
        auto* statement = static_cast<sqlite3_stmt*>(stmt);
        char* expanded = c->bound ? sqlite3_expanded_sql(statement) : nullptr;
        const char* sql = c->bound ? expanded : sqlite3_sql(statement);
        if (sql && std::string_view(sql).find(c->part) != std::string_view::npos) ++c->n;
        sqlite3_free(expanded);
        return 0;
    };
    must(db.with_conn([&](Connection& conn) -> Status {
        sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, on_statement, &count);
        return {};
    }));
    call();
    must(db.with_conn([&](Connection& conn) -> Status {
        sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
        return {};
    }));
    return count.n;
}

// Meetings hold many matches, chats a few: the chats' matches, all read by the first bounded
// read, are where each chat is looked up, not asked chat by chat. Then one chat says the word more
// often than that read takes, and a chat's only match comes after them all.
TEST_F(ConversationTest, SearchLooksUpChatsAmongTheirMatchesWhenTheFirstReadHeldThemAll) {
    const auto ids = history(60, 3, 7, "plan talk", "c", 5);  // every third a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 0; c < 60; ++c) {
            if (c % 3 == 0) {
                for (int m = 0; m < 3; ++m)
                    TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                     "VALUES (?1, ?2, 'user', ?3, 0)",
                                     "m-" + std::to_string(c) + "-" + std::to_string(m), ids[c],
                                     c % 2 && m == 1 ? "a plan ahead" : "nothing here"));
                continue;
            }
            for (int i = 0; i < 120; ++i, ++n) TRY(insert_line(conn, ids[c], n, i % 2 ? "we plan the budget" : "so", i));
        }
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"plan", "pla", "plan zz"}, {3, 12, 200, -1});
    EXPECT_EQ(statements_run(*db_, "messages_fts MATCH ?1 AND rowid",
                             [&] { must(db_->list_conversations(std::nullopt, std::string_view("plan"), 200)); }),
              0);

    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        for (int m = 0; m < 2'100; ++m)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', 'the plan again', 0)",
                             "again-" + std::to_string(m), ids[3]));
        TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                         "VALUES ('late', ?1, 'user', 'a late plan', 0)",
                         ids[6]));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"plan", "plan zz"}, {3, 12, 200, -1});
}

// A beginning that covers many words, said in few rows all told, typed beside another word: its
// rows are read as typed, not split into its frequent words and rare rows checked apart.
TEST_F(ConversationTest, SearchReadsABeginningOfFewRowsAsTyped) {
    const auto ids = history(24, 2, 5, "think tank", "c", 4);  // every second a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        for (int m = 0; m < 180; ++m) {
            std::string text = "we think" + std::to_string(m) + (m % 9 == 0 ? " alone" : " so");
            if (m < 100) text = m % 3 ? "i think so" : "so i think";
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(m), ids[2 * (m % 12)], text));
        }
        int n = 0;
        for (int c = 1; c < 24; c += 2)
            for (int i = 0; i < 10; ++i, ++n)
                TRY(insert_line(conn, ids[c], n, i == c % 10 ? "think" + std::to_string(n) + " so" : "nothing", i));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"think so", "so think", "think alone", "think"}, {3, 12, 200, -1});
    EXPECT_EQ(statements_run(*db_, "search_excerpts MATCH ?1 ORDER BY rowid",
                             [&] { must(db_->list_conversations(std::nullopt, std::string_view("think so"), 200)); }),
              0);
}

// Where nearly every line matches, a candidate's first lines are matched by their words: near
// misses (words out of order, run together, split, a beginning inside a word, one word of two)
// come first, in some meetings more of them than are matched that way, so the index is asked after.
TEST_F(ConversationTest, SearchMatchesACandidatesFirstLinesByTheirWords) {
    const auto ids = history(14, 7, 3, "Üni review", "m", 5);  // every seventh a chat; some share a time
    const char* misses[] = {"mail e plan", "email plan", "pl an uni", "unplanned e mail", "Uni", "в и-так",
                            "e mail", "планы", "и", "plan e"};
    const char* said[] = {"E-MAIL the Planning", "Üni planet и в", "в доме и plans", "e mailbox plan",
                          "nothing", "e-mail: ÜNIVERSAL plan", "uni pla и в", "so"};
    int long_heads = 0;
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 0; c < 14; ++c) {
            if (c % 7 == 0) continue;
            const int head = c % 4 == 1 ? 20 + c : c % 5;  // near misses before the first match
            long_heads += head > 16;
            for (int i = 0; i < 2'400; ++i)
                TRY(insert_line(conn, ids[c], n++, i < head ? misses[(i + c) % 10] : said[(i * 3 + c) % 8], i));
        }
        TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                         "VALUES ('m-1', ?1, 'user', 'an e-mail plan и в', 0)",
                         ids[7]));
        return tx.commit();
    }));
    ASSERT_GT(long_heads, 0);
    expect_same_as_reference(*db_, {"e-mail plan", "Üni pla", "uni planet", "и в", "e-mail", "plan e-mail"},
                             {3, 200});
    // Only the meetings whose first lines hold no match ask the index in a statement of their own.
    EXPECT_LE(statements_run(*db_, "transcript_fts MATCH ?1 AND rowid BETWEEN",
                             [&] { must(db_->list_conversations(std::nullopt, std::string_view("и в"), 200)); }),
              long_heads);
}

// A short beginning said in most lines typed beside words said in few: the rows of the few words
// are where every match lies, and each is matched by its words. Before a meeting's first match come
// rows of the few words without the short one; a long beginning's rare words (run together with
// numbers) give some meetings their first match, others a row that does not match; one meeting
// says the words only without the short one.
TEST_F(ConversationTest, SearchSeeksMatchesAmongTheRowsOfTheirSparseWords) {
    const auto ids = history(26, 13, 4, "plan of the year", "m", 6);  // two chats; some share a time
    const char* frequent[] = {"plan", "planned", "planning"};
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 26; ++c) {
            if (c % 13 == 0) continue;
            const int misses = c % 3 == 1 ? 8 + c : c % 4;  // rows of the few words before the first match
            for (int i = 0; i < 2'500; ++i) {
                std::string text = i % 2 ? "there we talk" : "we talk about it";
                const std::string word = frequent[(i / 10 + c) % 3];
                if (c == 5 && i % 10 == 7) text = word + " without it";
                else if (i < misses) text = i % 2 ? "so " + word + " alone" : "plan" + std::to_string(rare++) + " it";
                else if (i == misses && c % 4 == 2) text = "then plan" + std::to_string(rare++);
                else if (i % 10 == 7) text = i % 20 == 7 ? "the " + word : word + " them all";
                TRY(insert_line(conn, ids[c], n++, text, i));
            }
        }
        for (int m = 0; m < 30; ++m)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(m), ids[13 * (m % 2)],
                             m % 3 ? "a plan" + std::to_string(m) : std::string("the planning")));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"the plan", "plan th", "the planned"}, {3, 200, -1});
}

// None of these searches matches the typed beginning itself, which gathers every row of every
// word it covers.
void expect_no_typed_prefix_scan(Db& db, std::initializer_list<const char*> queries) {
    for (const char* query : queries) {
        EXPECT_EQ(statements_run(
                      db, "transcript_fts MATCH '" + Db::match_expression(query) + "'",
                      [&] { must(db.list_conversations(std::nullopt, std::string_view(query), 200)); }, true),
                  0)
            << query;
    }
}

// A long beginning that covers more frequent words than a few (a word spelled two ways, each
// with its endings), said in every meeting, with rare words run together with numbers: it is
// written as its frequent words and the rare words' rows, never gathered over the whole index as
// typed, alone or beside another word, and finds what the typed form finds.
TEST_F(ConversationTest, SearchSplitsABeginningOfManyFrequentWords) {
    const auto ids = history(40, 8, 6, "internationally", "m", 5);  // every eighth a chat; some share a time
    std::vector<std::string> words;
    for (const char* ending : {"al", "ally", "als", "alism", "alist", "alists", "ale", "ality"})
        words.push_back(std::string("internation") + ending);
    for (const char* stem : {"internationaliz", "internationalis"})
        for (const char* ending : {"e", "ed", "es", "ing", "ation", "ations"}) words.push_back(stem + std::string(ending));
    ASSERT_EQ(words.size(), 20u);
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 40; ++c) {
            if (c % 8 == 0) continue;
            // 13: nothing that matches; 22: only rare words; the others a word of the beginning in
            // every fourth line, from a line that moves with the meeting, some preceded by a rare one.
            for (int i = 0; i < 600; ++i) {
                std::string text = i % 2 ? "we talk about the plan" : "so the budget";
                if (c == 13) text = "nothing here at all";
                else if (c == 22) text = i % 70 == 9 ? "the international" + std::to_string(rare++) + " plan" : text;
                else if (i == c % 7 && c % 3 == 0) text = "internationalized" + std::to_string(rare++) + " plan";
                else if (i % 4 == c % 4 && i > c % 5) text = (i % 8 < 4 ? "the " : "a ") + words[(i / 4 + c) % 20];
                TRY(insert_line(conn, ids[c], n++, text, i));
            }
        }
        for (int m = 0; m < 40; ++m)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                             "VALUES (?1, ?2, 'user', ?3, 0)",
                             "m-" + std::to_string(m), ids[8 * (m % 5)],
                             m % 3 ? "the " + words[m % 20] : "an international" + std::to_string(m)));
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"internation", "internationalis", "the internation", "internation plan", "internat"},
                             {3, 12, 200, -1});
    expect_no_typed_prefix_scan(*db_, {"internation", "the internation"});
}

// A long beginning whose rare words (run together with numbers) are said in more rows than its
// frequent words in a few meetings: still written as its frequent words and the rare words' rows.
TEST_F(ConversationTest, SearchSplitsABeginningWhoseRareWordsFillManyRows) {
    const auto ids = history(30, 10, 4, "international", "m", 6);  // every tenth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0, rare = 0;
        for (int c = 0; c < 30; ++c) {
            if (c % 10 == 0) continue;
            // 7: only rare words; 15: nothing that matches; the others a frequent word in every
            // sixth line (after a few lines of rare words in some) and a rare word in most others.
            for (int i = 0; i < 1'200; ++i) {
                std::string text = "we talk about the plan";
                if (c == 15) text = "nothing here at all";
                else if (c != 7 && i % 6 == 5 && i > c % 8) text = i % 12 == 5 ? "the international" : "internationally so";
                else if (i % 9 != 4) text = "an international" + std::to_string(rare++) + (i % 2 ? " plan" : "");
                TRY(insert_line(conn, ids[c], n++, text, i));
            }
        }
        return tx.commit();
    }));
    ASSERT_GT(scalar("SELECT COUNT(*) FROM transcript_lines WHERE text LIKE 'an international%'"), 20'000);
    expect_same_as_reference(*db_, {"internation", "international", "the internation", "internation plan"},
                             {3, 200, -1});
    expect_no_typed_prefix_scan(*db_, {"internation", "the internation"});
}

// A short beginning beside a word said in a quarter of the lines, every meeting's first lines
// holding a match: those lines are matched by their words, no stretch of the word's rows is read.
TEST_F(ConversationTest, SearchMatchesDenseSparseWordsInACandidatesFirstLines) {
    const auto ids = history(32, 8, 3, "the plan", "m", 5);  // every eighth a chat; some share a time
    must(db_->with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        int n = 0;
        for (int c = 0; c < 32; ++c) {
            if (c % 8 == 0) continue;
            for (int i = 0; i < 400; ++i)
                TRY(insert_line(conn, ids[c], n++, i % 4 == c % 4 ? (i % 8 < 4 ? "the plan" : "plans then") : "we talk",
                                i));
        }
        return tx.commit();
    }));
    expect_same_as_reference(*db_, {"the plan", "plan th"}, {3, 200});
    EXPECT_EQ(statements_run(*db_, "MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid",
                             [&] { must(db_->list_conversations(std::nullopt, std::string_view("th plan"), 200)); }),
              0);
}

// The list's line counts and the row ranges behind them follow every way lines come and go.
TEST_F(ConversationTest, LineCountsFollowInsertsDeletesAndMoves) {
    std::string a = listen_conversation(), b = listen_conversation();
    for (int i = 0; i < 5; ++i) add_line(a, "a" + std::to_string(i), "mic", "words", i);
    add_line(b, "b0", "mic", "words", 0);
    add_line(a, "a5", "mic", "words", 5);  // after one of b's: a's range now holds b's row
    exec("DELETE FROM transcript_lines WHERE id = 'a2'");
    exec("UPDATE transcript_lines SET conversation_id = '" + b + "' WHERE id = 'a4'");
    exec("UPDATE transcript_lines SET text = 'other words' WHERE id = 'a0'");
    auto count_of = [&](const std::string& id) {
        for (const auto& s : must(db_->list_conversations(ConversationKind::Listen, std::nullopt, -1)))
            if (s.conversation.id == id) return s.message_count;
        return std::int64_t(-1);
    };
    EXPECT_EQ(count_of(a), 4);
    EXPECT_EQ(count_of(b), 2);
    // Every line lies inside its conversation's range.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_lines t JOIN transcript_spans s ON s.conversation_id = "
                     "t.conversation_id WHERE t.rowid BETWEEN s.first_row AND s.last_row"),
              6);
    // A meeting without lines counts none; a deleted one leaves no range behind.
    std::string empty = listen_conversation();
    EXPECT_EQ(count_of(empty), 0);
    must(db_->delete_conversation(a));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_spans WHERE conversation_id = '" + a + "'"), 0);
    EXPECT_EQ(count_of(b), 2);
}

}  // namespace
}  // namespace tolvarin::db::testing
