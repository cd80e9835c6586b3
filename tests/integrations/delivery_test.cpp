// Notion and webhook deliveries through the dispatcher: a real settings folder and SQLite file,
// the in-memory keyring, loopback Notion and webhook peers, and the runtime's timers on a fake
// clock (the retry waits never take real time).

#include "tolvarin_version.hpp"
#include "commands/integration_commands.hpp"
#include "core/log.hpp"
#include "core/whole_file.hpp"
#include "integrations/delivery.hpp"
#include "integrations/notion.hpp"
#include "integrations/webhook.hpp"
#include "integrations/options.hpp"
#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "settings/settings_store.hpp"
#include "runtime/asio.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/notion_peer.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/support/test_timers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tolvarin::integrations {
namespace {

using commands::testing::CommandsTest;
using test_support::must;
namespace fs = std::filesystem;

constexpr const char* kDatabase = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr const char* kDatabaseLink = "https://www.notion.so/team/Meetings-0123abcd456789ef0123456789abcdef?v=1";
constexpr const char* kToken = "secret_notion_token";

class DeliveryTest : public CommandsTest {
protected:
    DeliveryTest() { runtime_clock_ = &timer_clock_; }

    void SetUp() override {
        CommandsTest::SetUp();
        options_->notion_base = notion_.base();
        app_->services().integrations = options_;
        notion_.add_database(kDatabase, "Meetings", {{"Name", "title"}, {"When", "date"}, {"Link", "url"}});
        conversation_ = must(db_->create_conversation(db::ConversationKind::Listen, "Pricing call", std::nullopt,
                                                      std::nullopt))
                            .id;
    }

    // Limits short enough for a stalled or dripping peer to reach them soon; only the tests of
    // those peers take them, since on a busy machine a loopback call can take longer than these.
    void short_limits() {
        options_->notion_timeout = std::chrono::milliseconds(1500);
        options_->webhook_timeout = std::chrono::milliseconds(1500);
    }

    void add_lines(int count, const std::string& id) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < count; ++i) {
            sql += fmt::format(
                "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                "VALUES ('l{0}-{1}', '{1}', '{2}', 'line {0}', {3}, 0);",
                i, id, i % 2 ? "mic" : "system", i * 1500);
        }
        exec(sql + "COMMIT;");
    }
    void set_notes(const std::string& md) { must(db_->save_page_content(conversation_, md, true)); }

    void patch(json::Value p) { must(store_->patch(std::move(p))); }
    void add_webhook(const std::string& id, const std::string& url, bool enabled = true, bool automatic = true,
                     bool transcript = true) {
        auto hooks = json::Value::array();
        for (const auto& h : store_->get().integrations.webhooks) {
            hooks.push_back({{"id", h.id}, {"name", h.name}, {"url", h.url}, {"enabled", h.enabled},
                             {"auto", h.auto_send}, {"includeTranscript", h.include_transcript}});
        }
        hooks.push_back({{"id", id}, {"name", "Hook"}, {"url", url}, {"enabled", enabled}, {"auto", automatic},
                         {"includeTranscript", transcript}});
        patch({{"integrations", {{"webhooks", hooks}}}});
    }
    void connect_notion(bool transcript = true, bool automatic = true) {
        must(keychain::set(keychain::kNotionToken, kToken));
        patch({{"integrations",
                {{"notion",
                  {{"enabled", true}, {"auto", automatic}, {"databaseId", kDatabaseLink},
                   {"databaseTitle", "Meetings"}, {"includeTranscript", transcript}}}}}});
    }

    // Waits for the next retry wait to be in place (one due later than the last one passed),
    // then moves the timers' clock past it.
    void pass_retry_wait(std::chrono::milliseconds by) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<runtime::TimePoint> due;
        while (!due && std::chrono::steady_clock::now() < until) {
            for (auto at : runtime_->timers().scheduled()) {
                if (!last_due_ || at > *last_due_) due = at;
            }
            if (!due) std::this_thread::yield();
        }
        ASSERT_TRUE(due) << "no retry wait";
        EXPECT_EQ(*due - timer_clock_.monotonic(), by);
        last_due_ = due;
        timer_clock_.advance(by);
        runtime_->timers().clock_changed();
    }

    std::vector<db::SyncLogEntry> log_rows() { return must(db_->sync_log(100)); }

    json::Value send_args(const std::string& target) {
        return {{"conversationId", conversation_}, {"target", target}};
    }

    runtime::OneshotReceiver<int> start_automatic() {
        auto ctx = must(commands::integrations_context(*app_));
        return runtime::co_spawn_with_result(*runtime_, [](Context c, std::string id) -> boost::asio::awaitable<int> {
            auto run = send_automatic(std::move(c), std::move(id));
            co_await std::move(run);
            co_return 0;
        }(ctx, conversation_));
    }
    static void finished(runtime::OneshotReceiver<int>& done) {
        ASSERT_TRUE(done.recv(runtime::CancelToken::none(), test_support::deadline_after(std::chrono::seconds(60))).ok());
    }
    void run_automatic() {
        auto done = start_automatic();
        finished(done);
    }

    FakeClock timer_clock_;
    std::optional<runtime::TimePoint> last_due_;
    std::shared_ptr<Options> options_ = std::make_shared<Options>();
    peers::NotionPeer notion_{kToken};
    std::string conversation_;
};

