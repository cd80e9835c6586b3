// A meeting's finishing work after its notes, with the application's own steps: the notes and the
// clean-up from the loopback OpenAI-compatible peer, a loopback webhook receiver and Notion peer,
// a real SQLite file and settings folder.
#include "integrations/options.hpp"
#include "keychain/keychain.hpp"
#include "lib/setup.hpp"
#include "meeting/notes.hpp"
#include "tests/meeting/fixture.hpp"
#include "tests/peers/notion_peer.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::meeting {
namespace {

using test_support::must;

// Drives generate_notes and hand_over_meeting with the application's finishing steps, then checks
// what reached the loopback peers, which events were recorded and what the database holds.
// Settings are patched before each run, since they decide whether the clean-up, the upload and the
// deliveries take place. Webhook and Notion deliveries are over when generate_notes returns, but
// the upload arrives later and has to be waited for through uploaded. Order is proved by comparing
// event positions with the number of events recorded when the webhook was called.
constexpr const char* kDatabase = "0123abcd-4567-89ef-0123-456789abcdef";
// Holds the same id as kDatabase without its dashes. The settings get this link while the peer is
// registered under the dashed form.
constexpr const char* kDatabaseLink = "https://www.notion.so/team/Meetings-0123abcd456789ef0123456789abcdef?v=1";

class FinishingTest : public testing::MeetingTest {
protected:
    void SetUp() override {
        MeetingTest::SetUp();
        app_->services().finishing_steps = std::make_shared<FinishingSteps>(lib::meeting_finishing_steps(*app_));
        options_->notion_base = notion_.base();
        // Short limits let a peer that stops answering end a run within the test's time.
        options_->notion_timeout = std::chrono::milliseconds(1500);
        options_->webhook_timeout = std::chrono::milliseconds(1500);
        app_->services().integrations = options_;
        notion_.add_database(kDatabase, "Meetings", {{"Name", "title"}, {"When", "date"}, {"Link", "url"}});
        hook_.on("POST", "/hook", [this](const peers::RecordedRequest&) {
            // Every event whose index is below this count was recorded before the webhook arrived.
            // The count is atomic because the handler need not run on the test's thread.
            events_at_hook_ = events().size();
            return peers::Reply::empty(200);
        });
    }
    void add_webhook(const std::string& id, bool automatic) {
        // The patch carries the whole list, the stored webhooks first and the new one last.
        // Patching an empty array clears the list, so an array with the new webhook alone would
        // drop the others.
        auto hooks = json::Value::array();
        for (const auto& h : store_->get().integrations.webhooks)
            hooks.push_back({{"id", h.id}, {"name", h.name}, {"url", h.url}, {"enabled", h.enabled},
                             {"auto", h.auto_send}, {"includeTranscript", h.include_transcript}});
        // Both webhooks share one route, and the id in the query tells their requests apart.
        hooks.push_back({{"id", id}, {"name", id}, {"url", hook_.url("/hook") + "?" + id}, {"enabled", true},
                         {"auto", automatic}, {"includeTranscript", true}});
        must(store_->patch({{"integrations", {{"webhooks", hooks}}}}));
    }
    void connect_notion() {
        // Must equal the token that notion_ was built with.
        must(keychain::set(keychain::kNotionToken, "secret_notion_token"));
        must(store_->patch({{"integrations",
                             {{"notion",
                               {{"enabled", true}, {"auto", true}, {"databaseId", kDatabaseLink},
                                {"databaseTitle", "Meetings"}, {"includeTranscript", true}}}}}}));
    }
    std::vector<peers::RecordedRequest> hooks() { return hook_.requests_to("POST", "/hook"); }
    void upload_to_server() {
        must(store_->patch({{"server", {{"url", server_.url()}, {"autoUpload", true}}}}));
    }
    // The data of the upload's page PUT for a conversation, once it has arrived (null if it never did).
    json::Value uploaded(const std::string& conversation_id) {
        const std::string path = peers::FakeTolvarinServer::api("pages/") + conversation_id;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The upload runs on its own after the notes run, so its request is polled for up to 20
        // seconds. The wildcard brings the uploads of all conversations, and the path comparison
        // picks the one asked for.
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& put : server_.http().requests_to("PUT", peers::FakeTolvarinServer::api("pages/*")))
                if (put.path == path) return put.json_body()["data"];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
    // Returns the index of the first event at or after `from` that starts with the prefix. When
    // there is none it returns the number of events, so a result below that number means the event
    // was found.
    std::size_t first_event(const std::string& prefix, std::size_t from = 0) {
        auto all = events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return i;
        return all.size();
    }

