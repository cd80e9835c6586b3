// A listening session end to end on real parts: the capture threads on a PulseAudio server of
// the test's own, espeak-ng speech played into its microphone and speakers, the recognition
// streams against the loopback realtime speech service, lines stored in a real SQLite file.
// The capture layer connects to the server PULSE_SERVER names; nothing else here uses one.
#include "listen/manager.hpp"
#include "listen/recording.hpp"
#include "platform/audio_converter.hpp"
#include "stt/endpoint.hpp"
#include "tests/audio/collector.hpp"
#include "tests/audio/pulse_server.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/batch_stt_peer.hpp"
#include "tests/peers/listening_service.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/support/recording_page.hpp"
#include "tests/support/test_timers.hpp"

#include "keychain/keychain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace tolvarin::listen {
namespace {

using namespace std::chrono_literals;
using commands::testing::CommandsTest;
using peers::RealtimeSttPeer;
using test_support::must;
using audio::testing::eventually;  // outside processes and the service: poll their effect, bounded generously

class ListenScenarioTest : public CommandsTest {
protected:
    void SetUp() override {
        pulse_ = audio::testing::PulseServer::start();
        if (!pulse_) GTEST_SKIP() << "needs pulseaudio, pactl and parec";
        ASSERT_EQ(::setenv("PULSE_SERVER", pulse_->address().c_str(), 1), 0);
        CommandsTest::SetUp();
        page_ = std::make_shared<test_support::RecordingPage>("overlay");
        app_->add_page(page_);
        app_->services().speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(
            must(stt::SpeechServiceEndpoint::rebased(peer_.origin())));
        must(keychain::set(keychain::kSttElevenLabs, "sk_scenario"));
        must(store_->patch({{"stt", {{"captureMic", true}, {"captureSystem", true}, {"mergeSources", false}}}}));
        manager_ = std::make_shared<ListenManager>(system_listen_env(app_->services()));
        app_->services().listening = manager_;
    }
    void TearDown() override {
        if (manager_ && manager_->has_session()) (void)call("listen_stop");
        if (pulse_) CommandsTest::TearDown();
    }

    // The listen:event payloads of one type so far.
    std::vector<json::Value> listen_events(const std::string& type) {
        std::vector<json::Value> out;
        const std::string prefix = "listen:event ";
        for (const auto& event : page_->events()) {
            if (event.rfind(prefix, 0) != 0) continue;
            auto payload = json::Value::parse(event.substr(prefix.size()));
            if (payload["type"] == type) out.push_back(payload);
        }
        return out;
    }
    std::optional<json::Value> line_with(const std::string& text) {
        for (auto& line : listen_events("line"))
            if (line["text"] == text) return line;
        return std::nullopt;
    }
    static bool loud(const RealtimeSttPeer::AudioMessage& message) {
        for (auto sample : message.samples)
            if (std::abs(static_cast<int>(sample)) > 1000) return true;
        return false;
    }
    // Whether a connection's audio turns loud after message `from`.
    bool loud_since(std::size_t connection, std::size_t from) {
        auto connections = peer_.connections();
        if (connection >= connections.size()) return false;
        const auto& audio = connections[connection].audio;
        for (std::size_t m = from; m < audio.size(); ++m)
            if (loud(audio[m])) return true;
        return false;
    }
    // The first connection whose audio turns loud after message `from`.
    std::optional<std::size_t> loud_connection(std::size_t from) {
        for (std::size_t i = 0; i < peer_.connection_count(); ++i)
            if (loud_since(i, from)) return i;
        return std::nullopt;
    }
    bool loud_after_resume() {
        for (std::size_t i = 2; i < peer_.connection_count(); ++i)
            if (loud_since(i, 0)) return true;
        return false;
    }
    std::size_t audio_count(std::size_t connection) { return peer_.connections().at(connection).audio.size(); }
    // Seconds of heard audio in a connection's messages from message `from` on, where the audio
    // never falls silent (a hum): while capture delivers nothing, a stream keeps its connection by
    // appending 100 ms of digital silence to what it holds, and that silence was never heard.
    double heard_seconds(std::size_t connection, std::size_t from) {
        constexpr std::size_t kKeepAlive = 1'600;
        const auto audio = peer_.connections().at(connection).audio;
        double seconds = 0;
        for (std::size_t m = from; m < audio.size(); ++m) {
            const auto& samples = audio[m].samples;
            if (audio[m].sample_rate <= 0) continue;
            const auto last_sound = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; });
            std::size_t n = samples.size();
            if (static_cast<std::size_t>(last_sound - samples.rbegin()) >= kKeepAlive) n -= kKeepAlive;
            seconds += double(n) / double(audio[m].sample_rate);
        }
        return seconds;
    }

    // Starts listening on both sides and tells the two streams apart by speech played into the
    // microphone: the conversation, then the microphone's connection and the other side's.
    struct Started {
        std::string conversation;
        std::size_t mic = 0, system = 1;
    };
    void start_both_sides(Started& out) {
        const std::size_t first = peer_.connection_count();
        auto started = call("listen_start", {{"opts", nullptr}});
        ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
        EXPECT_EQ(started.value["sources"], json::Value({"mic", "system"}));
        out.conversation = started.value["conversationId"].get<std::string>();
        ASSERT_TRUE(peer_.wait_for_connections(first + 2));
        auto speech = pulse_->play(audio::testing::speech_wav(), "tolvarin_mic_feed");
        std::optional<std::size_t> mic;
        ASSERT_TRUE(eventually([&] {
            for (std::size_t i = first; i < peer_.connection_count() && !mic; ++i)
                if (loud_since(i, 0)) mic = i;
            return mic.has_value();
        })) << "no stream heard the microphone";
        (void)speech.wait();
        out.mic = *mic;
        out.system = *mic == first ? first + 1 : first;
    }
    // Whether a connection's audio turned loud after message `from` and has held more than
    // `quiet` quiet messages since (about 100 ms each).
    bool quiet_after_loud(std::size_t connection, std::size_t from, std::size_t quiet) {
        auto connections = peer_.connections();
        if (connection >= connections.size()) return false;
        const auto& audio = connections[connection].audio;
        std::optional<std::size_t> last;
        for (std::size_t m = from; m < audio.size(); ++m)
            if (loud(audio[m])) last = m;
        return last && audio.size() - *last > quiet;
    }
    // A laptop without headphones: the microphone hears the speakers `delay` later at `gain` of
    // their level, through a loopback on the sound server. A room's path does not lengthen, so the
    // loopback may not raise its latency after underruns on a busy machine.
    void couple_speakers_to_microphone(std::chrono::milliseconds delay, double gain) {
        pulse_->pactl({"load-module", "module-loopback", "source=tolvarin_speakers.monitor", "sink=tolvarin_mic_feed",
                       fmt::format("latency_msec={}", delay.count()), fmt::format("max_latency_msec={}", delay.count()),
                       "source_dont_move=true", "sink_dont_move=true"});
        std::string index;
        std::istringstream listed(pulse_->pactl({"list", "sink-inputs", "short"}));
        for (std::string row; std::getline(listed, row);)
            if (row.find("module-loopback") != std::string::npos) index = row.substr(0, row.find('\t'));
        ASSERT_FALSE(index.empty()) << "no loopback playing into the microphone";
        pulse_->pactl({"set-sink-input-volume", index, fmt::format("{:.3f}", gain)});
    }
    // Starts both sides and says a first line into the microphone, so that its stream's next line
    // begins with new speech.
    void start_and_test_microphone(Started& out) {
        ASSERT_NO_FATAL_FAILURE(start_both_sides(out));
        peer_.send(out.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Testing the microphone.")));
        ASSERT_TRUE(eventually([&] { return line_with("Testing the microphone.").has_value(); }));
    }
    std::vector<std::pair<std::string, std::string>> stored_rows(const std::string& conversation) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& line : must(db_->transcript_lines(conversation)))
            rows.emplace_back(db::to_text(line.source), line.text);
        return rows;
    }

    // The recording streams this process holds on the sound server.
    std::size_t own_recordings() {
        const std::string own = fmt::format("application.process.id = \"{}\"", ::getpid());
        const std::string listed = pulse_->pactl({"list", "source-outputs"});
        std::size_t n = 0;
        for (auto at = listed.find(own); at != std::string::npos; at = listed.find(own, at + 1)) ++n;
        return n;
    }

    std::unique_ptr<audio::testing::PulseServer> pulse_;
    RealtimeSttPeer peer_;
    std::shared_ptr<test_support::RecordingPage> page_;
    std::shared_ptr<ListenManager> manager_;
};