// ---------------------------------------------------------------- webhooks

TEST_F(DeliveryTest, WebhookGetsSortedSignedBodyWithHeadersInOrder) {
    peers::WebhookReceiver hook("whsec");
    must(keychain::set("webhook:abc", "whsec"));
    add_webhook("abc", hook.url("/hook"), false, false, true);  // disabled: a manual send still goes
    add_lines(3, conversation_);
    set_notes("## Plan\n- [ ] Send it\n- [x] Agree");
    EXPECT_EQ(ok("integration_send", send_args("webhook:abc")), nullptr);
    EXPECT_EQ(ok("integration_send", send_args("abc")), nullptr);

    auto requests = hook.http.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[0];
    std::vector<std::string> ours;
    for (const auto& [name, value] : r.headers) {
        if (name == "content-type" || name == "user-agent" || name.starts_with("x-tolvarin")) ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "user-agent", "x-tolvarin-event", "x-tolvarin-signature"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("user-agent"), std::string(kProductUserAgent));
    EXPECT_EQ(r.header("x-tolvarin-event"), "meeting.notes");
    EXPECT_TRUE(hook.signature_valid(r));
    // Sorted at every level, compact: re-dumping through a sorted map gives the same bytes.
    EXPECT_EQ(nlohmann::json::parse(r.body).dump(), r.body);
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["meeting"]["tasks"].size(), 2u);
    EXPECT_EQ(body["meeting"]["transcript"].size(), 3u);
    EXPECT_EQ(body["meeting"]["durationSec"], 3);
    EXPECT_EQ(body["meeting"]["transcript"][1]["speaker"], "You");

    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, "webhook");
    EXPECT_TRUE(rows[0].ok);
    EXPECT_EQ(rows[0].title, "Pricing call");
    EXPECT_GT(rows[0].bytes, 0);

    // An unknown id (the capital "Notion" names a webhook) writes no row.
    auto unknown = error("integration_send", send_args("Notion"));
    EXPECT_EQ(unknown["code"], "not_found");
    EXPECT_EQ(unknown["message"], "not found: webhook Notion");
    EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(DeliveryTest, WebhookWithoutSecretIsUnsigned) {
    peers::WebhookReceiver hook;
    add_webhook("abc", hook.url("/hook"));
    ok("integration_send", send_args("abc"));
    must(keychain::set("webhook:abc", ""));
    ok("integration_send", send_args("abc"));
    for (const auto& r : hook.http.requests()) EXPECT_FALSE(r.header("x-tolvarin-signature")) << r.body;
}

TEST_F(DeliveryTest, WebhookRetriesRetryableFailuresWithTheSameBytes) {
    peers::WebhookReceiver hook;
    add_webhook("abc", hook.url("/hook"));

    hook.http.queue("POST", "/hook", peers::Reply::text(404, "nope"));
    auto e404 = error("integration_send", send_args("abc"));
    EXPECT_EQ(e404["message"], "provider error: The webhook answered 404 Not Found: nope");
    EXPECT_EQ(hook.http.request_count(), 1u);

    for (int status : {503, 429}) {
        hook.http.clear_log();
        for (int i = 0; i < 3; ++i) hook.http.queue("POST", "/hook", peers::Reply::empty(status));
        auto sent = send("integration_send", send_args("abc"));
        pass_retry_wait(std::chrono::seconds(2));
        pass_retry_wait(std::chrono::seconds(8));
        auto answer = sent.wait();
        EXPECT_EQ(answer.value["message"],
                  status == 503 ? "provider error: The webhook answered 503 Service Unavailable"
                                : "provider error: The webhook answered 429 Too Many Requests");
        auto requests = hook.http.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[2].body, requests[0].body);
    }

    // A second 503 then success: two attempts, one ok row.
    hook.http.clear_log();
    hook.http.queue("POST", "/hook", peers::Reply::text(503, "busy"));
    auto retried = send("integration_send", send_args("abc"));
    pass_retry_wait(std::chrono::seconds(2));
    EXPECT_EQ(retried.wait().kind, shell::Answer::Kind::Json);
    EXPECT_EQ(hook.http.request_count(), 2u);

    hook.http.queue("POST", "/hook", peers::Reply::text(400, std::string(150, 'a') + std::string(150, 'b')));
    auto long_body = error("integration_send", send_args("abc"));
    EXPECT_EQ(long_body["message"], "provider error: The webhook answered 400 Bad Request: " + std::string(150, 'a') +
                                        std::string(50, 'b'));
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_FALSE(rows[0].ok);
    EXPECT_EQ(rows[0].bytes, 0);
    EXPECT_EQ(rows[0].error, "provider error: The webhook answered 400 Bad Request: " + std::string(150, 'a') +
                                 std::string(50, 'b'));
    EXPECT_TRUE(rows[1].ok);
}