    std::shared_ptr<integrations::Options> options_ = std::make_shared<integrations::Options>();
    peers::NotionPeer notion_{"secret_notion_token"};
    peers::HttpPeer hook_;
    peers::FakeTolvarinServer server_;
    std::atomic<std::size_t> events_at_hook_{0};
};

TEST_F(FinishingTest, NotesThenCleanUpThenDeliveriesWithTheCleanedTextsAndOnlyAutomaticTargets) {
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean-up on" : "clean-up off");
        must(store_->patch({{"listen", {{"cleanTranscript", clean}}}}));
        // Both passes share one settings store, so the webhooks of the first pass are removed
        // before they are added again.
        must(store_->patch({{"integrations", {{"webhooks", json::Value::array()}}}}));
        add_webhook("auto", true);
        add_webhook("manual", false);
        // Requests and events pile up over the two passes. These counts let each pass look only at
        // its own.
        const std::size_t before = hooks().size();
        const std::size_t events_before = events().size();
        // 55 words, above the 40 the clean-up needs, so the setting alone decides whether it runs.
        auto id = listen({words(30), words(25)});
        generate_notes(meeting_env(app_->services()), id, false);  // returns only after the deliveries

        auto sent = hooks();
        ASSERT_EQ(sent.size(), before + 1) << "one automatic webhook, the manual one not called";
        EXPECT_NE(sent.back().target.find("?auto"), std::string::npos);
        const std::string body = sent.back().body;
        // Only the clean-up puts a period after the last word, so finding it tells the cleaned
        // text from the spoken one.
        EXPECT_EQ(body.find(words(30) + ".") != std::string::npos, clean) << body;
        EXPECT_NE(body.find(words(25)), std::string::npos);
        EXPECT_EQ(page(id)->status, db::MeetingPageStatus::Ready);
        const std::size_t ready = first_event(page_event(id, "ready"), events_before);
        // An index below the count means the event came first: a ready event at index 1 with three
        // events counted at the webhook was recorded before the delivery.
        EXPECT_LT(ready, events_at_hook_.load());
        if (clean) {
            const std::size_t cleaned = first_event("meeting:transcript", events_before);
            EXPECT_GT(cleaned, ready);
            EXPECT_LT(cleaned, events_at_hook_.load()) << "the webhook left before the clean-up ended";
        } else {
            EXPECT_EQ(first_event("meeting:transcript", events_before), events().size());
        }
    }
}

TEST_F(FinishingTest, AStalledNotionStillLetsTheNotesTaskEnd) {
    connect_notion();
    must(store_->patch({{"listen", {{"cleanTranscript", false}}}}));
    // The page request never gets a complete answer, so only the 1500 ms limit set in SetUp can
    // end this delivery.
    notion_.http.script("POST", "/v1/pages", peers::Reply::stalled_head());
    auto id = listen({words(30), words(30)});
    generate_notes(meeting_env(app_->services()), id, false);  // ends at the injected Notion limit
    auto rows = must(db_->sync_log(10));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().action, "notion");
    // The delivery that ran out of time is logged as failed, while the page keeps the status its
    // notes gave it.
    EXPECT_FALSE(rows.front().ok);
    EXPECT_EQ(page(id)->status, db::MeetingPageStatus::Ready);
}

TEST_F(FinishingTest, TheUploadCarriesTheCleanedTexts) {
    upload_to_server();
    must(store_->patch({{"listen", {{"cleanTranscript", true}}}}));
    auto id = listen({words(30), words(25)});
    generate_notes(meeting_env(app_->services()), id, false);

    json::Value data = uploaded(id);
    ASSERT_TRUE(data.is_object()) << "no upload of the meeting";
    ASSERT_EQ(data["transcript"].size(), 2u);
    // The upload carries the spoken text next to the cleaned one, so the clean-up does not replace
    // what was said.
    EXPECT_EQ(data["transcript"][0]["text"], words(30));
    EXPECT_EQ(data["transcript"][0]["cleanText"], words(30) + ".");
    // The model's "# Weekly sync" heading is not part of the stored notes.
    EXPECT_EQ(data["notes"], "## Summary\nWe talked.");
}