TEST_F(ListenScenarioTest, BothSidesAreHeardStoredPerSourceEchoDroppedAndPauseSendsNothing) {
    Started started;
    ASSERT_NO_FATAL_FAILURE(start_both_sides(started));
    const std::string& conversation = started.conversation;
    const std::size_t mic = started.mic;
    const std::size_t system = started.system;
    auto speakers = pulse_->play(audio::testing::speech_wav(), "tolvarin_speakers");
    const std::size_t system_from = audio_count(system);
    ASSERT_TRUE(eventually([&] { return loud_since(system, system_from); })) << "the system stream did not hear the speakers";
    (void)speakers.wait();

    // Lines per source, as events and as rows.
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Hello from the microphone.")));
    ASSERT_TRUE(eventually([&] { return line_with("Hello from the microphone.").has_value(); }));
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Hello from the other side.")));
    ASSERT_TRUE(eventually([&] { return line_with("Hello from the other side.").has_value(); }));
    EXPECT_EQ((*line_with("Hello from the microphone."))["source"], "mic");
    EXPECT_EQ((*line_with("Hello from the other side."))["source"], "system");

    // The other side's words heard again by the microphone within six seconds: only theirs stay.
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Shall we ship it on Friday?")));
    ASSERT_TRUE(eventually([&] { return line_with("Shall we ship it on Friday?").has_value(); }));
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Shall we ship it on Friday?")));
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Yes, Friday works.")));
    ASSERT_TRUE(eventually([&] { return line_with("Yes, Friday works.").has_value(); }));
    EXPECT_EQ((*line_with("Shall we ship it on Friday?"))["source"], "system");

    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& line : must(db_->transcript_lines(conversation)))
        rows.emplace_back(db::to_text(line.source), line.text);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"mic", "Hello from the microphone."},
                        {"system", "Hello from the other side."},
                        {"system", "Shall we ship it on Friday?"},
                        {"mic", "Yes, Friday works."}}))
        << "the microphone's echo must not be stored";

    // Paused, speech into both devices reaches the service in no audio message; resumed, it does.
    ASSERT_EQ(call("listen_pause").kind, shell::Answer::Kind::Json);
    const std::size_t mic_at_pause = audio_count(mic), system_at_pause = audio_count(system);
    // A second of silence after the words, so none of them is still on its way when resumed.
    auto padded = audio::testing::make_fixture(
        "speech-padded.wav", {"sox", audio::testing::speech_wav().string(), "{}", "pad", "0", "1"});
    auto during_mic = pulse_->play(padded, "tolvarin_mic_feed");
    auto during_system = pulse_->play(padded, "tolvarin_speakers");
    (void)during_mic.wait();
    (void)during_system.wait();
    EXPECT_EQ(peer_.connection_count(), 2u) << "a stream opened while paused";
    ASSERT_EQ(call("listen_resume").kind, shell::Answer::Kind::Json);
    for (auto [connection, from] : {std::pair{mic, mic_at_pause}, std::pair{system, system_at_pause}})
        EXPECT_FALSE(loud_since(connection, from)) << "audio sent while paused, stream " << connection;
    // A pause ends the streams; resuming opens new ones, and they hear again.
    ASSERT_TRUE(peer_.wait_for_connections(4));
    auto again = pulse_->play(audio::testing::speech_wav(), "tolvarin_mic_feed");
    EXPECT_TRUE(eventually([&] { return loud_after_resume(); }))
        << "nothing heard after resuming";
    (void)again.wait();

    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
}

// The far end returns the user's words 0.6 s after they were said, and the user answers the
// other side's sentence with a few of its words: the user's lines stay, each where its speech
// was heard.
TEST_F(ListenScenarioTest, TheUsersOwnWordsAndShortRepliesAreKept) {
    // Which stream is which; a line each takes the speech that told them apart.
    Started started;
    ASSERT_NO_FATAL_FAILURE(start_both_sides(started));
    const std::string& conversation = started.conversation;
    const std::size_t mic = started.mic;
    const std::size_t system = started.system;
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Testing the microphone.")));
    ASSERT_TRUE(eventually([&] { return line_with("Testing the microphone.").has_value(); }));
    auto speakers = pulse_->play(audio::testing::speech_wav(), "tolvarin_speakers");
    std::size_t from = audio_count(system);
    ASSERT_TRUE(eventually([&] { return loud_since(system, from); })) << "the system stream did not hear the speakers";
    (void)speakers.wait();
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Testing the speakers.")));
    ASSERT_TRUE(eventually([&] { return line_with("Testing the speakers.").has_value(); }));

    // Said into the microphone after a pause, and returned by the far end 0.6 s later.
    auto after_pause = audio::testing::make_fixture(
        "speech-after-pause.wav", {"sox", audio::testing::speech_wav().string(), "{}", "pad", "1.5", "0"});
    auto returned_later = audio::testing::make_fixture(
        "speech-returned.wav", {"sox", audio::testing::speech_wav().string(), "{}", "pad", "2.1", "0"});
    const std::size_t mic_from = audio_count(mic), system_from = audio_count(system);
    auto said = pulse_->play(after_pause, "tolvarin_mic_feed");
    auto returned = pulse_->play(returned_later, "tolvarin_speakers");
    ASSERT_TRUE(eventually([&] { return loud_since(mic, mic_from) && loud_since(system, system_from); }));
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::partial("Go somewhere and do")));
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : listen_events("partial"))
            if (p["source"] == "system" && p["text"] == "Go somewhere and do") return true;
        return false;
    }));
    (void)said.wait();
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Go somewhere and do something.")));
    ASSERT_TRUE(eventually([&] {
        for (auto& line : listen_events("line"))
            if (line["text"] == "Go somewhere and do something." && line["source"] == "mic") return true;
        return false;
    })) << "the user's own line was dropped as the echo of its return";
    (void)returned.wait();
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Go somewhere and do something.")));
    ASSERT_TRUE(eventually([&] { return listen_events("line").size() == 4; }));

    // The other side's sentence, then the user's short reply with three of its words.
    auto theirs = pulse_->play(after_pause, "tolvarin_speakers");
    (void)theirs.wait();
    peer_.send(system, RealtimeSttPeer::Action::text(
                           RealtimeSttPeer::committed("Eight of spades, four of clubs, seven of hearts.")));
    ASSERT_TRUE(eventually([&] { return line_with("Eight of spades, four of clubs, seven of hearts.").has_value(); }));
    auto reply = pulse_->play(after_pause, "tolvarin_mic_feed");
    (void)reply.wait();
    peer_.send(mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Seven of clubs.")));
    ASSERT_TRUE(eventually([&] { return line_with("Seven of clubs.").has_value(); })) << "the reply was dropped as echo";

    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& line : must(db_->transcript_lines(conversation)))
        rows.emplace_back(db::to_text(line.source), line.text);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"mic", "Testing the microphone."},
                        {"system", "Testing the speakers."},
                        {"mic", "Go somewhere and do something."},
                        {"system", "Go somewhere and do something."},
                        {"system", "Eight of spades, four of clubs, seven of hearts."},
                        {"mic", "Seven of clubs."}}));
    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
}

