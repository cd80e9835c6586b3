// Meeting pages and versions, recordings, usage, shares, the sync log and imports.

#include "db/columns.hpp"
#include "tests/db/fixture.hpp"

namespace tolvarin::db::testing {
namespace {

using std::chrono::milliseconds;

// Page tests over a fresh database and a hand-driven clock. The rule running through them is that
// a save puts the content it replaces into the history, not the content it brings, so the text a
// page currently shows is normally absent from its versions.
class PageTest : public DbTest {
protected:
    // Reduces the versions to their text and keeps the order page_versions gives, which is newest
    // first: {"C", "Z model notes"} means C was stored after Z. Ids and times are dropped, so a
    // test that needs them calls page_versions itself.
    std::vector<std::string> history(const std::string& c) {
        std::vector<std::string> out;
        for (const auto& v : must(db_->page_versions(c))) out.push_back(v.content_md);
        return out;
    }
};

// Every record_page_version call here is forced (true), so what keeps the history empty is the
// lack of content, not the merge window. Three states are tried: no page row, a row that a status
// write created with empty content, and a row holding only whitespace. Each call must succeed
// quietly rather than fail.
TEST_F(PageTest, MissingOrBlankPagesRecordNothing) {
    std::string c = listen_conversation();
    EXPECT_EQ(must(db_->get_meeting_page(c)), std::nullopt);
    must(db_->record_page_version(c, true));
    must(db_->set_page_status(c, MeetingPageStatus::Skipped, std::nullopt));
    // Written with plain SQL so that no save runs and the forced call below is the only thing that
    // could add a version. The escapes are resolved by C++, so a real newline and a real tab reach
    // the column.
    exec("UPDATE meeting_pages SET content_md = ' \n\t ' WHERE conversation_id = '" + c + "';");
    must(db_->record_page_version(c, true));
    EXPECT_TRUE(history(c).empty());
}

// One burst of edits leaves one version, the text from before the burst. With Z saved at 0 s, the
// save of A at 10 s stores Z; the save of B at 20 s finds that version only 10 s old and drops A;
// the repeated B at 30 s adds nothing either. A therefore never appears in the history, and this
// is intended.
TEST_F(PageTest, EditsInsideTheMergeWindowKeepTheContentFromBeforeThem) {
    std::string c = listen_conversation();
    must(db_->save_generated_page(c, "Z model notes", std::string("gpt")));
    clock_.advance(milliseconds(10'000));
    must(db_->save_page_content(c, "A", false));  // keeps Z
    clock_.advance(milliseconds(10'000));
    must(db_->save_page_content(c, "B", false));  // inside the window: Z stays the newest version
    clock_.advance(milliseconds(10'000));
    auto page = must(db_->save_page_content(c, "B", false));
    EXPECT_EQ(page.content_md, "B");
    EXPECT_EQ(history(c), std::vector<std::string>{"Z model notes"});

    // The window counts from the version's insertion: 119,999 ms merges, 120,000 ms does not.
    auto first = must(db_->page_versions(c))[0];
    // The wall time is set from the version's own created_at, not advanced from the last save,
    // because saves do not restart the window. If they did, C would push the limit back and D, one
    // millisecond later, would still merge.
    clock_.set_wall(first.created_at + 119'999);
    must(db_->save_page_content(c, "C", false));
    EXPECT_EQ(history(c), std::vector<std::string>{"Z model notes"});
    clock_.set_wall(first.created_at + 120'000);
    must(db_->save_page_content(c, "D", false));
    // The save of D stored C, the text it replaced. B was replaced by C inside the window and is
    // gone for good.
    EXPECT_EQ(history(c), (std::vector<std::string>{"C", "Z model notes"}));

    // Forced snapshots add a row right away unless the content is the newest version's.
    clock_.advance(milliseconds(1));
    // Version C is only 1 ms old here, so without the force flag D would be merged away. The flag
    // skips the window check, and D becomes the newest version.
    must(db_->save_page_content(c, "E", true));
    EXPECT_EQ(history(c), (std::vector<std::string>{"D", "C", "Z model notes"}));
    clock_.advance(milliseconds(1));
    // Puts the page back to the text of the newest version behind the API's back. The forced save
    // of F then has D to store, finds D already on top and adds no row, so the count stays at 3.
    exec("UPDATE meeting_pages SET content_md = 'D' WHERE conversation_id = '" + c + "';");
    must(db_->save_page_content(c, "F", true));
    EXPECT_EQ(history(c).size(), 3u);
    // rfind with position 0 can only match at the start, so this is a prefix test: the JSON must
    // begin with the id key, whatever number the id has.
    EXPECT_EQ(json::compact(must(db_->page_versions(c))[0].to_json()).rfind(R"({"id":)", 0), 0u);
}

// The age of version "one" at the last save is minus 3,600,000 ms. A negative age has to count as
// inside the window, so "two" is merged away; treating it as out of range would add a version on
// every save until the clock caught up.
TEST_F(PageTest, VersionDatedInTheFutureStillMerges) {
    std::string c = listen_conversation();
    must(db_->save_page_content(c, "one", false));
    must(db_->save_page_content(c, "two", false));  // version "one" at now
    clock_.advance(-milliseconds(3'600'000));       // the clock moved back an hour
    must(db_->save_page_content(c, "three", false));
    EXPECT_EQ(history(c), std::vector<std::string>{"one"});
}

// The saves go to one conversation and the old rows belong to another, so pruning must not be
// limited to the page being saved. The two rows sit on either side of the limit: a version exactly
// VERSION_RETENTION_MS old stays, and one a millisecond older goes.
TEST_F(PageTest, OldVersionsOfEveryConversationArePruned) {
    std::string old_one = listen_conversation();
    std::string c = listen_conversation();
    exec("INSERT INTO meeting_page_versions (conversation_id, content_md, created_at) VALUES ('" + old_one +
         "', 'ancient', " + std::to_string(clock_.now_ms() - VERSION_RETENTION_MS - 1) + "), ('" + old_one +
         "', 'recent', " + std::to_string(clock_.now_ms() - VERSION_RETENTION_MS) + ");");
    // The first save creates the page and the second meets existing content. Only the result after
    // both is checked, so the test does not fix which of them prunes.
    must(db_->save_page_content(c, "x", false));
    must(db_->save_page_content(c, "x", false));
    EXPECT_EQ(history(old_one), std::vector<std::string>{"recent"});
}

// Separates what each kind of write may touch. A status write replaces status and error but leaves
// content and model alone; a user's save sets the content and the status ready but leaves error,
// model and generatedAt as they were.
TEST_F(PageTest, StatusWritesAndSavesKeepWhatTheyShould) {
    std::string c = listen_conversation();
    must(db_->set_page_status(c, MeetingPageStatus::Pending, std::nullopt));
    auto generated = must(db_->save_generated_page(c, "notes", std::string("claude")));
    EXPECT_EQ(generated.generated_at, clock_.now_ms());

    clock_.advance(milliseconds(5));
    must(db_->set_page_status(c, MeetingPageStatus::Failed, std::string("model down")));
    // Passing no error clears the stored one, so "model down" from the line before must not
    // survive the return to Pending, while the notes and the model do.
    must(db_->set_page_status(c, MeetingPageStatus::Pending, std::nullopt));
    auto pending = must(db_->get_meeting_page(c));
    EXPECT_EQ(pending->content_md, "notes");
    EXPECT_EQ(pending->model, "claude");
    EXPECT_EQ(pending->error, std::nullopt);

    must(db_->set_page_status(c, MeetingPageStatus::Failed, std::string("model down")));
    auto saved = must(db_->save_page_content(c, "mine", false));
    // The times show which write set them: generatedAt is still the moment of the generated save,
    // and updatedAt is 5 ms later, where the clock stood for the user's save. The old error stays
    // in the output although the status is ready.
    EXPECT_EQ(json::compact(saved.serialize()),
              R"({"conversationId":")" + c +
                  R"(","status":"ready","contentMd":"mine","error":"model down","model":"claude","generatedAt":1700000000000,"updatedAt":1700000000005})");

    // A stored status that matches no known spelling reads as Pending instead of failing the read,
    // and matching is case-sensitive, as "READY" shows. Each pass first resets the row to 'ready',
    // so if the bad value were not written the check would fail rather than pass on a leftover.
    // The check constraints are lifted only for that one UPDATE.
    for (const char* stored : {"READY", "", "pending", "whatever"}) {
        exec(std::string("UPDATE meeting_pages SET status = 'ready'; PRAGMA ignore_check_constraints = 1; "
                         "UPDATE meeting_pages SET status = '") +
             stored + "'; PRAGMA ignore_check_constraints = 0;");
        EXPECT_EQ(must(db_->get_meeting_page(c))->status, MeetingPageStatus::Pending) << stored;
    }

    // Created after the loop above, whose UPDATE statements have no WHERE clause and would have
    // overwritten this page's status too. With only a status write behind it, the page has empty
    // content, not null, and no generation time.
    std::string bare = listen_conversation();
    must(db_->set_page_status(bare, MeetingPageStatus::Skipped, std::nullopt));
    EXPECT_EQ(json::compact(must(db_->get_meeting_page(bare))->serialize()),
              R"({"conversationId":")" + bare +
                  R"(","status":"skipped","contentMd":"","error":null,"model":null,"generatedAt":null,"updatedAt":1700000000005})");

    auto refused = db_->save_page_content("no-such-conversation", "x", false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Db);
}

class UsageTest : public DbTest {};

// The caller passes back the updated_at it read before uploading, and the mark is applied only
// while the row still has that value. This keeps a recording rewritten in the meantime from being
// taken as uploaded when only its older bytes were sent.
TEST_F(UsageTest, RecordingUploadMarkIsGuardedByItsUpdateTime) {
    std::string c = listen_conversation();
    EXPECT_EQ(must(db_->get_recording(c)), std::nullopt);
    must(db_->upsert_recording(c, 60'000, 1'000'000));
    auto before = *must(db_->get_recording(c));
    clock_.advance(milliseconds(100));
    must(db_->mark_recording_uploaded(c, before.updated_at));
    EXPECT_EQ(must(db_->get_recording(c))->uploaded_at, clock_.now_ms());

    // A rewrite during an upload: the stale mark changes nothing.
    auto read = *must(db_->get_recording(c));
    clock_.advance(milliseconds(100));
    must(db_->upsert_recording(c, 61'000, 1'100'000));
    clock_.advance(milliseconds(100));
    must(db_->mark_recording_uploaded(c, read.updated_at));
    auto after = *must(db_->get_recording(c));
    // Two things are needed for this to be empty: the rewrite cleared the mark set at 100 ms, and
    // the late mark, carrying the time read before the rewrite, matched no row. updatedAt stays at
    // 200 ms, the moment of the rewrite.
    EXPECT_EQ(after.uploaded_at, std::nullopt);
    EXPECT_EQ(json::compact(after.to_json()), R"({"conversationId":")" + c +
                                                  R"(","durationMs":61000,"bytes":1100000,"updatedAt":1700000000200,"uploadedAt":null})");
    // The two calls treat an unknown conversation differently: writing a recording for it is an
    // error, while marking one uploaded simply changes nothing and succeeds.
    EXPECT_FALSE(db_->upsert_recording("nope", 1, 1).ok());
    must(db_->mark_recording_uploaded("nope", 1));
}

TEST_F(UsageTest, SpendingCountsOnlyBilledBasesSinceTheStart) {
    EXPECT_EQ(must(db_->spent_since(0)), 0.0);
    // Every event carries the same token and audio amounts, so the totals further down are just
    // the number of requests times 10, 5 and 100. Only category, provider, model, cost and basis
    // vary.
    auto event = [](UsageCategory category, const char* provider, std::optional<std::string> model,
                    std::optional<double> cost, CostBasis basis) {
        UsageEvent e;
        e.category = category;
        e.provider = provider;
        e.model = std::move(model);
        e.input_tokens = 10;
        e.output_tokens = 5;
        e.audio_ms = 100;
        e.cost_usd = cost;
        e.cost_basis = basis;
        return e;
    };
    // The clock is not moved in this test, so every event is stamped with exactly this time. That
    // makes the later calls a test of the boundary: `since` includes the events and `since + 1`
    // leaves them all out.
    std::int64_t since = clock_.now_ms();
    must(db_->insert_usage_event(event(UsageCategory::Answers, "openai", "gpt", 0.5, CostBasis::Subscription)));
    must(db_->insert_usage_event(event(UsageCategory::Answers, "openai", "gpt", 0.25, CostBasis::Unknown)));
    EXPECT_EQ(must(db_->spent_since(since)), 0.0);
    must(db_->insert_usage_event(event(UsageCategory::Answers, "openai", "gpt", 1.25, CostBasis::Provider)));
    must(db_->insert_usage_event(event(UsageCategory::Answers, "openai", "gpt", 0.5, CostBasis::Estimate)));
    must(db_->insert_usage_event(event(UsageCategory::Answers, "openai", "gpt", std::nullopt, CostBasis::Provider)));
    must(db_->insert_usage_event(event(UsageCategory::Recognition, "elevenlabs", std::nullopt, std::nullopt,
                                       CostBasis::Unknown)));
    // Provider and Estimate costs count: 1.25 + 0.5 = 1.75. The Provider event without a cost adds
    // nothing and does not turn the sum into null. All amounts are exact binary fractions, so
    // comparing doubles with == is sound here.
    EXPECT_EQ(must(db_->spent_since(since)), 1.75);
    EXPECT_EQ(must(db_->spent_since(since + 1)), 0.0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events WHERE cost_usd IS NULL"), 2);

    // Rows are totals per category, provider and model, here two groups. The answers group has
    // five requests, hence 50 input tokens, 25 output tokens and 500 ms of audio. billedUsd
    // already contains the 0.5 shown again as estimatedUsd, so the two must not be added; the 0.25
    // of Unknown basis appears in none of the dollar amounts.
    auto rows = must(db_->usage_rows_since(since));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(json::compact(rows[0].to_json()),
              R"({"category":"answers","provider":"openai","model":"gpt","requests":5,"inputTokens":50,"outputTokens":25,)"
              R"("audioMs":500,"billedUsd":1.75,"estimatedUsd":0.5,"subscriptionUsd":0.5,"unpriced":1})");
    EXPECT_EQ(json::compact(rows[1].to_json()),
              R"({"category":"recognition","provider":"elevenlabs","model":null,"requests":1,"inputTokens":10,)"
              R"("outputTokens":5,"audioMs":100,"billedUsd":0.0,"estimatedUsd":0.0,"subscriptionUsd":0.0,"unpriced":1})");
}

TEST_F(UsageTest, DictationHistoryNewestFirst) {
    exec("INSERT INTO dictations VALUES ('d1', 'raw one', 'One.', 'clean', 1200, 5), "
         "('d2', 'raw two', 'Two.', 'email', 800, 9), ('d3', 'raw three', 'Three.', 'asIs', 100, 9);");
    auto list = must(db_->dictations(2));
    // d2 and d3 share the time 9, so the limit of two drops d1 from time 5, and the tie puts d3
    // ahead of d2.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "d3");
    EXPECT_EQ(json::compact(list[1].to_json()),
              R"({"id":"d2","raw":"raw two","formatted":"Two.","style":"email","durationMs":800,"createdAt":9})");
}

class SharingTest : public DbTest {};

TEST_F(SharingTest, SharesQueueKeepLocalAndLog) {
    std::string a = listen_conversation();
    std::string b = listen_conversation();
    EXPECT_TRUE(must(db_->list_shares()).empty());
    EXPECT_EQ(must(db_->get_share(a)), std::nullopt);
    // The rows are given without column names, so they depend on the order of the columns in the
    // schema. The transcript flag of 'sb' is stored as 2 on purpose: it must read as true although
    // it is not 1.
    exec("INSERT INTO shares VALUES ('" + a + "', 'sa', 'https://x.test/sa', 'password', 0, 1, 10, 3), ('" + b +
         "', 'sb', 'https://x.test/sb', 'link', 2, 1, 20, 0);"
         "INSERT INTO sync_queue VALUES ('" + a + "', 2, 5, 'timeout');");
    auto shares = must(db_->list_shares());
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].slug, "sb");
    EXPECT_TRUE(shares[0].include_transcript);
    // The constraint check is lifted for one UPDATE so that a misspelt access value can be stored
    // at all. It reads as Link, not as an error and not as Password: the comparison is
    // case-sensitive.
    exec("PRAGMA ignore_check_constraints = 1; UPDATE shares SET access = 'Password' WHERE slug = 'sa'; "
         "PRAGMA ignore_check_constraints = 0;");
    EXPECT_EQ(must(db_->get_share(a))->access, ShareAccess::Link);

    must(db_->delete_share(a));
    // Deleting a share that is already gone succeeds, so a caller may repeat the call without
    // looking first.
    must(db_->delete_share(a));
    EXPECT_EQ(must(db_->get_share(a)), std::nullopt);
    must(db_->dequeue_sync(a));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_queue"), 0);

    EXPECT_FALSE(must(db_->keep_local(a)));
    exec("UPDATE conversations SET keep_local = 1 WHERE id = '" + a + "';");
    EXPECT_TRUE(must(db_->keep_local(a)));
    // An unknown conversation gives false, the same answer as one whose flag is unset, so false
    // does not prove that the conversation exists.
    EXPECT_FALSE(must(db_->keep_local("unknown")));

    must(db_->log_sync("publish", a, "Meeting", 1234, std::nullopt));
    clock_.advance(milliseconds(1));
    // Whether an entry is ok depends on an error being present, not on its text: the empty string
    // is still an error, so ok is false and the error is written as "" rather than null. The entry
    // above passes none and reads as ok.
    must(db_->log_sync("webhook", std::nullopt, "", 0, std::string("")));
    auto log = must(db_->sync_log(10));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(json::compact(log[0].to_json()),
              R"({"id":2,"createdAt":1700000000001,"action":"webhook","conversationId":null,"title":"","bytes":0,"ok":false,"error":""})");
    EXPECT_TRUE(log[1].ok);
    EXPECT_EQ(log[1].error, std::nullopt);
    EXPECT_EQ(must(db_->sync_log(1)).size(), 1u);
}

class ImportTest : public DbTest {};

// Follows one import through every table it fills: conversation, lines, page and the import
// record. Only the exact source "mic" becomes Mic; "Mic", "system" and the empty string all become
// System.
TEST_F(ImportTest, ImportCreatesOneStampedKeptLocalMeeting) {
    std::vector<ImportLine> lines = {
        {"mic", "hello", 0, std::string("Hello."), {{"helo", "hello"}}, {"hello"}},
        {"Mic", "two", 10, std::nullopt, {}, {}},
        {"system", "three", 20, std::nullopt, {}, {}},
        {"", "four", 30, std::nullopt, {}, {}},
    };
    std::string id = must(db_->import_meeting("slug-1", "Imported", 99, "\n# Notes\n\n", lines));
    auto conversation = must(db_->get_conversation(id));
    EXPECT_EQ(conversation.kind, ConversationKind::Listen);
    EXPECT_EQ(conversation.title, "Imported");
    EXPECT_TRUE(must(db_->keep_local(id)));

    auto stored = must(db_->transcript_lines(id));
    ASSERT_EQ(stored.size(), 4u);
    std::vector<AudioSource> sources;
    for (const auto& l : stored) sources.push_back(l.source);
    EXPECT_EQ(sources, (std::vector<AudioSource>{AudioSource::Mic, AudioSource::System, AudioSource::System,
                                                 AudioSource::System}));
    // Counts the stored text, not the value read back, so it proves that odd sources are
    // normalised when written and not merely tolerated when read.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_lines WHERE source = 'system'"), 3);
    EXPECT_EQ(stored[0].fixes, (std::vector<Fix>{{"helo", "hello"}}));
    EXPECT_EQ(stored[0].clean_text, "Hello.");

    auto page = must(db_->get_meeting_page(id));
    ASSERT_TRUE(page.has_value());
    // The notes keep their leading and trailing newlines. Blankness only decides whether a page is
    // made at all, as the second import below shows with notes of spaces and a newline.
    EXPECT_EQ(page->content_md, "\n# Notes\n\n");
    EXPECT_EQ(page->status, MeetingPageStatus::Ready);
    std::int64_t now = clock_.now_ms();
    EXPECT_EQ(page->generated_at, now);
    // One clock reading stamps the lines, the page and the import record. The 99 passed in is kept
    // apart as the remote time and must never replace the local one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_lines WHERE created_at = " + std::to_string(now)), 4);
    EXPECT_EQ(scalar("SELECT imported_at FROM imports WHERE slug = 'slug-1'"), now);
    EXPECT_EQ(scalar("SELECT remote_updated_at FROM imports WHERE slug = 'slug-1'"), 99);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meeting_page_versions"), 0);
    EXPECT_EQ(must(db_->import_for_slug("slug-1")), id);
    EXPECT_EQ(must(db_->import_for_slug("other")), std::nullopt);

    // Importing the slug again makes a second meeting and moves the record to it.
    std::string second = must(db_->import_meeting("slug-1", "Again", 100, "  \n ", {}));
    EXPECT_NE(second, id);
    EXPECT_EQ(must(db_->import_for_slug("slug-1")), second);
    EXPECT_EQ(must(db_->get_meeting_page(second)), std::nullopt);
    // The point is that the read succeeds: the first meeting is still there, and only the slug's
    // record has moved to the second.
    EXPECT_TRUE(must(db_->get_conversation(id)).id == id);
}

// RAISE(ABORT) undoes just the failing statement and leaves SQLite's transaction open. The
// conversation and the first two lines, already inserted by then, disappear only because the
// import rolls the whole transaction back itself.
TEST_F(ImportTest, FailureAtTheThirdLineLeavesNothingBehind) {
    // A line the engine refuses: the third one.
    exec("CREATE TRIGGER refuse_third BEFORE INSERT ON transcript_lines WHEN new.text = 'third' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    std::vector<ImportLine> lines = {
        {"mic", "first", 0, std::nullopt, {}, {}},
        {"system", "second", 1, std::nullopt, {}, {}},
        {"system", "third", 2, std::nullopt, {}, {}},
        {"system", "fourth", 3, std::nullopt, {}, {}},
    };
    auto result = db_->import_meeting("slug", "Broken", 1, "notes", lines);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Db);
    EXPECT_NE(result.error().display().find("disk says no"), std::string::npos);
    // The full-text table is included because its entries follow the lines: a leftover there would
    // let a search find text whose line no longer exists.
    for (const char* table : {"conversations", "transcript_lines", "transcript_fts", "meeting_pages", "imports"}) {
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // An import that returned its error without ending the transaction would leave the shared
    // connection inside it, and later writes would land in that unfinished transaction.
    EXPECT_FALSE(db_->with_conn([](Connection& conn) { return conn.in_transaction(); }));
    // The database is usable right after.
    must(db_->import_meeting("slug", "Fine", 1, "", {}));
}

// ---- the JSON forms the pages read: every key, in order, set and unset ----

TEST(RecordJson, EveryRecordWritesItsKeysInOrder) {
    // These records are filled by position, so reordering a struct's members changes what the
    // values below mean, and between members of the same type the compiler will not notice.
    Conversation conversation{"c1", ConversationKind::Listen, "Standup", "p1", "gpt", "s1", 10, 20};
    Conversation bare{"c2", ConversationKind::Ask, "Q", std::nullopt, std::nullopt, std::nullopt, 1, 2};
    ChatMessage message{"m1", "c1", MessageRole::Assistant, "Hi", {{"image", "a.png", "image/png"}, {"file", "b", std::nullopt}}, 5};
    TranscriptLine line{"l1", "c1", AudioSource::System, "Speaker 2", "hello", 1500, 7, "Hello.",
                        {{"helo", "hello"}}, {"hello"}, 2};
    TranscriptLine plain{"l2", "c1", AudioSource::Mic, "You", "yes", 0, 8, std::nullopt, {}, {}, std::nullopt};
    MeetingPage page{"c1", MeetingPageStatus::Failed, "# Notes", "no model", std::nullopt, 30, 31};
    // The expected value is text, not a parsed object, so a key that moves fails the test as
    // surely as one that is missing.
    struct Case {
        json::Value value;
        const char* text;
    };
    // Optional fields that are unset are written as null and never left out. KbChunkView is the
    // exception in shape: it becomes a two-element array, page then text, instead of an object.
    // Whole dollar amounts keep their decimal, as in 0.0.
    const std::vector<Case> cases = {
        {conversation.to_json(),
         R"({"id":"c1","kind":"listen","title":"Standup","providerId":"p1","model":"gpt","cliSessionId":"s1",)"
         R"("createdAt":10,"updatedAt":20})"},
        {bare.to_json(),
         R"({"id":"c2","kind":"ask","title":"Q","providerId":null,"model":null,"cliSessionId":null,"createdAt":1,)"
         R"("updatedAt":2})"},
        {message.to_json(),
         R"({"id":"m1","conversationId":"c1","role":"assistant","content":"Hi","attachments":[{"kind":"image",)"
         R"("name":"a.png","mime":"image/png"},{"kind":"file","name":"b","mime":null}],"createdAt":5})"},
        {ConversationSummary{bare, 3, "first words", "a match"}.to_json(),
         R"({"id":"c2","kind":"ask","title":"Q","providerId":null,"model":null,"cliSessionId":null,"createdAt":1,)"
         R"("updatedAt":2,"messageCount":3,"preview":"first words","matchLine":"a match"})"},
        {line.to_json(),
         R"({"id":"l1","conversationId":"c1","source":"system","speaker":"Speaker 2","text":"hello","offsetMs":1500,)"
         R"("createdAt":7,"cleanText":"Hello.","fixes":[{"from":"helo","to":"hello"}],"doubtful":["hello"],)"
         R"("speakerN":2})"},
        {plain.to_json(),
         R"({"id":"l2","conversationId":"c1","source":"mic","speaker":"You","text":"yes","offsetMs":0,"createdAt":8,)"
         R"("cleanText":null,"fixes":[],"doubtful":[],"speakerN":null})"},
        {PromptRecord{"p1", "Brief", "Be brief", true, false, 3, 4, 5}.to_json(),
         R"({"id":"p1","name":"Brief","content":"Be brief","isBuiltin":true,"listenMode":false,"sortOrder":3,)"
         R"("createdAt":4,"updatedAt":5})"},
        {KbDocument{"d1", "a.pdf", "pdf", 2048, 3, 4, 500, 6}.to_json(),
         R"({"id":"d1","name":"a.pdf","kind":"pdf","size":2048,"pages":3,"chunkCount":4,"charCount":500,)"
         R"("createdAt":6})"},
        {KbDocument{"d2", "a.txt", "txt", 1, std::nullopt, 1, 1, 2}.to_json()["pages"], "null"},
        {KbChunkView{2, "text"}.to_json(), R"([2,"text"])"},
        {KbChunkView{std::nullopt, "text"}.to_json(), R"([null,"text"])"},
        {page.serialize(),
         R"({"conversationId":"c1","status":"failed","contentMd":"# Notes","error":"no model","model":null,)"
         R"("generatedAt":30,"updatedAt":31})"},
        {MeetingPageVersion{9, "# Old", 8}.to_json(), R"({"id":9,"contentMd":"# Old","createdAt":8})"},
        {RecordingInfo{"c1", 60000, 1024, 5, std::nullopt}.to_json(),
         R"({"conversationId":"c1","durationMs":60000,"bytes":1024,"updatedAt":5,"uploadedAt":null})"},
        {DictationEntry{"d1", "raw", "Raw.", "clean", 900, 3}.to_json(),
         R"({"id":"d1","raw":"raw","formatted":"Raw.","style":"clean","durationMs":900,"createdAt":3})"},
        {UsageRow{"answers", "OpenAI", "gpt", 2, 10, 20, 0, 0.5, 0.25, 0.0, 1}.to_json(),
         R"({"category":"answers","provider":"OpenAI","model":"gpt","requests":2,"inputTokens":10,)"
         R"("outputTokens":20,"audioMs":0,"billedUsd":0.5,"estimatedUsd":0.25,"subscriptionUsd":0.0,"unpriced":1})"},
        {ShareInfo{"c1", "abc", "https://x/abc", ShareAccess::Password, true, 1, 2, 3}.to_json(),
         R"({"conversationId":"c1","slug":"abc","url":"https://x/abc","access":"password","includeTranscript":true,)"
         R"("publishedAt":1,"updatedAt":2,"views":3})"},
        {SyncLogEntry{4, 5, "upload", std::nullopt, "T", 10, false, "offline"}.to_json(),
         R"({"id":4,"createdAt":5,"action":"upload","conversationId":null,"title":"T","bytes":10,"ok":false,)"
         R"("error":"offline"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(c.value), c.text);
    // The stored form of the list has the same shape as the attachments inside the message's JSON
    // above, including the explicit null for a missing mime.
    EXPECT_EQ(AttachmentMeta::serialize_list(message.attachments),
              R"([{"kind":"image","name":"a.png","mime":"image/png"},{"kind":"file","name":"b","mime":null}])");
    EXPECT_EQ(Fix::serialize_list(line.fixes), R"([{"from":"helo","to":"hello"}])");
}

// Stored lists are read back strictly, with a message that says what did not fit.
TEST(RecordJson, StoredListsReadBackOrSayWhy) {
    struct Case {
        const char* text;
        const char* fault;  // null: read
    };
    // An entry may be an object with its keys in any order or an array read by position. An object
    // may leave mime out, which reads as unset, but an array must have all three elements, so its
    // missing mime has to be written as null. The first case mixes both forms in one list.
    const std::vector<Case> attachments = {
        {R"([{"kind":"image","name":"a.png","mime":"image/png"},["file","b",null],{"name":"c","kind":"file"}])", nullptr},
        {R"([{"kind":"image"}])", "missing field `name`"},
        {R"([{"kind":1,"name":"a"}])", "invalid type for `kind`, expected a string"},
        {R"([{"kind":"image","name":"a","mime":2}])", "invalid type for `mime`, expected a string"},
        {R"([["file","b"]])", "invalid length, expected 3 elements"},
        {R"([["file","b",null,1]])", "invalid length, expected 3 elements"},
        {R"([["file",2,null]])", "invalid type in attachment entry"},
        {R"([["file","b",false]])", "invalid type in attachment entry"},
        {R"(["file"])", "invalid type, expected an attachment"},
        {R"({"kind":"image"})", "expected a JSON array"},
    };
    for (const auto& c : attachments) {
        auto read = AttachmentMeta::parse_list(c.text);
        if (!c.fault) {
            ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().display();
            ASSERT_EQ(read->size(), 3u);
            EXPECT_EQ((*read)[0], (AttachmentMeta{"image", "a.png", "image/png"}));
            EXPECT_EQ((*read)[1], (AttachmentMeta{"file", "b", std::nullopt}));
            EXPECT_EQ((*read)[2], (AttachmentMeta{"file", "c", std::nullopt}));
        } else {
            ASSERT_FALSE(read.ok()) << c.text;
            // Compares whole errors, so the kind must be the JSON one as well as the wording. One
            // bad entry fails the whole list; no partial result is returned.
            EXPECT_EQ(read.error(), AppError::json(c.fault)) << c.text;
        }
    }
    // Neither half of a fix is optional, unlike an attachment's mime: a null `to` is refused as a
    // wrong type, and a one-element array as a wrong length.
    const std::vector<Case> fixes = {
        {R"([{"from":"a","to":"b"},["c","d"]])", nullptr},
        {R"([{"to":"b"}])", "missing field `from`"},
        {R"([{"from":"a","to":null}])", "invalid type for `to`, expected a string"},
        {R"([["a"]])", "invalid length, expected 2 elements"},
        {R"([["a",1]])", "invalid type in fix"},
        {R"([7])", "invalid type, expected a fix"},
    };
    for (const auto& c : fixes) {
        auto read = Fix::parse_list(c.text);
        if (!c.fault) {
            ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().display();
            EXPECT_EQ(*read, (std::vector<Fix>{{"a", "b"}, {"c", "d"}}));
        } else {
            ASSERT_FALSE(read.ok()) << c.text;
            EXPECT_EQ(read.error(), AppError::json(c.fault)) << c.text;
        }
    }
    // deserialize takes a value that is already parsed, so this covers the check on the outer
    // shape, which no text in the table above reaches.
    EXPECT_EQ(Fix::deserialize(json::Value::object()).error(), AppError::json("invalid type, expected a sequence of fixes"));
}

// Each record's column list is the SELECT text of its readers: every name must be a column (or an
// expression) of its table in the current schema.
TEST_F(DbTest, EveryColumnListSelectsFromItsTable) {
    struct Case {
        std::string list;
        const char* from;
    };
    // The FROM text must supply whatever aliases a list uses, which is why the search row needs
    // its join with c and d. A new record with a column list needs a line here to be covered.
    const std::vector<Case> cases = {
        {Columns<Conversation>::list(), "conversations"},
        {Columns<ChatMessage>::list(), "messages"},
        {Columns<TranscriptLine>::list(), "transcript_lines"},
        {Columns<PromptRecord>::list(), "prompts"},
        {Columns<KbDocument>::list(), "kb_documents"},
        {Columns<KbChunkView>::list(), "kb_chunks"},
        {Columns<KbSearchRow>::list(),
         "kb_chunks c JOIN kb_documents d ON d.id = c.doc_id"},
        {Columns<MeetingPage>::list(), "meeting_pages"},
        {Columns<MeetingPageVersion>::list(), "meeting_page_versions"},
        {Columns<RecordingInfo>::list(), "recordings"},
        {Columns<DictationEntry>::list(), "dictations"},
        {Columns<UsageRow>::list(), "usage_events"},
        {Columns<ShareInfo>::list(), "shares"},
        {Columns<SyncLogEntry>::list(), "sync_log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The statement is prepared but never run. SQLite resolves table and column names while
        // preparing, so a wrong name fails here even though the tables may be empty.
        must(db_->with_conn([&](Connection& conn) -> Status {
            TRY(Statement::prepare(conn, "SELECT " + c.list + " FROM " + c.from));
            return {};
        }));
    }
    // Prefixed for a table alias, and a record read after other columns.
    EXPECT_EQ(Columns<KbChunkView>::list("k."), "k.page, k.text");
    // The offset 1 skips the leading 'x', so NULL lands in page and 'text' in text. Reading from 0
    // would take 'x' as the page, which is what a joined query with columns in front would suffer.
    auto chunk = must(db_->with_conn([](Connection& conn) {
        return conn.query_row("SELECT 'x', NULL, 'text'",
                              [](const Row& row) { return Columns<KbChunkView>::read_at(row, 1); });
    }));
    EXPECT_EQ(chunk.page, std::nullopt);
    EXPECT_EQ(chunk.text, "text");
}

}  // namespace
}  // namespace tolvarin::db::testing
