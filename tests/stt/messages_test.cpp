// The realtime wire format and the message reader: audio messages byte for byte, every message
// type with the events and progress it yields, doubtful words, error texts and the timings.

#include "runtime/asio.hpp"
#include "stt/config.hpp"
#include "stt/connection.hpp"
#include "stt/messages.hpp"
#include "tests/support/test_timers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <limits>

namespace tolvarin::stt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The 16-bit samples of an audio message, decoded back from its base64.
std::vector<std::int16_t> pcm_of(const std::string& message) {
    // Takes a whole built message, so every sample check also proves that the message parses as
    // JSON and carries its audio under this key.
    auto value = json::parse(message).value();
    std::string b64 = value["audio_base_64"].get<std::string>();
    std::string bytes(b64.size(), '\0');
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so n is too
    // large by the number of "=" signs. For "/z8=" it returns 3 although only FF 3F is audio. The
    // pad taken off below leaves 2 bytes, which is one sample.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    std::vector<std::int16_t> out;
    // Samples are stored low byte first. The casts to uint8_t come before the OR because a plain
    // char of FF may be negative, and its sign bits would then overwrite the other byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

TEST(AudioMessage, SamplesBecomeTruncatedSixteenBitPcm) {
    // The inputs cover both ends, values beyond them, NaN and the rounding. The scale is 32767 on
    // both sides, so -1.0 gives -32767 and not -32768. 0.5 gives 16383.5, cut toward zero to
    // 16383, and -0.5 likewise gives -16383. Values outside the range are clamped instead of
    // wrapping, and NaN becomes silence.
    std::vector<float> samples{1.0f, -1.0f, 0.5f, 2.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.5f};
    std::string message = build_audio_chunk_message(samples, false);
    EXPECT_THAT(pcm_of(message), ElementsAre(32767, -32767, 16383, 32767, -32767, 0, 0, -16383));
    // 16383 is written little-endian: FF 3F.
    std::string one = build_audio_chunk_message(std::vector<float>{0.5f}, false);
    // Comparing the whole string also pins the key order, the lack of spaces and the padding,
    // which a comparison of parsed values would let slip.
    EXPECT_EQ(one, R"({"audio_base_64":"/z8=","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
}

// A commit without samples still carries every field, with an empty audio string.
TEST(AudioMessage, EmptyCommitByteForByte) {
    EXPECT_EQ(build_audio_chunk_message(std::vector<float>{}, true),
              R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(Backlog, SixtyOneSecondsKeepTheNewestSixty) {
    AudioBacklog backlog;
    // Each second is filled with its own number, so the first and last sample left tell which
    // seconds were kept. In all 976,000 samples go in, 960,000 stay, and the 16,000 of second 0
    // are counted as skipped.
    std::vector<float> second(16'000);
    for (int s = 0; s < 61; ++s) {
        std::fill(second.begin(), second.end(), static_cast<float>(s));
        backlog_append(backlog, second);
    }
    EXPECT_EQ(backlog.samples.size(), 960'000u);
    // The count is in samples, not in blocks or seconds.
    EXPECT_EQ(backlog.skipped, 16'000u);
    EXPECT_EQ(backlog.samples.front(), 1.0f);  // second 0 fell out
    EXPECT_EQ(backlog.samples.back(), 60.0f);
}

TEST(Rms, ExactlyTheThresholdIsVoice) {
    // 0.01 has no exact binary form, so summing the squares and taking the root could land just
    // under the threshold. Two block lengths and both signs check that a level right at the limit
    // still counts as voice.
    EXPECT_GE(block_rms(std::vector<float>(512, 0.01f)), kVoiceRms);
    EXPECT_GE(block_rms(std::vector<float>(1600, -0.01f)), kVoiceRms);
    EXPECT_LT(block_rms(std::vector<float>(512, 0.0099f)), kVoiceRms);
    // An empty block must give 0, not the NaN that dividing by a count of zero would produce.
    EXPECT_EQ(block_rms({}), 0.0f);
}

TEST(Url, ParametersInOrderAndEncoded) {
    struct Case {
        std::vector<std::string> terms;
        std::optional<std::string> language;
        // What must follow the fixed parameters: first the key terms in the order given, then the
        // language. The language is trimmed, and one that is empty or only blanks adds no
        // parameter at all.
        std::string tail;
    } cases[] = {
        {{"alpha", "beta"}, "  ru ", "&keyterms=alpha&keyterms=beta&language_code=ru"},
        {{"new york", "Grüß"}, std::nullopt, "&keyterms=new%20york&keyterms=Gr%C3%BC%C3%9F"},
        {{}, "", ""},
        {{}, " \t ", ""},
        {{}, "pt-BR", "&language_code=pt-BR"},
        // A code cannot add, rewrite or cut parameters.
        {{}, "ru&commit_strategy=manual", "&language_code=ru%26commit_strategy%3Dmanual"},
        {{}, "en#x", "&language_code=en%23x"},
    };
    // Compared literally, so a change to any default or to the parameter order fails every case
    // below.
    const std::string fixed =
        "wss://h/v1/speech-to-text/realtime?model_id=scribe_v3_live&audio_format=pcm_16000&commit_strategy=vad"
        "&vad_silence_threshold_secs=1.0&include_timestamps=true";
    for (const auto& c : cases)
        EXPECT_EQ(realtime_url("wss://h/v1/speech-to-text/realtime", c.terms, std::nullopt, c.language), fixed + c.tail);
    // With all the optional parts present, the token stands between the key terms and the
    // language.
    EXPECT_EQ(realtime_url("wss://h/r", {"a"}, std::string("tok"), std::string("es")),
              "wss://h/r?model_id=scribe_v3_live&audio_format=pcm_16000&commit_strategy=vad"
              "&vad_silence_threshold_secs=1.0&include_timestamps=true&keyterms=a&token=tok&language_code=es");
    // A space becomes %20 and not "+", while the unreserved characters "~", ".", "_" and "-" stay
    // as they are.
    EXPECT_EQ(append_keyterms("a b~c.d_e-f"), "&keyterms=a%20b~c.d_e-f");
}

TEST(ApiKeyHeader, ControlCharactersAreRefusedTabIsNot) {
    net::Headers headers;
    EXPECT_TRUE(api_key_header(headers, "sk_ok\tkey").ok());
    // The tab has to arrive in the header value unchanged, neither stripped nor escaped.
    EXPECT_THAT(headers, ElementsAre(std::pair<std::string, std::string>("xi-api-key", "sk_ok\tkey")));
    // The last key needs its explicit length of 3: built from the bare literal, the string would
    // end at the NUL and be the acceptable key "k".
    for (std::string bad : {std::string("sk\nkey"), std::string("sk\rkey"), std::string("sk\x7fkey"), std::string("k\0y", 3)}) {
        auto refused = api_key_header(headers, bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), "The ElevenLabs key contains invalid characters.");
    }
    // The refused keys went into the same header list, so a size of 1 shows that a refusal adds
    // nothing to it.
    EXPECT_EQ(headers.size(), 1u);
}

TEST(CloseReason, TextOrNone) {
    EXPECT_EQ(close_reason({net::WsEvent::Kind::Closed, "bye", 1000}), "bye");
    // An empty reason counts as no reason, so callers need not test for an empty string
    // themselves.
    EXPECT_EQ(close_reason({net::WsEvent::Kind::Closed, "", 1000}), std::nullopt);
}

// The detail comes from "error" if that is a string, otherwise from "message", so the number 5
// falls through to "fallback". The session time limit has a fixed text and ignores both. Types
// without a sentence of their own are shown by name, and a missing detail leaves no space behind
// the colon or full stop.
TEST(ErrorText, SlotsAndNoTrailingSpace) {
    struct Case {
        std::string type;
        json::Value message;
        std::string text;
    } cases[] = {
        {"auth_error", {{"error", "Invalid key"}}, "ElevenLabs rejected the API key. Invalid key"},
        {"auth_error", json::Value::object(), "ElevenLabs rejected the API key."},
        {"auth_error", {{"message", "from message"}}, "ElevenLabs rejected the API key. from message"},
        {"auth_error", {{"error", 5}, {"message", "fallback"}}, "ElevenLabs rejected the API key. fallback"},
        {"quota_exceeded", json::Value::object(), "ElevenLabs quota exceeded."},
        {"unaccepted_terms", {{"error", "x"}}, "Accept the Scribe terms in your ElevenLabs account first. x"},
        {"session_time_limit_exceeded", {{"error", "ignored"}}, "ElevenLabs session time limit reached"},
        {"input_error", {{"message", "bad chunk"}}, "ElevenLabs input_error: bad chunk"},
        {"transcriber_error", json::Value::object(), "ElevenLabs transcriber_error:"},
    };
    for (const auto& c : cases) EXPECT_EQ(stt_error_text(c.type, c.message), c.text) << c.type;
}

// A word is doubtful from a logprob of -1.5 downwards, the limit included: -1.5 is reported and
// -1.4 is not. Integers count as numbers, but the string "-5" does not. Punctuation is stripped
// from both ends, so "«Zürich»," yields "Zürich", and a lone dash yields nothing because no word
// is left. Entries of another type, with a text that is no string, or that are no objects at all
// are passed over without an error.
TEST(DoubtfulWords, Table) {
    struct Case {
        json::Value word;
        std::optional<std::string> doubtful;
    } cases[] = {
        {{{"type", "word"}, {"text", "«Zürich»,"}, {"logprob", -1.5}}, "Zürich"},
        {{{"type", "word"}, {"text", "«Zürich»,"}, {"logprob", -1.4}}, std::nullopt},
        {{{"type", "spacing"}, {"text", "Zürich"}, {"logprob", -3.0}}, std::nullopt},
        {{{"type", "word"}, {"text", "—"}, {"logprob", -3}}, std::nullopt},
        {{{"type", "word"}, {"text", "Köln"}, {"logprob", -2}}, "Köln"},
        {{{"type", "word"}, {"text", "Köln"}, {"logprob", -1}}, std::nullopt},
        {{{"type", "word"}, {"text", "Köln"}, {"logprob", 3u}}, std::nullopt},
        {{{"type", "word"}, {"text", "Köln"}, {"logprob", "-5"}}, std::nullopt},
        {{{"type", "word"}, {"text", 7}, {"logprob", -5.0}}, std::nullopt},
        {{{"type", "word"}, {"text", "42."}, {"logprob", -5.0}}, "42"},
        {"word", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(doubtful_word(c.word), c.doubtful) << c.word.dump();
    // A "words" field that is not a list gives an empty result instead of a failure.
    EXPECT_TRUE(parse_words({{"words", "nope"}}).empty());
    // Case 1 lies above the limit and drops out, and the two others keep their order.
    EXPECT_THAT(parse_words({{"words", {cases[0].word, cases[1].word, cases[4].word}}}), ElementsAre("Zürich", "Köln"));
}

// Keeps the recorded timings so that tests can compare them. The reader records from the runtime's
// worker thread, hence the lock. Tests look at the entries without it, but only after read() has
// returned, when the message that could record is done with.
class Timings : public TimingRecorder {
public:
    void record_timing(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view detail,
                       std::optional<std::string> text) override {
        std::lock_guard lock(m);
        // The views are copied into strings because they need not outlive the call. The duration
        // is cut to whole milliseconds, which loses nothing here since the fake clock is moved in
        // whole milliseconds.
        entries.push_back({std::string(name), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed),
                           std::string(detail)});
    }
    struct Entry {
        std::string name;
        std::chrono::milliseconds elapsed;
        std::string detail;
        // ElementsAre compares whole entries and needs this operator.
        bool operator==(const Entry&) const = default;
    };
    std::mutex m;
    std::vector<Entry> entries;
};

// Runs the reader over messages on a fake clock and collects what it sends.
class ReaderTest : public ::testing::Test {
protected:
    // The state points at the fixture's own timers and shares the recorder with it, so elapsed
    // times follow the fake clock and show up in timings_.
    ReaderTest() {
        state_.timers = &timers_;
        state_.timings = timings_;
        state_.detail = "dictation";
    }
    // Runs one message through the reader on the runtime and blocks until its result is there,
    // which is why tests may touch state_ between calls. The fixture and the text are passed as
    // parameters, not captured: parameters live in the coroutine frame, whereas captures would die
    // with the temporary lambda while the coroutine may still be running.
    MessageResult read(std::string text) {
        auto rx = runtime::co_spawn_with_result(rt_, [](ReaderTest* self, std::string t) -> boost::asio::awaitable<MessageResult> {
            EventSink sink{self->tx_, AudioSource::System, runtime::CancelToken()};
            co_return co_await parse_stt_message(t, self->state_, sink);
        }(this, std::move(text)));
        // The bound turns a reader that hangs into a failed expectation. The value returned then
        // is only a placeholder that lets the test go on.
        auto got = rx.recv(runtime::CancelToken::none(), test_support::deadline_after(30s));
        EXPECT_TRUE(got.ok());
        return got.ok() ? std::move(*got) : MessageResult(Progress::Other);
    }
    // Takes what is queued without waiting, which is enough because read() returns only after the
    // reader has finished. It leaves the channel empty for the next message.
    std::vector<SttEvent> events() {
        std::vector<SttEvent> out;
        while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // The clock moves before the timers are told, so that they find the new time when they look.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        timers_.clock_changed();
    }

    // Must be declared before timers_, which is constructed from it and destroyed before it.
    FakeClock clock_;
    runtime::TimerService timers_{clock_};
    runtime::Runtime rt_{runtime::Runtime::Options{.workers = 1}};
    std::shared_ptr<Timings> timings_ = std::make_shared<Timings>();
    SttPartialState state_;
    runtime::Sender<SttEvent> tx_;
    runtime::Receiver<SttEvent> rx_;
    // Nothing is taken out while a message is being read, so the capacity has to hold all that a
    // test lets pile up between two calls of events().
    void SetUp() override { std::tie(tx_, rx_) = runtime::channel<SttEvent>(256); }
};

using Ev = SttEvent;
constexpr auto Sys = AudioSource::System;

// A blank partial is still sent on as an event but does not count as Progress::Partial. A commit
// without text counts as Committed yet sends nothing. Partials keep their spaces while committed
// texts are trimmed. Timestamped texts yield an event only if they hold a doubtful word. Errors
// that end the connection come back as the result, fatal or retry, with no event, and the milder
// ones become a notice. Unknown types and malformed input are ignored.
TEST_F(ReaderTest, EveryMessageTypeWithItsEventsAndMarks) {
    struct Case {
        std::string text;
        MessageResult result;
        std::vector<SttEvent> events;
    } cases[] = {
        {R"({"message_type":"session_started","session_id":"s"})", Progress::Other, {Ev::Started{Sys}}},
        {R"({"message_type":"partial_transcript","text":" hel"})", Progress::Partial, {Ev::Partial{" hel", Sys}}},
        {R"({"message_type":"partial_transcript","text":"  "})", Progress::Other, {Ev::Partial{"  ", Sys}}},
        {R"({"message_type":"partial_transcript"})", Progress::Other, {Ev::Partial{"", Sys}}},
        {R"({"message_type":"committed_transcript","text":"  Hello there. "})", Progress::Committed, {Ev::Committed{"Hello there.", Sys}}},
        {R"({"message_type":"final_transcript","text":""})", Progress::Committed, {}},
        {R"({"message_type":"committed_transcript_with_timestamps","text":" Go to Köln ","words":[{"type":"word","text":"Köln","logprob":-2.5}]})",
         Progress::Other, {Ev::Words{"Go to Köln", {"Köln"}, Sys}}},
        {R"({"message_type":"final_transcript_with_timestamps","text":"sure","words":[{"type":"word","text":"sure","logprob":-0.1}]})",
         Progress::Other, {}},
        {R"({"message_type":"input_error","message":"bad chunk"})", Progress::Other, {Ev::Notice{"ElevenLabs input_error: bad chunk", Sys, false}}},
        {R"({"message_type":"chunk_size_exceeded"})", Progress::Other, {Ev::Notice{"ElevenLabs chunk_size_exceeded:", Sys, false}}},
        {R"({"message_type":"auth_error","error":"nope"})", ConnectionOutcome::fatal("ElevenLabs rejected the API key. nope"), {}},
        {R"({"message_type":"quota_exceeded"})", ConnectionOutcome::fatal("ElevenLabs quota exceeded."), {}},
        {R"({"message_type":"unaccepted_terms"})", ConnectionOutcome::fatal("Accept the Scribe terms in your ElevenLabs account first."), {}},
        {R"({"message_type":"rate_limited","error":"slow down"})", ConnectionOutcome::retry("ElevenLabs rate_limited: slow down"), {}},
        {R"({"message_type":"queue_overflow"})", ConnectionOutcome::retry("ElevenLabs queue_overflow:"), {}},
        {R"({"message_type":"resource_exhausted"})", ConnectionOutcome::retry("ElevenLabs resource_exhausted:"), {}},
        {R"({"message_type":"session_time_limit_exceeded"})", ConnectionOutcome::retry("ElevenLabs session time limit reached", true), {}},
        {R"({"message_type":"commit_throttled"})", Progress::Other, {}},
        {R"({"message_type":"insufficient_audio_activity"})", Progress::Other, {}},
        {R"({"message_type":"committed_transcript_entities"})", Progress::Other, {}},
        {R"({"message_type":"something_new","x":1})", Progress::Other, {}},
        {R"({"message_type":7})", Progress::Other, {}},
        {R"(["message_type"])", Progress::Other, {}},
        {"not json at all", Progress::Other, {}},
    };
    // All cases share one state and one channel. Events are drained after each message, so a stray
    // one fails the case that sent it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text), c.result);
        EXPECT_EQ(events(), c.events);
    }
}

TEST_F(ReaderTest, CommittedClearsThePartialAndEmptyTextStillCounts) {
    (void)read(R"({"message_type":"partial_transcript","text":"pending"})");
    EXPECT_EQ(state_.partial, "pending");
    // The message has no text field at all and must still clear the pending partial.
    EXPECT_EQ(read(R"({"message_type":"committed_transcript"})"), MessageResult(Progress::Committed));
    EXPECT_EQ(state_.partial, "");
}

TEST_F(ReaderTest, FirstPartialOncePerUtteranceFromSpeechStart) {
    // Speech starts at 0 ms. The blank partial at 700 ms records nothing, and "one" at 800 ms
    // gives the 800. The partial at 900 ms adds no second entry but moves the base for the final
    // time: the commit at 1200 ms counts 300 ms from it, not 400 from the first one.
    note_voice(state_, timers_.now());
    advance(700ms);
    (void)read(R"({"message_type":"partial_transcript","text":"   "})");
    EXPECT_TRUE(timings_->entries.empty());
    advance(100ms);
    (void)read(R"({"message_type":"partial_transcript","text":"one"})");
    advance(100ms);
    note_voice(state_, timers_.now());  // the partial is pending: speech start stays unset
    (void)read(R"({"message_type":"partial_transcript","text":"one two"})");
    advance(300ms);
    (void)read(R"({"message_type":"committed_transcript","text":"one two"})");
    EXPECT_THAT(timings_->entries, ElementsAre(Timings::Entry{"first_partial", 800ms, "dictation"},
                                               Timings::Entry{"final_transcript", 300ms, "dictation"}));
    // A committed text without words records nothing and the next utterance measures afresh.
    (void)read(R"({"message_type":"committed_transcript","text":""})");
    EXPECT_EQ(timings_->entries.size(), 2u);
}

TEST_F(ReaderTest, TimingsAboveFifteenSecondsAreDropped) {
    note_voice(state_, timers_.now());
    // One millisecond over the limit: neither the late partial nor the commit right after it may
    // leave an entry.
    advance(15'001ms);
    (void)read(R"({"message_type":"partial_transcript","text":"late"})");
    (void)read(R"({"message_type":"committed_transcript","text":"late"})");
    EXPECT_TRUE(timings_->entries.empty());
    note_voice(state_, timers_.now());  // no partial pending: a new speech start
    // Exactly 15 seconds after the new start, which shows that the limit itself is still recorded.
    advance(15'000ms);
    (void)read(R"({"message_type":"partial_transcript","text":"just"})");
    EXPECT_THAT(timings_->entries, ElementsAre(Timings::Entry{"first_partial", 15'000ms, "dictation"}));
}

TEST_F(ReaderTest, ASpeechStartOlderThanFifteenSecondsIsRenewed) {
    note_voice(state_, timers_.now());
    advance(16'000ms);
    // The start at 0 ms is now 16 seconds old and gets replaced. If it were kept, the partial at
    // 16,500 ms would exceed the limit and go unrecorded instead of giving 500 ms.
    note_voice(state_, timers_.now());
    advance(500ms);
    (void)read(R"({"message_type":"partial_transcript","text":"x"})");
    EXPECT_THAT(timings_->entries, ElementsAre(Timings::Entry{"first_partial", 500ms, "dictation"}));
}

TEST_F(ReaderTest, EventsToAConsumerThatIsGoneAreDropped) {
    // Replacing the receiver destroys the old one while the sender lives on. The reader must then
    // still report its progress and not fail or block on the send.
    rx_ = runtime::Receiver<SttEvent>();
    EXPECT_EQ(read(R"({"message_type":"committed_transcript","text":"x"})"), MessageResult(Progress::Committed));
}

}  // namespace
}  // namespace tolvarin::stt
