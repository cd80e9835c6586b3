// A meeting's finishing work after its notes, with the application's own steps: the notes and the
// clean-up from the loopback OpenAI-compatible peer, a loopback webhook receiver and Notion peer,
// a real SQLite file and settings folder.
#include "integrations/options.hpp"
#include "keychain/keychain.hpp"
#include "lib/setup.hpp"
#include "meeting/notes.hpp"
#include "tests/meeting/fixture.hpp"
#include "tests/peers/notion_peer.hpp"

#include <gtest/gtest.h>

namespace tolvarin::meeting {
namespace {

using test_support::must;

constexpr const char* kDatabase = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr const char* kDatabaseLink = "https://www.notion.so/team/Meetings-0123abcd456789ef0123456789abcdef?v=1";

class FinishingTest : public testing::MeetingTest {
protected:
    void SetUp() override {
        MeetingTest::SetUp();
        app_->state().manage(std::make_shared<FinishingSteps>(lib::meeting_finishing_steps()));
        options_->notion_base = notion_.base();
        options_->notion_timeout = std::chrono::milliseconds(1500);
        options_->webhook_timeout = std::chrono::milliseconds(1500);
        app_->state().manage(options_);
        notion_.add_database(kDatabase, "Meetings", {{"Name", "title"}, {"When", "date"}, {"Link", "url"}});
        hook_.on("POST", "/hook", [this](const peers::RecordedRequest&) {
            events_at_hook_ = events().size();
            return peers::Reply::empty(200);
        });
    }
    void add_webhook(const std::string& id, bool automatic) {
        auto hooks = json::Value::array();
        for (const auto& h : store_->get().integrations.webhooks)
            hooks.push_back({{"id", h.id}, {"name", h.name}, {"url", h.url}, {"enabled", h.enabled},
                             {"auto", h.auto_send}, {"includeTranscript", h.include_transcript}});
        hooks.push_back({{"id", id}, {"name", id}, {"url", hook_.url("/hook") + "?" + id}, {"enabled", true},
                         {"auto", automatic}, {"includeTranscript", true}});
        must(store_->patch({{"integrations", {{"webhooks", hooks}}}}));
    }
    void connect_notion() {
        must(keychain::set(keychain::kNotionToken, "secret_notion_token"));
        must(store_->patch({{"integrations",
                             {{"notion",
                               {{"enabled", true}, {"auto", true}, {"databaseId", kDatabaseLink},
                                {"databaseTitle", "Meetings"}, {"includeTranscript", true}}}}}}));
    }
    std::vector<peers::RecordedRequest> hooks() { return hook_.requests_to("POST", "/hook"); }
    std::size_t first_event(const std::string& prefix, std::size_t from = 0) {
        auto all = events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return i;
        return all.size();
    }

    std::shared_ptr<integrations::Options> options_ = std::make_shared<integrations::Options>();
    peers::NotionPeer notion_{"secret_notion_token"};
    peers::HttpPeer hook_;
    std::atomic<std::size_t> events_at_hook_{0};
};

TEST_F(FinishingTest, NotesThenCleanUpThenDeliveriesWithTheCleanedTextsAndOnlyAutomaticTargets) {
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean-up on" : "clean-up off");
        must(store_->patch({{"listen", {{"cleanTranscript", clean}}}}));
        must(store_->patch({{"integrations", {{"webhooks", json::Value::array()}}}}));
        add_webhook("auto", true);
        add_webhook("manual", false);
        const std::size_t before = hooks().size();
        const std::size_t events_before = events().size();
        auto id = listen({words(30), words(25)});
        generate_notes(*app_, id, false);  // returns only after the deliveries

        auto sent = hooks();
        ASSERT_EQ(sent.size(), before + 1) << "one automatic webhook, the manual one not called";
        EXPECT_NE(sent.back().target.find("?auto"), std::string::npos);
        const std::string body = sent.back().body;
        EXPECT_EQ(body.find(words(30) + ".") != std::string::npos, clean) << body;
        EXPECT_NE(body.find(words(25)), std::string::npos);
        EXPECT_EQ(page(id)->status, db::MeetingPageStatus::Ready);
        const std::size_t ready = first_event(page_event(id, "ready"), events_before);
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
    notion_.http.script("POST", "/v1/pages", peers::Reply::stalled_head());
    auto id = listen({words(30), words(30)});
    generate_notes(*app_, id, false);  // ends at the injected Notion limit
    auto rows = must(db_->sync_log(10));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().action, "notion");
    EXPECT_FALSE(rows.front().ok);
    EXPECT_EQ(page(id)->status, db::MeetingPageStatus::Ready);
}

}  // namespace
}  // namespace tolvarin::meeting
