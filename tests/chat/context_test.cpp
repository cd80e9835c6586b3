// Context assembly against a real database, and the screen text's freshness on an injected clock.

#include "tests/chat/fixture.hpp"

#include "chat/context.hpp"
#include "core/unicode.hpp"

#include <gmock/gmock.h>

namespace tolvarin::chat::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using llm::engine::assemble_context;
using llm::engine::ChatSendInput;

// The limit is exclusive: 59.9 s after the store the text is still given, and the further 0.1 s
// makes exactly 60 s, which already counts as stale.
TEST(ScreenText, FreshForUnderAMinuteAndNeverBlank) {
    FakeClock clock;
    llm::engine::ScreenContext screen(clock);
    EXPECT_FALSE(screen.recent_text_block());

    screen.store("Invoice 42");
    clock.advance(59'900ms);
    auto block = screen.recent_text_block();
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, "Text on the user's screen right now (recognized automatically, may contain errors):\nInvoice 42");
    clock.advance(100ms);
    EXPECT_FALSE(screen.recent_text_block());

    // The clock does not move after this store, so the missing block comes from the text being
    // blank and not from its age.
    screen.store(" \n\t ");
    EXPECT_FALSE(screen.recent_text_block());

    std::string long_text;
    // Every character is the same, so the check below pins the length: the line break must stand
    // right before what unicode::prefix keeps.
    for (int i = 0; i < 4100; ++i) long_text += "é";
    screen.store(long_text);
    block = screen.recent_text_block();
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->ends_with("\n" + unicode::prefix(long_text, 4000)));
}

// Of the rows m0 to m44 only the last is a system row. A window of 40 keeps m5 to m44, and
// dropping m44 afterwards leaves 39 messages; had it been dropped before counting, the window
// would begin at m4 and give 40. The window of 6 gives five in the same way.
TEST(History, WindowCountsEveryRoleAndSkipsSystemRows) {
    std::vector<db::ChatMessage> rows;
    for (int i = 0; i < 45; ++i) {
        db::ChatMessage m;
        m.role = i == 44 ? db::MessageRole::System : (i % 2 ? db::MessageRole::Assistant : db::MessageRole::User);
        m.content = "m" + std::to_string(i);
        rows.push_back(m);
    }
    auto messages = llm::engine::history_messages(llm::engine::history_window(rows, 40));
    ASSERT_EQ(messages.size(), 39u);
    EXPECT_EQ(messages.front().parts[0].text, "m5");
    EXPECT_EQ(messages.front().role, "assistant");
    EXPECT_EQ(messages.back().parts[0].text, "m43");
    EXPECT_EQ(llm::engine::history_messages(llm::engine::history_window(rows, 6)).size(), 5u);
}

