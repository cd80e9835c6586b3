// Uploads and their queue, recordings, sync states, keep-local, revoke, refresh and pulls.

#include "commands/share_commands.hpp"
#include "keychain/keychain.hpp"
#include "share/pages.hpp"
#include "share/sync.hpp"
#include "tests/share/fixture.hpp"

#include <fstream>

namespace tolvarin::share::testing {
namespace {

// ---- the page list ----

// How the list was read before it was read in one pass: the whole document, then each page.
std::optional<std::vector<RemotePage>> read_as_document(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
    std::vector<RemotePage> pages;
    for (const auto& item : *parsed) {
        auto page = RemotePage::deserialize(item);
        // One page that cannot be read refuses the whole list, so a shortened list is not
        // returned.
        if (!page) return std::nullopt;
        pages.push_back(std::move(*page));
    }
    return pages;
}

// Flattens a reading into one string so that two of them compare in a single check. `refused`
// stays distinct from an empty list, and `none` from a `web_edit_at` of zero.
std::string describe(const std::optional<std::vector<RemotePage>>& pages) {
    if (!pages) return "refused";
    std::string out;
    for (const auto& p : *pages) {
        out += p.local_id + "|" + p.url + "|" + p.slug + "|" + std::to_string(p.views) + "|" +
               std::to_string(static_cast<int>(p.access)) + "|" + std::to_string(p.updated_at) + "|" +
               (p.web_edit_at ? std::to_string(*p.web_edit_at) : "none") + ";";
    }
    return out;
}

// Runs bodies through `read_page_list` and through the document reader above, which serves as the
// reference: both must accept or refuse alike and yield the same fields.
TEST(PageList, ReadsAsTheWholeDocumentDid) {
    // One page with its keys in place of `$`.
    auto page = [](const std::string& members) {
        // `members` lands right after the last fixed key, so it has to bring its own leading
        // comma: `,"webEditAt":-5` gives a seventh key.
        return "[{\"localId\":\"c1\",\"url\":\"https://p/s\",\"slug\":\"s\",\"views\":3,\"access\":\"link\","
               "\"updatedAt\":7" + members + "}]";
    };
    auto without = [](const char* key) {
        auto all = json::parse(R"({"localId":"c1","url":"u","slug":"s","views":1,"access":"private","updatedAt":2})").value();
        all.erase(key);
        return "[" + json::compact(all) + "]";
    };
    // The 520 brackets are closed again and sit under an unknown key, so the text is well formed
    // and its nesting alone is the reason for refusing it.
    std::string deep = "[{\"localId\":\"c1\",\"url\":\"u\",\"slug\":\"s\",\"views\":1,\"access\":\"link\",\"updatedAt\":2,\"x\":";
    for (int i = 0; i < 520; ++i) deep += "[";
    for (int i = 0; i < 520; ++i) deep += "]";
    deep += "}]";
    struct Case {
        std::string body;
        bool read;
    };
    // Unknown keys are skipped, but a repeated key inside one still refuses the list. Numbers must
    // be integers that fit 64 signed bits: 9223372036854775807 passes, one more fails, and so do
    // `1.0` and `1e3` despite their whole values. Access is a known word, or an object with that
    // word as its one key and null as its value. After the closing bracket white space may follow,
    // but not even a single zero byte.
    const Case cases[] = {
        {"[]", true},
        {" [ ] \n", true},
        {page(""), true},
        {page(",\"webEditAt\":null"), true},
        {page(",\"webEditAt\":-5"), true},
        {page(",\"webEditAt\":9223372036854775807"), true},
        {page(",\"extra\":{\"a\":[1,{\"b\":null}],\"c\":true},\"more\":[null,1.5,\"x\"],\"n\":null"), true},
        {R"([{"localId":"a","url":"u","slug":"s","views":-1,"access":{"password":null},"updatedAt":0},)"
         R"({"localId":"b","url":"u2","slug":"t","views":0,"access":"private","updatedAt":1,"webEditAt":5}])", true},
        {R"([{"access":{"private":null},"updatedAt":1,"views":2,"slug":"s","url":"u","localId":"z"}])", true},
        // refused
        {"", false},
        {"{}", false},
        {"null", false},
        {"5", false},
        {"[null]", false},
        {"[[]]", false},
        {"[\"page\"]", false},
        {"[1]", false},
        {without("localId"), false},
        {without("url"), false},
        {without("slug"), false},
        {without("views"), false},
        {without("access"), false},
        {without("updatedAt"), false},
        {page(",\"webEditAt\":\"5\""), false},
        {page(",\"webEditAt\":1.0"), false},
        {page(",\"webEditAt\":true"), false},
        {page(",\"webEditAt\":{}"), false},
        {page(",\"webEditAt\":9223372036854775808"), false},
        {R"([{"localId":1,"url":"u","slug":"s","views":1,"access":"link","updatedAt":2}])", false},
        {R"([{"localId":null,"url":"u","slug":"s","views":1,"access":"link","updatedAt":2}])", false},
        {R"([{"localId":"c","url":["u"],"slug":"s","views":1,"access":"link","updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":{},"views":1,"access":"link","updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":"1","access":"link","updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1.5,"access":"link","updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":"link","updatedAt":1e3}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":"public","updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":null,"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":["link"],"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":{"link":true},"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":{"link":{}},"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":{"link":null,"private":null},"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":{},"updatedAt":2}])", false},
        {R"([{"localId":"c","url":"u","slug":"s","views":1,"access":{"public":null},"updatedAt":2}])", false},
        {R"([{"localId":"c","localId":"d","url":"u","slug":"s","views":1,"access":"link","updatedAt":2}])", false},
        {page(",\"x\":{\"a\":1,\"a\":2}"), false},
        {page("") + "x", false},
        {page("") + std::string(1, '\0'), false},
        {page(",\"x\":\"\xff\""), false},
        {page(",") , false},
        {deep, false},
        {page("").substr(0, 40), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 160));
        const auto read = read_page_list(c.body);
        // The fixed expectation is needed beside the comparison: two readers that went wrong in
        // the same way would still agree with each other.
        EXPECT_EQ(read.has_value(), c.read);
        EXPECT_EQ(describe(read), describe(read_as_document(c.body)));
    }
}

