// The transcript task's rules on a fake clock, storing into a real database file.
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "listen/transcript.hpp"
#include "tests/audio/pulse_server.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace tolvarin::listen {
namespace {

using namespace std::chrono_literals;
using test_support::must;
using Event = stt::SttEvent;

// Each test feeds recognizer events to one processor and looks at two results: the events it
// emitted, kept as JSON in events_, and the rows it stored. Time moves only when a test advances
// clock_, so holds and offsets come out exact.
class TranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::make_temp_dir("tolvarin-transcript");
        // The database gets the same fake clock as the processor, so stored times can be compared
        // with clock_.now_ms().
        db_ = must(db::Db::open(dir_ / "tolvarin.db", clock_));
        conversation_ = must(db_->create_conversation(db::ConversationKind::Listen, "Meeting", std::nullopt,
                                                      std::nullopt)).id;
    }
    void TearDown() override {
        // The processor holds a plain pointer to the database, so it goes first. The database is
        // then closed before its directory is deleted.
        processor_.reset();
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Begins a new session at the current fake time: offsets count from here, plus offset_base. It
    // replaces the earlier processor but leaves events_ and the stored rows alone, so a test that
    // loops over cases clears events_ itself. The returned reference is valid only until the next
    // start().
    TranscriptProcessor& start(bool echo, bool merged = false, std::int64_t offset_base = 0) {
        TranscriptInputs in;
        in.db = db_.get();
        in.conversation_id = conversation_;
        // The callback captures the fixture, and events are turned into JSON here so that tests
        // check the fields a reader of the events would get.
        in.emit = [this](ListenEvent e) { events_.push_back(e.to_json()); };
        in.clock = &clock_;
        in.session_start = clock_.monotonic();
        in.offset_base_ms = offset_base;
        in.echo = echo;
        in.merged = merged;
        // Both level inputs are null unless the test filled history_ or echo_levels_ before
        // calling start(); setting them afterwards does not reach the processor.
        in.level_history = history_;
        in.echo_levels = echo_levels_;
        processor_ = std::make_unique<TranscriptProcessor>(std::move(in));
        return *processor_;
    }

    // The `line` events so far, as "source:text@offset".
    std::vector<std::string> lines() const {
        // Lines come in the order they were emitted, which can differ from the order of their
        // offsets when a line was held.
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e["type"] == "line") {
                out.push_back(e["source"].get<std::string>() + ":" + e["text"].get<std::string>() + "@" +
                              std::to_string(e["offsetMs"].get<std::int64_t>()));
            }
        }
        return out;
    }
    std::vector<json::Value> of_type(const char* type) const {
        std::vector<json::Value> out;
        for (const auto& e : events_) {
            if (e["type"] == type) out.push_back(e);
        }
        return out;
    }
    // Counts rows over the whole conversation, so rows stored by earlier sessions of the same test
    // are included.
    std::size_t stored_rows() {
        return static_cast<std::size_t>(must(db_->transcript_lines(conversation_)).size());
    }

    std::filesystem::path dir_;
    FakeClock clock_{1'767'225'600'000};
    std::unique_ptr<db::Db> db_;
    std::string conversation_;
    std::shared_ptr<LevelHistory> history_;
    std::shared_ptr<EchoLevels> echo_levels_;
    // Declared before processor_, so it is destroyed after it and the emit callback has somewhere
    // to write for as long as the processor exists.
    std::vector<json::Value> events_;
    std::unique_ptr<TranscriptProcessor> processor_;
};

TEST_F(TranscriptTest, SystemLineCountsForEchoUpToExactlySixSeconds) {
    struct Case {
        std::chrono::milliseconds gap;
        std::vector<std::string> expected;
    };
    // Neither event carries a heard span, so the age is measured between the moments the two lines
    // arrived. The limit is inclusive: at 6000 ms the system line still counts, one millisecond
    // later it does not.
    const Case cases[] = {
        {6000ms, {"system:Yes we can@0"}},                        // the mic's "yes" is its echo
        {6001ms, {"system:Yes we can@0", "mic:yes@6001"}},       // too old: stored at once
    };
    for (const auto& c : cases) {
        events_.clear();
        // A new processor has no memory of the previous case's system line, and its session starts
        // now, so both cases expect the system line at offset 0.
        auto& t = start(true);
        t.handle(Event(Event::Committed{"Yes we can", AudioSource::System}));
        clock_.advance(c.gap);
        t.handle(Event(Event::Committed{"yes", AudioSource::Mic}));
        EXPECT_EQ(lines(), c.expected) << c.gap.count();
        EXPECT_EQ(t.held_lines(), 0u);
    }
}

