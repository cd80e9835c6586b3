// What a provider may cost: error bodies read only for their message, answers capped in size and
// in time, against loopback peers that really misbehave, for both event framings.

#include "llm/sse.hpp"
#include "net/http.hpp"
#include "tests/llm/support.hpp"
#include "tests/peers/anthropic_peer.hpp"
#include "tests/peers/openai_peer.hpp"

#include <gtest/gtest.h>

namespace tolvarin::llm {
namespace {

using namespace std::chrono_literals;
using peers::Chunk;
using peers::HttpPeer;
using peers::Reply;
using settings::ProviderKind;
using llm::testing::RecordingSink;

// The size of the bodies the peer offers, far beyond what a capped reader takes, so reading to the
// end would show in the peer's byte count.
constexpr std::uint64_t kGiB = 1ull << 30;
// What the kernel's socket buffers can take in before a peer notices the reader has gone.
constexpr std::uint64_t kBuffered = 64ull << 20;

struct Framing {
    const char* name;
    ProviderKind kind;
    // The path under which the peer queues its reply; it has to be the one the client builds from
    // base, or the reply is never matched.
    std::string path;
    std::string base;  // the provider's base address after the peer's origin
};

// The order is relied on: tests that need a single framing take index 0 for OpenAI-compatible and
// 1 for Anthropic.
const std::vector<Framing>& framings() {
    static const std::vector<Framing> all = {
        {"openai-compatible", ProviderKind::OpenAiCompatible, std::string(peers::openai::kPath), "/v1"},
        {"anthropic", ProviderKind::Anthropic, std::string(peers::anthropic::kPath), ""},
    };
    return all;
}

class AnswerLimits : public ::testing::Test {
protected:
    // The deadline is shared by the whole process. Restoring it here also covers a test that stops
    // early at a failed ASSERT, so a shortened deadline never reaches the next test.
    void TearDown() override { sse::set_answer_deadline(sse::kAnswerDeadline); }

    // Queues one reply and makes one call. The sink is shared by the calls of a test, so a loop
    // that looks at the deltas has to clear them itself.
    Result<ModelOutcome> ask(const Framing& framing, Reply reply) {
        peer.queue("POST", framing.path, std::move(reply));
        settings::ProviderConfig provider = llm::testing::provider(framing.kind, peer.url(framing.base), "m");
        ModelRequest request = llm::testing::request_for(provider, sink);
        request.credential = "sk-test";
        return llm::send(request);
    }

    HttpPeer peer;
    RecordingSink sink;
};

TEST_F(AnswerLimits, AHugeErrorBodyIsReadOnlyForItsMessage) {
    for (const auto& framing : framings()) {
        SCOPED_TRACE(framing.name);
        auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
        // The count runs on across both framings, so it is read before the call and one more
        // hang-up is awaited afterwards.
        const std::size_t hangups = peer.hangups();
        auto outcome = ask(framing, Reply::generated(500, "text/plain", "overloaded ", kGiB, false, 64 * 1024, written));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), AppError::Kind::Provider);
        EXPECT_TRUE(outcome.error().text().starts_with("The provider is having trouble (500). overloaded overloaded"))
            << outcome.error().text();
        // The connection was closed after the prefix: the peer could not send the rest.
        EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
        // 64 MiB out of the 1 GiB on offer: even with full socket buffers the peer got rid of only
        // a small part.
        EXPECT_LT(written->load(), kBuffered);
        EXPECT_TRUE(sink.metas.empty());
    }
}

TEST_F(AnswerLimits, AnEndlessAnswerStopsAtItsSizeLimit) {
    const std::string piece(1000, 'w');
    for (const auto& framing : framings()) {
        SCOPED_TRACE(framing.name);
        // Without this the second framing's text would be added to the first one's and break the
        // size checks below.
        sink.deltas.clear();
        auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
        Reply reply = framing.kind == ProviderKind::Anthropic ? peers::anthropic::endless_deltas(piece, kGiB, written)
                                                              : peers::openai::endless_deltas(piece, kGiB, written);
        auto outcome = ask(framing, std::move(reply));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), AppError::message(std::string(sse::kTooLongText)));
        // Every delta up to the limit arrived whole; the one that would pass it did not.
        const std::string text = sink.joined();
        EXPECT_LE(text.size(), sse::kMaxAnswerBytes);
        // Together these bounds allow only the largest multiple of 1000 that fits: with a limit of
        // 10,500 bytes, ten pieces would pass and the eleventh would end the answer at 10,000.
        EXPECT_GT(text.size(), sse::kMaxAnswerBytes - piece.size());
        EXPECT_EQ(text.size() % piece.size(), 0u);
        // Each delta travels inside an event, so more bytes are sent than there is text; the
        // factor of two leaves room for that, the rest for socket buffers.
        EXPECT_LT(written->load(), sse::kMaxAnswerBytes * 2 + kBuffered);
        EXPECT_TRUE(sink.metas.empty());
    }
}