// Calls assemble_context directly, without the dispatcher or a model peer, so the tests see the
// assembled blocks and messages themselves.
class ContextTest : public ChatTest {
protected:
    // A null conversation makes an ask call with no stored rows. The screen text is passed either
    // way, so leaving it out is up to assemble_context.
    llm::engine::ChatContext assemble(const db::Conversation* conversation, ChatSendInput in = {}) {
        settings::Settings settings = store_->get();
        std::vector<db::ChatMessage> stored;
        if (conversation) stored = rows(conversation->id);
        std::string trimmed = unicode::trim(in.text);
        return commands::testing::must(
            assemble_context(*db_, settings, in, trimmed, conversation, stored, screen_.get()));
    }
    // A listening conversation whose transcript text is exactly `bytes` long.
    db::Conversation transcript_of(std::size_t bytes, const std::string& last_line_text) {
        auto conversation = listen_conversation({"первая строка", "вторая строка"});
        add_line(conversation.id, last_line_text, 900'000);
        add_line(conversation.id, "", 0);  // sorts first; filled up to the wanted size below
        // Measures the text while the first line is still empty; each 'x' added later is one byte,
        // so the padding is exactly the difference. That difference is unsigned, so `bytes` must
        // not be below the measured size.
        auto text = commands::testing::must(db_->transcript_text(conversation.id));
        EXPECT_LE(text.size(), bytes);
        commands::testing::must(db_->with_conn([&](db::Connection& conn) -> Status {
            // Offset 0 picks out the padding line alone, because listen_conversation starts its
            // offsets at 1000.
            TRY(conn.execute("UPDATE transcript_lines SET text = ?1 WHERE conversation_id = ?2 AND offset_ms = 0",
                             std::string(bytes - text.size(), 'x'), conversation.id));
            return {};
        }));
        return conversation;
    }
};

TEST_F(ContextTest, TranscriptOfExactlyTheLimitIsWholeOneMoreByteIsCut) {
    std::string filler;
    for (int i = 0; i < 15; ++i) filler += "ж";
    auto exact = transcript_of(32'000, filler);
    std::string full = commands::testing::must(db_->transcript_text(exact.id));
    ASSERT_EQ(full.size(), 32'000u);
    auto ctx = assemble(&exact);
    ASSERT_TRUE(ctx.context);
    EXPECT_EQ(*ctx.context, std::string(llm::engine::kTranscriptHeader) + full);

    // Here the last 32,000 bytes begin at byte 1, so the search for the line break starts there
    // too. One byte too many costs the entire padded first line, while the three later lines stay.
    auto longer = transcript_of(32'001, filler);
    full = commands::testing::must(db_->transcript_text(longer.id));
    ASSERT_EQ(full.size(), 32'001u);
    ctx = assemble(&longer);
    ASSERT_TRUE(ctx.context);
    // The last 32,000 bytes start inside the filler line; that partial line is dropped.
    std::string expected_tail = full.substr(full.find('\n', 1) + 1);
    EXPECT_EQ(*ctx.context, std::string(llm::engine::kTranscriptHeader) +
                                "[earlier part of the conversation omitted]\n" + expected_tail);
}

TEST_F(ContextTest, TailWithoutLineBreakStartsOnACharacterBoundary) {
    auto conversation = listen_conversation({});
    std::string text;
    while (text.size() < 40'000) text += "ё";
    // A single line of 20,000 two-byte characters, over the limit by itself.
    add_line(conversation.id, text, 1000);
    auto ctx = assemble(&conversation);
    ASSERT_TRUE(ctx.context);
    const std::string marker = "[earlier part of the conversation omitted]\n";
    auto at = ctx.context->find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string tail = ctx.context->substr(at + marker.size());
    // A cut on the second byte of a character moves one byte forward, so the tail may be one byte
    // under the limit but not over it.
    EXPECT_TRUE(tail.size() == 32'000u || tail.size() == 31'999u);
    EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xD1u);  // first byte of "ё", never a continuation
    EXPECT_TRUE(text.ends_with(tail));
}

TEST_F(ContextTest, BlocksInOrderAndOnlyWhenThereIsSomethingToSay) {
    // An ask call: attached text, library excerpts; no transcript or screen even when present.
    add_document("d1", "guide.md", "Terraform state lives in a bucket.");
    screen_->store("screen words");
    ChatSendInput in;
    in.text = " terraform state? ";
    in.context = "  notes.txt\nraw text  ";
    auto ctx = assemble(nullptr, in);
    ASSERT_TRUE(ctx.context);
    // The attached text keeps its outer blanks, though the question is trimmed.
    EXPECT_TRUE(ctx.context->starts_with("  notes.txt\nraw text  \n\nExcerpts from the user's documents."));
    EXPECT_THAT(*ctx.context, ::testing::Not(HasSubstr("screen words")));
    EXPECT_EQ(ctx.kb_rows.size(), 1u);
    ASSERT_EQ(ctx.messages.size(), 1u);
    EXPECT_EQ(ctx.messages[0].parts.back().text, "terraform state?");

    // Blank attached text and no matches: no context at all.
    in.text = "hello";
    in.context = " \n ";
    EXPECT_FALSE(assemble(nullptr, in).context);

    // A listening conversation without lines: the screen block alone, and an empty library query.
    auto silent = listen_conversation({});
    in.text = "terraform";
    // guide.md does contain the word asked for, so the missing excerpts show that the typed text
    // alone does not bring them into a listening conversation.
    ctx = assemble(&silent, in);
    ASSERT_TRUE(ctx.context);
    EXPECT_THAT(*ctx.context, HasSubstr("screen words"));
    EXPECT_THAT(*ctx.context, ::testing::Not(HasSubstr("Excerpts")));
    EXPECT_TRUE(ctx.kb_rows.empty());
}

TEST_F(ContextTest, ImagesBecomePartsAndAttachments) {
    ChatSendInput in;
    in.images = {{"image/png", "AAAA", std::nullopt}, {"image/jpeg", "BBBB", std::string("photo.jpg")}};
    auto ctx = assemble(nullptr, in);
    ASSERT_EQ(ctx.messages.size(), 1u);
    const auto& parts = ctx.messages[0].parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].media_type, "image/png");
    EXPECT_EQ(parts[1].data, "BBBB");
    // The input has no text, so this default question fills the text part, which follows the
    // images.
    EXPECT_EQ(parts[2].text, "Describe what you see.");
    EXPECT_EQ(ctx.attachments, (std::vector<db::AttachmentMeta>{{"image", "screenshot", "image/png"},
                                                                  {"image", "photo.jpg", "image/jpeg"}}));
}

}  // namespace
}  // namespace tolvarin::chat::testing
