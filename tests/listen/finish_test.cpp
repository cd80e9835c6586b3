// After a meeting: the finishing task's order and failure table, the short-meeting decision,
// speaker labels against loopback batch and cloud services, and the recording commands.
#include "core/log.hpp"
#include "keychain/keychain.hpp"
#include "listen/manager.hpp"
#include "listen/speakers.hpp"
#include "net/http.hpp"
#include "runtime/asio.hpp"
#include "stt/endpoint.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/tolvarin_server.hpp"
#include "tests/support/recording_page.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace tolvarin::listen {
namespace {

namespace fs = std::filesystem;
using commands::testing::CommandsTest;
using test_support::must;
using Anchor = MeetingAudioBuffer::Anchor;

// A line whose speech began `offset_ms` into the session and that was made at `created_at`.
db::TranscriptLine line(std::string id, AudioSource source, std::int64_t created_at, std::int64_t offset_ms = 0) {
    db::TranscriptLine l;
    l.id = std::move(id);
    l.source = source;
    l.created_at = created_at;
    l.offset_ms = offset_ms;
    return l;
}

TEST(SpeakerNumbers, WindowsTiesAndTheTwoSpeakerRule) {
    // An anchor pairs a sample position with a wall-clock time in ms, at 16,000 samples a second.
    // The first second of audio ends at 11,000, and the pause up to 20,000 takes up no samples.
    const std::vector<Anchor> anchors = {{0, 10'000}, {16'000, 20'000}};  // a 9 s pause after 1 s
    // 0.5 s is sample 8,000, 500 ms after the first anchor: 10,500. 1.5 s is sample 24,000, which
    // is 8,000 past the second anchor and counts from there: 20,000 + 500.
    EXPECT_EQ(word_wall_ms(0.5, anchors), 10'500);
    EXPECT_EQ(word_wall_ms(1.5, anchors), 20'500);
    // A negative or NaN time is taken as the start of the audio, not carried back to 7,000.
    EXPECT_EQ(word_wall_ms(-3, anchors), 10'000);
    EXPECT_EQ(word_wall_ms(std::nan(""), anchors), 10'000);
    EXPECT_EQ(word_wall_ms(1.0, {}), 0);
    // Sample 8,000 lies 8,000 samples before the single anchor, so 500 ms come off its time.
    EXPECT_EQ(word_wall_ms(0.5, {{16'000, 20'000}}), 19'500);  // before the first anchor: the first

    // Lines begin at 10.3, 20.3, 20.9 and 21.9 s on the wall clock and are made later; the
    // session started at 10 s.
    const std::vector<db::TranscriptLine> lines = {
        line("old", AudioSource::System, 5'000),  // an earlier session: untouched
        line("a", AudioSource::System, 11'600, 300), line("me", AudioSource::Mic, 11'700, 400),
        line("b", AudioSource::System, 21'400, 10'300), line("c", AudioSource::System, 21'950, 10'900),
        line("d", AudioSource::System, 22'000, 11'900)};
    struct Case {
        const char* name;
        std::vector<DiarizedWord> words;
        std::vector<std::pair<std::string, std::int64_t>> numbers;
    };
    // A line's window runs from its speech start to the next line's, and the speaker with the most
    // words in it wins. In the ties case, a takes 10,200, 10,600 and 20,200 (s0 twice, s1 once), b
    // takes 20,500 and 20,800, c takes 21,000, and d takes the three words at 22,000, two of them
    // s0. The two s1 words at 23,000 would turn d to s1 if they counted.
    const std::vector<Case> cases = {
        {"one voice labels nothing", {{0.2, "s0"}, {1.5, "s0"}, {1.7, "s0"}}, {}},
        // b's window holds s0 then s1 once each: the later first word wins. A word exactly at
        // the last line's creation time is that line's; words after it are not counted.
        {"ties go to the later speaker",
         {{0.2, "s0"}, {0.6, "s0"}, {1.2, "s1"}, {1.5, "s0"}, {1.8, "s1"}, {2.0, "s1"}, {3.0, "s0"}, {3.0, "s1"},
          {3.0, "s0"}, {4.0, "s1"}, {4.0, "s1"}},
         {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 1}}},
        {"words before the first line count for it", {{0.0, "x"}, {0.0, "x"}, {1.5, "y"}}, {{"a", 1}, {"b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = assign_speakers(c.words, anchors, lines, 10'000);
        // The kept count covers a, b, c and d even when nothing is numbered. old was made before
        // the session start and me comes from the microphone, so neither counts nor takes a
        // number.
        EXPECT_EQ(got.kept, 4u);
        EXPECT_EQ(got.numbers, c.numbers);
    }
}

// A two-voice answer ("one" 0.2-0.6 s by spk_a, a spacing, "two" 4.0-4.5 s by spk_b, "three"
// without a speaker) against the other side's lines of a short meeting that started at 1,000,000:
// the words are timed from the start of the kept audio, which the anchors put on the wall clock.
TEST(SpeakerNumbers, TwoVoicesOnTheWallClockOfTheAudio) {
    // A word's time is the middle of its start and end: "one" sits at 0.4 s and "two" at 4.25 s.
    // The spacing entry is dropped although it names spk_c, and "three" is dropped for want of a
    // speaker.
    const auto words = must(read_diarized_words(
        R"({"language_code":"eng","text":"one two three","words":[)"
        R"({"text":"one","start":0.2,"end":0.6,"type":"word","speaker_id":"spk_a"},)"
        R"({"text":" ","start":1.0,"end":1.1,"type":"spacing","speaker_id":"spk_c"},)"
        R"({"text":"two","start":4.0,"end":4.5,"type":"word","speaker_id":"spk_b"},)"
        R"({"text":"three","start":4.6,"end":4.9,"type":"word"}]})"));
    constexpr std::int64_t start = 1'000'000;
    struct Case {
        const char* name;
        std::vector<Anchor> anchors;
        std::int64_t first_start, second_start;  // where each line's speech began, ms after the start
        std::int64_t first_made, second_made;    // when each line was made
        std::vector<std::int64_t> numbers;       // of the two lines; empty: none labelled
    };
    // Audio from start + 100 puts the words at 500 and 4,350 ms after the start; audio a second
    // late gives 1,400 and 5,250, and audio from 2.6 s gives 3,000 and 6,850. After the pause,
    // "two" is sample 68,000, which is 52,000 past the second anchor: 3,100 + 3,250 = 6,350. Where
    // the last line is made at 4,300, the word at 4,350 is too late, so one voice is left and
    // nothing is labelled.
    const std::vector<Case> cases = {
        {"audio from the start", {{0, start + 100}}, 300, 4'200, 2'500, 7'000, {1, 2}},
        {"audio a second late", {{0, start + 1'000}}, 1'200, 5'000, 2'500, 7'000, {1, 2}},
        // Paused from 1 s to 3 s: the audio holds no gap, the second anchor marks it. "two" is
        // 6.35 s after the start on the wall clock.
        {"paused for two seconds", {{0, start + 100}, {16'000, start + 3'100}}, 300, 6'000, 5'000, 9'000, {1, 2}},
        // A slow recognizer made the first line only after "two" was spoken: each word still
        // belongs to the line whose speech it is.
        {"lines made long after their speech", {{0, start + 100}}, 300, 4'200, 4'500, 8'000, {1, 2}},
        // Both words before the second line's speech: one line, one speaker: nothing labelled.
        {"both words in the first line", {{0, start + 100}}, 300, 7'000, 5'000, 9'000, {}},
        {"a word after the last line was made is not counted", {{0, start + 100}}, 300, 4'000, 2'500, 4'300, {}},
        // The other side's audio began 2.6 s after the start (a sound server still waking up).
        {"the other side heard only from 2.6 s", {{0, start + 2'600}}, 2'700, 6'500, 5'000, 9'000, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "mine" begins 1 ms after "first" and would cut its window short if microphone lines took
        // part: in the first case the word at 500 would fall to "mine". Windows run between lines
        // of the other side.
        const std::vector<db::TranscriptLine> lines = {
            line("first", AudioSource::System, start + c.first_made, c.first_start),
            line("mine", AudioSource::Mic, start + c.first_made + 1, c.first_start + 1),
            line("second", AudioSource::System, start + c.second_made, c.second_start)};
        auto got = assign_speakers(words, c.anchors, lines, start);
        EXPECT_EQ(got.kept, 2u);
        std::vector<std::pair<std::string, std::int64_t>> expected;
        if (!c.numbers.empty()) expected = {{"first", c.numbers[0]}, {"second", c.numbers[1]}};
        EXPECT_EQ(got.numbers, expected);
    }
}

TEST(DiarizedWords, OnlySpokenWordsWithASpeakerAndStrictNumbers) {
    auto words = must(read_diarized_words(
        R"({"text":"x","words":[{"type":"word","start":1,"end":2,"speaker_id":"a"},{"type":"Word","speaker_id":"a"},)"
        R"({"type":"spacing","speaker_id":"a"},{"speaker_id":"a"},{"type":"word","speaker_id":null},)"
        R"({"type":"word","start":0.5,"speaker_id":"b","text":"hi"}]})"));
    // The first word's middle is (1 + 2) / 2 = 1.5. The last one has no end, which counts as 0,
    // giving (0.5 + 0) / 2 = 0.25. The entries with type Word, type spacing, no type or a null
    // speaker are dropped.
    EXPECT_EQ(words, (std::vector<DiarizedWord>{{1.5, "a"}, {0.25, "b"}}));
    EXPECT_TRUE(must(read_diarized_words(R"({"language":"en"})")).empty());
    // A missing number is accepted, but a null or a string in its place is an error, as is text
    // that is not JSON. The answer is refused as a whole instead of losing one word.
    for (const char* bad : {R"({"words":[{"type":"word","start":null,"speaker_id":"a"}]})", "not json",
                            R"({"words":[{"type":"word","end":"1","speaker_id":"a"}]})"}) {
        auto failed = read_diarized_words(bad);
        ASSERT_FALSE(failed.ok()) << bad;
        EXPECT_EQ(failed.error().kind(), AppError::Kind::Json) << bad;
    }
}

TEST(DiarizedWords, MuLawWavHeader) {
    const std::vector<std::uint8_t> audio = {0xFF, 0x7F, 0x00};
    std::string wav = write_wav_header(audio);
    // The RIFF size 41 is the whole 49 bytes less the first 8. The fmt chunk has 18 bytes: format
    // 7 for mu-law, one channel, 0x3E80 = 16,000 samples and bytes a second, 1 byte a frame, 8
    // bits and an empty extension. The data size is 3 and the samples follow, so the result is a
    // complete file and not a bare header.
    const std::uint8_t expected[] = {'R', 'I', 'F', 'F', 41, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     18, 0, 0, 0, 7, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3E, 0, 0,
                                     1, 0, 8, 0, 0, 0, 'd', 'a', 't', 'a', 3, 0, 0, 0, 0xFF, 0x7F, 0x00};
    EXPECT_EQ(wav, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// Runs the finishing work against a database and real files, with the speech service played by
// batch_ and the hand-over recorded in handed_over_ instead of carried out. A test can then check
// what was stored, shown to the page, logged and passed on.
class FinishTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        log::init({dir_ / "logs", false});
        page_ = std::make_shared<test_support::RecordingPage>("overlay");
        app_->add_page(page_);
        app_->services().speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(must(stt::SpeechServiceEndpoint::rebased(batch_.url())));
        ListenEnv env = app_listen_env(app_->services());
        // The callback may run on a runtime thread while the test thread reads or waits, so it
        // takes m_ and wakes cv_. It must be set before env is moved into the manager.
        env.hand_over = [this](const std::string& id, bool summary) {
            std::lock_guard lock(m_);
            handed_over_.push_back(id + (summary ? " notes" : " upload"));
            cv_.notify_all();
        };
        manager_ = std::make_shared<ListenManager>(std::move(env));
        app_->services().listening = manager_;
        conversation_ = must(db_->create_conversation(db::ConversationKind::Listen, "Meeting", std::nullopt, std::nullopt)).id;
        folder_ = dir_ / "recordings";
    }
    void TearDown() override {
        log::init({{}, true});
        CommandsTest::TearDown();
    }
    std::string log_text() {
        log::init({dir_ / "logs", false});
        return test_support::read_file(dir_ / "logs" / log::kFileName);
    }
    // Runs the finishing task to its end.
    void finish(FinishRequest request) {
        // The manager and request are parameters and not captures: parameters are kept in the
        // coroutine's frame, while captures would die with the temporary lambda at the end of this
        // statement. recv then blocks the test thread until the task has ended, so callers can
        // check its results at once.
        auto done = runtime::co_spawn_with_result(*runtime_, [](std::shared_ptr<ListenManager> manager, FinishRequest r) -> boost::asio::awaitable<bool> {
            co_await finish_meeting_task(std::move(manager), std::move(r));
            co_return true;
        }(manager_, std::move(request)));
        ASSERT_TRUE(done.recv().ok());
    }
    std::vector<std::string> handed_over() {
        std::lock_guard lock(m_);
        return handed_over_;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& e : page_->events()) {
            // A page event is stored as its name, a space and its JSON payload; 13 is the length
            // of the name "listen:event" and the space.
            if (e.rfind("listen:event ", 0) != 0) continue;
            auto payload = json::Value::parse(e.substr(13));
            if (payload["type"] == "notice") out.push_back(payload["message"].get<std::string>());
        }
        return out;
    }
    Recorder recorded(const std::string& id, std::shared_ptr<const platform::AudioConverter> converter, int pieces = 10) {
        auto r = must(open_recording(folder_, id, std::move(converter)));
        std::int64_t t = 1'000'000;
        // Each piece is 1,600 samples, 100 ms at 16,000 a second, and t moves on by the same 100
        // ms, so the pieces join without a gap. Ten of them make the 1,000 ms that the stored row
        // must show.
        for (int i = 0; i < pieces; ++i) recorder_mix(r, AudioSource::System, std::vector<float>(1600, 0.1f), t += 100);
        return r;
    }
    FinishRequest request(std::optional<Recorder> recording, bool summary = false) {
        FinishRequest r;
        r.recording = std::move(recording);
        r.conversation_id = conversation_;
        r.session_start = 0;
        r.auto_summary = summary;
        return r;
    }
    fs::path failing_converter() {
        fs::path path = dir_ / "failing-ffmpeg";
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run. It fails after writing to stderr, and the
        // notice must repeat that text.
        std::ofstream(path) << "#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void add_line(const std::string& id, const char* source, std::int64_t created_at, std::int64_t offset_ms = 0) {
        // The row goes in directly, without speaker_n, so tests choose the creation times and see
        // whether labelling fills the number in. The values are pasted into the SQL and must
        // contain no quote characters.
        exec("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) VALUES ('" + id +
             "', '" + conversation_ + "', '" + source + "', 'words', " + std::to_string(offset_ms) + ", " +
             std::to_string(created_at) + ")");
    }

    std::shared_ptr<test_support::RecordingPage> page_;
    std::shared_ptr<ListenManager> manager_;
    peers::HttpPeer batch_;
    std::string conversation_;
    fs::path folder_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> handed_over_;
    std::shared_ptr<const platform::AudioConverter> ffmpeg_ = std::make_shared<platform::AudioConverter>(test_support::test_timers());
};

TEST_F(FinishTest, ARecordedMeetingGetsItsFileAndRowThenTheHandOver) {
    finish(request(recorded(conversation_, ffmpeg_), true));
    auto row = must(db_->get_recording(conversation_));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->duration_ms, 1000);
    EXPECT_EQ(row->bytes, std::int64_t(fs::file_size(folder_ / (conversation_ + ".m4a"))));
    EXPECT_EQ(handed_over(), std::vector<std::string>{conversation_ + " notes"});
    EXPECT_TRUE(notices().empty());
    EXPECT_NE(log_text().find("recording: 1 s, "), std::string::npos);
}

// The three blocks share one page, log and hand-over list, so the counts add up: the notices are
// still at one after the second block, and the hand-overs grow 1, 2, 3 because none of these
// failures stops the last step.
TEST_F(FinishTest, FailureTable) {
    {
        SCOPED_TRACE("the conversion fails: one notice, no row, the rest runs");
        auto converter = std::make_shared<platform::AudioConverter>(test_support::test_timers(), failing_converter().string());
        finish(request(recorded(conversation_, converter)));
        EXPECT_EQ(notices(), std::vector<std::string>{"The recording was not saved: afconvert failed: Unknown encoder"});
        EXPECT_FALSE(must(db_->get_recording(conversation_)).has_value());
        // The unconverted audio stays on disk under its working name, so a failed conversion does
        // not lose the meeting.
        EXPECT_TRUE(fs::exists(folder_ / (conversation_ + ".wav.part")));
        EXPECT_EQ(handed_over(), std::vector<std::string>{conversation_ + " upload"});
        EXPECT_NE(log_text().find("recording not finished: afconvert failed: Unknown encoder"), std::string::npos);
    }
    {
        SCOPED_TRACE("the row cannot be written: logged, no notice");
        const std::string gone = "0b5f1c2e-8d1a-4c3b-9e2f-000000000001";  // no such conversation
        auto r = request(recorded(gone, ffmpeg_));
        r.conversation_id = gone;
        finish(std::move(r));
        EXPECT_EQ(notices().size(), 1u);
        EXPECT_NE(log_text().find("recording not saved: "), std::string::npos);
        EXPECT_EQ(handed_over().size(), 2u);
    }
    {
        SCOPED_TRACE("speaker labels fail: their notice, then the hand-over");
        auto r = request(std::nullopt);
        r.meeting_audio = MeetingAudioBuffer::Contents{std::vector<std::uint8_t>(1600, 0xFF), {{0, 0}}};
        finish(std::move(r));  // no ElevenLabs key stored
        EXPECT_EQ(notices().back(), "Speakers were not told apart: invalid input: No ElevenLabs key.");
        EXPECT_EQ(handed_over().size(), 3u);
    }
}

// Parking holds the finishing work until the meeting is kept or discarded, and the recording stays
// claimed meanwhile. A decision uses the parked request up: a second one for the same id finds
// nothing and answers null, like one for another id.
TEST_F(FinishTest, KeepAndDiscardAShortMeeting) {
    auto decide = [&](const std::string& id, bool keep) {
        return ok("listen_decide_short", {{"conversationId", id}, {"keep", keep}});
    };
    manager_->park(request(recorded(conversation_, ffmpeg_)));
    EXPECT_EQ(decide("another", true), nullptr);  // not the parked one: nothing
    EXPECT_TRUE(RecordingClaim::in_use(conversation_));

    // Discard: the file is finished, the conversation goes, and recovery removes the file.
    EXPECT_EQ(decide(conversation_, false), nullptr);
    EXPECT_FALSE(db_->get_conversation(conversation_).ok());
    // Up to 3,000 waits of 10 ms allow 30 s; the loop ends early once the file is gone.
    for (int i = 0; i < 3000 && fs::exists(folder_ / (conversation_ + ".m4a")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the recovery job's result
    }
    EXPECT_FALSE(fs::exists(folder_ / (conversation_ + ".m4a")));
    EXPECT_FALSE(fs::exists(folder_ / (conversation_ + ".wav.part")));
    EXPECT_EQ(decide(conversation_, false), nullptr);  // decided already: nothing
    EXPECT_TRUE(handed_over().empty());

    // Keep: the finishing work runs.
    conversation_ = must(db_->create_conversation(db::ConversationKind::Listen, "M", std::nullopt, std::nullopt)).id;
    manager_->park(request(recorded(conversation_, ffmpeg_)));
    EXPECT_EQ(decide(conversation_, true), nullptr);
    // The command can return before the kept meeting's work is done, so the test waits for the
    // hand-over. It reads handed_over_ directly, since handed_over() would lock m_ a second time
    // on this thread. The row is written before the hand-over and can be checked straight after
    // it.
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !handed_over_.empty(); });
    EXPECT_EQ(handed_over_, std::vector<std::string>{conversation_ + " upload"});
    lock.unlock();
    EXPECT_TRUE(must(db_->get_recording(conversation_)).has_value());
}

// The session starts at 1,000,000. A's word is centred on 0.15 s, so at 1,000,150, after l1 begins
// at 1,000,100. B's, at 0.85 s, falls at 1,000,850, after l2 begins at 1,000,600 and before it was
// made at 1,001,000. early was made before the session and m1 is from the microphone, so both must
// stay without a number.
class SpeakerLabels : public FinishTest {
protected:
    void SetUp() override {
        FinishTest::SetUp();
        add_line("early", "system", 500);
        add_line("l1", "system", 1'000'500, 100);
        add_line("m1", "mic", 1'000'600, 300);
        add_line("l2", "system", 1'001'000, 600);
        words_ = json::Value{{"words",
                              {{{"type", "word"}, {"start", 0.1}, {"end", 0.2}, {"speaker_id", "A"}},
                               {{"type", "word"}, {"start", 0.8}, {"end", 0.9}, {"speaker_id", "B"}}}}};
        batch_.on("POST", "/v1/speech-to-text", peers::Reply::json(200, words_));
    }
    Status label(std::size_t samples) {
        // One byte is one sample, so 16,000 samples are 1 s. The single anchor puts the first of
        // them at the session start.
        MeetingAudioBuffer::Contents audio{std::vector<std::uint8_t>(samples, 0x7F), {{0, 1'000'000}}};
        return label_speakers(manager_->env(), conversation_, std::move(audio), 1'000'000);
    }
    std::map<std::string, std::optional<std::int64_t>> speakers() {
        std::map<std::string, std::optional<std::int64_t>> out;
        for (const auto& l : must(db_->transcript_lines(conversation_))) out[l.id] = l.speaker_n;
        return out;
    }
    // The multipart body as a curl client sends it, with the request's boundary.
    static std::string expected_body(const std::string& boundary, const std::string& wav) {
        // Field order, line breaks and the closing boundary are part of the check, because the
        // body is compared byte for byte. The test passes in the boundary that the client
        // announced.
        std::string body;
        auto text = [&](const char* name, const char* value) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        text("model_id", "scribe_v3");
        text("diarize", "true");
        text("tag_audio_events", "false");
        text("timestamps_granularity", "word");
        body += "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"meeting.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                wav + "\r\n--" + boundary + "--\r\n";
        return body;
    }
    json::Value words_;
};

TEST_F(SpeakerLabels, OwnKeyUploadsTheMeetingAndNumbersTheOtherSide) {
    must(keychain::set(keychain::kSttElevenLabs, "xi-secret"));
    must(store_->patch({{"stt", {{"pricePerHour", 0.36}}}}));
    must(label(16'000));
    auto requests = batch_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.header("xi-api-key"), "xi-secret");
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    auto type = r.header("Content-Type").value_or("");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(r.body, expected_body(boundary, write_wav_header(std::vector<std::uint8_t>(16'000, 0x7F))));

    auto numbers = speakers();
    EXPECT_EQ(numbers["l1"], 1);
    EXPECT_EQ(numbers["l2"], 2);
    EXPECT_EQ(numbers["m1"], std::nullopt);
    EXPECT_EQ(numbers["early"], std::nullopt);
    auto events = page_->events();
    EXPECT_NE(std::find(events.begin(), events.end(), "meeting:speakers \"" + conversation_ + "\""), events.end());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events WHERE provider = 'ElevenLabs' AND audio_ms = 1000 AND "
                     "cost_basis = 'estimate' AND model = 'scribe_v3_live'"),
              1);
    EXPECT_NE(log_text().find("speaker labels: 2 of 2 lines"), std::string::npos);
}

TEST_F(SpeakerLabels, CloudRouteAsksForABatchTokenOfTheRoundedUpLength) {
    peers::FakeTolvarinServer server;
    server.set_stt_batch_url(batch_.url("/v1/speech-to-text"));
    must(store_->patch({{"stt", {{"provider", "tolvarin"}}}, {"server", {{"url", server.url()}}}}));
    EXPECT_EQ(label(16'000).error().display(), "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.");
    // Register a device the way the account code does, then use its token.
    net::HttpClient client = must(net::HttpClient::create());
    auto answer = must(client.send(net::Request::post(server.url() + "/api/v1/devices").json_body(json::Value::object())));
    std::string token = json::Value::parse(answer.body)["token"].get<std::string>();
    must(keychain::set(keychain::kServerDeviceToken, token));

    // Lengths are rounded up to whole seconds of 16,000 samples: 6,400 is 0.4 s and asks for 1,
    // 976,000 is exactly 61, and 16 samples more, 1 ms, ask for 62.
    for (auto [samples, secs] : {std::pair{6'400, 1}, std::pair{976'000, 61}, std::pair{976'016, 62}}) {
        must(label(std::size_t(samples)));
        auto asked = server.http().requests_to("POST", peers::FakeTolvarinServer::api("stt/token"));
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().json_body(), (json::Value{{"durationSecs", secs}, {"kind", "batch"}}));
        auto sent = batch_.requests().back();
        EXPECT_EQ(sent.header("xi-api-key"), std::nullopt);
        EXPECT_EQ(sent.query, "token=" + server.stt_tokens().back());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events WHERE provider = 'Tolvarin Cloud' AND cost_basis = 'subscription'"), 3);

    // An echoing 404 carries the token back: it never reaches the error or the log.
    batch_.on("POST", "/v1/speech-to-text", [](const peers::RecordedRequest& r) {
        return peers::Reply::text(404, "<html>No page at " + r.target + std::string(400, '.') + "</html>");
    });
    auto failed = label(16'000);
    ASSERT_FALSE(failed.ok());
    const std::string shown = failed.error().display();
    EXPECT_EQ(shown.rfind("provider error: speaker recognition failed (404 Not Found): <html>No page at ", 0), 0u) << shown;
    EXPECT_EQ(shown.find(server.stt_tokens().back()), std::string::npos);
    EXPECT_NE(shown.find("[redacted]"), std::string::npos);
    // The direct call above gives the error to the test. Running the finishing task as well sends
    // the same failure through the log and the notice, which are then searched for the token.
    finish([&] {
        auto r = request(std::nullopt);
        r.meeting_audio = MeetingAudioBuffer::Contents{std::vector<std::uint8_t>(1600, 0x7F), {{0, 1'000'000}}};
        r.session_start = 1'000'000;
        return r;
    }());
    for (const auto& token_issued : server.stt_tokens()) EXPECT_EQ(log_text().find(token_issued), std::string::npos);
    for (const auto& n : notices()) EXPECT_EQ(n.find(server.stt_tokens().back()), std::string::npos) << n;

    // The upload address still answers 404 here, so this different message shows that the failure
    // comes from the token request, before the upload.
    server.set_stt_minutes(0);
    EXPECT_EQ(label(16'000).error().display(), "This month's Tolvarin Cloud recognition minutes are used up.");
}

TEST_F(SpeakerLabels, OneVoiceOrABadAnswerStoresNothing) {
    must(keychain::set(keychain::kSttElevenLabs, "xi-secret"));
    exec("UPDATE transcript_lines SET created_at = created_at");
    batch_.on("POST", "/v1/speech-to-text",
              peers::Reply::json(200, {{"words", {{{"type", "word"}, {"start", 0.1}, {"end", 0.2}, {"speaker_id", "A"}}}}}));
    // One voice is a success and not an error: the numbers stay empty, and the log still counts
    // the two lines that were considered.
    must(label(16'000));
    for (auto& [id, n] : speakers()) EXPECT_EQ(n, std::nullopt) << id;
    EXPECT_NE(log_text().find("speaker labels: 0 of 2 lines"), std::string::npos);
    // The word has no speaker, yet its null start is still an error, so a malformed answer is not
    // taken for an empty one.
    batch_.on("POST", "/v1/speech-to-text", peers::Reply::text(200, R"({"words":[{"type":"word","start":null}]})"));
    EXPECT_EQ(label(16'000).error().kind(), AppError::Kind::Json);
}

// ---- the recording commands ----

class RecordingCommands : public FinishTest {
protected:
    void SetUp() override {
        FinishTest::SetUp();
        fs::create_directories(folder_);
        // The literal is split because f is a hex digit and would otherwise be read as part of the
        // \x18 escape. The length 12 is passed because the text starts with zero bytes, where a C
        // string would end; the row's size matches it.
        std::ofstream(folder_ / (conversation_ + ".m4a"), std::ios::binary) << std::string("\0\0\0\x18" "ftypM4A ", 12);
        must(db_->upsert_recording(conversation_, 1000, 12));
        must(store_->patch({{"server", {{"url", server_.url()}}}}));
    }
    void upload() {
        must(db_->mark_recording_uploaded(conversation_, must(db_->get_recording(conversation_))->updated_at));
        exec("INSERT INTO shares (conversation_id, slug, url, access, published_at, updated_at) VALUES ('" +
             conversation_ + "', 'p1', 'https://example.invalid/p1', 'link', 0, 0)");
    }
    std::string sign_in() {
        net::HttpClient client = must(net::HttpClient::create());
        auto answer = must(client.send(net::Request::post(server_.url() + "/api/v1/devices").json_body(json::Value::object())));
        std::string token = json::Value::parse(answer.body)["token"].get<std::string>();
        must(keychain::set(keychain::kServerDeviceToken, token));
        return token;
    }
    // Counts from the start of the test, so callers compare with an earlier value.
    std::size_t deletes() { return server_.http().requests_to("DELETE", peers::FakeTolvarinServer::api("pages/*/audio")).size(); }
    peers::FakeTolvarinServer server_;
};

TEST_F(RecordingCommands, GetAudioAndReveal) {
    auto info = ok("recording_get", {{"id", conversation_}});
    EXPECT_EQ(info["durationMs"], 1000);
    EXPECT_EQ(info["uploadedAt"], nullptr);
    EXPECT_EQ(ok("recording_get", {{"id", "0b5f1c2e-8d1a-4c3b-9e2f-000000000009"}}), nullptr);
    auto audio = call("recording_audio", {{"id", conversation_}});
    EXPECT_EQ(audio.kind, shell::Answer::Kind::Bytes);
    EXPECT_EQ(audio.bytes.size(), 12u);
    // Longer than one read and not a multiple of it: every byte, in order.
    std::string longer(200'003, '\0');
    // i * 7 alone repeats after 256 bytes, so blocks could be swapped or doubled unnoticed. The i
    // / 251 term shifts the pattern as it goes, so that such a mistake changes the content.
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(folder_ / (conversation_ + ".m4a"), std::ios::binary | std::ios::trunc) << longer;
    audio = call("recording_audio", {{"id", conversation_}});
    ASSERT_EQ(audio.kind, shell::Answer::Kind::Bytes);
    EXPECT_EQ(std::string(audio.bytes.begin(), audio.bytes.end()), longer);
    EXPECT_EQ(ok("recording_reveal", {{"id", conversation_}}), nullptr);
    EXPECT_EQ(platform_->opened().back(), "reveal " + (folder_ / (conversation_ + ".m4a")).string());
    fs::remove(folder_ / (conversation_ + ".m4a"));
    EXPECT_EQ(error("recording_audio", {{"id", conversation_}})["code"], "io");
    // An id becomes part of a file name in the recordings folder, so its form is checked first.
    // The last one has the 36 characters of a UUID but no dashes, so a length check alone would
    // let it through.
    for (const char* bad : {"../settings", "x/../../tolvarin", "", "0B5F1C2E8D1A4C3B9E2F000000000001xxxx"}) {
        for (const char* command : {"recording_audio", "recording_reveal", "recording_delete"}) {
            auto refused = error(command, {{"id", bad}});
            EXPECT_EQ(refused["code"], "invalid") << command << " " << bad;
            EXPECT_EQ(refused["message"], "invalid input: not a conversation id") << command << " " << bad;
        }
    }
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(RecordingCommands, DeleteRemovesTheServerCopyFirst) {
    const fs::path file = folder_ / (conversation_ + ".m4a");
    {
        SCOPED_TRACE("never uploaded: no request");
        // A device token is present, so the missing request comes from the recording never having
        // been uploaded. The token stays for the blocks below.
        sign_in();
        EXPECT_EQ(ok("recording_delete", {{"id", conversation_}}), nullptr);
        EXPECT_EQ(deletes(), 0u);
        EXPECT_FALSE(must(db_->get_recording(conversation_)).has_value());
        EXPECT_FALSE(fs::exists(file));
    }
    struct Case {
        const char* name;
        std::optional<peers::Reply> reply;  // none: the server's own route
        bool kept;
        std::string message;
    };
    // The local copy goes once the server has no copy left: after 204 or 200, and after 404, where
    // it was gone already. After 401 or 500 both file and row stay, so the delete can be tried
    // again.
    const std::vector<Case> cases = {
        {"held: 204", std::nullopt, false, ""},
        {"already gone: 404", peers::Reply::json(404, {{"error", "not found"}}), false, ""},
        {"200", peers::Reply::json(200, {{"ok", true}}), false, ""},
        {"refused device", peers::Reply::json(401, {{"error", "unauthorized"}}), true,
         "The recording could not be removed from your account, so it was kept. The server did not accept this device."},
        {"server error", peers::Reply::json(500, {{"error", "boom"}}), true,
         "The recording could not be removed from your account, so it was kept. The server answered 500."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file) << "audio";
        must(db_->upsert_recording(conversation_, 1000, 5));
        // The previous case left a share row, and upload() inserts the same conversation and slug
        // again.
        exec("DELETE FROM shares");
        upload();
        server_.add_page_audio(conversation_);
        if (c.reply) server_.http().script("DELETE", peers::FakeTolvarinServer::api("pages/*/audio"), *c.reply);
        const auto before = deletes();
        auto answer = call("recording_delete", {{"id", conversation_}});
        EXPECT_EQ(deletes(), before + 1);
        // The scripted answer is taken away so that it cannot carry over into a later step.
        server_.http().unscript("DELETE", peers::FakeTolvarinServer::api("pages/*/audio"));
        if (c.kept) {
            EXPECT_EQ(answer.value["message"], c.message);
            EXPECT_TRUE(fs::exists(file));
            EXPECT_TRUE(must(db_->get_recording(conversation_)).has_value());
        } else {
            EXPECT_EQ(answer.value, nullptr);
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(must(db_->get_recording(conversation_)).has_value());
        }
    }
    {
        SCOPED_TRACE("unreachable");
        std::ofstream(file) << "audio";
        must(db_->upsert_recording(conversation_, 1000, 5));
        exec("DELETE FROM shares");
        upload();
        must(store_->patch({{"server", {{"url", "http://127.0.0.1:1"}}}}));
        EXPECT_EQ(error("recording_delete", {{"id", conversation_}})["message"],
                  "The recording could not be removed from your account, so it was kept. Could not reach the server. "
                  "Check the connection and try again.");
        EXPECT_TRUE(fs::exists(file));
        // Without a device token the local copy goes, with no request.
        must(keychain::remove(keychain::kServerDeviceToken));
        EXPECT_EQ(ok("recording_delete", {{"id", conversation_}}), nullptr);
        EXPECT_FALSE(fs::exists(file));
    }
}

}  // namespace
}  // namespace tolvarin::listen