// Only a line the other side's speech in progress may still turn into an echo waits; it keeps
// the offset of when it was heard. A line unrelated to it, or after the other side fell silent,
// is stored at once.
TEST_F(TranscriptTest, OnlyALineThatMayBeAnEchoIsHeld) {
    auto& t = start(true);
    t.handle(Event(Event::Committed{"hello there", AudioSource::System}));
    clock_.advance(1000ms);
    // The system line is only a second old and so still counts, but none of the three words occurs
    // in it. Nothing could turn the line into an echo, so there is no reason to delay it.
    t.handle(Event(Event::Committed{"something else entirely", AudioSource::Mic}));
    EXPECT_EQ(t.held_lines(), 0u) << "the other side spoke, but nothing of it is in the line";
    t.handle(Event(Event::Partial{"shall we ship", AudioSource::System}));
    // Commit comes at 1000 ms into the session, but the speech began 400 ms before that, so the
    // line belongs at 600. "we" and "ship" also occur in the partial, which is enough to hold it.
    t.handle(Event(Event::Committed{"we must ship soon", AudioSource::Mic,
                                    stt::HeardSpan{clock_.monotonic() - 400ms, clock_.monotonic()}}));
    EXPECT_EQ(t.held_lines(), 1u) << "shares a word with speech still being recognised";
    // The hold lasts 1500 ms from the commit. At 1499 ms tick() must leave the line waiting, and
    // at 1500 ms it must store it.
    clock_.advance(1499ms);
    t.tick();
    EXPECT_EQ(t.held_lines(), 1u);
    clock_.advance(1ms);
    t.tick();
    // These are in order of storing, so the held line is last despite its offset of 600. The
    // database below returns rows by offset, which puts it second.
    EXPECT_EQ(lines(), (std::vector<std::string>{"system:hello there@0", "mic:something else entirely@1000",
                                                 "mic:we must ship soon@600"}));
    auto stored = must(db_->transcript_lines(conversation_));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].text, "we must ship soon");  // placed when heard, before the line stored earlier
    // The creation time is when the row was written, 2500 ms into the session, while the offset
    // keeps the time of hearing.
    EXPECT_EQ(stored[1].created_at, clock_.now_ms());

    // Released as soon as the other side's line shows it is no echo.
    t.handle(Event(Event::Partial{"ship it", AudioSource::System}));
    // Both words of the partial are in this line, so it waits. The committed "ship it" then covers
    // only 2 of its 4 words, and the line is released without any tick. It has no heard span, so
    // it keeps the arrival time of 2500.
    t.handle(Event(Event::Committed{"ship it today please", AudioSource::Mic}));
    EXPECT_EQ(t.held_lines(), 1u);
    t.handle(Event(Event::Committed{"ship it", AudioSource::System}));
    EXPECT_EQ(t.held_lines(), 0u);
    EXPECT_EQ(lines().back(), "mic:ship it today please@2500");
}