TEST_F(DeliveryTest, RefusedWebhookIsTriedThreeTimesAndTheAddressLeavesNoTrace) {
    log::init({dir_ / "logs", false});
    // A port that refuses: a peer that was started and stopped.
    std::string refused_url;
    {
        peers::HttpPeer gone;
        refused_url = fmt::format("http://hookuser:PASSW0RD@127.0.0.1:{}/hooks/PATHT0KEN?key=QUERYT0KEN", gone.port());
    }
    add_webhook("gone", refused_url);
    auto sent = send("integration_send", send_args("gone"));
    pass_retry_wait(std::chrono::seconds(2));
    pass_retry_wait(std::chrono::seconds(8));
    auto refused = sent.wait().value;
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("provider error: The webhook could not be reached: "))
        << refused.dump();

    // A 404 page that echoes the path and query, as many servers do.
    peers::HttpPeer echo;
    echo.on("POST", "/hooks/*", [](const peers::RecordedRequest& r) {
        return peers::Reply::text(404, "Cannot POST " + r.target + " (" + r.path + ")");
    });
    add_webhook("echo", fmt::format("http://hookuser:PASSW0RD@127.0.0.1:{}/hooks/PATHT0KEN?key=QUERYT0KEN", echo.port()));
    auto echoed = error("integration_send", send_args("echo"));
    EXPECT_TRUE(echoed["message"].get<std::string>().starts_with("provider error: The webhook answered 404 Not Found: Cannot POST "));

    set_notes("notes");
    auto automatic = start_automatic();  // both fail again: warn lines in the log
    pass_retry_wait(std::chrono::seconds(2));
    pass_retry_wait(std::chrono::seconds(8));
    finished(automatic);
    log::init({{}, false});

    std::string everything = refused.dump() + echoed.dump();
    for (const auto& row : log_rows()) everything += row.error.value_or("") + row.title;
    std::ifstream file(dir_ / "logs" / "tolvarin.log");
    std::stringstream log_text;
    log_text << file.rdbuf();
    EXPECT_NE(log_text.str().find("integration Webhook(\"gone\") for"), std::string::npos) << log_text.str();
    everything += log_text.str();
    for (const char* secret : {"PATHT0KEN", "QUERYT0KEN", "PASSW0RD", "hookuser"}) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " leaked:\n" << everything;
    }
}

