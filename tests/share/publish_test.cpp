// Publishing through the dispatcher: the page body, the take-over of web edits, the shares row
// and its log row, passwords that only the server keeps.

#include "share/publish.hpp"
#include "tests/share/fixture.hpp"

namespace tolvarin::share::testing {
namespace {

using PublishTest = SharingTest;

// The four cases reuse one meeting, so the later ones republish over an existing page. The `data`
// part and the markdown follow different rules: with private access and the flag off, `data` still
// carries both transcript lines, while the markdown has no transcript section and the answer
// reports false.
TEST_F(PublishTest, PageBodiesFollowTheAccessAndTheTranscriptChoice) {
    std::string id = meeting("Weekly", {"first line", "second line"});
    struct Case {
        std::string access;
        json::Value password;
        bool transcript;
        bool data_transcript;
    };
    const Case cases[] = {
        {"private", nullptr, false, true},   // the owner's cabinet always gets the transcript
        {"link", nullptr, false, false},
        {"link", nullptr, true, true},
        {"password", "  pass1 ", false, false},
    };
    for (const auto& c : cases) {
        // Dropping the earlier requests makes `page_puts().at(0)` this case's upload; otherwise it
        // would stay the first case's.
        server_.http().clear_log();
        json::Value info = publish(id, c.access, c.password, c.transcript);
        ASSERT_TRUE(info.is_object()) << info.dump();
        auto body = page_puts().at(0).json_body();
        SCOPED_TRACE(c.access);
        EXPECT_EQ(body["access"], c.access);
        EXPECT_EQ(body["title"], "Weekly");
        EXPECT_EQ(body["data"]["includeTranscript"], c.data_transcript);
        EXPECT_EQ(body["data"]["transcript"].size(), c.data_transcript ? 2u : 0u);
        EXPECT_EQ(body["data"]["notes"], "## Summary\nWe met.");
        EXPECT_EQ(body["markdown"].get<std::string>().find("## Transcript") != std::string::npos, c.transcript);
        EXPECT_FALSE(body["markdown"].get<std::string>().starts_with("# Weekly"));
        EXPECT_EQ(info["includeTranscript"], c.transcript);
        // Without a password the key is left out rather than sent as null. With one, the
        // surrounding blanks are cut, so `"  pass1 "` goes out as `pass1`.
        EXPECT_EQ(body.contains("password"), !c.password.is_null());
        if (!c.password.is_null()) EXPECT_EQ(body["password"], "pass1");
    }
    EXPECT_FALSE(share_of(id)->include_transcript);
}

TEST_F(PublishTest, BlankPasswordSendsNoKeyAndTheServersAccessIsStored) {
    std::string id = meeting("Weekly");
    ASSERT_TRUE(publish(id, "link", "   ").is_object());
    EXPECT_FALSE(page_puts().at(0).json_body().contains("password"));

    // The queued reply replaces the fake server's own answer to the next PUT. It spells the access
    // as an object with one null member and names private although link was asked for.
    server_.http().queue("PUT", FakeTolvarinServer::api("pages/*"),
                         Reply::json(200, {{"localId", id}, {"url", "u"}, {"slug", "s"}, {"views", 3},
                                           {"access", {{"private", nullptr}}}, {"updatedAt", 1}}));
    json::Value info = publish(id, "link");
    EXPECT_EQ(info["access"], "private");
    EXPECT_EQ(info["views"], 3);
    EXPECT_EQ(share_of(id)->access, db::ShareAccess::Private);
}

TEST_F(PublishTest, RepublishingKeepsTheFirstPublicationTime) {
    std::string id = meeting("Weekly");
    json::Value first = publish(id, "link");
    // The timestamps are in milliseconds, so five seconds on the test clock move `updatedAt` by
    // exactly 5000 while `publishedAt` stands still.
    clock_.advance(std::chrono::seconds(5));
    json::Value second = publish(id, "link");
    EXPECT_EQ(second["publishedAt"], first["publishedAt"]);
    EXPECT_EQ(second["updatedAt"].get<std::int64_t>(), first["updatedAt"].get<std::int64_t>() + 5000);
}

TEST_F(PublishTest, BadAnswersFailLogAndLeaveTheRow) {
    std::string id = meeting("Weekly");
    json::Value info = publish(id, "link");
    // In order: `views` is missing, text follows a complete document, the edit's time is a
    // fraction, the conflict has no `webEdit`, and the access is an unknown word. Neither 409 may
    // pass for a web edit to take over.
    const Reply bad[] = {
        Reply::json(200, {{"localId", id}, {"url", "u"}, {"slug", "s"}, {"access", "link"}, {"updatedAt", 1}}),
        Reply::text(200, "{\"localId\":\"x\"} x"),
        Reply::json(409, {{"webEdit", {{"at", 1.5}, {"notes", "n"}}}}),
        Reply::json(409, {{"other", 1}}),
        Reply::json(200, {{"localId", id}, {"url", "u"}, {"slug", "s"}, {"views", 1}, {"access", "public"},
                          {"updatedAt", 1}}),
    };
    for (const auto& reply : bad) {
        server_.http().queue("PUT", FakeTolvarinServer::api("pages/*"), reply);
        json::Value err = error("share_publish", {{"conversationId", id}, {"access", "link"}, {"password", nullptr},
                                                  {"includeTranscript", false}});
        EXPECT_EQ(err["message"], "The server sent an unexpected answer.") << reply.body;
        EXPECT_EQ(share_of(id)->to_json(), info);
    }
    auto failed = sync_log("publish");
    // One good publication and five refused ones make six rows. The newest comes first, so index 0
    // is a failure and the good one is last.
    ASSERT_EQ(failed.size(), 6u);
    EXPECT_FALSE(failed[0].ok);
    EXPECT_EQ(failed[0].error, "The server sent an unexpected answer.");
}

TEST_F(PublishTest, AccessOutsideTheThreeWordsFailsBeforeAnyRequest) {
    std::string id = meeting("Weekly");
    // `Link` fails on its capital letter alone. The refusal is a plain string that names the
    // argument and the command, not an error object with a `message`.
    for (const char* access : {"Link", "off"}) {
        std::string refused = refusal("share_publish", {{"conversationId", id}, {"access", access},
                                                        {"password", nullptr}, {"includeTranscript", false}});
        EXPECT_NE(refused.find("invalid args `access` for command `share_publish`"), std::string::npos) << refused;
    }
    EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(PublishTest, AWebEditIsTakenOverAndAcknowledgedInTheSecondRound) {
    std::string id = meeting("Weekly");
    publish(id, "link");
    // The edit waits on the server, which answers the next upload with a conflict until the edit's
    // time, 1234, is acknowledged.
    server_.web_edit(id, 1234, "Edited on the web");
    server_.http().clear_log();

    json::Value info = publish(id, "link");
    ASSERT_TRUE(info.is_object()) << info.dump();
    auto puts = page_puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_FALSE(puts[0].json_body().contains("ackWebEdit"));
    // The second round sends the edit's time back and already carries the web notes, so the upload
    // does not overwrite them with the old local text.
    EXPECT_EQ(puts[1].json_body()["ackWebEdit"], 1234);
    EXPECT_EQ(puts[1].json_body()["data"]["notes"], "Edited on the web");
    EXPECT_EQ(must(db_->get_meeting_page(id))->content_md, "Edited on the web");
    auto versions = must(db_->page_versions(id));
    ASSERT_FALSE(versions.empty());
    // The local notes that the edit replaced survive as the newest version.
    EXPECT_EQ(versions.front().content_md, "## Summary\nWe met.");
    EXPECT_FALSE(server_.page(id)->web_edit_at);
}

TEST_F(PublishTest, TwoRefusedRoundsGiveUpWithOneZeroByteRow) {
    std::string id = meeting("Weekly");
    // Both rounds meet a conflict, the second with a newer edit: round one gets 10, round two
    // acknowledges 10 and is answered with 11.
    for (std::int64_t at : {10, 11})
        server_.http().queue("PUT", FakeTolvarinServer::api("pages/*"),
                             Reply::json(409, {{"webEdit", {{"at", at}, {"notes", "web " + std::to_string(at)}}}}));
    json::Value err = error("share_publish", {{"conversationId", id}, {"access", "private"}, {"password", nullptr},
                                              {"includeTranscript", false}});
    EXPECT_EQ(err["message"], "The notes keep changing in the web cabinet. Try again in a moment.");
    auto puts = page_puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].json_body()["ackWebEdit"], 10);
    EXPECT_EQ(must(db_->get_meeting_page(id))->content_md, "web 11");
    auto rows = sync_log("publish");
    // Two uploads went out, yet the log gets one row for the whole attempt, with zero bytes as
    // neither was accepted.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bytes, 0);
    EXPECT_EQ(rows[0].error, "The notes keep changing in the web cabinet. Try again in a moment.");
    EXPECT_FALSE(share_of(id));
}

TEST_F(PublishTest, ServerRefusalsReachTheUserAsSentences) {
    std::string id = meeting("Weekly");
    struct Case {
        std::string access;
        json::Value password;
        std::string message;
    };
    // A password page that the server has not seen before needs its password in the upload; `abc`
    // is one character short of the minimum of four.
    const Case cases[] = {
        {"password", nullptr, "Enter a password for this page."},
        {"password", "abc", "The password needs at least 4 characters."},
    };
    for (const auto& c : cases) {
        json::Value err = error("share_publish", {{"conversationId", id}, {"access", c.access},
                                                  {"password", c.password}, {"includeTranscript", false}});
        EXPECT_EQ(err["message"], c.message);
    }
    // The default notes alone take 18 characters, so a limit of 10 refuses the page whatever else
    // it holds.
    server_.set_page_limit(10);
    json::Value err = error("share_publish", {{"conversationId", id}, {"access", "link"}, {"password", nullptr},
                                              {"includeTranscript", false}});
    EXPECT_EQ(err["message"], "The page is too large to publish.");
    EXPECT_EQ(sync_log("publish").size(), 3u);
    EXPECT_FALSE(share_of(id));
}

// A log row that cannot be written must not leave a public page without its local row.
TEST_F(PublishTest, AFailingLogRowStillStoresTheShare) {
    std::string id = meeting("Weekly");
    // The trigger aborts inserts into the log table and leaves the other tables writable, so the
    // failure hits the log row alone.
    exec("CREATE TRIGGER no_log BEFORE INSERT ON sync_log BEGIN SELECT RAISE(ABORT, 'log is full'); END;");
    json::Value info = publish(id, "link");
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_EQ(info["conversationId"], id);
    ASSERT_TRUE(share_of(id));
    EXPECT_TRUE(server_.page(id));
}

// The password never leaves the server: later uploads carry none, and the page stays protected.
TEST_F(PublishTest, PasswordPagesStayProtectedThroughSavesAndTakeOvers) {
    std::string id = meeting("Weekly");
    ASSERT_TRUE(publish(id, "password", "secret-1").is_object());
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_log WHERE error LIKE '%secret-1%' OR title LIKE '%secret-1%'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM shares WHERE url LIKE '%secret-1%' OR slug LIKE '%secret-1%'"), 0);

    // Saving the notes starts an upload in the background, so the test waits until a second log
    // row joins that of the first publication.
    ok("meeting_page_save", {{"conversationId", id}, {"content", "new notes"}});
    ASSERT_TRUE(eventually([&] { return sync_log("publish").size() == 2; }));
    EXPECT_TRUE(sync_log("publish")[0].ok);
    EXPECT_FALSE(page_puts().back().json_body().contains("password"));
    EXPECT_EQ(server_.page(id)->markdown.find("new notes") != std::string::npos, true);
    // An upload without the key leaves the stored password as it is; if a missing key meant
    // removal, the page would lose its protection at the next save.
    EXPECT_EQ(server_.page(id)->password, "secret-1");

    server_.web_edit(id, 77, "from the web");
    EXPECT_EQ(ok("share_pull", id_arg(id)), true);
    EXPECT_EQ(server_.page(id)->access, "password");
    EXPECT_EQ(server_.page(id)->password, "secret-1");
    EXPECT_EQ(must(db_->get_meeting_page(id))->content_md, "from the web");
}

}  // namespace
}  // namespace tolvarin::share::testing