// Lines sit where their speech was heard, whenever the recognizer commits them: speech held
// during an outage and recognised after it lands at its own time, in its order.
TEST_F(TranscriptTest, LinesArePlacedWhenTheirSpeechWasHeard) {
    // Placement must not depend on echo removal, so the same events run with it off and on and
    // have to give the same lines.
    for (bool echo : {false, true}) {
        events_.clear();
        // With a base of 10 000, speech heard 20 s into the session lands at 30 000 and speech at
        // 22 s at 32 000. The line without a span takes the time of its arrival, 30 s, and lands
        // at 40 000.
        auto& t = start(echo, false, 10'000);
        const auto begin = clock_.monotonic();
        clock_.advance(30s);  // the service came back
        t.handle(Event(Event::Committed{"held first", AudioSource::System, stt::HeardSpan{begin + 20s, begin + 21s}}));
        t.handle(Event(Event::Partial{"held", AudioSource::Mic, stt::HeardSpan{begin + 22s, begin + 22s}}));
        t.handle(Event(Event::Committed{"held second", AudioSource::Mic, stt::HeardSpan{begin + 22s, begin + 23s}}));
        t.handle(Event(Event::Committed{"no audio tied to it", AudioSource::System}));
        // finish() releases whatever the echo pass may still be holding, so the comparison does
        // not depend on the hold time.
        t.finish();
        EXPECT_EQ(lines(), (std::vector<std::string>{"system:held first@30000", "mic:held second@32000",
                                                     "system:no audio tied to it@40000"}))
            << "echo " << echo;
        clock_.advance(1s);
    }
}

TEST_F(TranscriptTest, HeldLineMatchedByALaterSystemLineIsDropped) {
    auto& t = start(true);
    // The partial holds "ship" but not yet "it". Once the whole system line arrives, "ship it" is
    // found in it as an unbroken run, and the held line is discarded at that moment.
    t.handle(Event(Event::Partial{"we will ship", AudioSource::System}));
    t.handle(Event(Event::Committed{"ship it", AudioSource::Mic}));  // 1 of 2 words known: held
    EXPECT_EQ(t.held_lines(), 1u);
    clock_.advance(500ms);
    t.handle(Event(Event::Committed{"we will ship it", AudioSource::System}));
    EXPECT_EQ(t.held_lines(), 0u);
    // Moves well past the 1500 ms hold and ticks, to show that the line was really dropped and
    // does not surface later.
    clock_.advance(2000ms);
    t.tick();
    EXPECT_EQ(lines(), (std::vector<std::string>{"system:we will ship it@500"}));
}

TEST_F(TranscriptTest, EndOfStreamStoresEveryHeldLine) {
    auto& t = start(true);
    // "two more" and "three more" share nothing with the partial and could be stored at once by
    // themselves. They queue behind "one more" because storing them first would swap the order of
    // the user's lines.
    t.handle(Event(Event::Partial{"alpha one", AudioSource::System}));
    // The first shares a word with the speech in progress; the others wait behind it, in order.
    for (const char* text : {"one more", "two more", "three more"}) t.handle(Event(Event::Committed{text, AudioSource::Mic}));
    EXPECT_EQ(t.held_lines(), 3u);
    // No time has passed, so only finish() can have released the lines. All keep offset 0, the
    // moment they were heard.
    t.finish();
    EXPECT_EQ(lines(), (std::vector<std::string>{"mic:one more@0", "mic:two more@0", "mic:three more@0"}));
}

// The microphone's line against the other side's, both placed in time (ms from the other
// side's first word, which it spoke for two seconds): an echo comes back in the same words and
// order while they are spoken or just after; a reply, a repetition or a back-channel comes after
// the other side fell silent, or is no unbroken run of its words.
TEST(EchoOfTheOtherSide, DroppedOnlyWithTheEvidenceAnEchoLeaves) {
    using W = std::vector<std::string>;
    // An hour past the clock's epoch, so that a line placed at -300 ms still has a time after the
    // epoch.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Case {
        const char* name;
        W mic;
        std::optional<int> mic_from;  // none: not placed in time
        W system;
        bool echo;
    };
    // The sequences are chosen for their order. Each word of "seven of clubs" occurs in the cards,
    // yet the cards never have them as one run, while "seven of hearts" is a run and is kept only
    // because it came a second after the speaker stopped.
    const W friday = {"shall", "we", "ship", "it", "on", "friday"};
    const W cards = {"eight", "of", "spades", "four", "of", "clubs", "seven", "of", "hearts"};
    const W heard = {"did", "you", "get", "that", "yes"};
    // The system side spans 0 to 2000 ms. A match starting at 2100 is still taken as an echo and
    // one at 2700 is not, so a short delay past the end is allowed. A start at -300 rules out an
    // echo even with identical words, since an echo cannot come before its source.
    const Case cases[] = {
        {"the sentence heard again half a second later", friday, 500, friday, true},
        {"its last words heard again", {"on", "friday"}, 1900, friday, true},
        {"heard again with a word missed", {"shall", "we", "ship", "friday"}, 400, friday, true},
        {"heard again, not placed in time", friday, std::nullopt, friday, true},
        {"a word of it heard while it is spoken", {"yes"}, 2100, heard, true},
        {"the user spoke first and the far end returned it", {"go", "somewhere", "and", "do", "something"}, -300,
         {"go", "somewhere", "and", "do", "something"}, false},
        {"a short reply a second after", {"seven", "of", "clubs"}, 3000, cards, false},
        {"a short reply, not placed in time", {"seven", "of", "clubs"}, std::nullopt, cards, false},
        {"a repetition after the other side stopped", {"seven", "of", "hearts"}, 3000, cards, false},
        {"a back-channel after the other side stopped", {"yes"}, 2800, heard, false},
        {"okay after the other side stopped", {"okay"}, 2700, {"is", "that", "okay"}, false},
        {"the same words in another order", {"friday", "on", "it", "ship", "we", "shall"}, 500, friday, false},
        {"a long reply sharing words", {"yes", "we", "can", "ship", "it", "next", "week"}, 500, friday, false},
    };
    for (const auto& c : cases) {
        // An empty span means that the line has no place in time; the decision then rests on the
        // words and their order alone.
        SpokenText mic{c.mic, {}};
        // Each placed microphone line is taken to last one second, whatever its words; the cases
        // vary only its start.
        if (c.mic_from) mic.heard = {at(*c.mic_from), at(*c.mic_from + 1000)};
        SpokenText system{c.system, {at(0), at(2000)}};
        EXPECT_EQ(is_echo_of(mic, system), c.echo) << c.name;
    }
}