TEST_F(DeliveryTest, WebhookUrlChecksComeBeforeAnyRequestButGetARow) {
    add_webhook("ftp", "ftp://example.com/x");
    add_webhook("empty", "");
    EXPECT_EQ(error("integration_send", send_args("ftp"))["message"],
              "invalid input: The webhook URL must start with https://");
    EXPECT_EQ(error("integration_send", send_args("empty"))["message"], "invalid input: Not a valid URL: ");
    EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(DeliveryTest, HttpsWebhookTrustsOnlyTheGivenCa) {
    auto identity = peers::TlsIdentity::make_self_signed();
    peers::HttpPeer tls(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
    tls.on("POST", "/hook", peers::Reply::empty(204));
    add_webhook("tls", tls.url("/hook"));
    options_->ca_file = identity.cert_file;
    EXPECT_EQ(ok("integration_send", send_args("tls")), nullptr);

    options_->ca_file.reset();
    auto sent = send("integration_send", send_args("tls"));
    pass_retry_wait(std::chrono::seconds(2));
    pass_retry_wait(std::chrono::seconds(8));
    auto untrusted = sent.wait().value;
    EXPECT_TRUE(untrusted["message"].get<std::string>().starts_with("provider error: The webhook could not be reached: "))
        << untrusted.dump();
    EXPECT_EQ(tls.request_count(), 1u);
}

TEST_F(DeliveryTest, WebhookTestSendsTheSampleAndSecretsAreKeptInTheKeyring) {
    peers::WebhookReceiver hook("  s3cret ");
    add_webhook("abc", hook.url("/hook"), false, false, false);
    EXPECT_EQ(ok("webhook_set_secret", {{"id", "abc"}, {"secret", "  s3cret "}}), nullptr);
    EXPECT_EQ(must(keychain::get("webhook:abc")), "s3cret");
    EXPECT_EQ(ok("webhook_test", {{"id", "abc"}}), nullptr);
    auto r = hook.http.requests().at(0);
    EXPECT_EQ(r.header("x-tolvarin-event"), "meeting.test");
    EXPECT_EQ(r.header("x-tolvarin-signature"), "sha256=" + peers::WebhookReceiver::hmac_hex("s3cret", r.body));
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["meeting"]["id"], "sample");
    EXPECT_EQ(body["meeting"]["transcript"].size(), 1u);
    EXPECT_TRUE(log_rows().empty());

    EXPECT_EQ(error("webhook_test", {{"id", "nope"}})["message"], "not found: webhook nope");
    EXPECT_EQ(hook.http.request_count(), 1u);
    EXPECT_EQ(ok("webhook_set_secret", {{"id", "abc"}, {"secret", "   "}}), nullptr);
    EXPECT_EQ(must(keychain::get("webhook:abc")), std::nullopt);
    EXPECT_EQ(ok("webhook_set_secret", {{"id", "abc"}, {"secret", ""}}), nullptr);
}

// ---------------------------------------------------------------- Notion

std::string note_lines(int blocks) {
    std::string md;
    for (int i = 0; i < blocks; ++i) md += fmt::format("- note {}\n", i);
    return md;
}

TEST_F(DeliveryTest, NotionPageIsBuiltInBatchesInOrder) {
    connect_notion();
    add_lines(230, conversation_);
    set_notes(note_lines(250));
    exec("INSERT INTO shares VALUES ('" + conversation_ + "', 'slug', 'https://share.example/m/slug', 'link', 0, 1, 1, 0)");
    auto url = ok("integration_send", send_args("notion"));
    auto pages = notion_.pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(url, "https://www.notion.so/Page-" + pages[0].id);

    std::vector<std::string> sequence;
    for (const auto& r : notion_.http.requests()) {
        std::string step = r.method + " " + r.path;
        if (r.method != "GET") {
            auto children = r.json_body()["children"];
            step += fmt::format(" {}", children.size());
            if (children.size() == 1 && children[0]["type"] == "toggle") {
                step += fmt::format(" toggle {}", children[0]["toggle"]["children"].size());
            }
        }
        EXPECT_EQ(r.header("Notion-Version"), "2022-06-28");
        EXPECT_FALSE(r.header("User-Agent")) << *r.header("User-Agent");
        sequence.push_back(step);
    }
    const std::string page = pages[0].id;
    ASSERT_EQ(pages[0].children.size(), 251u);
    const std::string toggle = pages[0].children[250].id;
    EXPECT_EQ(sequence, (std::vector<std::string>{
                            fmt::format("GET /v1/databases/{}", kDatabase),
                            "POST /v1/pages 100",
                            fmt::format("PATCH /v1/blocks/{}/children 100", page),
                            fmt::format("PATCH /v1/blocks/{}/children 50", page),
                            fmt::format("PATCH /v1/blocks/{}/children 1 toggle 100", page),
                            fmt::format("PATCH /v1/blocks/{}/children 100", toggle),
                            fmt::format("PATCH /v1/blocks/{}/children 30", toggle),
                        }));
    auto texts = peers::NotionPeer::texts(pages[0].children);
    ASSERT_EQ(texts.size(), 250u + 1 + 230);
    EXPECT_EQ(texts[0], "note 0");
    EXPECT_EQ(texts[249], "note 249");
    EXPECT_EQ(texts[250], "Transcript");
    EXPECT_EQ(texts[251], "00:00 Them: line 0");
    EXPECT_EQ(texts[480], "05:43 You: line 229");
    EXPECT_EQ(pages[0].properties["Name"]["title"][0]["text"]["content"], "Pricing call");
    EXPECT_EQ(pages[0].properties["When"]["date"]["start"], local_rfc3339_ms(clock_.now_ms()));
    EXPECT_EQ(pages[0].properties["Link"]["url"], "https://share.example/m/slug");
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "notion");
    EXPECT_TRUE(rows[0].ok);
    EXPECT_GT(rows[0].bytes, 0);
}

