// Deleting shared meetings, the upload of all earlier meetings, meetings of other devices, and
// history retention of shared meetings.

#include "db/sqlite.hpp"
#include "keychain/keychain.hpp"
#include "lib/history_retention.hpp"
#include "share/sync.hpp"
#include "tests/share/fixture.hpp"

#include <sqlite3.h>

namespace tolvarin::share::testing {
namespace {

// Runs commands by name through ok and error, then checks the outcome in the local tables, in the
// pages the fake server still holds and in the requests it recorded. A failing server is staged by
// scripting a reply for one method and path until unscript removes it, or by queueing a reply.
// Tests that count requests after some setup traffic call clear_log first, because publishing in
// the setup goes through the same server. Where the order of meetings matters, the fake clock is
// advanced between them so that their times differ.
class MeetingCommandsTest : public SharingTest {
protected:
    std::int64_t conversations() { return scalar("SELECT count(*) FROM conversations"); }
    // The id is pasted into the SQL text, so it must not contain a quote.
    bool exists(const std::string& id) {
        return scalar("SELECT count(*) FROM conversations WHERE id = '" + id + "'") == 1;
    }
    // The token is read after the sign-out, so the server ties the account to whatever token the
    // keyring holds at that point.
    void sign_in() {
        ok("account_sign_out");
        server_.sign_in(stored_token(), "ana@example.com");
    }
};

TEST_F(MeetingCommandsTest, DeletingAMeetingThatWasNeverSharedAsksNothing) {
    std::string id = meeting("Weekly");
    EXPECT_TRUE(ok("conversation_delete", {{"id", id}}).is_null());
    EXPECT_FALSE(exists(id));
    // No request at all: without a share the delete must work offline.
    EXPECT_EQ(server_.http().request_count(), 0u);
    // An id that matches no meeting counts as success, not as an error.
    EXPECT_TRUE(ok("conversation_delete", {{"id", "unknown"}}).is_null());
}

TEST_F(MeetingCommandsTest, DeletingASharedMeetingTakesItsPageDownFirst) {
    std::string id = meeting("Weekly");
    publish(id, "link");
    EXPECT_TRUE(ok("conversation_delete", {{"id", id}}).is_null());
    EXPECT_FALSE(server_.page(id));
    EXPECT_FALSE(exists(id));

    std::string kept = meeting("Kept");
    // Only the local row is written. That is enough to make the delete ask the server first,
    // although the fake never held this page.
    share_row(kept, "link");
    // Nothing is expected to listen on port 1, so the request fails to connect instead of getting
    // an HTTP status.
    patch({{"server", {{"url", "http://127.0.0.1:1"}}}});
    EXPECT_EQ(error("conversation_delete", {{"id", kept}})["message"],
              "The shared page could not be removed, so the meeting was kept. Could not reach the server. Check the "
              "connection and try again.");
    EXPECT_TRUE(exists(kept));
    // The share row has to survive with the meeting, or a later delete would no longer know that
    // there is a page to take down.
    EXPECT_TRUE(share_of(kept));
}

TEST_F(MeetingCommandsTest, AMeetingKeptByABusyDatabaseSaysSoInTheSentenceThePageTranslates) {
    std::string id = meeting("Weekly");
    publish(id, "link");
    // Another program holds the write lock; this connection gives up at once instead of waiting.
    must(db_->with_conn([](db::Connection& conn) -> Status {
        sqlite3_busy_timeout(conn.handle(), 0);
        return {};
    }));
    // It has to be a second connection to the same file: SQLite locks work between connections, so
    // a transaction on db_ would not block db_ itself.
    auto other = must(db::Connection::open(dir_ / "tolvarin.db", db::OpenOptions{0}));
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // block nothing here.
    must(other.execute_batch("BEGIN IMMEDIATE"));
    EXPECT_EQ(error("conversation_delete", {{"id", id}})["message"],
              "The shared page could not be removed, so the meeting was kept. Another program is using Tolvarin's "
              "database. Close it (or the other copy of Tolvarin), then try again.");
    EXPECT_EQ(error("conversations_delete_all")["message"],
              "Shared pages could not be removed, so nothing was deleted. Another program is using Tolvarin's "
              "database. Close it (or the other copy of Tolvarin), then try again.");
    // The transaction wrote nothing, so this only releases the lock.
    must(other.execute_batch("COMMIT"));
    EXPECT_TRUE(exists(id));
}

TEST_F(MeetingCommandsTest, DeletingAllStopsAtTheFirstPageThatStaysUp) {
    std::vector<std::string> ids;
    for (const char* title : {"One", "Two", "Three"}) {
        ids.push_back(meeting(title));
        publish(ids.back(), "link");
        // One second apart gives each meeting its own update time, which the newest-first order
        // below depends on.
        clock_.advance(std::chrono::seconds(1));
    }
    // Newest update first: Three, Two, One; the second of them fails.
    server_.http().script("DELETE", FakeTolvarinServer::api("pages/" + ids[1]), Reply::text(500, ""));
    EXPECT_EQ(error("conversations_delete_all")["message"],
              "Shared pages could not be removed, so nothing was deleted. The server answered 500.");
    // Three's page is already down, Two's failed and One's was not tried. All three meetings
    // remain, because no row is deleted until every page is gone.
    EXPECT_FALSE(server_.page(ids[2]));
    EXPECT_TRUE(server_.page(ids[1]));
    EXPECT_TRUE(server_.page(ids[0]));
    EXPECT_EQ(conversations(), 3);

    server_.http().unscript("DELETE", FakeTolvarinServer::api("pages/" + ids[1]));
    // The second run must also cope with Three, whose page the first run already removed.
    EXPECT_TRUE(ok("conversations_delete_all").is_null());
    EXPECT_EQ(conversations(), 0);
    EXPECT_TRUE(server_.pages().empty());
}

TEST_F(MeetingCommandsTest, UploadAllPublishesEarlierMeetingsOldestFirstAndResumes) {
    EXPECT_EQ(ok("account_upload_all"), 0);
    EXPECT_EQ(server_.http().request_count(), 0u);

    // The next four conversations must be passed over: one without transcript lines, one flagged
    // to stay local, one already shared, and a chat that is no listening meeting.
    meeting("No lines", {});
    std::string kept = meeting("Kept local");
    set_keep_local_flag(kept, true);
    std::string shared = meeting("Shared");
    publish(shared, "link");
    must(db_->create_conversation(db::ConversationKind::Ask, "A chat", {}, {}));
    std::vector<std::string> ids;
    for (const char* title : {"First", "Second", "Third"}) {
        clock_.advance(std::chrono::seconds(1));
        ids.push_back(meeting(title));
    }
    server_.http().clear_log();
    server_.http().script("PUT", FakeTolvarinServer::api("pages/" + ids[1]), Reply::text(500, ""));
    EXPECT_EQ(error("account_upload_all")["message"], "The server answered 500.");
    // First went up as private, Second failed and Third was not tried, which makes two PUTs.
    EXPECT_EQ(share_of(ids[0])->access, db::ShareAccess::Private);
    EXPECT_FALSE(share_of(ids[1]));
    EXPECT_FALSE(share_of(ids[2]));
    EXPECT_EQ(page_puts().size(), 2u);

    server_.http().unscript("PUT", FakeTolvarinServer::api("pages/" + ids[1]));
    server_.http().clear_log();
    // Counts Second and Third only. First got its share row in the failed run, so a rerun
    // continues where that one stopped.
    EXPECT_EQ(ok("account_upload_all"), 2);
    auto puts = page_puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].path, FakeTolvarinServer::api("pages/" + ids[1]));
    EXPECT_EQ(puts[1].path, FakeTolvarinServer::api("pages/" + ids[2]));
    // The bulk upload sends the transcript, unlike the fixture's publish, which leaves it out by
    // default.
    EXPECT_TRUE(puts[0].json_body()["data"]["includeTranscript"]);
    EXPECT_EQ(share_of(shared)->access, db::ShareAccess::Link);
}

