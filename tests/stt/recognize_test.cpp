// The probe's recognize subcommand: espeak-ng speech streamed to the loopback fake through a
// real session, one JSON line per event.

#include "keychain/memory_store.hpp"
#include "runtime/process.hpp"
#include "settings/settings_store.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/peers/tolvarin_server.hpp"
#include "tests/stt/recognize.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/built_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tolvarin::stt::probe {
namespace {

using peers::RealtimeSttPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests' files are 16 kHz mono already (made so by sox): the resampler passes them on.
std::vector<float> pass_through(std::span<const float> in, std::uint32_t rate, std::uint16_t channels) {
    EXPECT_EQ(rate, 16'000u);
    EXPECT_EQ(channels, 1u);
    return {in.begin(), in.end()};
}

class RecognizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvarin-recognize-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ASSERT_TRUE(keychain::set(keychain::kSttElevenLabs, "sk_probe_secret").ok());
    }
    void TearDown() override {
        if (old_data_home_) setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(dir_);
    }
    // A spoken sentence as a 16 kHz mono 16-bit WAV.
    std::string speech(const std::string& words) {
        auto raw = dir_ / "speech-22k.wav";
        auto wav = dir_ / "speech.wav";
        std::string command = "espeak-ng -w '" + raw.string() + "' '" + words + "' && sox '" + raw.string() +
                              "' -r 16000 -c 1 -b 16 '" + wav.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return wav.string();
    }

    std::filesystem::path dir_;
    std::optional<std::string> old_data_home_;
    std::shared_ptr<keychain::MemoryStore> keyring_ = std::make_shared<keychain::MemoryStore>();
    keychain::ScopedStore scope_{keyring_};
};

