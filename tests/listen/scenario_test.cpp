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
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/support/recording_page.hpp"

#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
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
        app_->state().manage(std::make_shared<stt::SpeechServiceEndpoint>(
            must(stt::SpeechServiceEndpoint::rebased(peer_.origin()))));
        must(keychain::set(keychain::kSttElevenLabs, "sk_scenario"));
        must(store_->patch({{"stt", {{"captureMic", true}, {"captureSystem", true}, {"mergeSources", false}}}}));
        manager_ = std::make_shared<ListenManager>(system_listen_env(*app_));
        app_->state().manage(manager_);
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

    std::unique_ptr<audio::testing::PulseServer> pulse_;
    RealtimeSttPeer peer_;
    std::shared_ptr<test_support::RecordingPage> page_;
    std::shared_ptr<ListenManager> manager_;
};

TEST_F(ListenScenarioTest, BothSidesAreHeardStoredPerSourceEchoDroppedAndPauseSendsNothing) {
    auto started = call("listen_start", {{"opts", nullptr}});
    ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
    EXPECT_EQ(started.value["sources"], json::Value({"mic", "system"}));
    const std::string conversation = started.value["conversationId"].get<std::string>();
    ASSERT_TRUE(peer_.wait_for_connections(2));

    // Which stream is which: the one that hears the speech played into the microphone.
    auto speech = pulse_->play(audio::testing::speech_wav(), "tolvarin_mic_feed");
    std::optional<std::size_t> mic;
    ASSERT_TRUE(eventually([&] { return (mic = loud_connection(0)).has_value(); })) << "no stream heard the microphone";
    (void)speech.wait();
    const std::size_t system = 1 - *mic;
    auto speakers = pulse_->play(audio::testing::speech_wav(), "tolvarin_speakers");
    const std::size_t system_from = audio_count(system);
    ASSERT_TRUE(eventually([&] { return loud_since(system, system_from); })) << "the system stream did not hear the speakers";
    (void)speakers.wait();

    // Lines per source, as events and as rows.
    peer_.send(*mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Hello from the microphone.")));
    ASSERT_TRUE(eventually([&] { return line_with("Hello from the microphone.").has_value(); }));
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Hello from the other side.")));
    ASSERT_TRUE(eventually([&] { return line_with("Hello from the other side.").has_value(); }));
    EXPECT_EQ((*line_with("Hello from the microphone."))["source"], "mic");
    EXPECT_EQ((*line_with("Hello from the other side."))["source"], "system");

    // The other side's words heard again by the microphone within six seconds: only theirs stay.
    peer_.send(system, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Shall we ship it on Friday?")));
    ASSERT_TRUE(eventually([&] { return line_with("Shall we ship it on Friday?").has_value(); }));
    peer_.send(*mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Shall we ship it on Friday?")));
    peer_.send(*mic, RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Yes, Friday works.")));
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
    const std::size_t mic_at_pause = audio_count(*mic), system_at_pause = audio_count(system);
    // A second of silence after the words, so none of them is still on its way when resumed.
    auto padded = audio::testing::make_fixture(
        "speech-padded.wav", {"sox", audio::testing::speech_wav().string(), "{}", "pad", "0", "1"});
    auto during_mic = pulse_->play(padded, "tolvarin_mic_feed");
    auto during_system = pulse_->play(padded, "tolvarin_speakers");
    (void)during_mic.wait();
    (void)during_system.wait();
    EXPECT_EQ(peer_.connection_count(), 2u) << "a stream opened while paused";
    ASSERT_EQ(call("listen_resume").kind, shell::Answer::Kind::Json);
    for (auto [connection, from] : {std::pair{*mic, mic_at_pause}, std::pair{system, system_at_pause}})
        EXPECT_FALSE(loud_since(connection, from)) << "audio sent while paused, stream " << connection;
    // A pause ends the streams; resuming opens new ones, and they hear again.
    ASSERT_TRUE(peer_.wait_for_connections(4));
    auto again = pulse_->play(audio::testing::speech_wav(), "tolvarin_mic_feed");
    EXPECT_TRUE(eventually([&] { return loud_after_resume(); }))
        << "nothing heard after resuming";
    (void)again.wait();

    EXPECT_EQ(call("listen_stop").value, json::Value(conversation));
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

    const auto folder = must(recordings_folder(*app_));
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
    const auto decoded = must(platform::AudioConverter().duration_ms(file));
    EXPECT_NEAR(double(decoded), double(row->duration_ms), 80.0);
    EXPECT_GE(decoded, 2000);
    EXPECT_LE(double(decoded), session_ms + 100);
}

}  // namespace
}  // namespace tolvarin::listen