TEST_F(DeliveryTest, NotionWithoutTranscriptDateColumnOrShare) {
    notion_.add_database(kDatabase, "", {{"Title", "title"}});
    connect_notion(/*transcript=*/false);
    add_lines(5, conversation_);
    set_notes("# Notes");
    ok("integration_send", send_args("notion"));
    auto pages = notion_.pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].children.size(), 1u);
    EXPECT_EQ(pages[0].properties.size(), 1u);
    EXPECT_EQ(notion_.http.requests_to("PATCH", "/v1/blocks/*/children").size(), 0u);
    // A meeting without notes creates a page with no children.
    must(db_->save_page_content(conversation_, "", true));
    ok("integration_send", send_args("notion"));
    EXPECT_TRUE(notion_.pages().at(1).children.empty());
}

TEST_F(DeliveryTest, NotionFailuresAndWhichOnesWriteARow) {
    set_notes("x");
    // Before the database check: no row.
    patch({{"integrations", {{"notion", {{"databaseId", kDatabaseLink}}}}}});
    EXPECT_EQ(error("integration_send", send_args("notion"))["message"],
              "invalid input: Connect Notion in Settings, Integrations.");
    must(keychain::set(keychain::kNotionToken, kToken));
    patch({{"integrations", {{"notion", {{"databaseId", nullptr}}}}}});
    EXPECT_EQ(error("integration_send", send_args("notion"))["message"],
              "invalid input: Choose a Notion database in Settings, Integrations.");
    EXPECT_TRUE(log_rows().empty());

    connect_notion();
    struct Case {
        peers::Reply reply;
        std::string want;
    } cases[] = {
        {peers::Reply::json(401, {{"code", "object_not_found"}, {"message", "m"}}),
         "provider error: Notion rejected the token. Copy it again from https://www.notion.so/my-integrations."},
        {peers::Reply::json(404, {{"code", "object_not_found"}}),
         "provider error: Notion cannot see this database. Open it in Notion, press ••• and add the integration under "
         "Connections."},
        {peers::Reply::json(400, {{"code", "object_not_found"}, {"message", "m"}}),
         "provider error: Notion cannot see this database. Open it in Notion, press ••• and add the integration under "
         "Connections."},
        {peers::Reply::json(429, {{"code", "rate_limited"}}), "provider error: Notion is busy right now. Try again in a minute."},
        {peers::Reply::json(400, {{"code", "validation_error"}, {"message", "Title is not a property"}}),
         "provider error: Notion answered 400: Title is not a property"},
        {peers::Reply::text(502, "upstream down"), "provider error: Notion answered 502: upstream down"},
        {peers::Reply::json(200, {{"object", "page"}}), "provider error: Notion did not return the page."},
    };
    for (const auto& c : cases) {
        notion_.http.queue("POST", "/v1/pages", c.reply);
        EXPECT_EQ(error("integration_send", send_args("notion"))["message"], c.want);
    }
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), std::size(cases));
    EXPECT_EQ(rows[0].error, cases[std::size(cases) - 1].want);
    EXPECT_FALSE(rows[0].ok);
    EXPECT_EQ(rows[0].bytes, 0);

    // The database check's own failure is past the row point too.
    notion_.http.queue("GET", "/v1/databases/*", peers::Reply::text(200, "not json"));
    EXPECT_EQ(error("integration_send", send_args("notion"))["code"], "json");
    EXPECT_EQ(log_rows().size(), std::size(cases) + 1);
}

TEST_F(DeliveryTest, NotionToggleAnswerWithoutIdFails) {
    connect_notion();
    add_lines(3, conversation_);
    set_notes("x");
    notion_.http.queue("PATCH", "/v1/blocks/*/children", peers::Reply::json(200, {{"object", "list"}, {"results", json::Value::array()}}));
    auto failed = error("integration_send", send_args("notion"));
    EXPECT_EQ(failed["message"], "provider error: Notion did not return the transcript block.");
    EXPECT_EQ(log_rows().at(0).error, "provider error: Notion did not return the transcript block.");
}