// The speech service goes down while the user speaks and comes back after the speech ended: the
// line recognised from the audio held meanwhile is placed when it was said, not when the
// service came back, and recognition counts as back only once a connection is up.
TEST_F(ListenScenarioTest, SpeechHeldThroughAnOutageIsPlacedWhenItWasSaid) {
    must(store_->patch({{"stt", {{"captureSystem", false}}}}));
    const auto before = std::chrono::steady_clock::now();
    auto started = call("listen_start", {{"opts", nullptr}});
    ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
    const std::string conversation = started.value["conversationId"].get<std::string>();
    ASSERT_TRUE(peer_.wait_for_connections(1));
    RealtimeSttPeer::Script down;
    down.refuse_status = 503;
    peer_.script({down, down, down, down, down});
    peer_.send(0, RealtimeSttPeer::Action::drop());
    ASSERT_TRUE(peer_.wait_for_connections(2)) << "the drop was not followed by an attempt";
    const auto said_at = std::chrono::steady_clock::now();
    auto speech = pulse_->play(audio::testing::speech_wav(), "tolvarin_mic_feed");
    (void)speech.wait();
    ASSERT_TRUE(peer_.wait_for_connections(7));
    const auto back_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return loud_since(6, 0); })) << "the held speech was not sent";
    peer_.send(6, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Said while the service was down.")));
    std::optional<json::Value> line;
    ASSERT_TRUE(eventually([&] { return (line = line_with("Said while the service was down.")).has_value(); }));
    auto ms = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - before).count();
    };
    const auto offset = (*line)["offsetMs"].get<std::int64_t>();
    EXPECT_LT(offset, ms(back_at)) << "placed when the service came back";
    EXPECT_GE(offset + 1000, ms(said_at));
    std::vector<std::string> notices;
    for (const auto& n : listen_events("notice")) notices.push_back(n["message"].get<std::string>());
    EXPECT_EQ(notices, (std::vector<std::string>{"Lost the connection to speech recognition. Reconnecting...",
                                                 "Speech recognition is back."}));
    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
}

// Each side's lines sit where their speech began, however long the other side's audio was silent
// before: after a click at the start that no words followed, the call audio falls silent (its
// monitor delivering silence until the connection ends for want of voice, or nothing at all while
// its sink sleeps), is paused, loses its connection or its sound server, and then the microphone
// speaks and the other side does.
TEST_F(ListenScenarioTest, EachLineIsPlacedWhereItsSpeechBegan) {
    struct Case {
        const char* name;
        std::function<void(const Started&)> meanwhile;
    };
    const Case cases[] = {
        {"the call audio silent",
         [this](const Started& started) {
             ASSERT_TRUE(peer_.wait_for_end(started.system, std::chrono::minutes(1))) << "no end for want of voice";
         }},
        {"the call audio's sink asleep",
         [this](const Started&) { pulse_->pactl({"suspend-sink", "tolvarin_speakers", "1"}); }},
        {"paused and resumed",
         [this](const Started& started) {
             const std::size_t connections = peer_.connection_count();
             ASSERT_EQ(call("listen_pause").kind, shell::Answer::Kind::Json);
             ASSERT_TRUE(peer_.wait_for_end(started.mic) && peer_.wait_for_end(started.system));
             ASSERT_EQ(call("listen_resume").kind, shell::Answer::Kind::Json);
             ASSERT_TRUE(peer_.wait_for_connections(connections + 2));
         }},
        {"the other side's connection dropped",
         [this](const Started& started) {
             const std::size_t connections = peer_.connection_count();
             peer_.send(started.system, RealtimeSttPeer::Action::drop());
             ASSERT_TRUE(peer_.wait_for_connections(connections + 1));
         }},
        {"the sound server restarted",
         [this](const Started&) {
             pulse_->restart();
             ASSERT_TRUE(eventually([&] { return own_recordings() == 2; })) << "the capture did not come back";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = std::chrono::steady_clock::now();
        Started started;
        ASSERT_NO_FATAL_FAILURE(start_both_sides(started));
        const auto after = std::chrono::steady_clock::now();
        const std::string testing = fmt::format("Testing the microphone, {}.", c.name);
        const std::string hello = fmt::format("Hello there, {}.", c.name);
        const std::string kenobi = fmt::format("General Kenobi, {}.", c.name);
        peer_.send(started.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(testing)));
        ASSERT_TRUE(eventually([&] { return line_with(testing).has_value(); }));
        const std::size_t click_from = audio_count(started.system);
        auto click = pulse_->play(audio::testing::tone_wav(0.2), "tolvarin_speakers");
        (void)click.wait();
        ASSERT_TRUE(eventually([&] { return loud_since(started.system, click_from); })) << "the click was not heard";
        ASSERT_NO_FATAL_FAILURE(c.meanwhile(started));

        // Speech into one side: when it became audible, and the connection that heard it.
        auto speak = [&](const std::string& sink) {
            std::vector<std::size_t> counts;
            for (const auto& connection : peer_.connections()) counts.push_back(connection.audio.size());
            auto reader = pulse_->listen_to(sink);
            auto speech = pulse_->play(audio::testing::speech_wav(), sink);
            const auto audible = pulse_->first_audible(reader);
            EXPECT_TRUE(audible.has_value()) << sink << " never played";
            (void)speech.wait();
            std::optional<std::size_t> heard;
            EXPECT_TRUE(eventually([&] {
                for (std::size_t i = 0; i < peer_.connection_count() && !heard; ++i)
                    if (loud_since(i, i < counts.size() ? counts[i] : 0)) heard = i;
                return heard.has_value();
            })) << "no stream heard " << sink;
            return std::pair{audible.value_or(after), heard.value_or(0)};
        };
        // The other side's silence lasts several seconds before it speaks.
        const auto [mine_at, mine] = speak("tolvarin_mic_feed");
        peer_.send(mine, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(hello)));
        ASSERT_TRUE(eventually([&] { return line_with(hello).has_value(); }));
        if (std::string(c.name) == "the call audio's sink asleep")
            pulse_->pactl({"suspend-sink", "tolvarin_speakers", "0"});
        const auto [theirs_at, theirs] = speak("tolvarin_speakers");
        peer_.send(theirs, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kenobi)));
        ASSERT_TRUE(eventually([&] { return line_with(kenobi).has_value(); }));

        // Offsets count from the session's start, which lies between `before` and `after`.
        auto expect_near = [&](const std::string& text, std::chrono::steady_clock::time_point spoken) {
            const auto offset = (*line_with(text))["offsetMs"].get<std::int64_t>();
            const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
            EXPECT_GE(offset, ms(spoken - after) - 500) << text;
            EXPECT_LE(offset, ms(spoken - before) + 500) << text;
        };
        expect_near(hello, mine_at);
        expect_near(kenobi, theirs_at);
        std::vector<std::string> order;
        for (const auto& line : must(db_->transcript_lines(started.conversation))) order.push_back(line.text);
        EXPECT_EQ(order, (std::vector<std::string>{testing, hello, kenobi}));
        ASSERT_EQ(call("listen_stop").value, json::Value(started.conversation));
    }
}

