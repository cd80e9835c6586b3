// The speech calls of the cloud client against the loopback Tolvarin server: token bodies and
// answers, and the end call that never fails its caller.

#include "cloud/stt_session.hpp"
#include "core/log.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvarin::cloud {
namespace {

using peers::FakeTolvarinServer;
using peers::Reply;
using K = CloudError::Kind;

// Used as the device token throughout, and searched for in the log at the end, so it must be a
// text that no ordinary log line contains.
constexpr const char* kDevice = "dev-end-call-secret";

// The bodies are compared as exact text, so a change in member order fails too. A batch of 0
// seconds is sent as 1, the smallest duration these bodies carry, while 754 passes unchanged.
TEST(CloudSttBodies, MembersInAlphabeticalOrder) {
    EXPECT_EQ(json::compact(new_realtime_session_body("dictation")), R"({"kind":"realtime","source":"dictation"})");
    EXPECT_EQ(json::compact(resume_realtime_session_body("s 1")), R"({"kind":"realtime","sessionId":"s 1"})");
    EXPECT_EQ(json::compact(batch_session_body(754)), R"({"durationSecs":754,"kind":"batch"})");
    EXPECT_EQ(json::compact(batch_session_body(0)), R"({"durationSecs":1,"kind":"batch"})");
    // The id is percent-encoded: "/" becomes %2F and "?" becomes %3F. Left as they are, they would
    // split the id into two path segments and start a query.
    EXPECT_EQ(session_path("a/b?c", "end"), "stt/sessions/a%2Fb%3Fc/end");
}

TEST(CloudSttToken, AnswersNeedTheirThreeTexts) {
    FakeTolvarinServer server;
    server.sign_in(kDevice, "a@example.com");
    server.set_stt_url("wss://stt.example/v1/speech-to-text/realtime");
    auto client = CloudClient::create(server.url(), kDevice).value();

    auto issued = fetch_stt_token(client, new_realtime_session_body("mic"));
    // Index 0 of the result is the token and index 1 the error. This is asserted first because
    // std::get throws on the alternative that is not held.
    ASSERT_EQ(issued.index(), 0u);
    EXPECT_EQ(std::get<SttToken>(issued).session_id, "stt-1");
    EXPECT_EQ(std::get<SttToken>(issued).url, "wss://stt.example/v1/speech-to-text/realtime");
    EXPECT_EQ(std::get<SttToken>(issued).token, server.stt_tokens().at(0));

    const CloudError unexpected{K::Failed, "Tolvarin Cloud sent an unexpected answer."};
    struct Case {
        Reply reply;
        CloudResult<SttToken> want;
    } cases[] = {
        {Reply::json(200, {{"token", "t"}, {"sessionId", "s"}}), unexpected},
        {Reply::json(200, {{"token", "t"}, {"sessionId", 7}, {"url", "wss://x"}}), unexpected},
        {Reply::json(200, json::Value::array()), unexpected},
        {Reply::text(200, "ok"), unexpected},
        {Reply::json(402, {{"error", "minutes"}}), CloudError{K::PaymentRequired, ""}},
        {Reply::json(404, {{"error", "gone"}}), CloudError{K::Denied, "Tolvarin Cloud is not available for this account yet."}},
        {Reply::json(200, {{"extra", 1}, {"token", "t"}, {"sessionId", "s"}, {"url", "wss://x"}}), SttToken{"t", "s", "wss://x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        // A queued reply is used in place of the fake server's own answer, so each row decides
        // what this one call sees.
        server.http().queue("POST", FakeTolvarinServer::api("stt/token"), c.reply);
        auto got = fetch_stt_token(client, new_realtime_session_body("mic"));
        ASSERT_EQ(got.index(), c.want.index());
        if (got.index() == 1) EXPECT_EQ(std::get<CloudError>(got), std::get<CloudError>(c.want));
        else EXPECT_EQ(std::get<SttToken>(got).token, "t");
    }
}

TEST(CloudSttEnd, TakesTheIdAndOnlyLogsFailures) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tolvarin-cloud-end-{}", ::getpid());
    std::filesystem::create_directories(dir);
    log::init({dir, false});
    FakeTolvarinServer server;
    server.sign_in(kDevice, "a@example.com");
    // The star stands for the session id, which differs from round to round.
    const std::string end = FakeTolvarinServer::api("stt/sessions/*/end");
    struct Case {
        std::optional<Reply> reply;  // none: the server's own answer
        bool logged;
    } cases[] = {{std::nullopt, false}, {Reply::json(402, {{"error", "x"}}), false},
                 {Reply::json(404, {{"error", "x"}}), true}, {Reply::json(429, {{"error", "x"}}), true}};
    // Each round opens a new session, so the ids run from stt-1 to stt-4 in the order of the rows.
    // That is how the log lines below are matched to their replies.
    for (const auto& c : cases) {
        CloudSttSession session(CloudClient::create(server.url(), kDevice).value(), "mic");
        auto issued = fetch_stt_token(session.client(), new_realtime_session_body("mic"));
        session.set_session_id(std::get<SttToken>(issued).session_id);
        if (c.reply) server.http().queue("POST", end, *c.reply);
        // The id is given up even when the server refuses the call, so a failed end is not tried
        // again.
        end_cloud_stt_session(session);
        EXPECT_EQ(session.session_id(), std::nullopt);
        end_cloud_stt_session(session);  // nothing left to end: no second call
    }
    // Four rounds with two end calls each make four requests, not eight, because the second call
    // finds no id.
    EXPECT_EQ(server.http().requests_to("POST", end).size(), 4u);
    EXPECT_TRUE(server.stt_session_ended("stt-1"));
    log::shutdown();
    std::ifstream in(dir / log::kFileName);
    std::stringstream logged;
    logged << in.rdbuf();
    // Session stt-2 was answered 402, and that refusal is passed over in silence. The 404 for
    // stt-3 and the 429 for stt-4 are logged with the client's sentence.
    EXPECT_EQ(logged.str().find("tolvarin cloud session stt-2 not ended"), std::string::npos);
    EXPECT_NE(logged.str().find("tolvarin cloud session stt-3 not ended: Tolvarin Cloud is not available for this account yet."), std::string::npos);
    EXPECT_NE(logged.str().find("tolvarin cloud session stt-4 not ended: Too many requests to Tolvarin Cloud at once. Try again in a moment."), std::string::npos);
    EXPECT_EQ(logged.str().find(kDevice), std::string::npos);
    log::init({{}, false});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvarin::cloud