TEST_F(DeliveryTest, StalledNotionEndsAtTheLimitWithARowAndWarns) {
    log::init({dir_ / "logs", false});
    short_limits();
    connect_notion();
    set_notes("x");
    peers::WebhookReceiver hook;
    notion_.http.script("POST", "/v1/pages", peers::Reply::stalled_head());
    auto stalled = error("integration_send", send_args("notion"));
    EXPECT_EQ(stalled["code"], "http");
    EXPECT_EQ(log_rows().at(0).action, "notion");
    EXPECT_FALSE(log_rows().at(0).ok);

    // Automatic: the webhook goes first, then the stalled Notion ends at its limit with a warn line.
    add_webhook("after", hook.url("/hook"));
    run_automatic();
    log::init({{}, false});
    EXPECT_EQ(hook.http.request_count(), 1u);
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].action, "webhook");  // webhooks first, then Notion
    EXPECT_EQ(rows[0].action, "notion");
    std::ifstream file(dir_ / "logs" / "tolvarin.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("integration Notion for " + conversation_ + ": "), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find(kToken), std::string::npos);
}

// Peers that keep a call going with a drip of bytes, or send without end: each call ends at its
// overall limit naming the service, and no body is read past its cap.
TEST_F(DeliveryTest, DripsAndEndlessAnswersEndAtTheirLimitsNamingTheService) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    auto drip = [](int status) {
        peers::Reply reply = peers::Reply::generated(status, "application/json", " ", kGiB, true, 1);
        reply.pace = std::chrono::milliseconds(20);
        return reply;
    };
    short_limits();
    connect_notion();
    set_notes("x");
    notion_.http.queue("POST", "/v1/pages", drip(200));
    auto dripped = error("integration_send", send_args("notion"));
    EXPECT_EQ(dripped, json::Value({{"code", "http"}, {"message", std::string(kNotionTooSlowText)}}));

    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    notion_.http.queue("POST", "/v1/pages",
                       peers::Reply::generated(200, "application/json", "{}", kGiB, false, 64 * 1024, written));
    auto huge = error("integration_send", send_args("notion"));
    EXPECT_EQ(huge, json::Value({{"code", "http"}, {"message", std::string(kNotionTooLargeText)}}));
    EXPECT_LT(written->load(), kNotionMaxAnswerBytes + (64ull << 20));

    // A webhook that drips its error page is tried three times, each ending at its limit.
    peers::WebhookReceiver hook;
    add_webhook("abc", hook.url("/hook"));
    for (int i = 0; i < 3; ++i) hook.http.queue("POST", "/hook", drip(503));
    auto sent = send("integration_send", send_args("abc"));
    pass_retry_wait(std::chrono::seconds(2));
    pass_retry_wait(std::chrono::seconds(8));
    EXPECT_EQ(sent.wait().value["message"], "provider error: " + std::string(kTooSlowText));
    EXPECT_EQ(hook.http.request_count(), 3u);

    // A 2xx status is the whole delivery, however much body follows it.
    hook.http.clear_log();
    auto after_head = std::make_shared<std::atomic<std::uint64_t>>(0);
    hook.http.queue("POST", "/hook", peers::Reply::generated(200, "text/plain", "ok ", kGiB, false, 64 * 1024, after_head));
    EXPECT_EQ(send("integration_send", send_args("abc")).wait().kind, shell::Answer::Kind::Json);
    EXPECT_EQ(hook.http.request_count(), 1u);
    EXPECT_LT(after_head->load(), 64ull << 20);
}

