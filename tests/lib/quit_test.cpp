// Quitting with work under way: a listening session and a dictation streaming to the loopback
// speech service, a meeting's upload queued for the loopback Tolvarin server, an answer
// streaming from a model that never ends it. The application stops its runtime before it goes,
// so nothing those tasks run reaches a destroyed application (the sanitizers of the test build
// watch every step).

#include "lib/run.hpp"

#include "chat/active_streams.hpp"
#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "listen/manager.hpp"
#include "meeting/notes.hpp"
#include "platform/desktop_input.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "commands/share_commands.hpp"
#include "share/sync.hpp"
#include "stt/endpoint.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/lib/fake_backend.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tolvarin::lib {
namespace {

using test_support::must;

// A microphone that hands over a little silence, then waits to be stopped.
Result<audio::CaptureHandle> quiet_microphone(audio::CaptureSender capture) {
    auto [stop_tx, stop_rx] = runtime::channel<audio::Stop>(1);
    std::thread thread([stop = std::move(stop_rx), capture = std::move(capture)]() mutable {
        for (int i = 0; i < 4; ++i) (void)capture.try_send(audio::AudioChunk{audio::AudioSource::Mic, std::vector<float>(1600, 0.0f)});
        (void)stop.recv();
    });
    return audio::CaptureHandle(std::move(stop_tx), std::move(thread));
}

class QuitTest : public testing::FakeShellTest {
protected:
    void SetUp() override {
        FakeShellTest::SetUp();
        std::ofstream(data_dir() / "settings.json")
            << R"({"onboardingDone": true, "server": {"url": ")" << server_.url()
            << R"(", "autoUpload": true}, "stt": {"captureMic": true, "captureSystem": false},)"
            << R"( "ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local GPT",)"
            << R"( "kind": "openAiCompatible", "baseUrl": ")" << openai_.url("/v1") << R"(", "model": "gpt-test"}]}})";
        must(keychain::set(keychain::kSttElevenLabs, "sk_quit"));
    }

    void build() {
        BuildOptions o = options();
        o.runtime = runtime_;
        auto granted = std::make_shared<platform::FakePermissions>();
        granted->set_all(platform::PermissionState::Granted);
        o.setup.facilities.permissions = granted;
        o.setup.facilities.mouse_hook = std::make_shared<platform::FakeMiddleButtonHook>();
        o.setup.facilities.keyring = keyring_;
        // Long enough that a stop waiting on stuck work fails the test instead of ending it.
        o.quit_grace = std::chrono::seconds(600);
        FakeShellTest::build(std::move(o));
    }

    // The application's own listening and dictation, with a quiet microphone in place of the
    // sound server; their recognition streams go to the loopback speech service.
    void use_quiet_microphones() {
        auto& services = application_->app().services();
        services.speech_endpoint =
            std::make_shared<stt::SpeechServiceEndpoint>(must(stt::SpeechServiceEndpoint::rebased(speech_.origin())));
        auto listen_env = listen::system_listen_env(services);
        listen_env.hand_over = [meeting = meeting::meeting_env(services)](const std::string& id, bool auto_summary) {
            meeting::hand_over_meeting(meeting, id, auto_summary);
        };
        listen_env.start_capture = [](listen::CaptureKind, const std::optional<std::string>&,
                                      audio::CaptureSender capture, std::shared_ptr<audio::CaptureHealth>) {
            return quiet_microphone(std::move(capture));
        };
        auto listening = std::make_shared<listen::ListenManager>(std::move(listen_env));
        services.listening = listening;
        services.listening_status = listening;
        auto dictation_env = dictation::system_dictation_env(services);
        dictation::use_window_pill(dictation_env, application_->app());
        dictation_env.start_capture = [](const std::optional<std::string>&, audio::CaptureSender capture) {
            return quiet_microphone(std::move(capture));
        };
        dictation_env.paste = [](const std::string&, settings::DictationOutput) -> Result<bool> { return false; };
        services.dictation = std::make_shared<dictation::DictationManager>(std::move(dictation_env));
    }

    // A finished meeting with a line, which the automatic upload publishes.
    std::string meeting() {
        auto& db = *application_->app().services().db;
        auto conversation = must(db.create_conversation(db::ConversationKind::Listen, "Weekly", {}, {}));
        must(db.with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                                "VALUES (?1, ?2, 'mic', 'hello there', 1000, 0)",
                             conversation.id + "-1", conversation.id));
            return {};
        }));
        return conversation.id;
    }

    std::shared_ptr<keychain::MemoryStore> keyring_ = std::make_shared<keychain::MemoryStore>();
    keychain::ScopedStore keyring_scope_{keyring_};
    peers::HttpPeer openai_;
    peers::RealtimeSttPeer speech_;
    peers::FakeTolvarinServer server_;
    std::shared_ptr<runtime::Runtime> runtime_ =
        std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 8, "quit-test", nullptr});
};

TEST_F(QuitTest, EndsCleanlyWhileListeningDictatingAndSyncing) {
    ASSERT_NO_FATAL_FAILURE(build());
    use_quiet_microphones();
    shell::App& app = application_->app();

    auto started = commands::testing::send_to(app, "listen_start", {{"opts", nullptr}}).wait();
    ASSERT_EQ(started.kind, shell::Answer::Kind::Json) << started.value.dump();
    ASSERT_TRUE(speech_.wait_for_connections(1)) << "the listening stream never opened";

    auto dictation = app.services().dictation;
    dictation::start(*dictation);
    ASSERT_TRUE(dictation->has_session());
    ASSERT_TRUE(speech_.wait_for_connections(2)) << "the dictation stream never opened";

    share::upload_soon(commands::sync_env(app), meeting());
    EXPECT_EQ(app.services().listening->phase(), "listening");

    // What the loop's end leads to: the runtime stopped, then the application destroyed.
    application_.reset();

    EXPECT_TRUE(runtime_->is_shut_down());
    // The upload queued before the quit ran to its end while the application was whole.
    EXPECT_EQ(server_.http().requests_to("PUT", peers::FakeTolvarinServer::api("pages/*")).size(), 1u);
}

TEST_F(QuitTest, AStreamingAnswerIsStoppedInsteadOfWaitedFor) {
    // One word, then nothing until the client hangs up: the answer's own deadline is minutes away.
    auto stalled = peers::Reply::chunked_body(200, {peers::openai::delta("Hel")});
    stalled.stall = true;
    openai_.queue("POST", std::string(peers::openai::kPath), std::move(stalled));
    ASSERT_NO_FATAL_FAILURE(build());
    shell::App& app = application_->app();

    auto sent = commands::testing::send_to(app, "chat_send",
                                           {{"input", {{"requestId", "r1"}, {"text", "hello"}}},
                                            {"onEvent", std::string(shell::kChannelPrefix) + "7"}});
    ASSERT_TRUE(openai_.wait_for_requests(1)) << "the answer never reached the model";
    auto streams = app.services().streams;
    ASSERT_EQ(streams->size(), 1u);

    application_.reset();

    EXPECT_TRUE(runtime_->is_shut_down());
    auto answer = sent.sink->wait(std::chrono::seconds(0));
    ASSERT_TRUE(answer) << "the answer was left unsettled";
    EXPECT_EQ(answer->kind, shell::Answer::Kind::Error) << answer->value.dump();
    EXPECT_TRUE(openai_.wait_for_hangups(1));
}

}  // namespace
}  // namespace tolvarin::lib
