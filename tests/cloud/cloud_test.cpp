/*
 * Checks the cloud client's HTTP calls, and the account status built on them, against a loopback
 * HTTP peer that plays the server. The first tests take the plain pieces alone: the sentence for a
 * status, the base address and the client limits. CloudRequests then sends real requests, whose
 * answer is a variant of parsed JSON or a CloudError, and CloudStatus runs status() with a
 * keychain and settings, which yields a JSON value or an AppError. Replies are registered on the
 * peer before the call that takes them, and its recorded requests are read afterwards.
 */
#include "tolvarin_version.hpp"
#include "cloud/cloud.hpp"
#include "tests/peers/cloud_llm_peer.hpp"

#include "core/log.hpp"
#include "keychain/memory_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvarin::cloud {
namespace {

using peers::HttpPeer;
using peers::Reply;
namespace wire = peers::cloud;
using K = CloudError::Kind;

TEST(CloudErrors, EveryStatusHasItsSentence) {
    struct Case {
        int status;
        std::string body;
        CloudError want;
    };
    // A 503 is told apart by its body. The JSON error with "free tier" in lower case gets the
    // midnight sentence, while "Free tier", an HTML page with the word "free" and an empty body
    // all fall back to the overload one. The text a server sends, such as "db down", is not passed
    // on.
    const std::vector<Case> cases = {
        {401, "", {K::Denied, "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."}},
        {402, R"({"error":"allowance"})", {K::PaymentRequired, ""}},
        {403, "", {K::Denied, "This model needs a Tolvarin Cloud subscription. Pick another one in AI providers."}},
        {404, "", {K::Denied, "Tolvarin Cloud is not available for this account yet."}},
        {413, "", {K::Denied, "The request is too large for Tolvarin Cloud. Attach fewer or smaller images."}},
        {429, "", {K::Failed, "Too many requests to Tolvarin Cloud at once. Try again in a moment."}},
        {503, R"({"error":"the free tier is paused"})", {K::Failed, "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."}},
        {503, R"({"error":"Free tier"})", {K::Failed, "Claude is overloaded right now. Try again in a minute."}},
        {503, "<html>free</html>", {K::Failed, "Claude is overloaded right now. Try again in a minute."}},
        {503, "", {K::Failed, "Claude is overloaded right now. Try again in a minute."}},
        {500, R"({"error":"db down"})", {K::Failed, "Tolvarin Cloud answered 500. Try again in a minute."}},
        {400, "", {K::Failed, "Tolvarin Cloud answered 400. Try again in a minute."}},
    };
    // The status and body are printed on failure because four rows share status 503 and the number
    // alone would not say which one broke.
    for (const auto& c : cases) EXPECT_EQ(status_error(c.status, c.body), c.want) << c.status << " " << c.body;
    // PaymentRequired travels with an empty message, so code can branch on the kind, and the
    // sentence for the user is filled in on conversion to AppError.
    EXPECT_EQ((CloudError{K::PaymentRequired, ""}.to_app_error()),
              AppError::message("This month's Tolvarin Cloud allowance for answers is used up."));
}

TEST(CloudClientBase, TrailingSlashesDoNotMatter) {
    // All trailing slashes go before "/api/v1" is appended. Otherwise a saved address ending in
    // "/" would give "//api/v1", a different path for the server.
    EXPECT_EQ(api_base("https://tolvarin.example"), "https://tolvarin.example/api/v1");
    EXPECT_EQ(api_base("https://tolvarin.example///"), "https://tolvarin.example/api/v1");
}

// Every call to the server's API, the cloud's and the account's, is under one deadline policy and
// one size cap: a caller may only tighten them.
TEST(ServerApi, OneDeadlineAndCapForEveryCall) {
    // Without options of its own a caller gets exactly the shared limits. endpoint() takes a path
    // without a leading slash and adds the separator itself.
    auto plain = api_client("https://tolvarin.example//").value();
    EXPECT_EQ(plain.client.options().timeout, kApiDeadline);
    EXPECT_EQ(plain.client.options().connect_timeout, kApiConnectTimeout);
    EXPECT_EQ(plain.client.options().max_body_bytes, kApiMaxAnswerBytes);
    EXPECT_EQ(plain.endpoint("me/usage"), "https://tolvarin.example/api/v1/me/usage");

    // One value lies under its limit and two lie over it. The 400 ms deadline is kept, while 120 s
    // for connecting and four times the body cap come back as the shared constants, so each option
    // is bounded on its own.
    net::ClientOptions own;
    own.timeout = std::chrono::milliseconds(400);
    own.connect_timeout = std::chrono::seconds(120);
    own.max_body_bytes = kApiMaxAnswerBytes * 4;
    auto tight = api_client("https://tolvarin.example", own).value();
    EXPECT_EQ(tight.client.options().timeout, std::chrono::milliseconds(400));
    EXPECT_EQ(tight.client.options().connect_timeout, kApiConnectTimeout);
    EXPECT_EQ(tight.client.options().max_body_bytes, kApiMaxAnswerBytes);
}

// The client is built from the peer's address, and members are initialised in the order they are
// declared, so peer has to stay above client.
class CloudRequests : public ::testing::Test {
protected:
    HttpPeer peer;
    CloudClient client = CloudClient::create(peer.url("/"), "tok").value();
};

TEST_F(CloudRequests, SendsTheTokenAndBodyAndNeedsJsonBack) {
    peer.on("POST", "/api/v1/stt/token", Reply::json(200, {{"token", "t"}}));
    // The third argument is the JSON body; the GET calls below leave it out.
    auto answer = client.request("POST", "stt/token", json::Value{{"lang", "en"}});
    ASSERT_TRUE(std::holds_alternative<json::Value>(answer));
    EXPECT_EQ(std::get<json::Value>(answer)["token"], "t");
    auto req = peer.requests().at(0);
    EXPECT_EQ(req.target, "/api/v1/stt/token");
    EXPECT_EQ(req.bearer(), "tok");
    EXPECT_EQ(req.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(req.json_body(), json::Value({{"lang", "en"}}));

    const CloudError unexpected{K::Failed, "Tolvarin Cloud sent an unexpected answer."};
    // A success status is not enough, as the whole body must be one JSON value. An empty 204 and
    // "{}" followed by other text both give the same error, while the 429 after them takes its
    // sentence from the status and not from "slow".
    peer.queue("GET", "/api/v1/models", Reply::empty(204));
    EXPECT_EQ(std::get<CloudError>(client.request("GET", "models")), unexpected);
    peer.queue("GET", "/api/v1/models", Reply::text(200, "{} trailing"));
    EXPECT_EQ(std::get<CloudError>(client.request("GET", "models")), unexpected);
    peer.queue("GET", "/api/v1/models", wire::error_reply(429, "slow"));
    EXPECT_EQ(std::get<CloudError>(client.request("GET", "models")).message,
              "Too many requests to Tolvarin Cloud at once. Try again in a moment.");
}

TEST_F(CloudRequests, TransportFailuresAndBadTokensAreRefusedInWords) {
    // The client still holds the address of the stopped peer, so connecting fails and no status
    // ever arrives to choose a sentence by.
    peer.stop();
    EXPECT_EQ(std::get<CloudError>(client.request("GET", "me/usage")),
              (CloudError{K::Failed, "Could not reach Tolvarin Cloud. Check the connection."}));

    // The CR LF in this token would begin a second header line if it were written out as it is.
    // create() accepts it and the refusal comes from request(). The message must name the header,
    // which a mere connection failure would not do, and must not quote the value, because a token
    // is a secret.
    CloudClient bad = CloudClient::create("http://127.0.0.1:1", "tok\r\nX-Evil: 1").value();
    auto refused = std::get<CloudError>(bad.request("GET", "me/usage"));
    EXPECT_EQ(refused.kind, K::Failed);
    EXPECT_NE(refused.message.find("Authorization"), std::string::npos) << refused.message;
    EXPECT_EQ(refused.message.find("Evil"), std::string::npos);
}

// A cloud that drips or sends without end: the call ends at its limit naming the service, and
// no more than the cap is read.
TEST_F(CloudRequests, DripsAndEndlessAnswersEndAtTheirLimits) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    net::ClientOptions short_limit;
    short_limit.timeout = std::chrono::milliseconds(400);
    CloudClient hurried = CloudClient::create(peer.url("/"), "tok", short_limit).value();
    // The pieces come 20 ms apart, so the connection is never idle for long and a limit on silence
    // would not fire. A deadline over the whole call does: 400 ms leaves room for about 20 pieces,
    // nowhere near the GiB on offer.
    Reply drip = Reply::generated(200, "application/json", " ", kGiB, true, 1);
    drip.pace = std::chrono::milliseconds(20);
    peer.queue("GET", "/api/v1/me/usage", drip);
    EXPECT_EQ(std::get<CloudError>(hurried.request("GET", "me/usage")), (CloudError{K::Failed, std::string(kTooSlowText)}));

    // The counter is shared by the reply and the test, and is atomic because the peer may still be
    // writing while the test runs.
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Taken before the call, so that the wait below looks for one hang-up more than those already
    // counted.
    const std::size_t hangups = peer.hangups();
    peer.queue("GET", "/api/v1/models", Reply::generated(200, "application/json", "[1,", kGiB, false, 64 * 1024, written));
    EXPECT_EQ(std::get<CloudError>(client.request("GET", "models")), (CloudError{K::Failed, std::string(kUnexpectedText)}));
    // Wait for the peer to notice the closed connection before reading the counter; until then it
    // could still be growing.
    EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
    // The bound of 64 MiB is a sixteenth of the GiB offered. It is loose because the peer counts
    // what it wrote, and socket buffers can take in bytes the client never reads.
    EXPECT_LT(written->load(), 64ull << 20);

    // An answer within the cap is read whole, as the account's calls read theirs.
    // Some 2 MiB: twice what the cloud's calls once read.
    const json::Value models = json::Value::array_t(2048, std::string(1024, 'm'));
    // 2048 strings of 1024 letters are 2,097,152 bytes before quotes and commas, so lowering the
    // cap to 2 MiB would make this call fail.
    peer.queue("GET", "/api/v1/models", Reply::json(200, models));
    auto read = client.request("GET", "models");
    ASSERT_TRUE(std::holds_alternative<json::Value>(read));
    EXPECT_EQ(std::get<json::Value>(read).size(), models.size());
}

// A server that echoes the device token in its error text: the log never holds it.
TEST(CloudLog, EchoedTokensNeverReachTheLog) {
    // The process id keeps test processes running side by side out of each other's directory. The
    // removal that follows clears what an earlier process with the same id may have left, which
    // the searches below would otherwise read.
    auto dir = std::filesystem::temp_directory_path() / ("tolvarin-cloud-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    log::init({dir, false});
    HttpPeer peer;
    const std::string token = "dt_7Q2mXk93LpZr";
    peer.queue("GET", "/api/v1/me/usage", Reply::json(500, {{"error", "unknown device " + token}}));
    peer.queue("GET", "/api/v1/me/usage", Reply::json(418, {{"error", "Bearer " + token}}));
    CloudClient client = CloudClient::create(peer.url("/"), token).value();
    // Each round takes the next queued reply: first the 500 with the token at the end of a
    // sentence, then the 418 with it behind "Bearer".
    for (int i = 0; i < 2; ++i) {
        auto answer = client.request("GET", "me/usage");
        ASSERT_TRUE(std::holds_alternative<CloudError>(answer));
        EXPECT_EQ(std::get<CloudError>(answer).message.find(token), std::string::npos);
    }
    // The log is closed before the file is read, so that no line still held by the logger is
    // missed.
    log::shutdown();
    std::ifstream in(dir / log::kFileName);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // This shows that the failure was logged at all. Without it the search for the token would
    // also pass on an empty file.
    EXPECT_NE(text.find("tolvarin cloud answered 500"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    std::filesystem::remove_all(dir);
    // The log is process-wide, so it must not be left pointing at the removed directory for the
    // tests that follow.
    log::init({});
}

// Each test starts signed in, with a device token in a memory store. The test keeps its own handle
// on that store so that it can make reads fail later.
class CloudStatus : public ::testing::Test {
protected:
    HttpPeer peer;
    std::shared_ptr<keychain::MemoryStore> store = std::make_shared<keychain::MemoryStore>();
    keychain::Keychain keys{store};  // handed in: the process's own store is never looked at
    settings::Settings s;
    void SetUp() override {
        // The two trailing slashes make every status call here depend on the address being
        // trimmed.
        s.server.url = peer.url("//");
        ASSERT_TRUE(keys.set("server:device-token", "dev-token").ok());
    }
    // An answer without details still carries "usage" and "models", as null and not left out.
    static json::Value state(bool signed_in, bool available) {
        return {{"signedIn", signed_in}, {"available", available}, {"usage", nullptr}, {"models", nullptr}};
    }
};

TEST_F(CloudStatus, SignedInWithUsageAndModels) {
    wire::serve_account(peer);
    auto answer = status(keys, s);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    json::Value want = {{"signedIn", true},
                        {"available", true},
                        {"usage",
                         {{"plan", "pro"}, {"periodEnd", 1767225600}, {"llmUsedUsd", 1.25}, {"llmAllowanceUsd", 20.0},
                          {"sttUsedSeconds", 3600}, {"sttAllowanceSeconds", 36000}, {"claude", true}, {"speech", false}}},
                        {"models",
                         {{"models",
                           {{{"id", "claude-fast"}, {"label", "Fast"}, {"available", true}},
                            {{"id", "claude-deep"}, {"label", "Deep"}, {"available", false}}}},
                          {"defaults", {{"listen", "claude-fast"}, {"ask", "claude-deep"}, {"dictation", "claude-fast"}}}}}};
    // Comparing the text also checks how numbers are written, so 20.0 turning into 20 would show.
    EXPECT_EQ(json::compact(*answer), json::compact(want));
    // status() asks for the models as well, so the usage request is picked out by its path.
    auto usage_req = peer.requests_to("GET", std::string(wire::kUsagePath)).at(0);
    EXPECT_EQ(usage_req.target, "/api/v1/me/usage");
    EXPECT_EQ(usage_req.bearer(), "dev-token");
}

// Gaps are treated differently in the two answers. The usage flags fall back to true, but one
// model entry without "available" turns the whole list into null instead of shortening it.
TEST_F(CloudStatus, FlagsDefaultToTrueAndABrokenModelListIsDropped) {
    peer.on("GET", std::string(wire::kUsagePath), Reply::json(200, wire::usage_body(false)));
    json::Value models = wire::models_body();
    models["models"][1].erase("available");
    peer.on("GET", std::string(wire::kModelsPath), Reply::json(200, models));
    auto answer = status(keys, s);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ((*answer)["usage"]["claude"], true);
    EXPECT_EQ((*answer)["usage"]["speech"], true);
    EXPECT_TRUE((*answer)["models"].is_null());

    // This replaces the standing reply for the models. Their failure does not fail the command,
    // and "available" stays true because the usage answer decides it.
    peer.on("GET", std::string(wire::kModelsPath), wire::error_reply(500, "boom"));
    answer = status(keys, s);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE((*answer)["models"].is_null());
    EXPECT_TRUE((*answer)["available"].get<bool>());
}

TEST_F(CloudStatus, UsageAnswersDecideTheState) {
    json::Value no_period = wire::usage_body();
    no_period.erase("periodEnd");
    struct Case {
        Reply reply;
        std::optional<json::Value> want;  // none: the command fails with `error`
        std::string error;
    };
    // 401 means signed out, while 404 and 403 mean signed in but not available; these three are
    // valid states. 402, the paused 503 and a usage body without "periodEnd" fail the command with
    // the client's own sentence.
    const std::vector<Case> cases = {
        {Reply::empty(401), state(false, false), ""},
        {wire::error_reply(404, "no"), state(true, false), ""},
        {wire::error_reply(403, "plan"), state(true, false), ""},
        {wire::error_reply(402, "used"), std::nullopt, "This month's Tolvarin Cloud allowance for answers is used up."},
        {wire::error_reply(503, "free tier"), std::nullopt, "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."},
        {Reply::json(200, no_period), std::nullopt, "Tolvarin Cloud sent an unexpected answer."},
    };
    // The models can be had in every row, so a null "models" in a wanted state follows from the
    // usage answer and not from a missing list.
    peer.on("GET", std::string(wire::kModelsPath), Reply::json(200, wire::models_body()));
    for (const auto& c : cases) {
        peer.queue("GET", std::string(wire::kUsagePath), c.reply);
        auto answer = status(keys, s);
        if (c.want) {
            ASSERT_TRUE(answer.ok()) << answer.error().display();
            EXPECT_EQ(*answer, *c.want);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), AppError::message(c.error));
        }
    }
}

TEST_F(CloudStatus, NoTokenMeansSignedOutWithoutAsking) {
    // Takes away the token that SetUp stored. Being signed out is then known locally, which the
    // request count of zero confirms.
    ASSERT_TRUE(keys.remove("server:device-token").ok());
    EXPECT_EQ(status(keys, s).value(), state(false, false));
    EXPECT_EQ(peer.request_count(), 0u);

    // A store that cannot be read is not the same as one without a token: the command fails
    // instead of reporting the user as signed out.
    store->fail_with(keychain::StoreError{keychain::StoreError::Kind::Unavailable, "no keyring"});
    auto failed = status(keys, s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Message);
}

TEST_F(CloudStatus, AnUnreachableServerFailsTheCommand) {
    // No answer says nothing about the account, so this is an error and not the signed-out state
    // that a 401 gives.
    peer.stop();
    EXPECT_EQ(status(keys, s).error(), AppError::message("Could not reach Tolvarin Cloud. Check the connection."));
}

}  // namespace
}  // namespace tolvarin::cloud