constexpr const char* kTheirLine = "Shall we ship the release on Friday, or wait for the last review?";
constexpr const char* kMyLine = "I think it works if the tests pass tonight.";
std::filesystem::path their_speech() { return audio::testing::make_fixture("their-line.wav", {"espeak-ng", "-w", "{}", kTheirLine}); }
std::filesystem::path my_speech() { return audio::testing::make_fixture("my-line.wav", {"espeak-ng", "-w", "{}", kMyLine}); }

struct Coupling {
    const char* name;
    std::chrono::milliseconds delay;
    double gain;
};
void PrintTo(const Coupling& c, std::ostream* os) { *os << c.name; }

class ListenEchoScenarioTest : public ListenScenarioTest, public ::testing::WithParamInterface<Coupling> {};

// The microphone hears the other side's sentence again and the canceller's residue reaches the
// recognizer as other words: that line is dropped. The user's answer after it is kept.
TEST_P(ListenEchoScenarioTest, TheFarEndsEchoHeardAsOtherWordsIsDropped) {
    ASSERT_NO_FATAL_FAILURE(couple_speakers_to_microphone(GetParam().delay, GetParam().gain));
    Started started;
    ASSERT_NO_FATAL_FAILURE(start_and_test_microphone(started));
    const std::size_t mic_from = audio_count(started.mic), system_from = audio_count(started.system);
    auto speakers = pulse_->play(their_speech(), "tolvarin_speakers");
    (void)speakers.wait();
    ASSERT_TRUE(eventually([&] { return loud_since(started.system, system_from); })) << "the speakers were not heard";
    ASSERT_TRUE(eventually([&] { return quiet_after_loud(started.mic, mic_from, 10); }))
        << "the microphone did not hear the speakers";
    peer_.send(started.system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kTheirLine)));
    ASSERT_TRUE(eventually([&] { return line_with(kTheirLine).has_value(); }));
    peer_.send(started.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("You get me a ball and so on.")));

    const std::size_t reply_from = audio_count(started.mic);
    auto reply = pulse_->play(my_speech(), "tolvarin_mic_feed");
    (void)reply.wait();
    ASSERT_TRUE(eventually([&] { return quiet_after_loud(started.mic, reply_from, 3); })) << "the reply was not heard";
    peer_.send(started.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kMyLine)));
    ASSERT_TRUE(eventually([&] { return line_with(kMyLine).has_value(); })) << "the reply was dropped";
    EXPECT_EQ(stored_rows(started.conversation), (std::vector<std::pair<std::string, std::string>>{
                                                     {"mic", "Testing the microphone."},
                                                     {"system", kTheirLine},
                                                     {"mic", kMyLine}}))
        << "the echo was stored as the user's line";
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

INSTANTIATE_TEST_SUITE_P(Laptop, ListenEchoScenarioTest,
                         ::testing::Values(Coupling{"Delay250Loss6dB", std::chrono::milliseconds(250), 0.501},
                                           Coupling{"Delay500Loss10dB", std::chrono::milliseconds(500), 0.316}),
                         [](const ::testing::TestParamInfo<Coupling>& info) { return std::string(info.param.name); });

// With the same coupling, the user's answer spoken over the other side's sentence is kept.
TEST_F(ListenScenarioTest, AReplyOverTheFarEndsSpeechIsKeptWhileItsEchoComesBack) {
    ASSERT_NO_FATAL_FAILURE(couple_speakers_to_microphone(std::chrono::milliseconds(300), 0.398));
    Started started;
    ASSERT_NO_FATAL_FAILURE(start_and_test_microphone(started));
    const auto mine_later = audio::testing::make_fixture(
        "my-line-after-a-second.wav", {"sox", my_speech().string(), "{}", "pad", "1", "0"});
    const std::size_t mic_from = audio_count(started.mic);
    auto speakers = pulse_->play(their_speech(), "tolvarin_speakers");
    auto reply = pulse_->play(mine_later, "tolvarin_mic_feed");
    (void)speakers.wait();
    (void)reply.wait();
    ASSERT_TRUE(eventually([&] { return quiet_after_loud(started.mic, mic_from, 5); }));
    peer_.send(started.system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kTheirLine)));
    ASSERT_TRUE(eventually([&] { return line_with(kTheirLine).has_value(); }));
    peer_.send(started.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kMyLine)));
    ASSERT_TRUE(eventually([&] { return line_with(kMyLine).has_value(); })) << "the reply was dropped as echo";
    EXPECT_EQ(stored_rows(started.conversation), (std::vector<std::pair<std::string, std::string>>{
                                                     {"mic", "Testing the microphone."},
                                                     {"system", kTheirLine},
                                                     {"mic", kMyLine}}));
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

// With the same coupling, the far end plays the user's line back after it was said and the
// microphone hears that too: the user's line is kept.
TEST_F(ListenScenarioTest, TheUsersLineReturnedByTheFarEndIsKept) {
    ASSERT_NO_FATAL_FAILURE(couple_speakers_to_microphone(std::chrono::milliseconds(300), 0.398));
    Started started;
    ASSERT_NO_FATAL_FAILURE(start_and_test_microphone(started));
    const auto returned = audio::testing::make_fixture(
        "my-line-returned.wav", {"sox", my_speech().string(), "{}", "pad", "0.6", "0"});
    const std::size_t mic_from = audio_count(started.mic);
    auto reader = pulse_->listen_to("tolvarin_mic_feed");
    auto said = pulse_->play(my_speech(), "tolvarin_mic_feed");
    ASSERT_TRUE(pulse_->first_audible(reader).has_value()) << "the user's line never played";
    auto back = pulse_->play(returned, "tolvarin_speakers");
    (void)said.wait();
    (void)back.wait();
    ASSERT_TRUE(eventually([&] { return quiet_after_loud(started.mic, mic_from, 5); }));
    peer_.send(started.system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kMyLine)));
    ASSERT_TRUE(eventually([&] {
        for (auto& line : listen_events("line"))
            if (line["text"] == kMyLine && line["source"] == "system") return true;
        return false;
    }));
    peer_.send(started.mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(kMyLine)));
    ASSERT_TRUE(eventually([&] { return listen_events("line").size() == 3; }));
    EXPECT_EQ(stored_rows(started.conversation), (std::vector<std::pair<std::string, std::string>>{
                                                     {"mic", "Testing the microphone."},
                                                     {"mic", kMyLine},
                                                     {"system", kMyLine}}))
        << "the user's own line was dropped";
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