TEST_F(AnswerLimits, AWholeCompletionPastTheSizeLimitIsRefused) {
    // One byte over the limit, in a single JSON answer instead of a stream. Its size is known
    // before anything is passed on, so the sink gets no delta at all.
    const std::string text(sse::kMaxAnswerBytes + 1, 'w');
    auto outcome = ask(framings()[0], peers::openai::completion_reply(text, 1, 1));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::message(std::string(sse::kTooLongText)));
    EXPECT_TRUE(sink.deltas.empty());
}

// Bytes keep coming, so the idle limit never fires: the overall deadline ends the answer.
TEST_F(AnswerLimits, ADripEndsAtTheOverallDeadlineNamingTheProvider) {
    // Short enough for a quick test; TearDown puts the normal value back.
    sse::set_answer_deadline(400ms);
    for (const auto& framing : framings()) {
        SCOPED_TRACE(framing.name);
        const std::size_t hangups = peer.hangups();
        // The reply opens with one whole delta and the start of a data line. The bytes that follow
        // never end that line, so data keeps arriving but no further event is completed.
        Reply drip = Reply::generated(200, "text/event-stream", "x", kGiB, true, 1);
        drip.chunks = {framing.kind == ProviderKind::Anthropic ? peers::anthropic::text_delta("Hel")
                                                               : peers::openai::delta("Hel"),
                       Chunk("data: ")};
        drip.pace = 20ms;
        auto outcome = ask(framing, std::move(drip));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), AppError::message(std::string(sse::kDeadlineText)));
        EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
        EXPECT_TRUE(sink.metas.empty());
    }
}

// A stream may open with a byte-order mark, which belongs to no field; it may arrive on its own.
TEST_F(AnswerLimits, AByteOrderMarkAtTheStartLosesNoEvent) {
    namespace wire = peers::openai;
    const std::string mark = "\xEF\xBB\xBF";
    // The event-stream format allows all three line endings; each is tried with the mark in one
    // piece and split.
    for (std::string eol : {"\n", "\r\n", "\r"}) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "eol " << (eol == "\n" ? "lf" : eol == "\r" ? "cr" : "crlf")
                                              << (split ? ", mark split" : ""));
            sink.deltas.clear();
            const std::string first = mark + wire::delta("Hel", "gpt-test", eol);
            std::vector<Chunk> chunks;
            if (split) {
                // The mark is three bytes long: the first two arrive one by one, the third
                // together with the start of the event.
                chunks = {first.substr(0, 1), first.substr(1, 1), first.substr(2)};
            } else {
                chunks = {first};
            }
            chunks.emplace_back(wire::delta("lo", "gpt-test", eol));
            chunks.emplace_back(wire::done(eol));
            auto outcome = ask(framings()[0], wire::stream_reply(chunks));
            ASSERT_TRUE(outcome.ok()) << outcome.error().display();
            // If the mark stuck to the first field name, that line would no longer be a data field
            // and the text would come out as "lo".
            EXPECT_EQ(outcome->text, "Hello");
        }
    }
    sink.deltas.clear();
    namespace claude = peers::anthropic;
    auto events = claude::answer("claude-test", {"Bon", "jour"}, 3, 4);
    // In this framing the first event carries the model name and no text, so "Bonjour" alone would
    // not reveal its loss; the model check below does.
    events.front().bytes = mark + events.front().bytes;
    auto outcome = ask(framings()[1], claude::stream_reply(events));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "Bonjour");
    ASSERT_FALSE(sink.metas.empty());
    // Metas of the six earlier calls are still in the sink, hence the last one.
    EXPECT_EQ(sink.metas.back().model, "claude-test") << "the first event, message_start, was read";
}

}  // namespace
}  // namespace tolvarin::llm
