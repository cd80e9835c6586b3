// One recognition stream against the loopback realtime fake on a fake clock: the opening
// sequence, audio framing and keep-alive, idle ends and the voice gate, draining, flushing a
// pending partial, stop, pause and language changes, and the failures that end or retry.

#include "tolvarin_version.hpp"
#include "core/log.hpp"
#include "net/websocket_async.hpp"
#include "stt/connection.hpp"
#include "tests/peers/listening_service.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/stt/harness.hpp"
#include "tests/support/test_timers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvarin::stt {
namespace {

using namespace testing;
using Ev = SttEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
constexpr auto Mic = AudioSource::Mic;

std::vector<std::size_t> sizes(const std::vector<Peer::AudioMessage>& messages) {
    std::vector<std::size_t> out;
    for (const auto& m : messages) out.push_back(m.commit ? 0 : m.samples.size());
    return out;
}
std::size_t commits(const std::vector<Peer::AudioMessage>& messages) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.commit; }));
}
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The connection on its own: the owed notice, skipped audio and the backlog come first.
TEST(Connection, OpeningSequenceThenAnOrderlyEnd) {
    StreamHarness h;
    auto config = h.config();
    AudioBacklog backlog;
    backlog.samples.assign(2'500, 0.25f);
    backlog.skipped = 16'000;
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
    runtime::Receiver<std::vector<float>> samples;
    runtime::Sender<std::vector<float>> feed;
    std::tie(feed, samples) = runtime::channel<std::vector<float>>(8);
    auto [events_tx, events] = runtime::channel<SttEvent>(16);
    auto [pause, paused] = runtime::watch(false);
    runtime::CancelToken stop;
    auto outcome = runtime::co_spawn_with_result(
        rt, [](ConnectionInputs in) -> boost::asio::awaitable<ConnectionOutcome> {
            co_return co_await stt_connect_and_run(in);
        }(ConnectionInputs{config, samples, events_tx, stop, paused, backlog, true, nullptr, nullptr}));

    ASSERT_TRUE(h.peer.wait_for_audio(0, 2));
    feed = runtime::Sender<std::vector<float>>();  // the stream is over
    auto ended = outcome.recv(runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(*ended, ConnectionOutcome::ended(EndReason::Finished));

    std::vector<SttEvent> got;
    while (auto e = events.try_recv()) got.push_back(*e);
    EXPECT_THAT(got, ElementsAre(notice("Speech recognition is back."), skipped(1'000),
                                 started()));
    EXPECT_EQ(backlog.skipped, 0u);
    EXPECT_TRUE(backlog.samples.empty());
    auto conn = h.peer.connections().at(0);
    EXPECT_THAT(sizes(conn.audio), ElementsAre(1'600, 900, 0));
    EXPECT_EQ(conn.audio[0].samples[0], 8191);
    EXPECT_EQ(conn.audio.back().raw,
              R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
    EXPECT_THAT(conn.audio[0].keys, ElementsAre("audio_base_64", "commit", "message_type", "sample_rate"));
    EXPECT_EQ(config.audio_ms->load(), 100u + 56u);
    // The handshake: the key in its header only, the URL with the fixed parameters.
    EXPECT_EQ(conn.header("xi-api-key"), kSecretKey);
    EXPECT_EQ(conn.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(conn.target,
              "/v1/speech-to-text/realtime?model_id=scribe_v3_live&audio_format=pcm_16000&commit_strategy=vad"
              "&vad_silence_threshold_secs=1.0&include_timestamps=true");
}

TEST(Stream, BlocksLeaveInHundredMillisecondMessagesAndSilenceKeepsTheConnectionAlive) {
    StreamHarness h;
    h.start();
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 1));
    // A second after the last block, every tick sends 100 ms of silence.
    for (int i = 0; i < 9; ++i) h.advance(100ms);
    EXPECT_EQ(h.peer.connections().at(0).audio.size(), 1u) << "silence sent for a block that may only be late";
    h.advance(100ms);
    ASSERT_TRUE(h.peer.wait_for_audio(0, 2));
    h.advance(100ms);
    ASSERT_TRUE(h.peer.wait_for_audio(0, 3));
    // A block stops the keep-alive: the next message holds four blocks again.
    h.send_audio(loud());
    ASSERT_TRUE(h.wait_until([&] { return h.audio_queued() == 0; }));
    h.advance(100ms);
    h.advance(100ms);
    for (int i = 0; i < 3; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 4));
    auto audio = h.peer.connections().at(0).audio;
    EXPECT_THAT(sizes(audio), ElementsAre(2'048, 1'600, 1'600, 2'048));
    EXPECT_THAT(audio[1].samples, ::testing::Each(0));
    // Blocks came 1.2 s apart: the source is slow, not gone, and a lull of twice that passes
    // before silence stands in for it.
    for (int i = 0; i < 12; ++i) h.advance(100ms);
    h.send_audio(loud());
    ASSERT_TRUE(h.wait_until([&] { return h.audio_queued() == 0; }));
    const std::size_t before = h.peer.connections().at(0).audio.size();
    for (int i = 0; i < 23; ++i) h.advance(100ms);
    EXPECT_EQ(h.peer.connections().at(0).audio.size(), before) << "silence sent inside the source's usual lull";
    h.advance(100ms);
    ASSERT_TRUE(h.peer.wait_for_audio(0, before + 1));
    const auto last = h.peer.connections().at(0).audio.back().samples;
    ASSERT_EQ(last.size(), 512u + 1'600u);
    EXPECT_THAT(std::vector(last.end() - 1'600, last.end()), ::testing::Each(0));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, IdleLimitCommitsThenOnlyVoiceOpensTheNextConnection) {
    StreamHarness h;
    auto config = h.config();
    config.idle_limit = 20s;
    h.start(config);
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 1));
    h.advance(20s);
    ASSERT_TRUE(h.peer.wait_for_audio(0, 2));
    EXPECT_THAT(sizes(h.peer.connections().at(0).audio), ElementsAre(2'048, 0));
    ASSERT_TRUE(h.peer.wait_for_end(0));

    // Three seconds of quiet open nothing; a block at exactly the voice threshold does, and the
    // half second before it goes along.
    for (int i = 0; i < 94; ++i) h.send_audio(quiet());
    h.send_audio(std::vector<float>(512, 0.01f));
    ASSERT_TRUE(h.peer.wait_for_audio(1, 6));
    ASSERT_EQ(h.peer.connection_count(), 2u);
    auto backlog = h.peer.connections().at(1).audio;
    EXPECT_THAT(sizes(backlog), ElementsAre(1'600, 1'600, 1'600, 1'600, 1'600, 512));
    EXPECT_EQ(backlog[0].samples[0], 32);   // quiet
    EXPECT_EQ(backlog[5].samples[0], 327);  // the voice block
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, DrainEndsOnTheCommittedText) {
    StreamHarness h;
    h.peer.script({Script{}.after(1, Action::text(Peer::partial("hello wor"))).on_commit(Action::text(Peer::committed(" hello world ")))});
    h.start();
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    EXPECT_THAT(h.events(2), ElementsAre(started(), partial("hello wor")));
    h.send_audio(loud());
    h.close_audio();
    EXPECT_EQ(h.next_event(), committed("hello world"));
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_THAT(sizes(h.peer.connections().at(0).audio), ElementsAre(2'048, 512, 0));
    EXPECT_EQ(h.peer.connection_count(), 1u);
}

TEST(Stream, DrainGivesUpAfterFourSecondsAndKeepsThePartial) {
    StreamHarness h;
    h.peer.script({Script{}.after(1, Action::text(Peer::partial("  hello  ")))});
    h.start();
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    EXPECT_THAT(h.events(2), ElementsAre(started(), partial("  hello  ")));
    h.close_audio();
    ASSERT_TRUE(h.peer.wait_for_audio(0, 2));
    ASSERT_TRUE(h.wait_timer_in(4s));
    h.advance(3'999ms);
    EXPECT_TRUE(h.buffered_events().empty());
    h.advance(1ms);
    EXPECT_EQ(h.next_event(), committed("hello"));
    EXPECT_EQ(h.result(), std::nullopt);
}

// The audio ends while the service's texts are received but still unread: a committed text, or a
// partial whose commit comes only after the client's own commit, reaches the events all the same.
TEST(Drain, TextsReceivedButNotYetReadAreKept) {
    struct Case {
        const char* name;
        Script script;
        std::size_t queued;  // session_started and the texts sent at open
        std::vector<SttEvent> expected;
    };
    const Case cases[] = {
        {"committed", Script{}.at_open(Action::text(Peer::committed(" hello world "))), 2, {started(), committed("hello world")}},
        {"partial then commit",
         Script{}.at_open(Action::text(Peer::partial("hello wor"))).on_commit(Action::text(Peer::committed("hello world"))),
         2,
         {started(), partial("hello wor"), committed("hello world")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHarness h;
        h.peer.script({c.script});
        auto config = h.config();
        runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
        auto [events_tx, events] = runtime::channel<SttEvent>(16);
        runtime::CancelToken stop;
        // Coroutine lambdas take what they use as parameters: captures die with the lambda.
        auto connecting = runtime::co_spawn_with_result(
            rt, [](SttSessionConfig* config, runtime::CancelToken stop) -> boost::asio::awaitable<std::unique_ptr<net::WebSocket>> {
                net::WsConnectOptions options;
                EXPECT_TRUE(api_key_header(options.headers, config->api_key).ok());
                auto connected = co_await net::async_connect(realtime_url(config->endpoint, {}, std::nullopt, std::nullopt),
                                                             std::move(options), stop, test_support::deadline_after(kGenerous));
                if (connected.index() != 0) co_return nullptr;
                co_return std::move(std::get<0>(connected));
            }(&config, stop));
        auto ws = connecting.recv(runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(ws.ok() && *ws);
        net::WebSocket& socket = **ws;
        // Everything the service sent at open is in hand, none of it read yet.
        ASSERT_TRUE(StreamHarness::wait_until([&] { return socket.events().size() >= c.queued; }));
        auto drained = runtime::co_spawn_with_result(
            rt, [](net::WebSocket* socket, SttSessionConfig* config, runtime::Sender<SttEvent>* events,
                   runtime::CancelToken stop) -> boost::asio::awaitable<ConnectionOutcome> {
                Streaming s{*socket, *config, {}, SttPartialState{}, EventSink{*events, config->source, stop}};
                s.partial.timers = config->timers;
                co_return co_await commit_and_drain(s);
            }(&socket, &config, &events_tx, stop));
        auto ended = drained.recv(runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(ended.ok());
        EXPECT_EQ(*ended, ConnectionOutcome::ended(EndReason::Finished));
        std::vector<SttEvent> got;
        while (auto e = events.try_recv()) got.push_back(*e);
        EXPECT_EQ(got, c.expected);
        stop.cancel();
    }
}

TEST(Stream, APendingPartialSurvivesACloseOrADropAndTheStreamReconnects) {
    const auto log_dir = std::filesystem::temp_directory_path() / fmt::format("tolvarin-stt-log-{}", ::getpid());
    std::filesystem::create_directories(log_dir);
    log::init({log_dir, false});
    struct Case {
        Action end;
        std::string warn;
    } cases[] = {
        {Action::close(1000, "bye now"), "elevenlabs stt (Mic) reconnect #1 after: ElevenLabs closed the connection bye now"},
        {Action::close(1000), "elevenlabs stt (Mic) reconnect #1 after: ElevenLabs closed the connection\n"},
        {Action::drop(), "elevenlabs stt (Mic) reconnect #1 after: connection lost: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warn);
        StreamHarness h;
        h.peer.script({Script{}.after(1, Action::text(Peer::partial(" pending words "))).after(2, c.end)});
        h.start();
        for (int i = 0; i < 8; ++i) h.send_audio(loud());
        EXPECT_THAT(h.events(4), ElementsAre(started(), partial(" pending words "),
                                             committed("pending words"), started()));
        EXPECT_EQ(h.peer.connection_count(), 2u);
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
        EXPECT_THAT(read_file(log_dir / log::kFileName), HasSubstr(c.warn));
    }
    log::shutdown();
    std::string logged = read_file(log_dir / log::kFileName);
    EXPECT_THAT(logged, Not(HasSubstr(kSecretKey)));
    log::init({{}, false});
    std::filesystem::remove_all(log_dir);
}

// The service closes with its reason and hangs up while audio is still going out, twice in a row:
// writes fail around the close frame, yet each reconnect is for that close, and the notice and
// back-off follow the second failure as for any close.
TEST(Stream, AServiceThatClosesWhileAudioGoesOutIsRetriedForItsReason) {
    const auto log_dir = std::filesystem::temp_directory_path() / fmt::format("tolvarin-stt-close-{}", ::getpid());
    std::filesystem::create_directories(log_dir);
    log::init({log_dir, false});
    {
        StreamHarness h(4096);
        auto overloaded = Script{}.after(3, Action::hang_up(1013, "overloaded"));
        h.peer.script({overloaded, overloaded});
        h.start();
        for (int i = 0; i < 200; ++i) h.send_audio(loud(1'600));
        ASSERT_TRUE(h.peer.wait_for_connections(2));
        ASSERT_TRUE(h.wait_timer_in(400ms));
        h.advance(400ms);
        ASSERT_TRUE(h.peer.wait_for_connections(3));
        EXPECT_THAT(h.events(5), ElementsAre(started(), started(),
                                             notice("Lost the connection to speech recognition. Reconnecting..."),
                                             notice("Speech recognition is back."), started()));
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
    }
    log::shutdown();
    const std::string logged = read_file(log_dir / log::kFileName);
    for (int n : {1, 2}) {
        EXPECT_THAT(logged, HasSubstr(fmt::format(
                                "elevenlabs stt (Mic) reconnect #{} after: ElevenLabs closed the connection overloaded\n", n)));
    }
    EXPECT_THAT(logged, Not(HasSubstr("send failed")));
    EXPECT_THAT(logged, Not(HasSubstr("connection lost")));
    log::init({{}, false});
    std::filesystem::remove_all(log_dir);
}

TEST(Stream, StopEndsAtOnceWithoutACommit) {
    StreamHarness h;
    h.start();
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 1));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    ASSERT_TRUE(h.peer.wait_for_end(0));
    EXPECT_EQ(commits(h.peer.connections().at(0).audio), 0u);
}

TEST(Stream, PauseCommitsDiscardsAudioAndResumeReconnectsAtOnce) {
    StreamHarness h;
    h.start();
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 1));
    h.set_paused(true);
    ASSERT_TRUE(h.peer.wait_for_audio(0, 2));
    EXPECT_EQ(h.peer.connections().at(0).audio.back().commit, true);
    ASSERT_TRUE(h.peer.wait_for_end(0));
    for (int i = 0; i < 10; ++i) h.send_audio(quiet());
    ASSERT_TRUE(h.wait_until([&] { return h.audio_queued() == 0; }));
    EXPECT_EQ(h.peer.connection_count(), 1u);
    h.set_paused(false);
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(1, 1));
    auto resumed = h.peer.connections().at(1).audio;
    EXPECT_THAT(sizes(resumed), ElementsAre(2'048));  // nothing of the paused audio
    EXPECT_EQ(resumed[0].samples[0], 6553);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, ALanguageChangeReachesTheNextUrl) {
    StreamHarness h;
    auto [language, language_rx] = runtime::watch<std::optional<std::string>>(std::string("en"));
    auto config = h.config();
    config.language = "de";  // the watch wins
    config.language_watch = language_rx;
    h.start(config);
    ASSERT_EQ(h.next_event(), started());
    language.send(std::string("ru"));
    ASSERT_EQ(h.next_event(), started());
    auto conns = h.peer.connections();
    EXPECT_THAT(conns.at(0).target, ::testing::EndsWith("&language_code=en"));
    EXPECT_THAT(conns.at(1).target, ::testing::EndsWith("&language_code=ru"));
    EXPECT_EQ(commits(conns.at(0).audio), 1u);
    // A watch whose sender is gone leaves the language as it was.
    language = runtime::WatchSender<std::optional<std::string>>();
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(1, 1));
    EXPECT_EQ(h.peer.connection_count(), 2u);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, FatalConditionsEndTheStreamWithTheirText) {
    struct Case {
        Script script;
        std::string text;
    } cases[] = {
        {Script{.refuse_status = 401}, "ElevenLabs rejected the API key. Check it in Dashboard, Speech."},
        {Script{.refuse_status = 403}, "ElevenLabs rejected the API key. Check it in Dashboard, Speech."},
        {Script{}.at_open(Action::text(Peer::error("auth_error", "Invalid API key"))), "ElevenLabs rejected the API key. Invalid API key"},
        {Script{}.at_open(Action::text(Peer::error("quota_exceeded"))), "ElevenLabs quota exceeded."},
        {Script{}.at_open(Action::text(Peer::error("unaccepted_terms"))), "Accept the Scribe terms in your ElevenLabs account first."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        StreamHarness h;
        h.peer.script({c.script});
        h.start();
        EXPECT_EQ(h.result(), c.text);
        auto events = h.buffered_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), notice(c.text, true));
        EXPECT_EQ(h.peer.connection_count(), 1u);
    }
}

TEST(Stream, AKeyThatCannotBeAHeaderIsFatalWithoutAHandshake) {
    StreamHarness h;
    auto config = h.config();
    config.api_key = "sk_line\nbreak";
    h.start(config);
    EXPECT_EQ(h.result(), "The ElevenLabs key contains invalid characters.");
    EXPECT_THAT(h.buffered_events(), ElementsAre(notice("The ElevenLabs key contains invalid characters.", true)));
    EXPECT_EQ(h.peer.connection_count(), 0u);
}

// Each utterance carries when it was heard: from the beginning of its first loud block after a
// second of quiet, or after the previous committed text, to the end of the last loud block; audio
// kept while no connection was open keeps the time it arrived. None when no loud audio can be tied
// to it. Audio held back and handed over at once is no quiet; a while in which no audio came is.
TEST(Stream, UtterancesCarryWhenTheyWereHeard) {
    StreamHarness h;
    h.peer.script({Script{}, Script{.refuse_status = 503}});
    h.start();
    const auto t0 = h.timers.now();
    std::size_t sent = 0;
    // One 100 ms message per block, taken by the stream before the clock moves on.
    auto block = [&](std::vector<float> samples, std::chrono::milliseconds then = 100ms) {
        h.send_audio(std::move(samples));
        ASSERT_TRUE(h.peer.wait_for_audio(0, ++sent));
        h.advance(then);
    };
    auto heard = [](const std::optional<SttEvent>& e) {
        if (!e) return HeardSpan{};
        if (auto* p = e->get_if<Ev::Partial>()) return p->heard;
        if (auto* c = e->get_if<Ev::Committed>()) return c->heard;
        return HeardSpan{};
    };
    // The service's message, read with the next quiet block: the event it made, and its span.
    auto answer = [&](const std::string& message, const SttEvent& expected) {
        h.peer.send(0, Action::text(message));
        block(quiet(1600));
        auto event = h.next_event();
        EXPECT_EQ(event, expected);
        return heard(event);
    };
    ASSERT_EQ(h.next_event(), started());
    for (int i = 0; i < 12; ++i) block(quiet(1600));  // 1.2 s of quiet
    block(loud(1600));                                 // captured from 1.1 s to 1.2 s
    block(loud(1600));
    EXPECT_EQ(answer(Peer::partial("first"), partial("first")), (HeardSpan{t0 + 1100ms, t0 + 1300ms}));
    // The next utterance follows without a second's pause: it began after the committed text.
    EXPECT_EQ(answer(Peer::committed("first words"), committed("first words")), (HeardSpan{t0 + 1100ms, t0 + 1300ms}));
    block(loud(1600));  // 1.6 s
    EXPECT_EQ(answer(Peer::committed("second words"), committed("second words")),
              (HeardSpan{t0 + 1500ms, t0 + 1600ms}));
    EXPECT_EQ(answer(Peer::committed("nothing loud"), committed("nothing loud")), HeardSpan{});

    // A busy machine holds the audio back for two seconds and then hands it over at once: the
    // speech went on, so the utterance still began after the committed text, and its last block
    // was heard two seconds after the first.
    const auto went_on = h.timers.now();
    block(loud(1600), 2s);
    ASSERT_TRUE(h.peer.wait_for_audio(0, ++sent));  // the one tick due keeps the connection
    for (int i = 0; i < 19; ++i) h.send_audio(loud(1600));
    sent += 19;
    ASSERT_TRUE(h.peer.wait_for_audio(0, sent));
    block(loud(1600));
    EXPECT_EQ(answer(Peer::committed("held back"), committed("held back")), (HeardSpan{went_on - 100ms, went_on + 2s}));
    // Speech after four seconds in which no audio came at all (a sound server that delivers
    // nothing while nothing plays), while the stream kept its connection with silence once the
    // lull passed twice the longest it had seen (capped at 3 s): an utterance of its own, placed
    // where it was heard.
    block(loud(1600), 3s);  // a noise that no text followed
    ASSERT_TRUE(h.peer.wait_for_audio(0, ++sent));
    for (int i = 0; i < 9; ++i) {
        h.advance(100ms);
        ASSERT_TRUE(h.peer.wait_for_audio(0, ++sent));
    }
    const auto after_silence = h.timers.now();
    block(loud(1600));
    EXPECT_EQ(answer(Peer::committed("after the silence"), committed("after the silence")).from, after_silence - 100ms);

    // The connection drops; the next attempt is refused, and speech arrives while the stream
    // waits to try again: recognised after the reconnection, it is placed when it arrived.
    h.peer.send(0, Action::drop());
    h.send_audio(quiet(1600));
    EXPECT_EQ(h.next_event(), notice("Lost the connection to speech recognition. Reconnecting..."));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    const auto spoken = h.timers.now();
    h.send_audio(loud(1600));
    ASSERT_TRUE(h.wait_until([&] { return h.audio_queued() == 0; }));
    h.advance(400ms);
    ASSERT_TRUE(h.peer.wait_for_connections(3));
    h.peer.send(2, Action::text(Peer::committed("held words")));
    h.send_audio(quiet(1600));
    EXPECT_THAT(h.events(2), ElementsAre(notice("Speech recognition is back."), started()));
    auto held = h.next_event();
    EXPECT_EQ(held, committed("held words"));
    EXPECT_EQ(heard(held).from, spoken - 100ms);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, ServerErrorsAndAStalledUpgradeAreRetried) {
    StreamHarness h;
    h.peer.script({Script{.refuse_status = 500}, Script{.stall = true}});
    h.start();
    // The 500 is retried at once; the stalled upgrade after the connect limit.
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(10s));
    h.advance(9'999ms);
    EXPECT_EQ(h.peer.connection_count(), 2u);
    h.advance(1ms);
    // The second failure in a row: the lost-connection notice, then 400 ms.
    EXPECT_EQ(h.next_event(), notice("Lost the connection to speech recognition. Reconnecting..."));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.advance(400ms);
    EXPECT_THAT(h.events(2), ElementsAre(notice("Speech recognition is back."), started()));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, APeerThatStopsReadingIsRetriedAfterTheSendLimit) {
    StreamHarness h(4096);
    h.peer.script({Script{}.after(1, Action::stop_reading())});
    h.start();
    ASSERT_EQ(h.next_event(), started());
    // Big blocks fill the socket buffers until a send cannot be handed over: the stream stops
    // taking audio. Then its 10 s pass (once more if the stream was only slow).
    ASSERT_TRUE(h.wait_until([&] {
        if (h.peer.connection_count() >= 2) return true;
        h.send_audio(loud(16'000));
        auto until = std::chrono::steady_clock::now() + 200ms;
        while (h.audio_queued() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        if (h.audio_queued() > 0) {
            h.advance(10s);
            h.peer.wait_for_connections(2, 2s);
        }
        return false;
    }));
    EXPECT_EQ(h.next_event(), started());
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Stream, TlsIsVerifiedAgainstTheGivenCertificate) {
    auto identity = peers::TlsIdentity::make_self_signed();
    {
        StreamHarness h;
        Peer secure(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
        auto config = h.config();
        config.endpoint = secure.url();
        config.ca_file = identity.cert_file;
        h.start(config);
        ASSERT_EQ(h.next_event(), started());
        EXPECT_EQ(secure.connections().at(0).header("xi-api-key"), kSecretKey);
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
    }
    {
        // The system's trust store does not know the loopback certificate: never connected.
        StreamHarness h;
        Peer secure(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
        auto config = h.config();
        config.endpoint = secure.url();
        h.start(config);
        EXPECT_EQ(h.next_event(), notice("Lost the connection to speech recognition. Reconnecting..."));
        EXPECT_EQ(secure.connection_count(), 0u);
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
    }
}


// Speech sent and no word of it heard back yet when the audio ends (a stop right after a
// sentence): the drain waits for the answer to its commit, which comes a while later.
TEST(Stream, DrainWaitsForTheAnswerToSpeechWithoutAPartial) {
    StreamHarness h;
    h.peer.script({Script{}.on_commit(Action::wait_for(300ms)).on_commit(Action::text(Peer::committed("last words")))});
    auto config = h.config();
    config.await_last_answer = true;  // as listening asks
    h.start(config);
    EXPECT_EQ(h.next_event(), started());
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_TRUE(h.peer.wait_for_audio(0, 1));
    h.close_audio();
    EXPECT_EQ(h.next_event(), committed("last words"));
    EXPECT_EQ(h.result(), std::nullopt);
}

// The service answers an utterance after the next one began; the words' timings in the audio the
// connection got place it where it was said, not at the latest speech.
TEST(Stream, ALateAnswerIsPlacedByItsWordTimings) {
    StreamHarness h;
    h.peer.script({Script{.timestamps = false}});
    h.start();
    const auto t0 = h.timers.now();
    EXPECT_EQ(h.next_event(), started());
    std::size_t sent = 0;
    auto block = [&](std::vector<float> samples) {
        h.send_audio(std::move(samples));
        ASSERT_TRUE(h.peer.wait_for_audio(0, ++sent));
        h.advance(100ms);
    };
    for (int i = 0; i < 10; ++i) block(quiet(1600));  // 0.0-1.0 s
    for (int i = 0; i < 5; ++i) block(loud(1600));    // 1.0-1.5 s: the first utterance
    for (int i = 0; i < 15; ++i) block(quiet(1600));  // 1.5-3.0 s
    for (int i = 0; i < 5; ++i) block(loud(1600));    // 3.0-3.5 s: the next one
    h.peer.send(0, Action::text(Peer::committed("first utterance")));
    h.peer.send(0, Action::text(peers::ListeningService::timestamps_message(
                       "first utterance", {{"first", 1.0, 1.2}, {"utterance", 1.25, 1.48}})));
    block(quiet(1600));
    auto event = h.next_event();
    ASSERT_TRUE(event && event->get_if<Ev::Committed>());
    const auto& line = *event->get_if<Ev::Committed>();
    EXPECT_EQ(line.text, "first utterance");
    // Each block was captured in the 100 ms before it arrived, the first arriving at t0: the
    // connection's audio began 100 ms before t0.
    EXPECT_EQ(line.heard.from, t0 + 900ms);
    EXPECT_EQ(line.heard.until, t0 + 1380ms);
    ASSERT_EQ(line.words.size(), 2u);
    EXPECT_EQ(line.words[1].from, t0 + 1150ms);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

}  // namespace
}  // namespace tolvarin::stt
