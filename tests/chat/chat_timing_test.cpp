// An answer from chat_send reaches the telemetry post as "answer_start": the chat command finds
// the process's timing buffer where start-up registers it.

#include "telemetry/telemetry_task.hpp"
#include "telemetry/timings.hpp"
#include "tests/chat/fixture.hpp"

#include <gtest/gtest.h>

namespace tolvarin::telemetry {
namespace {

class ChatTimingTest : public chat::testing::ChatTest {
protected:
    void SetUp() override {
        // The chat fixture's own recorder is replaced by the real buffer.
        commands::testing::CommandsTest::SetUp();
        app_->services().streams = streams_;
        app_->services().timings = buffer_;
        app_->services().screen_text = screen_;
    }
    std::shared_ptr<TimingBuffer> buffer_ = std::make_shared<TimingBuffer>();
    peers::HttpPeer server_;
};

TEST_F(ChatTimingTest, AnAnswerIsPostedAsAnswerStart) {
    use_openai();
    openai_.queue("POST", std::string(peers::openai::kPath), openai_answer({"Hel", "lo"}));
    finish(chat(input("What is up?")));

    server_.on("POST", "/api/v1/telemetry", peers::Reply::empty(200));
    patch({{"server", {{"url", server_.url()}}}});
    auto pass = run_telemetry_pass(*buffer_, store_->get(), *db_, "0.7.18");
    EXPECT_EQ(pass.events, 1u);
    EXPECT_FALSE(pass.error);
    ASSERT_EQ(server_.request_count(), 1u);
    auto body = server_.requests()[0].json_body();
    ASSERT_EQ(body["events"].size(), 1u);
    const auto& event = body["events"][0];
    EXPECT_EQ(event["metric"], "answer_start");
    EXPECT_EQ(event["mode"], "ask");
    EXPECT_EQ(event["model"], "gpt-test");
    EXPECT_TRUE(event["ms"].is_number_unsigned());
}

}  // namespace
}  // namespace tolvarin::telemetry
