// A document imported through the library commands is quoted by chat_send.

#include "tests/chat/fixture.hpp"
#include "tests/kb/fixtures.hpp"

#include <gmock/gmock.h>

namespace tolvarin::chat::testing {
namespace {

using ::testing::HasSubstr;

// Follows one document from kb_add through chat_send to the request body the model gets. The
// answer stands on the second of two pages, so both the sources message and the system prompt have
// to name page 2.
TEST_F(ChatTest, ImportedDocumentIsQuotedWithItsPage) {
    use_openai();
    auto pdf = kb::fixtures::pdf({"Cover page", "The enterprise plan includes single sign-on for every seat."});
    auto added = ok("kb_add", {{"name", "pricing.pdf"}, {"data", kb::fixtures::base64(pdf)}});
    ASSERT_TRUE(added["error"].is_null()) << added.dump();

    // Queued before the chat starts, so the reply is ready when the request arrives.
    openai_.queue("POST", std::string(peers::openai::kPath), openai_answer({"Yes."}));
    auto call = chat(input("Does the enterprise plan include single sign-on?"));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    auto messages = call->messages();
    // This check has to be fatal, because the lines below index messages[1] directly.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1]["type"], "sources");
    EXPECT_EQ(messages[1]["items"][0]["docId"], added["document"]["id"]);
    EXPECT_EQ(messages[1]["items"][0]["name"], "pricing.pdf");
    EXPECT_EQ(messages[1]["items"][0]["page"], 2);
    auto system = last_openai_body()["messages"][0]["content"].get<std::string>();
    EXPECT_THAT(system, HasSubstr("pricing.pdf, page 2"));
    EXPECT_THAT(system, HasSubstr("The enterprise plan includes single sign-on for every seat."));
}

}  // namespace
}  // namespace tolvarin::chat::testing