// Lets tests plant a recording on disk together with its row and run an upload by a direct call,
// so that the outcome can be checked as soon as `sync` returns.
class SyncTest : public SharingTest {
protected:
    // Registers this device and signs it in, so that recordings are kept.
    void sign_in() {
        // The order matters: the server ties the account to the token that is stored once this
        // command has run.
        ok("account_sign_out");
        server_.sign_in(stored_token(), "ana@example.com");
    }
    void recording(const std::string& id, const std::string& bytes, std::int64_t duration_ms = 4200) {
        std::filesystem::create_directories(dir_ / "recordings");
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before the row records their count. A second call for the same id replaces the content
        // and the row's size, which stands for a new take.
        std::ofstream(dir_ / "recordings" / (id + ".m4a"), std::ios::binary) << bytes;
        must(db_->upsert_recording(id, duration_ms, static_cast<std::int64_t>(bytes.size())));
    }
    std::optional<std::int64_t> uploaded_at(const std::string& id) { return must(db_->get_recording(id))->uploaded_at; }
    std::int64_t queue_count(const std::string& id) {
        return scalar("SELECT count(*) FROM sync_queue WHERE conversation_id = '" + id + "'");
    }
    // Calls the upload itself rather than a command, which hands the status back to the test and
    // ignores the time a queued retry is due.
    Status sync(const std::string& id) { return sync_conversation(commands::sync_env(*app_), id); }
    json::Value state(const std::string& id) { return ok("sync_status", id_arg(id)); }
};