// The same through the transcript: the far end's return of the user's words keeps the user's
// line; the user's line heard on the microphone after the other side said it is dropped.
TEST_F(TranscriptTest, TheEarlierSpeechIsTheOriginal) {
    auto& t = start(true);
    const auto t0 = clock_.monotonic();
    clock_.advance(2000ms);
    // The system's speech begins 300 ms after the user's. Although the words match, the microphone
    // line is the earlier one and must be stored without waiting.
    t.handle(Event(Event::Partial{"go somewhere", AudioSource::System, stt::HeardSpan{t0 + 300ms, t0 + 900ms}}));
    t.handle(Event(Event::Committed{"Go somewhere and do something.", AudioSource::Mic,
                                    stt::HeardSpan{t0, t0 + 1500ms}}));
    EXPECT_EQ(t.held_lines(), 0u) << "said before the other side: no echo to wait for";
    clock_.advance(500ms);
    t.handle(Event(Event::Committed{"Go somewhere and do something.", AudioSource::System,
                                    stt::HeardSpan{t0 + 300ms, t0 + 1800ms}}));
    clock_.advance(3000ms);
    t.handle(Event(Event::Committed{"Shall we ship it on Friday?", AudioSource::System,
                                    stt::HeardSpan{t0 + 3000ms, t0 + 4500ms}}));
    // Here the order is reversed: the microphone starts at 3500, 500 ms after the system's 3000
    // and before the system ends at 4500, so the same words are an echo and leave no line.
    t.handle(Event(Event::Committed{"Shall we ship it on Friday?", AudioSource::Mic,
                                    stt::HeardSpan{t0 + 3500ms, t0 + 5000ms}}));
    t.finish();
    EXPECT_EQ(lines(), (std::vector<std::string>{"mic:Go somewhere and do something.@0",
                                                 "system:Go somewhere and do something.@300",
                                                 "system:Shall we ship it on Friday?@3000"}));
}

// With two streams, recognition is back only once both are: the other side may still be cut off.
TEST_F(TranscriptTest, RecognitionIsBackOnlyWhenEveryStreamIs) {
    auto& t = start(true);
    const std::string lost(stt::kConnectionLostText), back(stt::kConnectionBackText);
    // Collects only the message texts, so the test compares which notices were passed on and in
    // what order.
    auto notices = [&] {
        std::vector<std::string> out;
        for (const auto& e : of_type("notice")) out.push_back(e["message"].get<std::string>());
        return out;
    };
    t.handle(Event(Event::Notice{lost, AudioSource::Mic}));
    t.handle(Event(Event::Notice{lost, AudioSource::System}));
    // The microphone's recovery is swallowed because the system stream is still down. The single
    // notice goes out when the second stream returns, while each loss was reported as it came.
    t.handle(Event(Event::Notice{back, AudioSource::Mic}));
    EXPECT_EQ(notices(), (std::vector<std::string>{lost, lost}));
    t.handle(Event(Event::Notice{back, AudioSource::System}));
    EXPECT_EQ(notices(), (std::vector<std::string>{lost, lost, back}));
}

TEST_F(TranscriptTest, TagOnlyTextStoresNothingButClearsThePartial) {
    auto& t = start(false);
    // Cleaning leaves an empty text, so there is nothing to store. The empty partial is still
    // needed, because otherwise a reader would keep showing the last unfinished words of that
    // source.
    t.handle(Event(Event::Committed{"[music]", AudioSource::System}));
    EXPECT_EQ(stored_rows(), 0u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(json::compact(events_[0]), R"({"type":"partial","source":"system","text":""})");
}

TEST_F(TranscriptTest, MergedLinesGoToTheLouderSideAndTiesToSystem) {
    // The history has to exist before start(), which passes it on to the processor.
    history_ = std::make_shared<LevelHistory>();
    auto& t = start(false, true);
    const std::int64_t now = clock_.now_ms();
    // In merged mode the events arrive marked System, and the levels decide who spoke. Equal
    // levels of 4 and 4 give the line to System.
    history_->append(now - 500, 4, 4);  // tie within the partial's window
    t.handle(Event(Event::Partial{"hi", AudioSource::System}));
    t.handle(Event(Event::Committed{"hi", AudioSource::System}));
    // This entry brings the microphone ahead within the last five seconds: 4 and 9 against 4 and
    // 1. So "me" is stored as the microphone's line although its event says System.
    history_->append(now - 200, 9, 1);
    t.handle(Event(Event::Committed{"me", AudioSource::System}));  // no partial: the last 5 s
    EXPECT_EQ(lines(), (std::vector<std::string>{"system:hi@0", "mic:me@0"}));
    // The merged partial went to System, clearing Mic first.
    auto partials = of_type("partial");
    // At least two, since the commits may add clearing partials of their own; only the first two
    // are checked.
    ASSERT_GE(partials.size(), 2u);
    EXPECT_EQ(json::compact(partials[0]), R"({"type":"partial","source":"mic","text":""})");
    EXPECT_EQ(json::compact(partials[1]), R"({"type":"partial","source":"system","text":"hi"})");
}

TEST_F(TranscriptTest, SkippedAudioNoticeRoundsSecondsUp) {
    struct Case {
        std::uint64_t ms;
        AudioSource source;
        bool merged;
        const char* text;
    };
    // Part of a second counts as a whole one, so 1 ms gives 1 s and 1001 ms gives 2 s, while
    // exactly 1000 ms stays at 1 s. In merged mode the text names neither side, whatever source
    // the event carries.
    const Case cases[] = {
        {0, AudioSource::Mic, false, "The connection was down too long: 0 s of your speech were skipped."},
        {1, AudioSource::Mic, false, "The connection was down too long: 1 s of your speech were skipped."},
        {1000, AudioSource::System, false, "The connection was down too long: 1 s of their speech were skipped."},
        {1001, AudioSource::System, false, "The connection was down too long: 2 s of their speech were skipped."},
        {2500, AudioSource::System, true, "The connection was down too long: 3 s of speech were skipped."},
    };
    for (const auto& c : cases) {
        events_.clear();
        // Whether the streams are merged is fixed when a processor is made, so each case starts
        // its own.
        start(false, c.merged).handle(Event(Event::Skipped{c.ms, c.source}));
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0]["message"], c.text);
        EXPECT_EQ(events_[0]["fatal"], false);
    }
}