// A recorded meeting: the tone played into the microphone ends up in an .m4a as long as the
// session, private to the user, with its row.
TEST_F(ListenScenarioTest, ARecordedSessionLeavesAPrivateM4aOfItsLength) {
    must(store_->patch({{"listen", {{"recordAudio", true}}}}));
    auto started_at = std::chrono::steady_clock::now();
    auto started = call("listen_start", {{"opts", nullptr}});
    ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
    const std::string conversation = started.value["conversationId"].get<std::string>();
    ASSERT_TRUE(peer_.wait_for_connections(2));
    auto tone = pulse_->play(audio::testing::tone_wav(2.0), "tolvarin_mic_feed");
    ASSERT_TRUE(eventually([&] { return loud_connection(0).has_value(); })) << "the microphone was not heard";
    (void)tone.wait();
    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
    // A few seconds without lines is a short meeting: kept only when the user says so.
    ASSERT_EQ(call("listen_decide_short", {{"conversationId", conversation}, {"keep", true}}).kind,
              shell::Answer::Kind::Json);
    const double session_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at).count();

    const auto folder = must(recordings_folder(store_.get()));
    const auto file = folder / (conversation + ".m4a");
    std::optional<db::RecordingInfo> row;
    ASSERT_TRUE(eventually([&] { return (row = must(db_->get_recording(conversation))).has_value(); }))
        << "the finished recording has no row";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(folder / (conversation + ".wav.part")));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The track runs from the first captured audio to the stop: the 2 s tone at least, never more
    // than the session.
    const auto decoded = must(platform::AudioConverter(test_support::test_timers()).duration_ms(file));
    EXPECT_NEAR(double(decoded), double(row->duration_ms), 80.0);
    EXPECT_GE(decoded, 2000);
    EXPECT_LE(double(decoded), session_ms + 100);
}