// A delivery has one limit for all of its attempts and the waits between them, whatever each
// attempt's own limit: a dripping webhook is cut at it, and no retry starts that could not end
// within it.
TEST_F(DeliveryTest, ADripEndsAtTheDeliverysOneLimit) {
    peers::WebhookReceiver hook;
    add_webhook("abc", hook.url("/hook"));
    struct Case {
        const char* name;
        std::chrono::milliseconds attempt, delivery;
    } cases[] = {
        {"an attempt's limit past the delivery's", std::chrono::minutes(10), std::chrono::milliseconds(1500)},
        {"no time left for the first retry wait", std::chrono::milliseconds(1500), std::chrono::milliseconds(2500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options_->webhook_timeout = c.attempt;
        options_->webhook_delivery_timeout = c.delivery;
        hook.http.clear_log();
        peers::Reply drip = peers::Reply::generated(503, "text/plain", " ", 1ull << 30, true, 1);
        drip.pace = std::chrono::milliseconds(20);
        hook.http.queue("POST", "/hook", drip);
        auto sent = send("integration_send", send_args("abc"));
        EXPECT_EQ(sent.wait().value["message"], "provider error: " + std::string(kTooSlowText));
        EXPECT_EQ(hook.http.request_count(), 1u);
    }
}

TEST_F(DeliveryTest, AutomaticSendingOrderAndFilters) {
    peers::WebhookReceiver a, b, c;
    add_webhook("a", a.url("/hook"), true, true);
    add_webhook("off", b.url("/hook"), false, true);
    add_webhook("manual", b.url("/hook"), true, false);
    add_webhook("c", c.url("/hook"), true, true);
    connect_notion(false, true);

    set_notes("  \n ");
    run_automatic();
    EXPECT_TRUE(log_rows().empty());

    set_notes("- ok");
    a.http.queue("POST", "/hook", peers::Reply::text(410, "gone"));
    log::init({dir_ / "logs", false});
    run_automatic();
    log::init({{}, false});
    EXPECT_EQ(b.http.request_count(), 0u);
    EXPECT_EQ(c.http.request_count(), 1u);
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].action, "webhook");
    EXPECT_FALSE(rows[2].ok);
    EXPECT_EQ(rows[1].action, "webhook");
    EXPECT_TRUE(rows[1].ok);
    EXPECT_EQ(rows[0].action, "notion");
    EXPECT_TRUE(rows[0].ok);
    std::ifstream file(dir_ / "logs" / "tolvarin.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("WARN"), std::string::npos);
    EXPECT_NE(text.str().find("integration Webhook(\"a\") for " + conversation_ +
                              ": provider error: The webhook answered 410 Gone: gone"),
              std::string::npos)
        << text.str();

    // Notion with auto off is skipped.
    patch({{"integrations", {{"notion", {{"auto", false}}}}}});
    notion_.http.clear_log();
    run_automatic();
    EXPECT_EQ(notion_.http.request_count(), 0u);
}

TEST_F(DeliveryTest, ConnectAndDisconnectStates) {
    patch({{"integrations", {{"notion", {{"auto", true}, {"includeTranscript", true}}}}}});
    // No token anywhere.
    EXPECT_EQ(error("notion_connect", {{"token", nullptr}, {"database", kDatabaseLink}})["message"],
              "invalid input: Paste the Notion token.");
    EXPECT_EQ(error("notion_connect", {{"token", "  "}, {"database", kDatabaseLink}})["message"],
              "invalid input: Paste the Notion token.");
    // A bad link: nothing requested, nothing stored.
    EXPECT_EQ(error("notion_connect", {{"token", kToken}, {"database", "https://notion.so/x"}})["message"],
              "invalid input: That does not look like a Notion database link.");
    EXPECT_EQ(notion_.http.request_count(), 0u);
    // A refused token: nothing stored.
    EXPECT_EQ(error("notion_connect", {{"token", "wrong"}, {"database", kDatabaseLink}})["code"], "provider");
    EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), std::nullopt);
    EXPECT_FALSE(store_->get().integrations.notion.enabled);

    EXPECT_EQ(ok("notion_connect", {{"token", std::string(" ") + kToken + "\n"}, {"database", std::string("  ") + kDatabaseLink}}),
              "Meetings");
    EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), kToken);
    auto n = store_->get().integrations.notion;
    EXPECT_TRUE(n.enabled);
    EXPECT_EQ(n.database_id, kDatabaseLink);
    EXPECT_EQ(n.database_title, "Meetings");
    EXPECT_TRUE(n.auto_send);

    // Another database with the stored token; an empty title is stored as "Notion".
    notion_.add_database("ffffffff-ffff-ffff-ffff-ffffffffffff", "", {{"Name", "title"}});
    EXPECT_EQ(ok("notion_connect", {{"token", nullptr}, {"database", "ffffffffffffffffffffffffffffffff"}}), "Notion");
    EXPECT_EQ(notion_.http.requests().back().bearer(), kToken);
    // A database without a title column.
    notion_.add_database("eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee", "X", {{"When", "date"}});
    EXPECT_EQ(error("notion_connect", {{"token", nullptr}, {"database", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}})["message"],
              "provider error: The Notion database has no title column.");
    EXPECT_EQ(store_->get().integrations.notion.database_title, "Notion");

    EXPECT_EQ(ok("notion_disconnect"), nullptr);
    EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), std::nullopt);
    n = store_->get().integrations.notion;
    EXPECT_FALSE(n.enabled);
    EXPECT_EQ(n.database_id, std::nullopt);
    EXPECT_EQ(n.database_title, std::nullopt);
    EXPECT_TRUE(n.auto_send);
    EXPECT_TRUE(n.include_transcript);
    EXPECT_EQ(ok("notion_disconnect"), nullptr);  // no token stored: still fine
}