// The list is taken once; what changed since must not be re-published as private or end it.
TEST_F(MeetingCommandsTest, UploadAllSkipsMeetingsSharedOrDeletedMeanwhile) {
    std::vector<std::string> ids;
    for (const char* title : {"First", "Second", "Third"}) {
        clock_.advance(std::chrono::seconds(1));
        ids.push_back(meeting(title));
    }
    // Runs while First is being uploaded, after the list was taken but before the other two have
    // their turn: Second disappears and Third gains a link share.
    server_.on_page([&](const std::string& local_id) {
        if (local_id != ids[0]) return;
        must(db_->delete_conversation(ids[1]));
        share_row(ids[2], "link");
    });
    // Only First counts. Uploading Third as well would have turned its link access into private.
    EXPECT_EQ(ok("account_upload_all"), 1);
    EXPECT_EQ(page_puts().size(), 1u);
    EXPECT_EQ(share_of(ids[2])->access, db::ShareAccess::Link);
}

TEST_F(MeetingCommandsTest, MeetingsOfOtherDevicesAreListedAndImportedOnce) {
    sign_in();
    std::string own = meeting("Own");
    publish(own, "private");
    peers::FakeTolvarinServer::RemoteMeeting other;
    other.slug = "other-1";
    other.title = "From the laptop";
    other.updated_at = 1'700'000'000;
    other.device = "Laptop";
    other.notes = "  ";
    // Only the first line has an offset and the exact source "mic". "Mic", an empty source and a
    // missing one all become system, and lines without an offset sort ahead of 5, so the line that
    // arrived first ends up last.
    other.transcript = json::parse(R"([{"text": "hi", "source": "mic", "offsetMs": 5},
        {"text": "a", "source": "Mic", "cleanText": "A.", "fixes": [{"from": "a", "to": "A."}], "doubtful": ["a"]},
        {"source": ""}, {}])").value();
    server_.add_account_meeting("ana@example.com", other);

    json::Value list = ok("account_remote_meetings");
    ASSERT_EQ(list.size(), 2u);
    // The device's own meeting is matched to its local id, while one from another device has null
    // there until it is imported.
    EXPECT_EQ(list[0]["localId"], own);
    EXPECT_EQ(list[1], (json::Value{{"slug", "other-1"}, {"title", "From the laptop"}, {"updatedAt", 1'700'000'000},
                                    {"device", "Laptop"}, {"localId", nullptr}}));

    json::Value id = ok("account_import_meeting", {{"slug", "other-1"}});
    ASSERT_TRUE(id.is_string());
    const std::string local = id.get<std::string>();
    EXPECT_FALSE(must(db_->get_meeting_page(local)));  // blank notes: no page
    auto lines = must(db_->transcript_lines(local));
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> sources;
    for (const auto& line : lines) sources.push_back(db::to_text(line.source));
    EXPECT_EQ(sources, (std::vector<std::string>{"system", "system", "system", "mic"}));  // by offset, then order
    // An imported meeting is flagged to stay local, so the bulk upload does not publish it a
    // second time from this device.
    EXPECT_EQ(scalar("SELECT keep_local FROM conversations WHERE id = '" + local + "'"), 1);

    server_.http().clear_log();
    // A repeated import returns the existing copy's id without asking the server.
    EXPECT_EQ(ok("account_import_meeting", {{"slug", "other-1"}}), id);
    EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(MeetingCommandsTest, RemoteAnswersAreDecodedStrictly) {
    sign_in();
    const std::string list = FakeTolvarinServer::api("account/meetings");
    // Each reply breaks one rule: a missing field, a repeated key, a fraction where a whole number
    // is due. The repeated key is sent as raw text because building a JSON value first might lose
    // it.
    const Reply bad[] = {
        Reply::json(200, json::parse(R"([{"slug": "s", "title": "t", "updatedAt": 1}])").value()),  // no device
        Reply::text(200, R"([{"slug": "s", "slug": "s", "title": "t", "updatedAt": 1, "device": "d"}])"),
        Reply::json(200, json::parse(R"([{"slug": "s", "title": "t", "updatedAt": 1.5, "device": "d"}])").value()),
    };
    for (const auto& reply : bad) {
        server_.http().queue("GET", list, reply);
        EXPECT_EQ(error("account_remote_meetings")["message"], "The server sent an unexpected answer.") << reply.body;
    }
    // 204 is a success status but carries no list, so it is reported as an error rather than read
    // as an empty list.
    server_.http().queue("GET", list, Reply::empty(204));
    EXPECT_EQ(error("account_remote_meetings")["message"], "The server answered 204.");
}

// A slug from the server must stay one path segment, whatever it holds.
TEST_F(MeetingCommandsTest, ASlugCannotReachAnotherEndpoint) {
    sign_in();
    // Dot segments, a slash, and query or fragment marks would each change the request's target if
    // put into the URL unescaped.
    for (const char* slug : {"../../pages", "..", "a?b#c", "x/y"}) {
        server_.http().clear_log();
        // The 404 means the request was sent and the fake knows no such meeting; the path check
        // below shows which endpoint it reached.
        EXPECT_EQ(error("account_import_meeting", {{"slug", slug}})["message"], "The server answered 404.") << slug;
        auto requests = server_.http().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(peers::HttpPeer::pattern_matches(FakeTolvarinServer::api("account/meetings/*"), requests[0].path))
            << requests[0].target;
    }
}

// Inside the merge window a plain save keeps no version; a forced one (a restore) always keeps the
// text it replaces, so the notice that it is in history holds.
TEST_F(MeetingCommandsTest, ForcedSavesKeepTheReplacedTextInsideTheMergeWindow) {
    std::string id = meeting("Weekly", {"hello"}, "model notes");
    // Versions come newest first, so the text replaced last is at the front.
    auto history = [&] {
        std::vector<std::string> out;
        for (const auto& v : ok("meeting_page_versions", id_arg(id))) out.push_back(v["contentMd"].get<std::string>());
        return out;
    };
    struct Step {
        std::string content;
        json::Value force;  // null: not sent
        std::vector<std::string> history;
    };
    // The first edit keeps "model notes", and the next two merge. The forced restore keeps "edit
    // 3", and the forced "edit 4" keeps "model notes" once more: equal texts are not folded
    // together.
    const Step steps[] = {
        {"edit 1", nullptr, {"model notes"}},
        {"edit 2", nullptr, {"model notes"}},  // merged: "edit 1" is not kept
        {"edit 3", false, {"model notes"}},
        {"model notes", true, {"edit 3", "model notes"}},
        {"edit 4", true, {"model notes", "edit 3", "model notes"}},
    };
    for (const auto& step : steps) {
        clock_.advance(std::chrono::milliseconds(10'000));
        json::Value args = {{"conversationId", id}, {"content", step.content}};
        // Leaving the argument out and sending false must behave alike, so null here means absent.
        if (!step.force.is_null()) args["force"] = step.force;
        json::Value page = ok("meeting_page_save", args);
        EXPECT_EQ(page["contentMd"], step.content);
        EXPECT_EQ(page["status"], "ready");
        EXPECT_EQ(history(), step.history) << step.content;
    }
    // A force that is not a boolean is refused by name, and the page still reads "edit 4"
    // afterwards, so nothing was saved.
    EXPECT_NE(refusal("meeting_page_save", {{"conversationId", id}, {"content", "x"}, {"force", "yes"}}).find("force"),
              std::string::npos);
    EXPECT_EQ(must(db_->get_meeting_page(id))->content_md, "edit 4");
}

// Retention used to delete shared meetings and leave their pages public for good.
TEST_F(MeetingCommandsTest, RetentionTakesPagesDownBeforeDeleting) {
    std::string gone = meeting("Old shared"), stays = meeting("Old, page stays up"), plain = meeting("Old plain");
    publish(gone, "link");
    publish(stays, "link");
    // Time zero puts all three meetings past the 30-day limit.
    exec("UPDATE conversations SET updated_at = 0");
    patch({{"behavior", {{"historyDays", 30}}}});
    server_.http().script("DELETE", FakeTolvarinServer::api("pages/" + stays), Reply::text(500, ""));

    // The retention pass gets the revoke as a callback, and its status decides whether a shared
    // meeting may be deleted.
    auto revoke_page = [&](const std::string& id) -> Status {
        KeychainDeviceTokenStore tokens{keychain::Keychain(keyring_)};
        return share::revoke(*db_, must(server_client(store_->get())), tokens, id);
    };
    auto pass = lib::run_retention_pass(*store_, *db_, clock_, nullptr, revoke_page);
    // The two are gone and plain. A page that stays up holds back only its own meeting, whereas
    // deleting all stops at the first failure.
    EXPECT_EQ(pass.conversations, 2);
    EXPECT_FALSE(exists(gone));
    EXPECT_FALSE(exists(plain));
    EXPECT_FALSE(server_.page(gone));
    EXPECT_TRUE(exists(stays));
    EXPECT_TRUE(share_of(stays));

    server_.http().unscript("DELETE", FakeTolvarinServer::api("pages/" + stays));
    // The kept meeting still has its share row, so the next pass tries its page again and then
    // deletes it.
    EXPECT_EQ(lib::run_retention_pass(*store_, *db_, clock_, nullptr, revoke_page).conversations, 1);
    EXPECT_FALSE(server_.page(stays));
}

}  // namespace
}  // namespace tolvarin::share::testing