TEST_F(TranscriptTest, DoubtfulWordsGoToTheNewestEqualLineOrWaitForIt) {
    auto& t = start(false);
    // Two lines with the same text make the target ambiguous. The doubtful words must go to the
    // later one, both in the emitted event, matched by line id, and in the stored row.
    t.handle(Event(Event::Committed{"same text", AudioSource::Mic}));
    t.handle(Event(Event::Committed{"same text", AudioSource::Mic}));
    t.handle(Event(Event::Words{"same text", {"text"}, AudioSource::Mic}));
    auto line_events = of_type("line");
    auto doubts = of_type("doubt");
    ASSERT_EQ(line_events.size(), 2u);
    ASSERT_EQ(doubts.size(), 1u);
    EXPECT_EQ(doubts[0]["lineId"], line_events[1]["id"]);
    auto rows = must(db_->transcript_lines(conversation_));
    EXPECT_TRUE(rows[0].doubtful.empty());
    EXPECT_EQ(rows[1].doubtful, std::vector<std::string>{"text"});

    // Words first: the line event already carries them.
    t.handle(Event(Event::Words{"[noise] later words", {"later"}, AudioSource::System}));
    t.handle(Event(Event::Committed{"later words", AudioSource::System}));
    line_events = of_type("line");
    ASSERT_EQ(line_events.size(), 3u);
    EXPECT_EQ(json::compact(line_events[2]["doubtful"]), R"(["later"])");
}