// A keyring that keeps every secret it is asked to forget, after doing `meanwhile`.
class KeepingKeyring final : public keychain::CredentialStore {
public:
    KeepingKeyring(std::shared_ptr<keychain::MemoryStore> inner, std::function<void()> meanwhile)
        : inner_(std::move(inner)), meanwhile_(std::move(meanwhile)) {}
    keychain::StoreResult<std::string> read(std::string_view service, std::string_view account) override {
        return inner_->read(service, account);
    }
    keychain::StoreResult<std::monostate> write(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
        return inner_->write(service, account, secret);
    }
    keychain::StoreResult<std::monostate> erase(std::string_view, std::string_view) override {
        if (meanwhile_) meanwhile_();
        return keychain::StoreError{keychain::StoreError::Kind::Failure, "the keyring is locked"};
    }

private:
    std::shared_ptr<keychain::MemoryStore> inner_;
    std::function<void()> meanwhile_;
};

// A disconnect that cannot be done whole changes nothing, or says exactly what it left; a send
// never finds Notion on without its token, and the same disconnect succeeds once the cause is gone.
TEST_F(DeliveryTest, ADisconnectIsWholeOrSaysWhatItLeft) {
    set_notes("- decided");
    const fs::path settings_file = store_->path();
    auto block_settings = [settings_file] {
        fs::remove(settings_file);
        fs::create_directories(settings_file / "inside");
    };
    const std::string folder_sentence =
        std::string(settings::kSaveFolderInTheWay) + " (file: " + settings_file.string() + ")";
    struct Case {
        const char* name;
        bool settings_refused;      // before the disconnect
        bool keyring_keeps;         // the token cannot be removed
        bool then_settings_refused; // and the settings cannot be put back
        std::string message;
        bool left_connected;
    };
    const std::vector<Case> cases = {
        {"the settings cannot be saved", true, false, false, folder_sentence, true},
        {"the keyring keeps the token", false, true, false, "keychain delete failed: the keyring is locked", true},
        {"the keyring keeps the token and the settings cannot be put back", false, true, true,
         std::string(kDisconnectedTokenKeptText) + "keychain delete failed: the keyring is locked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_notion();
        if (c.settings_refused) block_settings();
        if (c.keyring_keeps) {
            app_->services().keyring = std::make_shared<KeepingKeyring>(
                keyring_, c.then_settings_refused ? std::function<void()>(block_settings) : nullptr);
        }
        auto answer = error("notion_disconnect");
        EXPECT_EQ(answer["message"], c.message);

        EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), kToken);
        const auto n = store_->get().integrations.notion;
        EXPECT_EQ(n.enabled, c.left_connected);
        EXPECT_EQ(n.database_id, c.left_connected ? std::optional<std::string>(kDatabaseLink) : std::nullopt);
        if (c.left_connected) {
            // Still whole: a send goes out with the stored token.
            notion_.http.clear_log();
            ok("integration_send", send_args("notion"));
            ASSERT_FALSE(notion_.http.requests().empty());
            EXPECT_EQ(notion_.http.requests().back().bearer(), kToken);
        }

        app_->services().keyring = keyring_;
        fs::remove_all(settings_file);
        EXPECT_EQ(ok("notion_disconnect"), nullptr);
        EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), std::nullopt);
        EXPECT_FALSE(store_->get().integrations.notion.enabled);
    }
}

// A connection that cannot be saved leaves the earlier one as it was, token included.
TEST_F(DeliveryTest, AConnectThatCannotBeSavedKeepsTheEarlierToken) {
    connect_notion();
    must(keychain::set(keychain::kNotionToken, "earlier_token"));  // the earlier database's own
    notion_.add_database("ffffffff-ffff-ffff-ffff-ffffffffffff", "Other", {{"Name", "title"}});
    fs::remove(store_->path());
    fs::create_directories(store_->path() / "inside");
    auto answer = error("notion_connect", {{"token", kToken}, {"database", "ffffffffffffffffffffffffffffffff"}});
    EXPECT_EQ(answer["message"],
              std::string(settings::kSaveFolderInTheWay) + " (file: " + store_->path().string() + ")");
    EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), "earlier_token");
    EXPECT_EQ(store_->get().integrations.notion.database_id, kDatabaseLink);

    // With no token stored before, none is left behind.
    must(keychain::remove(keychain::kNotionToken));
    error("notion_connect", {{"token", kToken}, {"database", "ffffffffffffffffffffffffffffffff"}});
    EXPECT_EQ(must(keychain::get(keychain::kNotionToken)), std::nullopt);
}

}  // namespace
}  // namespace tolvarin::integrations