// The delay is 60,000 ms times two to the power of attempts minus one. The seventh attempt would
// give 3,840,000 ms, above an hour, so it and the eighth stay at 3,600,000.
TEST(RetryDelay, DoublesFromAMinuteUpToAnHour) {
    const std::int64_t expected[] = {60'000, 120'000, 240'000, 480'000, 960'000, 1'920'000, 3'600'000, 3'600'000};
    for (std::int64_t attempts = 1; attempts <= 8; ++attempts)
        EXPECT_EQ(retry_delay_ms(attempts), expected[attempts - 1]) << attempts;
}

TEST_F(SyncTest, TheDecisionOfAnUpload) {
    struct Case {
        const char* name;
        bool auto_upload;
        bool lines;
        bool keep_local;
        const char* share;  // access of an existing row, or nullptr
        const char* sent;   // the access published, or nullptr for nothing sent
    };
    // A page that others can open is kept up to date even with auto upload off, keep-local set or
    // no transcript lines. Otherwise a meeting goes up, as private, when auto upload is on, it has
    // lines and it is not kept local.
    const Case cases[] = {
        {"auto upload off, no page", false, true, false, nullptr, nullptr},
        {"no transcript lines", true, false, false, nullptr, nullptr},
        {"kept local, no page", true, true, true, nullptr, nullptr},
        {"kept local, private page", true, true, true, "private", nullptr},
        {"new meeting", true, true, false, nullptr, "private"},
        {"kept local, link page", false, true, true, "link", "link"},
        {"page without lines", false, false, false, "password", "password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto_upload(c.auto_upload);
        std::string id = meeting(c.name, c.lines ? std::vector<std::string>{"words"} : std::vector<std::string>{});
        if (c.share) {
            share_row(id, c.share);
            // A local row alone is not enough here: the upload under test carries no password, and
            // the fake server refuses a password page it holds no password for. Publishing once
            // beforehand gives it `pass-1`.
            if (std::string(c.share) == "password") {
                // The server already keeps this page's password.
                KeychainDeviceTokenStore tokens{keychain::Keychain(keyring_)};
                must(publish_page(tokens, id, *db_, must(server_client(store_->get())),
                                  ShareOptions{"pass-1", false, db::ShareAccess::Password}));
            }
        }
        set_keep_local_flag(id, c.keep_local);
        // Plants a retry that is already due. Sent or not, the meeting is settled after a sync
        // without error, so the row must be gone in all seven cases.
        exec("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES ('" + id + "', 2, 0, 'x')");
        server_.http().clear_log();

        ASSERT_TRUE(sync(id).ok());
        auto puts = page_puts();
        if (!c.sent) {
            EXPECT_TRUE(puts.empty());
        } else {
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(puts[0].json_body()["access"], c.sent);
            EXPECT_FALSE(puts[0].json_body().contains("password"));
        }
        EXPECT_EQ(queue_count(id), 0);
    }
}

TEST_F(SyncTest, FailuresQueueWithAGrowingDelay) {
    auto_upload(true);
    std::string id = meeting("Weekly");
    recording(id, "audio");
    // `script` answers until `unscript`, unlike `queue`, whose reply is used up by one request;
    // all eight attempts need the failure.
    server_.http().script("PUT", FakeTolvarinServer::api("pages/*"), Reply::text(500, "boom"));
    const std::int64_t delays[] = {60'000, 120'000, 240'000, 480'000, 960'000, 1'920'000, 3'600'000, 3'600'000};
    for (std::int64_t attempt = 1; attempt <= 8; ++attempt) {
        auto synced = sync(id);
        ASSERT_FALSE(synced.ok());
        EXPECT_EQ(synced.error().display(), "The server answered 500.");
        EXPECT_EQ(scalar("SELECT attempts FROM sync_queue WHERE conversation_id = '" + id + "'"), attempt);
        EXPECT_EQ(scalar("SELECT next_at FROM sync_queue WHERE conversation_id = '" + id + "'"),
                  clock_.now_ms() + delays[attempt - 1]);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE last_error = 'The server answered 500.'"), 1);
    EXPECT_EQ(sync_log("publish").size(), 8u);
    // The page goes up before its recording, so a failed page means the recording was not even
    // tried.
    EXPECT_TRUE(sync_log("recording").empty());

    server_.http().unscript("PUT", FakeTolvarinServer::api("pages/*"));
    ASSERT_TRUE(sync(id).ok());
    EXPECT_EQ(queue_count(id), 0);
}

// Sorts the answers to a recording upload: a full account or a 415 is logged and settles the
// meeting, while a 503 makes the sync fail and queues a retry.
TEST_F(SyncTest, RecordingAnswers) {
    sign_in();
    auto_upload(true);
    std::string kept = meeting("Kept");
    recording(kept, "m4a-bytes", 4200);
    ASSERT_TRUE(sync(kept).ok());
    auto audio = server_.http().requests_to("PUT", FakeTolvarinServer::api("pages/*/audio"));
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(audio[0].header("x-duration-ms"), "4200");
    EXPECT_EQ(audio[0].bearer(), stored_token());
    EXPECT_EQ(server_.page(kept)->audio, "m4a-bytes");
    EXPECT_TRUE(uploaded_at(kept));
    ASSERT_EQ(sync_log("recording").size(), 1u);
    EXPECT_TRUE(sync_log("recording")[0].ok);
    EXPECT_EQ(sync_log("recording")[0].bytes, 9);
    // Already on the server: not sent again.
    ASSERT_TRUE(sync(kept).ok());
    EXPECT_EQ(server_.http().requests_to("PUT", FakeTolvarinServer::api("pages/*/audio")).size(), 1u);

    server_.set_audio_quota(4);
    std::string full = meeting("Full");
    recording(full, "too many bytes");
    ASSERT_TRUE(sync(full).ok());
    EXPECT_EQ(sync_log("recording")[0].error, "The recording storage of your account is full.");
    EXPECT_FALSE(uploaded_at(full));
    // With room for 4 bytes, the 14 bytes of this recording do not fit. The refusal ends the
    // matter for this sync: no mark and no retry, just the log row.
    EXPECT_EQ(queue_count(full), 0);

    server_.http().queue("PUT", FakeTolvarinServer::api("pages/*/audio"), Reply::json(415, {{"error", "x"}}));
    std::string odd = meeting("Odd");
    recording(odd, "a");
    ASSERT_TRUE(sync(odd).ok());
    EXPECT_EQ(sync_log("recording")[0].error, "The server did not take the recording (415).");

    server_.http().queue("PUT", FakeTolvarinServer::api("pages/*/audio"), Reply::text(503, ""));
    std::string down = meeting("Down");
    recording(down, "a");
    auto failed = sync(down);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(sync_log("recording")[0].error, "The server answered 503.");
    EXPECT_EQ(queue_count(down), 1);
}

TEST_F(SyncTest, ARecordingOfADeviceWithoutAccountIsNotKept) {
    auto_upload(true);
    std::string id = meeting("Weekly");
    recording(id, "a");
    // The page goes up with a device token alone, but the recording needs an account. Its refusal
    // leaves a log row and does not fail the sync.
    ASSERT_TRUE(sync(id).ok());
    EXPECT_EQ(sync_log("recording")[0].error, "Sign in to your Tolvarin account to keep recordings there.");
    EXPECT_FALSE(uploaded_at(id));
}

TEST_F(SyncTest, ARecordingRewrittenDuringTheUploadStaysUnmarked) {
    sign_in();
    auto_upload(true);
    std::string id = meeting("Weekly");
    recording(id, "first take");
    // The hook runs while the first take is being received and replaces both file and row, so the
    // upload ends with a recording that is no longer the one it read.
    server_.on_audio([&](const std::string& local_id) {
        clock_.advance(std::chrono::seconds(1));
        recording(local_id, "second take, longer");
    });
    ASSERT_TRUE(sync(id).ok());
    // The first take did arrive, so its log row is a success. Marking the recording as uploaded
    // would be wrong all the same, as the second take would then not be sent.
    EXPECT_TRUE(sync_log("recording")[0].ok);
    EXPECT_FALSE(uploaded_at(id));
    server_.on_audio(nullptr);
    ASSERT_TRUE(sync(id).ok());
    EXPECT_EQ(server_.page(id)->audio, "second take, longer");
    EXPECT_TRUE(uploaded_at(id));
}

// Nothing used to say that the audio never arrived.
TEST_F(SyncTest, AnUnreadableRecordingLeavesAFailedRow) {
    sign_in();
    auto_upload(true);
    std::string id = meeting("Weekly");
    must(db_->upsert_recording(id, 1000, 10));  // no file
    // The planted retry must be gone afterwards: a missing file is recorded in the log, with its
    // name, and not tried again from the queue.
    exec("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES ('" + id + "', 1, 0, 'x')");
    ASSERT_TRUE(sync(id).ok());
    EXPECT_TRUE(server_.http().requests_to("PUT", FakeTolvarinServer::api("pages/*/audio")).empty());
    auto rows = sync_log("recording");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].ok);
    EXPECT_NE(rows[0].error.value_or("").find(id + ".m4a"), std::string::npos) << rows[0].error.value_or("");
    EXPECT_FALSE(uploaded_at(id));
    EXPECT_EQ(queue_count(id), 0);

    recording(id, "now here");
    ASSERT_TRUE(sync(id).ok());
    EXPECT_TRUE(uploaded_at(id));
}

TEST_F(SyncTest, SyncStates) {
    struct Case {
        const char* share;
        bool queued;
        bool keep_local;
        bool auto_upload;
        const char* state;
    };
    // The table fixes an order of precedence. A link or password page is `shared` even when kept
    // local; a queue row gives `queued` over both keep-local and a private page; keep-local gives
    // `local` over auto upload and a private page. What remains is `uploaded` with a private page,
    // else `queued` or `off` by the auto upload setting.
    const Case cases[] = {
        {nullptr, false, false, false, "off"},      {nullptr, false, false, true, "queued"},
        {nullptr, true, true, false, "queued"},     {nullptr, false, true, true, "local"},
        {"private", false, true, false, "local"},   {"private", false, false, false, "uploaded"},
        {"link", false, true, false, "shared"},     {"password", false, false, true, "shared"},
        {"private", true, false, false, "queued"},
    };
    for (const auto& c : cases) {
        std::string id = meeting("m");
        if (c.share) share_row(id, c.share, 4242);
        if (c.queued)
            exec("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES ('" + id +
                 "', 1, 0, 'x')");
        set_keep_local_flag(id, c.keep_local);
        auto_upload(c.auto_upload);
        json::Value expected = {{"state", c.state},
                                {"updatedAt", c.share ? json::Value(4242) : json::Value(nullptr)}};
        EXPECT_EQ(state(id), expected) << c.state;
    }
    auto_upload(false);
    EXPECT_EQ(state("no-such-meeting"), (json::Value{{"state", "off"}, {"updatedAt", nullptr}}));
}

TEST_F(SyncTest, KeepLocalRemovesThePrivateCopyButNotAPublicPage) {
    auto_upload(true);
    std::string queued = meeting("Queued");
    exec("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) VALUES ('" + queued + "', 1, 0, 'x')");
    // Keeping a meeting local also removes its waiting retry; with the queue row left, the state
    // would read `queued` instead of `local`.
    EXPECT_EQ(ok("set_keep_local", {{"conversationId", queued}, {"keep", true}})["state"], "local");
    EXPECT_EQ(queue_count(queued), 0);

    std::string uploaded = meeting("Uploaded");
    ASSERT_TRUE(sync(uploaded).ok());
    ASSERT_TRUE(server_.page(uploaded));
    EXPECT_EQ(ok("set_keep_local", {{"conversationId", uploaded}, {"keep", true}}),
              (json::Value{{"state", "local"}, {"updatedAt", nullptr}}));
    EXPECT_FALSE(server_.page(uploaded));
    EXPECT_FALSE(share_of(uploaded));
    EXPECT_TRUE(sync_log("revoke")[0].ok);

    std::string linked = meeting("Linked");
    publish(linked, "link");
    EXPECT_EQ(ok("set_keep_local", {{"conversationId", linked}, {"keep", true}})["state"], "shared");
    EXPECT_TRUE(server_.page(linked));

    std::string failing = meeting("Failing");
    ASSERT_TRUE(sync(failing).ok());
    // The flag is stored even though the deletion fails, so the meeting counts as `local` from
    // then on. Its share row stays, since the page is still on the server, and goes on supplying
    // `updatedAt`.
    server_.http().queue("DELETE", FakeTolvarinServer::api("pages/*"), Reply::text(500, ""));
    EXPECT_EQ(error("set_keep_local", {{"conversationId", failing}, {"keep", true}})["message"],
              "The server answered 500.");
    EXPECT_EQ(scalar("SELECT keep_local FROM conversations WHERE id = '" + failing + "'"), 1);
    EXPECT_EQ(state(failing)["state"], "local");
    EXPECT_EQ(state(failing)["updatedAt"], share_of(failing)->updated_at);
    EXPECT_EQ(sync_log("revoke")[0].error, "The server answered 500.");

    // "Upload again" answers before its upload runs.
    auto_upload(false);
    EXPECT_EQ(ok("set_keep_local", {{"conversationId", "unknown"}, {"keep", false}})["state"], "off");
}

TEST_F(SyncTest, RevokeRemovesThePageAndItsRow) {
    std::string never = meeting("Never");
    // Without a share row there is nothing to take down: no request, no registration and no log
    // row.
    EXPECT_TRUE(ok("share_revoke", id_arg(never)).is_null());
    EXPECT_EQ(server_.http().request_count(), 0u);
    EXPECT_TRUE(sync_log().empty());

    // No token yet: the device registers, then the DELETE goes out; 404 counts as removed.
    std::string gone = meeting("Gone");
    share_row(gone, "link");
    EXPECT_TRUE(ok("share_revoke", id_arg(gone)).is_null());
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/devices", "DELETE /api/v1/pages/" + gone}));
    EXPECT_EQ(server_.http().requests().back().bearer(), stored_token());
    EXPECT_FALSE(share_of(gone));
    ASSERT_EQ(sync_log("revoke").size(), 1u);
    EXPECT_TRUE(sync_log("revoke")[0].ok);
    EXPECT_EQ(sync_log("revoke")[0].title, "Gone");
    server_.http().clear_log();
    EXPECT_TRUE(ok("share_revoke", id_arg(gone)).is_null());
    EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(SyncTest, RefreshCopiesViewsAndDropsVanishedPages) {
    EXPECT_EQ(ok("share_refresh"), json::Value::array());
    EXPECT_EQ(server_.http().request_count(), 0u);

    std::string a = meeting("A"), b = meeting("B");
    publish(a, "link");
    publish(b, "link");
    server_.set_views(a, 12);
    // b's page went away on the server.
    ASSERT_TRUE(delete_page(must(server_client(store_->get())), stored_token(), b).ok());
    json::Value rows = ok("share_refresh");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["conversationId"], a);
    EXPECT_EQ(rows[0]["views"], 12);
    EXPECT_FALSE(share_of(b));

    // A list wrapped in an object is not a page list. Taking it for an empty one would drop the
    // local rows, so the refresh must fail and leave a's row alone.
    server_.http().queue("GET", FakeTolvarinServer::api("pages"), Reply::json(200, {{"pages", json::Value::array()}}));
    EXPECT_EQ(error("share_refresh")["message"], "The server sent an unexpected answer.");
    EXPECT_TRUE(share_of(a));
}

// A device that had to register again owns none of the pages: its empty list proves nothing.
TEST_F(SyncTest, RefreshAfterASilentRegistrationKeepsEveryRow) {
    std::string a = meeting("A");
    publish(a, "link");
    // The stored token stays on the device but is refused, so the refresh has to register in the
    // middle of its work.
    server_.forget_all_devices();
    json::Value rows = ok("share_refresh");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["conversationId"], a);
    EXPECT_TRUE(share_of(a));

    // The other way into the same case: the token is missing on the device itself, so registration
    // happens before the list is asked for.
    must(keychain::remove("server:device-token"));
    EXPECT_EQ(ok("share_refresh").size(), 1u);
    EXPECT_TRUE(share_of(a));
}

TEST_F(SyncTest, PullsTakeWebEditsOver) {
    std::string never = meeting("Never");
    EXPECT_EQ(ok("share_pull", id_arg(never)), false);
    EXPECT_EQ(server_.http().request_count(), 0u);

    std::string id = meeting("Weekly");
    publish(id, "link");
    EXPECT_EQ(ok("share_pull", id_arg(id)), false);  // 204

    const std::string edit = FakeTolvarinServer::api("pages/*/web-edit");
    // Answers without a usable edit count as no edit: the time is missing or a fraction, the body
    // is an array, or the page is gone. They give false, not an error.
    for (auto reply : {Reply::json(200, {{"notes", "n"}}), Reply::json(200, {{"at", 1.5}, {"notes", "n"}}),
                       Reply::json(200, json::Value::array()), Reply::empty(404)}) {
        server_.http().queue("GET", edit, reply);
        EXPECT_EQ(ok("share_pull", id_arg(id)), false) << reply.body;
    }
    // A body that is not JSON at all is an error instead, reported in the same words as a lost
    // connection.
    server_.http().queue("GET", edit, Reply::text(200, "not json"));
    EXPECT_EQ(error("share_pull", id_arg(id))["message"],
              "Could not reach the server. Check the connection and try again.");

    server_.web_edit(id, 99, "");
    // The time alone makes an edit; missing notes are read as empty, and the local text is emptied
    // accordingly.
    server_.http().queue("GET", edit, Reply::json(200, {{"at", 99}}));
    EXPECT_EQ(ok("share_pull", id_arg(id)), true);
    EXPECT_EQ(must(db_->get_meeting_page(id))->content_md, "");

    // Copied beforehand, since the pull below registers again and replaces the stored token. The
    // new device has no edit waiting, so the answer is false.
    const std::string stale = stored_token();
    server_.forget_device(stale);
    EXPECT_EQ(ok("share_pull", id_arg(id)), false);
    EXPECT_NE(stored_token(), stale);
}

}  // namespace
}  // namespace tolvarin::share::testing