TEST_F(TranscriptTest, ALineIsStoredWholeOrNotAtAll) {
    // Storing a line also updates the conversation's updated_at. The trigger makes that second
    // write fail, so the row can be absent only if the insert is undone with it. No line event may
    // be emitted either, or a reader would show a line that was not kept.
    must(db_->with_conn([](db::Connection& conn) {
        return conn.execute_batch(
            "CREATE TRIGGER refuse_touch BEFORE UPDATE OF updated_at ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }));
    auto& t = start(false);
    t.handle(Event(Event::Committed{"lost line", AudioSource::Mic}));
    EXPECT_EQ(stored_rows(), 0u);
    EXPECT_TRUE(of_type("line").empty());
}

// A committed line holding NUL is stored and shown whole (NUL as U+FFFD, as every stored text has
// it); a line past its limit is refused and stores nothing.
TEST_F(TranscriptTest, ALineWithNulIsStoredWholeAndAnOversizedOneNotAtAll) {
    auto& t = start(false);
    // The length is given explicitly because a string built from the literal alone would end at
    // the NUL. The count is 3 + 1 + 3 + 1 + 17 = 25.
    t.handle(Event(Event::Committed{std::string("ctl\0nul\x01 rest of the line", 25), AudioSource::System}));
    // U+FFFD takes three bytes in UTF-8, so the stored text has 27 bytes but still 25 characters.
    const std::string stored = "ctl\xEF\xBF\xBDnul\x01 rest of the line";
    auto rows = must(db_->transcript_lines(conversation_));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, stored);
    EXPECT_EQ(must(db_->transcript_text(conversation_)), "[00:00] Them: " + stored);
    ASSERT_EQ(of_type("line").size(), 1u);
    EXPECT_EQ(of_type("line")[0]["text"], stored);  // the live line reads as the stored one
    // SQLite's length() counts characters and stops at a NUL, so 25 shows that no NUL is left to
    // cut the text short.
    std::int64_t chars = must(db_->with_conn([&](db::Connection& conn) {
        return conn.query_row("SELECT length(text) FROM transcript_lines", [](const db::Row& r) { return r.int64(0); });
    }));
    EXPECT_EQ(chars, 25);

    // One byte over the limit. Through the processor this leaves neither a row nor a line event;
    // the direct insert below shows the error text.
    t.handle(Event(Event::Committed{std::string(256 * 1024 + 1, 'w'), AudioSource::System}));
    EXPECT_EQ(stored_rows(), 1u);
    EXPECT_EQ(of_type("line").size(), 1u);
    auto refused = insert_transcript_line(*db_, conversation_, AudioSource::Mic, std::string(256 * 1024 + 1, 'w'), 0,
                                          clock_.now_ms());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "The transcript line is too long to store (over 256 KB).");
    EXPECT_EQ(stored_rows(), 1u);
}

// Speech spoken by espeak-ng, as 16 kHz samples.
std::vector<float> spoken(const std::string& name, const std::string& text) {
    const auto wav = audio::testing::make_fixture(name + ".wav", {"espeak-ng", "-w", "{}", text});
    const auto raw = audio::testing::make_fixture(
        name + ".raw", {"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "{}"});
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    std::int16_t sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) out.push_back(float(sample) / 32768.0f);
    return out;
}

// What the capture side sees of a few seconds of a call, and what the recognizer made of each
// side: the microphone's line is dropped only when its level followed the far end's.
TEST_F(TranscriptTest, AMicrophoneLineWhoseLevelOnlyFollowsTheFarEndIsAnEcho) {
    const std::string their_text = "Shall we ship the release on Friday, or wait for the last review?";
    const std::string my_text = "I think it works if the tests pass tonight.";
    const auto theirs = spoken("their-sentence", their_text);
    const auto mine = spoken("my-sentence", my_text);
    // At least one second of speech on each side; this also stops the test early if a fixture came
    // out empty.
    ASSERT_GT(theirs.size(), 16'000u);
    ASSERT_GT(mine.size(), 16'000u);
    // The far end's sentence starts at second 1.0, so this is when it ends. Replies meant to
    // follow it are placed relative to this, as the length of the spoken sentence is not fixed.
    const double their_end = 1.0 + double(theirs.size()) / 16'000;

    // One piece of speech laid into a stream: which samples, from which second, and at what
    // amplitude.
    struct Sound {
        const std::vector<float>* speech;
        double at_s;
        float gain;
    };
    struct Case {
        const char* name;
        std::vector<Sound> far, near;
        const std::string* far_words;  // the other side's line, if it said one
        std::string near_words;        // what the recognizer made of the microphone
        double line_from_s;            // where the microphone's line begins to be heard
        bool far_captured;
        bool echo;
        // The other side's first words came as a partial before the microphone's line, its
        // whole line after it.
        bool far_partial_first = false;
    };
    // Decibels as amplitude factors: 10^(-6/20) is about 0.501 and 10^(-10/20) about 0.316.
    const float db6 = 0.501f, db10 = 0.316f;
    // Stands for a garbled recognition of the echo. Only "on" also occurs in the far end's
    // sentence, so word matching cannot drop this line and the levels have to.
    const std::string residue = "You get me a ball and so on.";
    const Case cases[] = {
        {"echo at -6 dB, 0.25 s", {{&theirs, 1.0, 1}}, {{&theirs, 1.25, db6}}, &their_text, residue, 0, true, true},
        {"echo at -6 dB, 0.5 s", {{&theirs, 1.0, 1}}, {{&theirs, 1.5, db6}}, &their_text, residue, 0, true, true},
        {"echo at -10 dB, 0.25 s", {{&theirs, 1.0, 1}}, {{&theirs, 1.25, db10}}, &their_text, residue, 0, true, true},
        {"echo at -10 dB, 0.5 s", {{&theirs, 1.0, 1}}, {{&theirs, 1.5, db10}}, &their_text, residue, 0, true, true},
        {"the echo, the other side not yet recognised", {{&theirs, 1.0, 1}}, {{&theirs, 1.3, db6}}, nullptr, residue, 0,
         true, true},
        {"a reply after the other side, its echo before it",
         {{&theirs, 1.0, 1}}, {{&theirs, 1.3, db6}, {&mine, their_end + 1.2, 1}}, &their_text, my_text,
         their_end + 1.0, true, false},
        {"a reply over the other side's speech",
         {{&theirs, 1.0, 1}}, {{&theirs, 1.3, db6}, {&mine, 2.0, 1}}, &their_text, my_text, 0, true, false},
        {"a quiet reply over the other side's speech",
         {{&theirs, 1.0, 1}}, {{&theirs, 1.3, db6}, {&mine, 2.0, db6}}, &their_text, my_text, 0, true, false},
        {"the user's line returned by the far end and heard again",
         {{&mine, 1.6, 1}}, {{&mine, 1.0, 1}, {&mine, 1.9, db6}}, &my_text, my_text, 0, true, false},
        {"no far end: the other side silent", {}, {{&mine, 1.0, db10}}, nullptr, my_text, 0, true, false},
        {"no far end: nothing captured of it", {}, {{&theirs, 1.25, db6}}, nullptr, residue, 0, false, false},
        // Words alone cannot tell these apart: the levels can.
        {"an echo in the other side's own words", {{&theirs, 1.0, 1}}, {{&theirs, 1.25, db6}}, &their_text, their_text,
         0, true, true},
        {"an echo in the other side's own words, held until its line", {{&theirs, 1.0, 1}}, {{&theirs, 1.25, db6}},
         &their_text, their_text, 0, true, true, true},
        {"the user saying the other side's words over them, no echo path", {{&theirs, 1.0, 1}}, {{&mine, 1.2, 1}},
         &their_text, their_text, 0, true, false},
        {"the same, the line waiting for the other side's", {{&theirs, 1.0, 1}}, {{&mine, 1.2, 1}}, &their_text,
         their_text, 0, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        // Fresh levels for each case, so the echo path learnt from one case cannot influence the
        // next. They are filled before start() passes them on.
        echo_levels_ = std::make_shared<EchoLevels>();
        constexpr std::size_t kTotal = 16'000 * 10;
        std::vector<float> far(kTotal), near(kTotal);
        // Adds the samples instead of replacing them, so an echo and a reply can overlap as they
        // would in a real microphone. Speech running past the ten seconds is cut off.
        auto place = [](std::vector<float>& into, const std::vector<Sound>& sounds) {
            for (const auto& sound : sounds) {
                const auto at = static_cast<std::size_t>(sound.at_s * 16'000);
                for (std::size_t i = 0; i < sound.speech->size() && at + i < into.size(); ++i)
                    into[at + i] += sound.gain * (*sound.speech)[i];
            }
        };
        place(far, c.far);
        place(near, c.near);
        // 10 ms frames as captured; the recognizer's clock runs 100 ms behind the capture's.
        const auto t0 = clock_.monotonic();
        // Turns a sample index into a time: 160 samples are 10 000 microseconds.
        auto at = [&](std::size_t sample) { return t0 + std::chrono::microseconds(sample * 1'000'000 / 16'000); };
        std::optional<std::size_t> near_from, near_until, far_from, far_until;
        // Inside this loop the name start is the frame's first sample and hides the fixture's
        // method, which is called again further down.
        for (std::size_t start = 0; start < kTotal; start += 160) {
            float e_near = 0, e_far = 0;
            for (std::size_t i = start; i < start + 160; ++i) {
                e_near += near[i] * near[i];
                e_far += far[i] * far[i];
            }
            // Energies are sums of squares over the frame, and each frame is stamped with the time
            // of its end.
            echo_levels_->note_near(at(start + 160), e_near, e_near, 160);
            // When the far end is not captured there are no far frames at all, which is a
            // different input from frames of silence.
            if (c.far_captured) echo_levels_->note_far(at(start + 160), e_far, 160);
            // A frame counts as heard from a root mean square of 0.01. line_from_s skips earlier
            // sound, so that a reply's span does not begin at the echo heard before it.
            if (std::sqrt(e_near / 160) >= 0.01f && start >= c.line_from_s * 16'000) {
                if (!near_from) near_from = start;
                near_until = start + 160;
            }
            if (std::sqrt(e_far / 160) >= 0.01f) {
                if (!far_from) far_from = start;
                far_until = start + 160;
            }
        }
        ASSERT_TRUE(near_from.has_value());
        // Goes past the ten seconds of audio, so that each heard span lies in the past when its
        // event is handled. The session starts only after that, which is why the offsets are left
        // out of the comparison below.
        clock_.advance(12s);
        auto& t = start(true);
        std::vector<std::string> expected;
        // Sends the far end's whole line and adds it to the expected ones in the same step, so the
        // expected order follows the order of the calls.
        auto their_line = [&] {
            ASSERT_TRUE(far_from.has_value());
            t.handle(Event(Event::Committed{*c.far_words, AudioSource::System,
                                            stt::HeardSpan{at(*far_from) + 100ms, at(*far_until) + 100ms}}));
            expected.push_back("system:" + *c.far_words);
        };
        // With only a partial known, the microphone's line is judged before the far end's full
        // words exist; the full line follows after it.
        if (c.far_partial_first) {
            ASSERT_TRUE(far_from.has_value());
            t.handle(Event(Event::Partial{"Shall we ship", AudioSource::System,
                                          stt::HeardSpan{at(*far_from) + 100ms, at(*far_until) + 100ms}}));
        } else if (c.far_words) {
            their_line();
        }
        t.handle(Event(Event::Committed{c.near_words, AudioSource::Mic,
                                        stt::HeardSpan{at(*near_from) + 100ms, at(*near_until) + 100ms}}));
        // Added before the far end's late line, so in the partial-first cases a kept microphone
        // line is expected ahead of the system's.
        if (!c.echo) expected.push_back("mic:" + c.near_words);
        if (c.far_partial_first) their_line();
        std::vector<std::string> stored;
        for (const auto& line : lines()) stored.push_back(line.substr(0, line.find('@')));
        EXPECT_EQ(stored, expected);
        // Neither tick() nor finish() was called, so each line must have been settled by the
        // events alone.
        EXPECT_EQ(t.held_lines(), 0u);
    }
}

TEST_F(TranscriptTest, ContinuedConversationPlacesNewLinesAfterOldOnes) {
    // Stands for a line from an earlier session, 90 seconds into the conversation.
    auto old = must(insert_transcript_line(*db_, conversation_, AudioSource::Mic, "earlier", 90'000, clock_.now_ms()));
    (void)old;
    // The last stored offset becomes the base of the new session, so a line arriving 2000 ms into
    // it lands at 92 000, behind the old one. A conversation with no lines gives 0 and not an
    // error.
    const std::int64_t base = must(last_offset_ms(*db_, conversation_));
    EXPECT_EQ(base, 90'000);
    auto& t = start(false, false, base);
    clock_.advance(2000ms);
    t.handle(Event(Event::Committed{"later", AudioSource::Mic}));
    auto rows = must(db_->transcript_lines(conversation_));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, "later");
    EXPECT_EQ(rows[1].offset_ms, 92'000);
    EXPECT_EQ(must(last_offset_ms(*db_, "no-such-conversation")), 0);
}


// A microphone line that begins with the far end's sentence heard again and goes on with the
// user's reply, timed word by word: the reply's words are stored, placed where the reply began;
// without a reply after the far end's speech the line is the echo alone and dropped.
TEST_F(TranscriptTest, AReplyAfterAnEchoInOneLineKeepsItsWords) {
    auto& t = start(true);
    const auto t0 = clock_.monotonic();
    // Builds a word lasting 250 ms at a given distance from the session's start.
    auto word = [&](const char* text, std::chrono::milliseconds from) {
        return stt::TimedWord{text, t0 + from, t0 + from + 250ms};
    };
    // The far end's last word runs from 1750 to 2000 ms, so its timed words end exactly where its
    // span does.
    t.handle(Event(Event::Committed{"Shall we ship it on Friday", AudioSource::System, stt::HeardSpan{t0, t0 + 2000ms},
                                    {word("Shall", 0ms), word("we", 300ms), word("ship", 600ms), word("it", 900ms),
                                     word("on", 1200ms), word("Friday", 1750ms)}}));
    // Later than the last reply word, which ends at 3650 ms, yet the far end's line stays recent
    // enough to be compared in both cases.
    clock_.advance(4000ms);
    struct Case {
        const char* name;
        std::vector<stt::TimedWord> words;
        std::vector<std::string> expected;
    };
    // The first six words repeat the far end's with a delay of 300 ms. In the first case "yes"
    // starts at 2800, 800 ms after the far end stopped, and the line is cut there. The second
    // "Friday" is kept although the far end said it too, because it belongs to the reply.
    const Case cases[] = {
        {"echo, then the reply 0.8 s after the far end",
         {word("shall", 300ms), word("we", 600ms), word("ship", 900ms), word("it", 1200ms), word("on", 1500ms),
          word("Friday", 2050ms), word("yes", 2800ms), word("Friday", 3100ms), word("works", 3400ms)},
         {"mic:yes Friday works@2800"}},
        {"the echo alone",
         {word("shall", 300ms), word("we", 600ms), word("ship", 900ms), word("it", 1200ms), word("on", 1500ms),
          word("Friday", 2050ms)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes only the microphone's line events, so each case sees its own result. The
        // processor is kept, as it must still remember the far end's line.
        events_.erase(std::remove_if(events_.begin(), events_.end(),
                                     [](const json::Value& e) { return e["type"] == "line" && e["source"] == "mic"; }),
                      events_.end());
        std::string text;
        for (const auto& w : c.words) text += (text.empty() ? "" : " ") + w.text;
        // The span covers the echo and the reply together, so the expected offset of 2800 can come
        // only from the timing of the single words.
        t.handle(Event(Event::Committed{text, AudioSource::Mic,
                                        stt::HeardSpan{c.words.front().from, c.words.back().until}, c.words}));
        std::vector<std::string> mic;
        for (const auto& line : lines())
            if (line.rfind("mic:", 0) == 0) mic.push_back(line);
        EXPECT_EQ(mic, c.expected);
    }
}

// A stream's line whose placement came out earlier than its previous line's (no timings, a
// misjudged onset) is put at the previous line's offset, never before it.
TEST_F(TranscriptTest, ALineIsNeverPlacedBeforeThePreviousLineOfItsStream) {
    auto& t = start(true);
    const auto t0 = clock_.monotonic();
    clock_.advance(5000ms);
    // The next system line claims to start at 1000 ms, before this one's 3000, and is therefore
    // moved up to 3000. The microphone line stays at 500: it is compared only with its own stream,
    // where nothing came before it.
    t.handle(Event(Event::Committed{"first words", AudioSource::System, stt::HeardSpan{t0 + 3000ms, t0 + 4000ms}}));
    t.handle(Event(Event::Committed{"second words", AudioSource::System, stt::HeardSpan{t0 + 1000ms, t0 + 2000ms}}));
    t.handle(Event(Event::Committed{"my words", AudioSource::Mic, stt::HeardSpan{t0 + 500ms, t0 + 900ms}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"system:first words@3000", "system:second words@3000",
                                                 "mic:my words@500"}));
}

}  // namespace
}  // namespace tolvarin::listen
