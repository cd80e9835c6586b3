// The `listen:event` payloads and the status object, byte for byte as the pages read them.
#include "listen/events.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvarin::listen {
namespace {

// The expected strings are compared as whole text, so a reordered, renamed, missing or extra key
// fails just as a wrong value does.
TEST(ListenEvents, PayloadsKeepTheirKeyOrder) {
    db::TranscriptLine line;
    line.id = "l1";
    line.conversation_id = "c1";
    line.source = AudioSource::Mic;
    line.speaker = "You";
    line.text = "hi";
    line.offset_ms = 1200;
    line.created_at = 1700000000000;
    // doubtful is set while the cleaned text, fixes and speaker number keep their defaults, so the
    // line case also pins how unset fields read: null, [] and null.
    line.doubtful = {"hi"};
    ListenStatus status{ListenPhase::Listening, "c1", 1700000000000, 7, {AudioSource::Mic, AudioSource::System}};
    // JSON has no NaN or infinity, so a level that is not finite must come out as null, while a
    // plain 0 still reads 0.0. The other levels, such as 0.125, are exact in binary and print
    // without stray digits. An empty list of earlier levels leaves its key out.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        ListenEvent event;
        const char* json;
    };
    const Case cases[] = {
        {StatusEvent{status},
         R"({"type":"status","phase":"listening","conversationId":"c1","startedAt":1700000000000,"elapsedSecs":7,"sources":["mic","system"]})"},
        {StatusEvent{ListenStatus{}},
         R"({"type":"status","phase":"idle","conversationId":null,"startedAt":null,"elapsedSecs":0,"sources":[]})"},
        {PartialEvent{AudioSource::System, "wor"}, R"({"type":"partial","source":"system","text":"wor"})"},
        {LineEvent{line},
         R"({"type":"line","id":"l1","conversationId":"c1","source":"mic","speaker":"You","text":"hi","offsetMs":1200,"createdAt":1700000000000,"cleanText":null,"fixes":[],"doubtful":["hi"],"speakerN":null})"},
        {DoubtEvent{"l1", {"a", "b"}}, R"({"type":"doubt","lineId":"l1","words":["a","b"]})"},
        {LevelEvent{0.5f, nan, {}}, R"({"type":"level","mic":0.5,"system":null})"},
        {LevelEvent{std::numeric_limits<float>::infinity(), 0, {}}, R"({"type":"level","mic":null,"system":0.0})"},
        {LevelEvent{0.25f, 0, {{0.5f, nan}, {0, 0.125f}}},
         R"({"type":"level","mic":0.25,"system":0.0,"earlier":[[0.5,null],[0.0,0.125]]})"},
        {NoticeEvent{"Recording the microphone instead.", false},
         R"({"type":"notice","message":"Recording the microphone instead.","fatal":false})"},
        {ShortMeetingEvent{"c1", 179}, R"({"type":"shortMeeting","conversationId":"c1","secs":179})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(c.event.to_json()), c.json);
}

// A value that matches no named phase still yields a readable string and not a null pointer.
TEST(ListenEvents, UnknownPhaseReadsStopping) {
    EXPECT_STREQ(to_text(static_cast<ListenPhase>(9)), "stopping");
    EXPECT_STREQ(to_text(ListenPhase::Paused), "paused");
}

}  // namespace
}  // namespace tolvarin::listen