// Speaker labels of a short meeting that was kept: the other side's audio (a quiet hum on the
// speakers, so audio flows) goes to the batch service, and its words, timed from the start of
// that audio, land on the other side's lines by the wall clock: with and without the recording,
// and across a pause, whose gap the audio does not hold.
TEST_F(ListenScenarioTest, AKeptShortMeetingGetsItsSpeakerLabels) {
    peers::BatchSttPeer batch("sk_scenario");
    app_->services().speech_endpoint->base = batch.origin();
    const auto hum = audio::testing::make_fixture(
        "hum.wav", {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", "{}", "synth", "40", "sine", "220", "vol", "0.05"});
    const auto gap = audio::testing::tone_wav(3.0);
    // The audio the batch service gets starts with the hum, which plays before listening starts:
    // a place in that audio is the hum the other side's stream sent, counted from its first
    // message that holds the hum (before it, a stream whose sound server is still waking up sends
    // silence to keep the connection) and without the silence it sends while capture stalls on a
    // busy machine, which the meeting's audio does not hold. The second line begins once the
    // first is stored, so "two" goes where the audio stood then, with room for audio still on its
    // way, and the second line is committed once the stream has sent well past it.
    // Paused, the audio holds no gap: "two" comes after the first line on the wall clock, though
    // the first line is further from the start than "two" is into the audio.
    constexpr double kTwoAfterFirst = 1.5, kSecondAfterFirst = 3.5;  // seconds of heard audio
    struct Case {
        const char* name;
        bool record;
        std::optional<std::size_t> pause_after;  // 100 ms of audio before the pause
        std::size_t first_line;                  // 100 ms of audio before the first line
    };
    const Case cases[] = {{"recorded", true, std::nullopt, 25},
                          {"not recorded", false, std::nullopt, 25},
                          {"paused for three seconds after one second", false, 10, 25}};
    // The lines' timed words are sent below, as the service sends them.
    peer_.script(std::vector<RealtimeSttPeer::Script>(16, RealtimeSttPeer::Script{.timestamps = false}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        must(store_->patch({{"stt", {{"diarize", true}}}, {"listen", {{"recordAudio", c.record}}}}));
        auto humming = pulse_->play(hum, "tolvarin_speakers");
        ASSERT_TRUE(pulse_->wait_until_audible("tolvarin_speakers")) << "the hum never played";
        const std::size_t first_connection = peer_.connection_count();
        auto started = call("listen_start", {{"opts", nullptr}});
        ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
        const std::string conversation = started.value["conversationId"].get<std::string>();
        // The other side's stream (the one that hears the hum) and its first message with it.
        auto other_side = [&](std::size_t from) {
            std::optional<std::pair<std::size_t, std::size_t>> found;
            EXPECT_TRUE(eventually([&] {
                auto connections = peer_.connections();
                for (std::size_t i = from; i < connections.size() && !found; ++i)
                    for (std::size_t m = 0; m < connections[i].audio.size() && !found; ++m)
                        if (loud(connections[i].audio[m])) found = std::pair{i, m};
                return found.has_value();
            })) << "no stream heard the speakers";
            return found.value_or(std::pair<std::size_t, std::size_t>{0, 0});
        };
        auto [system, heard_from] = other_side(first_connection);
        std::size_t before = 0;     // the session's audio before this connection, in messages
        double before_seconds = 0;  // the hum that connection sent, in seconds
        if (c.pause_after) {
            ASSERT_TRUE(peer_.wait_for_audio(system, heard_from + *c.pause_after));
            const std::size_t connections = peer_.connection_count();
            ASSERT_EQ(call("listen_pause").kind, shell::Answer::Kind::Json);
            ASSERT_TRUE(peer_.wait_for_end(system));
            before_seconds = heard_seconds(system, heard_from);
            auto during = pulse_->play(gap, "tolvarin_speakers");
            (void)during.wait();
            ASSERT_EQ(call("listen_resume").kind, shell::Answer::Kind::Json);
            before = *c.pause_after;
            std::tie(system, heard_from) = other_side(connections);
        }
        const std::string first = fmt::format("First line, {}.", c.name);
        const std::string second = fmt::format("Second line, {}.", c.name);
        // The service times each line's words in the audio the connection got: the hum is no
        // speech, so where a line began is only known from them.
        auto connection_seconds = [&](std::size_t connection, std::size_t upto) {
            const auto connections = peer_.connections();
            const auto& audio = connections.at(connection).audio;
            std::size_t samples = 0;
            for (std::size_t m = 0; m < std::min(upto, audio.size()); ++m) samples += audio[m].samples.size();
            return double(samples) / 16'000;
        };
        auto say = [&](const std::string& text, double at) {
            std::vector<peers::ListeningService::Word> words;
            std::istringstream in(text);
            for (std::string w; in >> w;) words.push_back({w, at + 0.3 * double(words.size()), at + 0.3 * double(words.size()) + 0.25});
            peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(text)));
            peer_.send(system, RealtimeSttPeer::Action::text(peers::ListeningService::timestamps_message(text, words)));
        };
        ASSERT_TRUE(peer_.wait_for_audio(system, heard_from + c.first_line - before));
        say(first, connection_seconds(system, heard_from));
        ASSERT_TRUE(eventually([&] { return line_with(first).has_value(); }));
        const double second_at = connection_seconds(system, SIZE_MAX);
        const double after_first = heard_seconds(system, heard_from);
        const double two = before_seconds + after_first + kTwoAfterFirst;
        batch.answer({{"one", 0.2, 0.6, "word", "spk_a"},
                      {" ", 1.0, 1.1, "spacing", "spk_c"},
                      {"two", two - 0.25, two + 0.25, "word", "spk_b"},
                      {"three", two + 0.35, two + 0.65, "word", std::nullopt}});
        ASSERT_TRUE(eventually([&] { return heard_seconds(system, heard_from) >= after_first + kSecondAfterFirst; }))
            << "the stream stopped sending the hum";
        say(second, second_at);
        ASSERT_TRUE(eventually([&] { return line_with(second).has_value(); }));

        const std::size_t short_meetings = listen_events("shortMeeting").size();
        ASSERT_EQ(call("listen_stop").value, json::Value(conversation));
        ASSERT_EQ(listen_events("shortMeeting").size(), short_meetings + 1);
        const std::size_t uploads = batch.uploads().size();
        ASSERT_EQ(call("listen_decide_short", {{"conversationId", conversation}, {"keep", true}}).kind,
                  shell::Answer::Kind::Json);
        const std::string labelled = "meeting:speakers \"" + conversation + "\"";
        ASSERT_TRUE(eventually([&] {
            auto events = page_->events();
            return std::find(events.begin(), events.end(), labelled) != events.end();
        })) << "no meeting:speakers event";

        std::map<std::string, std::optional<std::int64_t>> numbers;
        for (const auto& line : must(db_->transcript_lines(conversation))) numbers[line.text] = line.speaker_n;
        EXPECT_EQ(numbers[first], 1);
        EXPECT_EQ(numbers[second], 2);
        ASSERT_EQ(batch.uploads().size(), uploads + 1);
        const auto upload = batch.uploads().back();
        EXPECT_TRUE(upload.well_formed);
        EXPECT_EQ(upload.fields, (std::map<std::string, std::string>{{"model_id", "scribe_v3"},
                                                                    {"diarize", "true"},
                                                                    {"tag_audio_events", "false"},
                                                                    {"timestamps_granularity", "word"}}));
        EXPECT_EQ(upload.file_name, "meeting.wav");
        // The other side's audio of the session: at least up to the end of "three".
        EXPECT_GE(double(upload.samples), (two + 0.65) * 16'000);
        humming.terminate();
        (void)humming.wait();
    }
}


// ---- meetings of recorded people ----

// Speech recorded from real people: a reader of a novel (the microphone's side here), and the
// speakers of a spoken-commands corpus (the other side), as 16 kHz mono 16-bit samples with the
// silence at either end trimmed.
constexpr const char* kRecordings = "/usr/share/pocketsphinx/test/data";
bool recordings_installed() { return std::filesystem::exists(std::string(kRecordings) + "/librivox/fileids"); }

std::vector<std::int16_t> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// A recording by its name in the corpus ("librivox/...-0880.wav", "goforward.raw").
std::vector<std::int16_t> recorded(const std::string& name) {
    const std::string source = std::string(kRecordings) + "/" + name;
    std::string fixture = name;
    std::replace(fixture.begin(), fixture.end(), '/', '-');
    std::vector<std::string> argv = {"sox"};
    if (name.ends_with(".raw")) argv.insert(argv.end(), {"-t", "raw", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed"});
    argv.insert(argv.end(), {source, "-t", "raw", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed", "{}", "silence", "1",
                             "0.02", "-40d", "reverse", "silence", "1", "0.02", "-40d", "reverse"});
    return read_raw(audio::testing::make_fixture(fixture + ".trimmed.raw", argv));
}

void write_wav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16'000);
    u32(32'000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The first sample louder than `level` (of 32767; first_audible's), from `from` on.
std::size_t first_loud(const std::vector<std::int16_t>& x, std::size_t from = 0, int level = 1000) {
    for (std::size_t i = from; i < x.size(); ++i)
        if (std::abs(static_cast<int>(x[i])) > level) return i;
    return x.size();
}

// One side of a meeting: its turns laid on a timeline, and a steady sound under all of it.
struct Side {
    std::vector<std::int16_t> samples;
    std::vector<std::size_t> turns;  // where each turn's speech begins, in samples
    int level = 1000;                // louder than anything else on this side's sink

    void say(const std::vector<std::int16_t>& speech, std::size_t at) {
        if (samples.size() < at + speech.size()) samples.resize(at + speech.size(), 0);
        for (std::size_t i = 0; i < speech.size(); ++i)
            samples[at + i] = static_cast<std::int16_t>(std::clamp(samples[at + i] + speech[i], -32767, 32767));
        turns.push_back(first_loud(samples, at, level));
    }
    // A 200 Hz hum (a far end's mains) at `dbfs` peak, or pink noise (a fan) at about `dbfs` RMS,
    // under the whole side.
    void under(const std::string& kind, double dbfs, std::size_t length) {
        samples.resize(std::max(samples.size(), length), 0);
        const double amplitude = 32767 * std::pow(10.0, dbfs / 20);
        std::uint32_t seed = 1;
        double b[3] = {0, 0, 0};
        for (std::size_t i = 0; i < samples.size(); ++i) {
            double v;
            if (kind == "hum") {
                v = amplitude * std::sin(2 * M_PI * 200 * double(i) / 16'000);
            } else {
                // Pink noise from white noise through three poles (Paul Kellet's economy filter),
                // scaled to about the asked RMS.
                seed = seed * 1664525 + 1013904223;
                const double white = (double(seed >> 8) / double(1 << 24)) * 2 - 1;
                b[0] = 0.99765 * b[0] + white * 0.0990460;
                b[1] = 0.96300 * b[1] + white * 0.2965164;
                b[2] = 0.57000 * b[2] + white * 1.0526913;
                v = amplitude * 2.2 * (b[0] + b[1] + b[2] + white * 0.1848) / 3.0;
            }
            samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + v, -32767.0, 32767.0));
        }
    }
};

class ListenMeetingScenarioTest : public ListenScenarioTest {
protected:
    void SetUp() override {
        if (!recordings_installed()) GTEST_SKIP() << "needs the recorded speech of pocketsphinx-testdata";
        ListenScenarioTest::SetUp();
    }
    // Both streams act on what they hear; the microphone's is told apart by speech played into it
    // (its first utterance). Which service listens to which side.
    struct Services {
        std::shared_ptr<peers::ListeningService::Said> mic, system;
    };
    Services start_meeting(peers::ListeningService::Options options, Started& started) {
        auto first = std::make_shared<peers::ListeningService::Said>();
        auto second = std::make_shared<peers::ListeningService::Said>();
        peer_.script({peers::ListeningService::script(options, first), peers::ListeningService::script(options, second)});
        const std::size_t before = peer_.connection_count();
        start_both_sides(started);
        Services services = started.mic == before ? Services{first, second} : Services{second, first};
        // The speech that told them apart is an utterance of its own, over before the meeting's.
        EXPECT_TRUE(eventually([&] { return services.mic->committed() >= 1; })) << "the first speech was not heard";
        return services;
    }
    // Plays both sides at once; when each side's first loud sample played.
    std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> play(const Side& mine,
                                                                                                const Side& theirs) {
        static int n = 0;
        const auto mine_file = audio::testing::fixture_dir() / fmt::format("meeting-{}-mine.wav", n);
        const auto theirs_file = audio::testing::fixture_dir() / fmt::format("meeting-{}-theirs.wav", n++);
        write_wav(mine_file, mine.samples);
        write_wav(theirs_file, theirs.samples);
        auto mine_reader = pulse_->listen_to("tolvarin_mic_feed");
        auto theirs_reader = pulse_->listen_to("tolvarin_speakers");
        auto mine_player = pulse_->play(mine_file, "tolvarin_mic_feed");
        auto theirs_player = pulse_->play(theirs_file, "tolvarin_speakers");
        // A side that says nothing is not waited for.
        std::optional<std::chrono::steady_clock::time_point> mine_at, theirs_at;
        if (!mine.turns.empty()) mine_at = pulse_->first_audible(mine_reader, mine.level);
        if (!theirs.turns.empty()) theirs_at = pulse_->first_audible(theirs_reader, theirs.level);
        EXPECT_TRUE((mine.turns.empty() || mine_at) && (theirs.turns.empty() || theirs_at)) << "a side never played";
        (void)mine_player.wait();
        (void)theirs_player.wait();
        // Times of the sides' first loud samples, back to where each side's timeline begins.
        auto origin = [](std::optional<std::chrono::steady_clock::time_point> at, const Side& side) {
            const auto first = std::chrono::microseconds(first_loud(side.samples, 0, side.level) * 1'000'000 / 16'000);
            return at.value_or(std::chrono::steady_clock::now()) - first;
        };
        return {origin(mine_at, mine), origin(theirs_at, theirs)};
    }
    static std::chrono::steady_clock::time_point turn_at(std::chrono::steady_clock::time_point origin, std::size_t sample) {
        return origin + std::chrono::microseconds(sample * 1'000'000 / 16'000);
    }
    // Each line within half a second of when its speech began: offsets count from the session's
    // start, which lies between `before` and `after`.
    void expect_placed(const std::string& text, std::chrono::steady_clock::time_point spoken,
                       std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point after) {
        auto line = line_with(text);
        ASSERT_TRUE(line.has_value()) << "no line " << text;
        const auto offset = (*line)["offsetMs"].get<std::int64_t>();
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        EXPECT_GE(offset, ms(spoken - after) - 500) << text;
        EXPECT_LE(offset, ms(spoken - before) + 500) << text;
    }
};

constexpr std::size_t kSecond = 16'000;

// Turns 1.5 s apart; the service answers each utterance seconds after it ended, when the same
// side may already be speaking again. Every line sits where its speech began, by the words'
// timings the service sent.
TEST_F(ListenMeetingScenarioTest, LinesAnsweredLateSitWhereTheirSpeechBegan) {
    const std::vector<std::pair<std::string, std::string>> mine = {
        {"librivox/sense_and_sensibility_01_austen_64kb-0880.wav", "He was not an ill disposed young man."},
        {"librivox/sense_and_sensibility_01_austen_64kb-0930.wav", "He might even have been made amiable himself."},
        {"librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
         "Unless to be rather cold hearted and rather selfish is to be ill disposed."}};
    const std::vector<std::pair<std::string, std::string>> theirs = {
        {"cards/001.wav", "Ten of clubs."}, {"cards/003.wav", "Seven of clubs."}, {"goforward.raw", "Go forward ten meters."}};
    Side me, them;
    std::size_t at = kSecond / 2;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        auto a = recorded(mine[i].first);
        me.say(a, at);
        at += a.size() + kSecond * 3 / 2;
        auto b = recorded(theirs[i].first);
        them.say(b, at);
        at += b.size() + kSecond * 3 / 2;
    }
    me.samples.resize(at, 0);
    them.samples.resize(at, 0);

    const auto before = std::chrono::steady_clock::now();
    Started started;
    peers::ListeningService::Options options{.latency = std::chrono::seconds(5)};
    auto services = start_meeting(options, started);
    if (HasFatalFailure()) return;
    const auto after_start = std::chrono::steady_clock::now();
    // The microphone's service already heard the speech that told the streams apart.
    std::vector<std::string> my_texts, their_texts;
    for (const auto& [file, text] : mine) my_texts.push_back(text);
    for (const auto& [file, text] : theirs) their_texts.push_back(text);
    services.mic->plan(1, my_texts);
    services.system->plan(0, their_texts);
    const auto [mine_origin, theirs_origin] = play(me, them);
    auto heard = [&] {
        std::string all;
        for (auto& line : listen_events("line")) all += line.dump() + "\n";
        return all + fmt::format("mic service said {}, system service said {}", services.mic->committed(),
                                 services.system->committed());
    };
    for (const auto& text : my_texts) ASSERT_TRUE(eventually([&] { return line_with(text).has_value(); })) << text << heard();
    for (const auto& text : their_texts)
        ASSERT_TRUE(eventually([&] { return line_with(text).has_value(); })) << text << heard();
    for (std::size_t i = 0; i < mine.size(); ++i) {
        expect_placed(my_texts[i], turn_at(mine_origin, me.turns[i]), before, after_start);
        expect_placed(their_texts[i], turn_at(theirs_origin, them.turns[i]), before, after_start);
    }
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

// A steady sound under one side all along (a far end's hum, a fan by the microphone), and a
// service that sends no word timings: each side's line still sits where its speech began, the
// microphone's first, as it was said.
TEST_F(ListenMeetingScenarioTest, LinesOverASteadySoundSitWhereTheirSpeechBeganWithoutTimings) {
    struct Case {
        const char* name;
        const char* kind;
        const char* sink;
        double dbfs;
    };
    const Case cases[] = {{"a hum under the call", "hum", "tolvarin_speakers", -37},
                          {"pink noise under the microphone", "pink", "tolvarin_mic_feed", -35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string my_text = fmt::format("He was not an ill disposed young man, {}.", c.name);
        const std::string their_text = fmt::format("Go forward ten meters, {}.", c.name);
        // The sound plays from before the session to its end.
        Side sound;
        sound.under(c.kind, c.dbfs, 60 * kSecond);
        const auto sound_file = audio::testing::fixture_dir() / fmt::format("steady-{}.wav", c.kind);
        write_wav(sound_file, sound.samples);
        auto steady = pulse_->play(sound_file, c.sink);
        ASSERT_TRUE(pulse_->wait_until_audible(c.sink, 300)) << "the steady sound never played";

        Side me, them;
        me.level = them.level = 4000;  // above the steady sound's peaks
        auto a = recorded("librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
        auto b = recorded("goforward.raw");
        me.say(a, 6 * kSecond);
        them.say(b, 6 * kSecond + a.size() + 2 * kSecond);
        const std::size_t length = them.samples.size() + 3 * kSecond;
        me.samples.resize(length, 0);
        them.samples.resize(length, 0);

        const auto before = std::chrono::steady_clock::now();
        Started started;
        auto services = start_meeting({.timings = false}, started);
        if (HasFatalFailure()) return;
        const auto after_start = std::chrono::steady_clock::now();
        services.mic->plan(1, {my_text});
        services.system->plan(0, {their_text});
        const auto [mine_origin, theirs_origin] = play(me, them);
        ASSERT_TRUE(eventually([&] { return line_with(my_text).has_value() && line_with(their_text).has_value(); }));
        expect_placed(my_text, turn_at(mine_origin, me.turns[0]), before, after_start);
        expect_placed(their_text, turn_at(theirs_origin, them.turns[0]), before, after_start);
        std::vector<std::string> order;
        for (const auto& line : must(db_->transcript_lines(started.conversation))) order.push_back(line.text);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string>{my_text, their_text}));
        ASSERT_EQ(call("listen_stop").value, json::Value(started.conversation));
        steady.terminate();
        (void)steady.wait();
    }
}

// The user says a sentence and stops listening half a second after it ended, before the service
// said anything of it; the service answers the stop's commit seconds later, within the stop's
// wait: the line is stored.
TEST_F(ListenMeetingScenarioTest, TheSentenceBeforeAStopIsKept) {
    must(store_->patch({{"stt", {{"captureSystem", false}}}}));
    auto said = std::make_shared<peers::ListeningService::Said>();
    constexpr const char* kLast = "And Mister John Dashwood had then leisure to consider how much there might be "
                                  "prudently in his power to do for them.";
    peer_.script({peers::ListeningService::script({.texts = {kLast}, .commit_latency = std::chrono::milliseconds(2500)},
                                                  said)});
    auto started = call("listen_start", {{"opts", nullptr}});
    ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
    const std::string conversation = started.value["conversationId"].get<std::string>();
    ASSERT_TRUE(peer_.wait_for_connections(1));
    Side me;
    me.say(recorded("librivox/sense_and_sensibility_01_austen_64kb-0870.wav"), kSecond / 2);
    me.samples.resize(me.samples.size() + kSecond / 2, 0);  // half a second after the sentence
    auto reader = pulse_->listen_to("tolvarin_mic_feed");
    const auto file = audio::testing::fixture_dir() / "last-sentence.wav";
    write_wav(file, me.samples);
    auto player = pulse_->play(file, "tolvarin_mic_feed");
    ASSERT_TRUE(pulse_->first_audible(reader).has_value());
    (void)player.wait();
    EXPECT_EQ(said->committed(), 0u) << "the service answered before the stop";
    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
    EXPECT_EQ(stored_rows(conversation), (std::vector<std::pair<std::string, std::string>>{{"mic", kLast}}));
}

// A laptop's speakers heard by its microphone: the far end's sentence comes back, and the user
// answers right after it, so the service commits the echo and the reply as one utterance. The
// reply's words are kept, the echo's are not.
TEST_F(ListenMeetingScenarioTest, AReplyRightAfterAnEchoKeepsItsWords) {
    ASSERT_NO_FATAL_FAILURE(couple_speakers_to_microphone(std::chrono::milliseconds(300), 0.398));
    constexpr const char* kTheirs = "Eight of spades four of clubs seven of hearts.";
    constexpr const char* kMine = "He was not an ill disposed young man.";
    Side me, them;
    auto b = recorded("cards/005.wav");
    them.say(b, kSecond / 2);
    // The reply begins 0.8 s after the far end's sentence ended: its echo, 0.3 s late, leaves less
    // than the service's second of silence between them.
    me.say(recorded("librivox/sense_and_sensibility_01_austen_64kb-0880.wav"), kSecond / 2 + b.size() + kSecond * 8 / 10);
    me.samples.resize(me.samples.size() + 2 * kSecond, 0);
    them.samples.resize(me.samples.size(), 0);

    Started started;
    auto services = start_meeting({}, started);
    if (HasFatalFailure()) return;
    services.mic->plan(1, {std::string(kTheirs) + " | " + kMine});
    services.system->plan(0, {kTheirs});
    (void)play(me, them);
    ASSERT_TRUE(eventually([&] { return line_with(kMine).has_value(); })) << "the reply was not kept on its own";
    std::vector<std::pair<std::string, std::string>> rows = stored_rows(started.conversation);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(std::vector(rows.end() - 2, rows.end()),
              (std::vector<std::pair<std::string, std::string>>{{"system", kTheirs}, {"mic", kMine}}));
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

// The user speaks over the other side, each on a device of their own (no way from the speakers
// into the microphone), or with the other side silent: the microphone's audio reaches the service
// as it was said. With TOLVARIN_MIC_AUDIO_DIR set, what was said and what the service got are
// left there as WAV files (bench/listen/mic-wer.sh measures their word error).
class ListenMicrophoneScenarioTest : public ListenMeetingScenarioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenMicrophoneScenarioTest, TheUsersWordsReachTheServiceAsTheyWereSaid) {
    const bool other_side_speaks = GetParam();
    Side me, them;
    std::size_t at = kSecond / 2;
    for (const char* name : {"librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                             "librivox/sense_and_sensibility_01_austen_64kb-0930.wav"}) {
        auto a = recorded(name);
        me.say(a, at);
        at += a.size() + kSecond / 2;
    }
    std::size_t theirs_at = kSecond;
    if (other_side_speaks) {
        for (const char* name : {"numbers.raw", "something.raw", "goforward.raw", "cards/005.wav"}) {
            auto b = recorded(name);
            them.say(b, theirs_at);
            theirs_at += b.size() + kSecond / 4;
        }
    }
    me.samples.resize(std::max(at, theirs_at) + kSecond, 0);
    them.samples.resize(me.samples.size(), 0);

    Started started;
    (void)start_meeting({}, started);
    if (HasFatalFailure()) return;
    const std::size_t from = audio_count(started.mic);
    (void)play(me, them);
    ASSERT_TRUE(eventually([&] { return quiet_after_loud(started.mic, from, 10); }));
    std::vector<std::int16_t> sent;
    const auto connections = peer_.connections();
    const auto& messages = connections.at(started.mic).audio;
    for (std::size_t m = from; m < messages.size(); ++m)
        sent.insert(sent.end(), messages[m].samples.begin(), messages[m].samples.end());
    const auto& said = me.samples;
    if (const char* dir = std::getenv("TOLVARIN_MIC_AUDIO_DIR")) {
        static int run = 0;
        const std::string shape = other_side_speaks ? "double-talk" : "alone";
        write_wav(std::filesystem::path(dir) / fmt::format("said-{}.wav", shape), said);
        write_wav(std::filesystem::path(dir) / fmt::format("sent-{}-{}.wav", shape, run++), sent);
    }
    // The sent audio against what was said, at the lag where they line up.
    const std::size_t a0 = first_loud(said), s0 = first_loud(sent);
    ASSERT_LT(s0, sent.size()) << "the microphone was not heard";
    const std::size_t n = std::min(said.size() - a0, sent.size() - s0);
    double best = -1;
    long lag = 0;
    for (long d = -160; d <= 160; ++d) {
        double dot = 0, ea = 0, eb = 0;
        for (std::size_t i = 4000; i + 4000 < n; i += 3) {
            const long j = long(s0 + i) + d;
            if (j < 0 || std::size_t(j) >= sent.size()) continue;
            dot += double(said[a0 + i]) * sent[std::size_t(j)];
            ea += double(said[a0 + i]) * said[a0 + i];
            eb += double(sent[std::size_t(j)]) * sent[std::size_t(j)];
        }
        const double r = dot / (std::sqrt(ea * eb) + 1e-9);
        if (r > best) best = r, lag = d;
    }
    // Per 100 ms of the user's speech (while the other side spoke, when it does): the level that
    // reached the service against the level said.
    std::vector<double> loss_db;
    constexpr double kSpeaking = 250.0 * 250.0;  // mean square of a stretch of speech
    for (std::size_t i = 0; i + 1600 <= n; i += 1600) {
        double ea = 0, eb = 0, et = 0;
        for (std::size_t k = i; k < i + 1600; ++k) {
            const long j = long(s0 + k) + lag;
            if (j < 0 || std::size_t(j) >= sent.size()) continue;
            ea += double(said[a0 + k]) * said[a0 + k];
            eb += double(sent[std::size_t(j)]) * sent[std::size_t(j)];
            if (a0 + k < them.samples.size()) et += double(them.samples[a0 + k]) * them.samples[a0 + k];
        }
        if (ea / 1600 < kSpeaking || (other_side_speaks && et / 1600 < kSpeaking)) continue;
        loss_db.push_back(10 * std::log10((ea + 1) / (eb + 1)));
    }
    ASSERT_GE(loss_db.size(), 20u) << "too little speech of the user's";
    std::sort(loss_db.begin(), loss_db.end());
    EXPECT_GT(best, 0.9) << "the sent audio does not follow what was said";
    EXPECT_LT(loss_db[loss_db.size() * 9 / 10], 1.0) << "the user's words were cut";
    EXPECT_EQ(call("listen_stop").value, json::Value(started.conversation));
}

INSTANTIATE_TEST_SUITE_P(Meeting, ListenMicrophoneScenarioTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OverTheOtherSide" : "Alone");
                         });
}  // namespace
}  // namespace tolvarin::listen