// A notes run that fails or is skipped still cleans, uploads and sends what an earlier run stored.
TEST_F(FinishingTest, FailedAndSkippedRunsStillFinish) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool notes_fail;
        const char* earlier;  // notes stored before this run, or null
        db::MeetingPageStatus status;
        bool cleaned;  // the clean-up ran to its event (it needs 40 words)
    };
    // Failure comes from the model's answer and skipping from the length of the transcript. 60
    // words are enough for notes and for the clean-up, 5 are too few for either. Each outcome runs
    // with and without earlier notes, because stored content decides whether the webhook is
    // called.
    const Case cases[] = {
        {"failed with earlier notes", {words(30), words(30)}, true, "## Earlier\nKept.", db::MeetingPageStatus::Failed, true},
        {"failed without notes", {words(30), words(30)}, true, nullptr, db::MeetingPageStatus::Failed, true},
        {"skipped with earlier notes", {words(5)}, false, "## Earlier\nKept.", db::MeetingPageStatus::Skipped, false},
        {"skipped without notes", {words(5)}, false, nullptr, db::MeetingPageStatus::Skipped, false},
    };
    upload_to_server();
    // The settings are made once and hold for all four cases, so each case measures against its
    // own counts.
    must(store_->patch({{"listen", {{"cleanTranscript", true}}}}));
    add_webhook("auto", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answer to the notes call changes. Clean-up requests go to the same peer but
        // through clean_reply, so they still succeed when the notes fail. The flag is captured by
        // value, which keeps the handler independent of the loop variable.
        notes_reply = [fail = c.notes_fail](const peers::RecordedRequest&) {
            return fail ? peers::Reply::text(500, "model down") : testing::answer("# Weekly sync\n\nNew notes.");
        };
        const std::size_t hooks_before = hooks().size();
        const std::size_t events_before = events().size();
        auto id = listen(c.lines);
        // Stored before the run, so it stands for what an earlier run left behind.
        if (c.earlier) must(db_->save_page_content(id, c.earlier, true));
        generate_notes(meeting_env(app_->services()), id, false);

        EXPECT_EQ(page(id)->status, c.status);
        EXPECT_EQ(first_event("meeting:transcript", events_before) < events().size(), c.cleaned);
        auto sent = hooks();
        if (c.earlier) {
            ASSERT_EQ(sent.size(), hooks_before + 1);
            EXPECT_NE(sent.back().body.find("Kept."), std::string::npos) << sent.back().body;
        } else {
            EXPECT_EQ(sent.size(), hooks_before) << "nothing is sent while the page has no content";
        }
        // The upload is expected in all four cases, even where there are no notes to send.
        EXPECT_TRUE(uploaded(id).is_object()) << "the upload was not scheduled";
    }
}

TEST_F(FinishingTest, TheHandOverWithoutAutomaticNotesOnlyUploads) {
    upload_to_server();
    must(store_->patch({{"listen", {{"cleanTranscript", true}}}}));
    add_webhook("auto", true);
    auto id = listen({words(30), words(30)});
    hand_over_meeting(meeting_env(app_->services()), id, false);

    // Waiting for the upload first gives the hand-over time to act before the checks below look
    // for things that must not have happened.
    json::Value data = uploaded(id);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["transcript"][0]["cleanText"], nullptr) << "no clean-up ran";
    EXPECT_EQ(data["notes"], "");
    EXPECT_TRUE(requests().empty()) << "no model request";
    EXPECT_TRUE(hooks().empty()) << "no delivery";
    // No page row exists at all, which differs from a row with the status skipped.
    EXPECT_FALSE(page(id).has_value());

    hand_over_meeting(meeting_env(app_->services()), id, true);  // with automatic notes the whole run follows, awaited
    EXPECT_EQ(page(id)->status, db::MeetingPageStatus::Ready);
    // This counts both hand-overs, so the only delivery belongs to the second.
    EXPECT_EQ(hooks().size(), 1u);
}

}  // namespace
}  // namespace tolvarin::meeting
