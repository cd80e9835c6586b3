/*
 * Pins down how EventReader turns raw body bytes into event payloads. A table of bodies and
 * expected payloads goes through read_all in one piece, cut in two at every offset, and byte by
 * byte, so framing and decoding may not depend on where a chunk ends. Other tests drive a reader
 * directly to check the handler's three outcomes (go on, stop, error) and how little is held
 * between feeds. A body is fed in order and then finished, because finish delivers an event that
 * the body left unterminated. The last test checks append_utf8_lossy on its own.
 */
#include "net/sse.hpp"

#include <gtest/gtest.h>

namespace tolvarin::net::sse {
namespace {

struct Collected {
    std::vector<std::string> events;
    bool ended_by_handler = false;
};

// Feeds the chunks one by one, then ends the body; "[DONE]" stops like a provider handler.
Collected read_all(const std::vector<std::string>& chunks) {
    Collected out;
    EventReader reader;
    EventHandler handler = [&](std::string_view data) -> Result<bool> {
        // Returns before the payload is stored, so the marker itself never appears in the expected
        // lists.
        if (data == "[DONE]") return false;
        out.events.emplace_back(data);
        return true;
    };
    for (const auto& chunk : chunks) {
        Result<bool> more = reader.feed(chunk, handler);
        EXPECT_TRUE(more.ok());
        // A false value means the handler stopped. Returning here skips finish, so neither later
        // chunks nor held bytes are looked at.
        if (!more.value()) {
            out.ended_by_handler = true;
            return out;
        }
    }
    Result<bool> more = reader.finish(handler);
    EXPECT_TRUE(more.ok());
    // finish can deliver one last event, so the stop may also come from here: "data: a\n\ndata:
    // [DONE]" reaches the marker only when the body ends.
    out.ended_by_handler = !more.value();
    return out;
}

struct Case {
    const char* name;
    std::string body;
    // Expected payloads in delivery order. An empty list means the handler must not see anything,
    // which differs from seeing an empty payload.
    std::vector<std::string> events;
};

// A mark is dropped only at the very start of the body. With two marks the second stays glued to
// the first line, whose field name is then no longer "data", so that event is lost and only "b"
// arrives.
const std::vector<Case>& cases() {
    // Built on first use and shared by both table tests. Some literals are written in two pieces
    // because a hex escape swallows all hex digits after it: in "\xBF" "data" the "d" would
    // otherwise become part of the escape.
    static const std::vector<Case> table = {
        {"one space dropped", "data: a\n\n", {"a"}},
        {"no space", "data:a\n\n", {"a"}},
        {"two spaces keep one", "data:  a\n\n", {" a"}},
        {"two data lines joined", "data: a\ndata: b\n\n", {"a\nb"}},
        {"empty data line inside", "data: a\ndata:\ndata: b\n\n", {"a\n\nb"}},
        {"crlf framing", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
        {"cr framing", "data: a\r\rdata: b\r\r", {"a", "b"}},
        {"mixed framing", "data: a\r\n\ndata: b\n\r\ndata: c\r\n\r\n", {"a", "b", "c"}},
        {"comment only skipped", ": keep-alive\n\ndata: x\n\n", {"x"}},
        {"event name and id ignored", "event: delta\nid: 7\nretry: 100\ndata: x\n\n", {"x"}},
        {"event name only skipped", "event: ping\n\n", {}},
        {"empty data skipped", "data:\n\n", {}},
        {"data must start the line", " data: x\n\nDATA: y\n\ndata : z\n\n", {}},
        {"unterminated last event delivered", "data: a\n\ndata: b", {"a", "b"}},
        {"unterminated after one line break", "data: a\n", {"a"}},
        {"nothing at all", "", {}},
        {"blank lines between events", "\n\n\ndata: a\n\n\n\ndata: b\n\n", {"a", "b"}},
        {"colon inside value", "data: {\"a\":\"b: c\"}\n\n", {"{\"a\":\"b: c\"}"}},
        {"utf-8 kept", "data: привет 👋\n\n", {"привет 👋"}},
        {"invalid utf-8 replaced", "data: a\xFF" "b\xE2\x82\n\n", {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
        {"surrogate bytes replaced", "data: \xED\xA0\x80\n\n", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"done ends the stream", "data: a\n\ndata: [DONE]\n\ndata: never\n\n", {"a"}},
        {"done with crlf", "data: a\r\n\r\ndata: [DONE]\r\n\r\ndata: never\r\n\r\n", {"a"}},
        {"done as last unterminated event", "data: a\n\ndata: [DONE]", {"a"}},
        {"byte-order mark skipped, lf", "\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {"a", "b"}},
        {"byte-order mark skipped, crlf", "\xEF\xBB\xBF" "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
        {"byte-order mark skipped, cr", "\xEF\xBB\xBF" "data: a\r\rdata: b\r\r", {"a", "b"}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF" ": hi\n\ndata: a\n\n", {"a"}},
        {"byte-order mark alone", "\xEF\xBB\xBF", {}},
        {"only the first mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {"b"}},
        {"a mark after the start is not skipped", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {"a"}},
        {"half a mark is not one", "\xEF\xBB" "data: a\n\ndata: b\n\n", {"b"}},
    };
    return table;
}

TEST(SseReader, WholeBodyTable) {
    for (const auto& c : cases()) {
        EXPECT_EQ(read_all({c.body}).events, c.events) << c.name;
    }
}

// Cutting a body anywhere must not change what is delivered: this covers CR and LF arriving in
// different chunks and multi-byte characters split across chunks.
TEST(SseReader, EverySplitPointAndByteByByteGiveTheSameEvents) {
    for (const auto& c : cases()) {
        // Both ends are included, so an empty first chunk and an empty second chunk are fed too.
        // The nine bytes of "data: a\n\n" give ten runs, with cuts 0 to 9.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            auto got = read_all({c.body.substr(0, cut), c.body.substr(cut)});
            EXPECT_EQ(got.events, c.events) << c.name << " cut at " << cut;
        }
        std::vector<std::string> bytes;
        // The arguments are a count and a character, giving one-byte strings. An empty body gives
        // no chunks at all, so then only finish runs.
        for (char ch : c.body) bytes.emplace_back(1, ch);
        EXPECT_EQ(read_all(bytes).events, c.events) << c.name << " byte by byte";
    }
}

TEST(SseReader, CrLfSplitAcrossChunksIsOneLineEnd) {
    // "\r" | "\n" must not count as two line ends (which would end the event early).
    auto got = read_all({"data: a\r", "\ndata: b\r\n\r\n"});
    EXPECT_EQ(got.events, std::vector<std::string>{"a\nb"});
}

TEST(SseReader, HandlerStopReadsNothingFurther) {
    EventReader reader;
    int calls = 0;
    EventHandler handler = [&](std::string_view) -> Result<bool> {
        ++calls;
        return false;
    };
    Result<bool> more = reader.feed("data: a\n\ndata: b\n\n", handler);
    ASSERT_TRUE(more.ok());
    EXPECT_FALSE(more.value());
    // The stop is remembered: a later feed and finish report false without calling the handler.
    // That is why calls stays at 1 although "b" was already in the first chunk and "c" was fed
    // afterwards.
    EXPECT_FALSE(reader.feed("data: c\n\n", handler).value());
    EXPECT_FALSE(reader.finish(handler).value());
    EXPECT_EQ(calls, 1);
}

TEST(SseReader, HandlerErrorComesBackUnchanged) {
    EventReader reader;
    EventHandler handler = [](std::string_view data) -> Result<bool> {
        if (data == "bad") return AppError::provider("overloaded");
        return true;
    };
    Result<bool> more = reader.feed("data: ok\n\ndata: bad\n\ndata: ok\n\n", handler);
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error(), AppError::provider("overloaded"));

    EventReader tail;
    // No blank line follows, so feed cannot know the event is complete and succeeds. The handler
    // first sees "bad" inside finish, which must pass the error on just as feed does.
    Result<bool> last = tail.feed("data: bad", handler);
    ASSERT_TRUE(last.ok());
    ASSERT_FALSE(tail.finish(handler).ok());
}

TEST(SseReader, HoldsOnlyTheUnfinishedEvent) {
    EventReader reader;
    std::size_t delivered = 0;
    EventHandler handler = [&](std::string_view) -> Result<bool> {
        ++delivered;
        return true;
    };
    std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n\n";
    for (int i = 0; i < 10'000; ++i) {
        // Chunks cut across event boundaries.
        std::string twice = event + event;
        // The first chunk holds one whole event plus the seven bytes "data: {" of the next; the
        // second chunk completes that one. Each round thus delivers two events, 20,000 in total.
        ASSERT_TRUE(reader.feed(std::string_view(twice).substr(0, event.size() + 7), handler).ok());
        ASSERT_TRUE(reader.feed(std::string_view(twice).substr(event.size() + 7), handler).ok());
        // If delivered bytes were kept, this bound would be passed within the first rounds, and a
        // long answer would grow the buffer without limit.
        ASSERT_LT(reader.held_bytes(), event.size());
    }
    EXPECT_EQ(delivered, 20'000u);
}

// A replacement covers the longest run that could still have begun a valid sequence. E2 82 is such
// a run and gives one mark, while F4 90 can begin nothing, so the four bytes of F4 90 80 80 give
// one mark each.
TEST(Utf8Lossy, MaximalInvalidSubpartsBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    } table[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC3", "\xEF\xBF\xBD"},                         // truncated
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},             // truncated three-byte sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
        {"\xF4\x90\x80\x80", std::string(4 * 3, ' ')},    // above U+10FFFF (filled below)
        {"\xF0\x9F\x91\x8B", "\xF0\x9F\x91\x8B"},
    };
    std::string four;
    for (int i = 0; i < 4; ++i) four += "\xEF\xBF\xBD";
    // Index 5 is the row above U+10FFFF. It depends on the row order, so a row inserted before it
    // means changing this number.
    table[5].out = four;
    for (const auto& c : table) {
        std::string out;
        append_utf8_lossy(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace tolvarin::net::sse