TEST_F(RecognizeTest, SpeechToTheFakeGivesOneLinePerEventThenTheEnd) {
    RealtimeSttPeer peer;
    peer.script({RealtimeSttPeer::Script{}
                     .at_open(RealtimeSttPeer::Action::text(RealtimeSttPeer::partial("hello")))
                     .on_commit(RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("hello world")))});
    std::ostringstream out, err;
    // The partial comes before any audio, so it is read long before the audio ends (however
    // slowly the feeder runs) and the end waits for the committed text.
    std::string wav = speech("hello world"), url = peer.url();
    int status = recognize({"--wav", wav, "--endpoint", url, "--pace", "realtime", "--language", "en"},
                           pass_through, out, err);
    EXPECT_EQ(status, 0) << err.str();
    std::vector<std::string> lines;
    std::istringstream read(out.str());
    for (std::string line; std::getline(read, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << out.str();
    EXPECT_EQ(lines[0], R"({"event":"started","source":"mic"})");
    EXPECT_EQ(lines[1], R"({"event":"partial","source":"mic","text":"hello"})");
    EXPECT_EQ(lines[2], R"({"event":"committed","source":"mic","text":"hello world"})");
    EXPECT_THAT(lines[3], StartsWith(R"({"event":"end","result":null,"audioMs":)"));
    EXPECT_THAT(out.str() + err.str(), Not(HasSubstr("sk_probe_secret")));

    auto conn = peer.connections().at(0);
    EXPECT_EQ(conn.header("xi-api-key"), "sk_probe_secret");
    EXPECT_THAT(conn.target, HasSubstr("&language_code=en"));
    // All of the speech went out, then the commit.
    std::size_t sent = peers::total_samples(conn.audio);
    EXPECT_GT(sent, 8'000u);
    EXPECT_TRUE(conn.audio.back().commit);
    // audioMs counts what was handed over, message by message.
    std::size_t ms = 0;
    for (const auto& m : conn.audio) ms += m.samples.size() * 1000 / 16'000;
    EXPECT_EQ(lines[3], R"({"event":"end","result":null,"audioMs":)" + std::to_string(ms) + "}");
}

// With Tolvarin Cloud chosen in the settings, the probe asks the settings' server for a token
// with the keyring's device token and prints the same lines.
TEST_F(RecognizeTest, TheCloudPathFollowsTheSettings) {
    RealtimeSttPeer peer;
    peers::FakeTolvarinServer server;
    server.sign_in("dev-probe-secret", "probe@example.com");
    server.set_stt_url(peer.url());
    peer.require_token([&server](const std::string& token) { return server.stt_token_valid(token); });
    ASSERT_TRUE(keychain::set(keychain::kServerDeviceToken, "dev-probe-secret").ok());
    auto store = settings::SettingsStore::load().value();
    json::Value patch = {{"stt", {{"provider", "tolvarin"}}}, {"server", {{"url", server.url()}}}};
    ASSERT_TRUE(store->patch(patch).ok());

    std::ostringstream out, err;
    std::string wav = speech("hi");
    EXPECT_EQ(recognize({"--wav", wav, "--pace", "fast", "--label", "dictation"}, pass_through, out, err), 0) << err.str();
    std::string lines = out.str();
    EXPECT_THAT(lines, StartsWith(R"({"event":"started","source":"mic"})" "\n" R"({"event":"end","result":null,"audioMs":)"));
    auto token_calls = server.http().requests_to("POST", peers::FakeTolvarinServer::api("stt/token"));
    ASSERT_EQ(token_calls.size(), 1u);
    EXPECT_EQ(token_calls[0].body, R"({"kind":"realtime","source":"dictation"})");
    EXPECT_EQ(token_calls[0].bearer(), "dev-probe-secret");
    EXPECT_EQ(peer.connections().at(0).header("xi-api-key"), std::nullopt);
    EXPECT_EQ(server.http().requests_to("POST", peers::FakeTolvarinServer::api("stt/sessions/stt-1/end")).size(), 1u);
    EXPECT_THAT(lines + err.str(), Not(HasSubstr("dev-probe-secret")));
    EXPECT_THAT(lines + err.str(), Not(HasSubstr(server.stt_tokens().at(0))));
    peer.stop();
}

TEST_F(RecognizeTest, RefusalsAndBadArguments) {
    RealtimeSttPeer peer;
    peer.script({RealtimeSttPeer::Script{.refuse_status = 401}});
    std::ostringstream out, err;
    std::string wav = speech("no"), url = peer.url();
    EXPECT_EQ(recognize({"--wav", wav, "--endpoint", url, "--pace", "fast"}, pass_through, out, err), 1);
    EXPECT_THAT(out.str(), HasSubstr(R"({"event":"notice","source":"mic","text":"ElevenLabs rejected the API key. Check it in Dashboard, Speech.","fatal":true})"));
    EXPECT_THAT(out.str(), HasSubstr(R"({"event":"end","result":"ElevenLabs rejected the API key. Check it in Dashboard, Speech.","audioMs":0})"));

    for (std::vector<std::string_view> bad : {std::vector<std::string_view>{}, {"--wav"}, {"--wav", "x", "--pace", "slow"}, {"--nope", "1"}})
        EXPECT_EQ(recognize(bad, pass_through, out, err), 2);
    ASSERT_TRUE(keychain::remove(keychain::kSttElevenLabs).ok());
    std::ostringstream missing;
    EXPECT_EQ(recognize({"--wav", "x.wav"}, pass_through, out, missing), 1);
    EXPECT_EQ(missing.str(), "invalid input: Add your ElevenLabs API key in Dashboard, Speech.\n");
}

// The file's samples among what reached the fake. A feeder starved for a quarter second lets
// the client fill the gap with 100 ms of silence, appended to the whole 512-sample blocks it
// holds; a message of the file alone is whole blocks but for the file's end.
std::size_t file_samples(const std::vector<RealtimeSttPeer::AudioMessage>& audio) {
    constexpr std::size_t kBlock = 512, kKeepAlive = 1'600;
    std::size_t n = 0;
    for (const auto& m : audio) {
        const std::size_t size = m.samples.size();
        const bool padded = size >= kKeepAlive && size % kBlock == kKeepAlive % kBlock &&
                            std::all_of(m.samples.end() - kKeepAlive, m.samples.end(), [](std::int16_t s) { return s == 0; });
        n += padded ? size - kKeepAlive : size;
    }
    return n;
}

// The probe as a process: a 22 kHz WAV straight from espeak-ng goes, at its own pace, through the
// capture module's resampler to the fake, with the key from the session's keyring.
TEST(RecognizeProcess, TheProbeResamplesAndStreamsAFileWithTheKeyringsKey) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    char pattern[] = "/tmp/tolvarin-recognize-process-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::filesystem::path dir = pattern;
    const auto wav = dir / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' 'good morning everyone'").c_str()), 0);
    ASSERT_TRUE(keychain::set(keychain::kSttElevenLabs, "sk_process_secret").ok());
    RealtimeSttPeer peer;
    // A partial before any audio makes the end wait for the committed text.
    peer.script({RealtimeSttPeer::Script{}
                     .at_open(RealtimeSttPeer::Action::text(RealtimeSttPeer::partial("good")))
                     .on_commit(RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("good morning")))});

    runtime::Command command({TOLVARIN_BUILT(TOLVARIN_AUDIO_PROBE)});
    for (std::string arg : {std::string("recognize"), std::string("--wav"), wav.string(), std::string("--endpoint"), peer.url(),
                            std::string("--pace"), std::string("realtime")})
        command.arg(arg);
    command.env("HOME", dir.string()).env("XDG_DATA_HOME", (dir / "data").string());
    auto process = runtime::Process::spawn(command);
    ASSERT_TRUE(process.ok()) << process.error().display();
    auto end = test_support::finish_child(*process);
    ASSERT_TRUE(end.hang.empty()) << end.hang << "\nIts output:\n" << end.out;
    EXPECT_TRUE(end.exited_ok()) << end.status->describe() << "\n" << process->stderr_tail();
    EXPECT_THAT(end.out, HasSubstr(R"({"event":"committed","source":"mic","text":"good morning"})"));
    EXPECT_THAT(end.out, Not(HasSubstr("sk_process_secret")));
    ASSERT_FALSE(peer.connections().empty());
    const auto conn = peer.connections().at(0);
    EXPECT_EQ(conn.header("xi-api-key"), "sk_process_secret");
    // espeak-ng speaks at 22,050 Hz: what reached the fake is the same length at 16 kHz.
    const double seconds = static_cast<double>(std::filesystem::file_size(wav) - 44) / 2 / 22'050;
    EXPECT_NEAR(static_cast<double>(file_samples(conn.audio)), seconds * 16'000, 16'000 * 0.05);
    peer.stop();
    EXPECT_TRUE(keychain::remove(keychain::kSttElevenLabs).ok());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvarin::stt::probe
