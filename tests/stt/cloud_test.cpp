// Recognition through Tolvarin Cloud against the loopback Tolvarin server and the realtime fake,
// which takes only tokens the server issued: token bodies, refusals and retries, the token's
// address, the heartbeat and its used-up answer, and the end of a cloud session.

#include "tolvarin_version.hpp"
#include "cloud/stt_session.hpp"
#include "core/log.hpp"
#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "stt/cloud.hpp"
#include "stt/credentials.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/peers/tolvarin_server.hpp"
#include "tests/stt/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvarin::stt {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using peers::FakeTolvarinServer;
using peers::Reply;

// Drives a speech stream whose tokens come from a fake server and whose connection goes to a fake
// realtime peer, which asks that server whether a presented token is valid. A test scripts replies
// or drops, starts the stream, moves a manual clock and reads the events, the recorded requests
// and the stream's final result. The session id is shared state: a token answer sets it,
// reconnects and heartbeats use it, and an end call or a refusal clears it. Before the clock
// moves, a test waits until the expected timer is armed, since the stream runs alongside the test.
constexpr const char* kDeviceToken = "dev-7c1e9a55-device-secret";
// The same sentence is expected whether the 402 comes from a token call or from a heartbeat.
constexpr const char* kUsedUp = "This month's Tolvarin Cloud recognition minutes are used up.";
constexpr const char* kLost = "Lost the connection to speech recognition. Reconnecting...";
const std::string kToken = FakeTolvarinServer::api("stt/token");
// The star stands for the session id, so one pattern collects the calls of different sessions;
// paths() then shows which session each call named.
const std::string kHeartbeat = FakeTolvarinServer::api("stt/sessions/*/heartbeat");
const std::string kEnd = FakeTolvarinServer::api("stt/sessions/*/end");

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log file of one test, read after the log was closed.
class LogFile {
public:
    // The process id keeps parallel test processes apart. Within one process the directory name
    // repeats, and the destructor's removal is what gives the next LogFile an empty log.
    LogFile() : dir_(std::filesystem::temp_directory_path() / fmt::format("tolvarin-cloud-stt-{}", ::getpid())) {
        std::filesystem::create_directories(dir_);
        log::init({dir_, false});
    }
    // Logging is moved off the directory before it is deleted. Tests declare the LogFile ahead of
    // the harness, so this runs after the harness has stopped its stream.
    ~LogFile() {
        log::init({{}, false});
        std::filesystem::remove_all(dir_);
    }
    std::string read() const { return read_file(dir_ / log::kFileName); }
    // Shutting the log down first gets its last lines into the file before it is read.
    std::string close() {
        log::shutdown();
        return read();
    }

private:
    std::filesystem::path dir_;
};

// A signed-in user whose speech goes through the fake Tolvarin server.
class CloudHarness : public StreamHarness {
public:
    // The server signs in the same device token that the keychain stores, and the peer takes what
    // the server vouches for. The stream can therefore connect only through a token call, as no
    // provider key is set.
    CloudHarness() {
        server.sign_in(kDeviceToken, "user@example.com");
        server.set_stt_url(peer.url());
        peer.require_token([this](const std::string& token) { return server.stt_token_valid(token); });
        EXPECT_TRUE(keychain::set(keychain::kServerDeviceToken, kDeviceToken).ok());
        settings.stt.provider = "tolvarin";
        settings.server.url = server.url();
    }
    // The realtime fake asks the server about tokens: it stops before the server goes.
    ~CloudHarness() {
        // The peer belongs to the base class and would be destroyed after this class's server,
        // while its callback still refers to that server through this.
        stop.cancel();
        peer.stop();
    }

    // Settings are resolved at this call, so a test changes provider, keyterms or server address
    // before it and fields of the returned config after it. The session pointer is kept so that
    // the test can watch the id the running stream uses.
    SttSessionConfig cloud_config() {
        auto resolved = resolve_stt_credentials(keys, settings, std::nullopt, AudioSource::Mic, "mic");
        EXPECT_TRUE(resolved.ok()) << resolved.error().display();
        SttSessionConfig c = std::move(resolved).value();
        c.timers = &timers;
        c.runtime = &rt_;
        session = c.cloud_session;
        return c;
    }
    void start_cloud() { start(cloud_config()); }

    // Only POST requests are collected, in a list that tests compare element by element, so an
    // extra or repeated call fails them as well.
    std::vector<std::string> bodies(const std::string& pattern) const {
        std::vector<std::string> out;
        for (const auto& r : server.http().requests_to("POST", pattern)) out.push_back(r.body);
        return out;
    }
    std::vector<std::string> paths(const std::string& pattern) const {
        std::vector<std::string> out;
        for (const auto& r : server.http().requests_to("POST", pattern)) out.push_back(r.path);
        return out;
    }
    // Waits for at least n requests to arrive. It does not show that the stream has dealt with the
    // answers; tests wait for the next timer or event for that.
    bool wait_requests(const std::string& pattern, std::size_t n) {
        return wait_until([&] { return server.http().requests_to("POST", pattern).size() >= n; });
    }

    std::shared_ptr<keychain::MemoryStore> keyring = std::make_shared<keychain::MemoryStore>();
    // Makes the free keychain functions, such as the set() in the constructor, work on the same
    // in-memory store that keys reads. It has to come after keyring, which it is built from.
    keychain::ScopedStore scope{keyring};
    keychain::Keychain keys{keyring};
    FakeTolvarinServer server;
    settings::Settings settings;
    std::shared_ptr<CloudSttSession> session;
};

// A new session names its audio source; a resumed one names its id instead. The ids are counted
// per server, so the first is stt-1 and a replacement is stt-2.
constexpr const char* kNewSession = R"({"kind":"realtime","source":"mic"})";
constexpr const char* kResume = R"({"kind":"realtime","sessionId":"stt-1"})";

TEST(CloudCredentials, SignedInUserGetsACloudSessionWithoutAKey) {
    CloudHarness h;
    auto resolved = resolve_stt_credentials(h.keys, h.settings, "es", AudioSource::System, "system");
    ASSERT_TRUE(resolved.ok()) << resolved.error().display();
    EXPECT_EQ(resolved->api_key, "");
    ASSERT_TRUE(resolved->cloud_session);
    EXPECT_EQ(resolved->cloud_session->label(), "system");
    EXPECT_EQ(resolved->cloud_session->heartbeat_period(), std::chrono::seconds(60));
    // Resolving credentials makes no token call, so there is no session id yet.
    EXPECT_EQ(stored_cloud_session_id(*resolved->cloud_session), std::nullopt);
    EXPECT_EQ(resolved->cloud_session->client().base(), h.server.url() + "/api/v1");
    EXPECT_EQ(resolved->language, "es");

    // A device token does not stand in for a missing ElevenLabs key.
    h.settings.stt.provider = "elevenlabs";
    // The device token is still in the keychain here; the provider setting alone decides which
    // credential is asked for.
    auto own = resolve_stt_credentials(h.keys, h.settings, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().display(), "invalid input: Add your ElevenLabs API key in Dashboard, Speech.");
}

TEST(CloudToken, FirstConnectionOpensASessionAndAReconnectStaysInIt) {
    CloudHarness h;
    h.settings.stt.keyterms = {"alpha"};
    auto config = h.cloud_config();
    config.language = "ru";
    // The first connection is dropped once audio has reached it. The audio sent below sets off the
    // drop, and the reconnect follows without a notice, so the two started events come back to
    // back.
    h.peer.script({Script{}.after(1, Action::drop())});
    h.start(config);
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    EXPECT_THAT(h.events(2), ElementsAre(started(), started()));
    EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession, kResume));
    EXPECT_EQ(h.server.http().requests_to("POST", kToken).at(0).bearer(), kDeviceToken);

    auto tokens = h.server.stt_tokens();
    auto conns = h.peer.connections();
    ASSERT_EQ(conns.size(), 2u);
    // The first token was used up by the first connection, so the second one carries a fresh
    // token. It travels in the address, and no provider key header is sent.
    EXPECT_EQ(conns[1].target,
              "/v1/speech-to-text/realtime?model_id=scribe_v3_live&audio_format=pcm_16000&commit_strategy=vad"
              "&vad_silence_threshold_secs=1.0&include_timestamps=true&keyterms=alpha&token=" +
                  tokens.at(1) + "&language_code=ru");
    EXPECT_EQ(conns[1].header("xi-api-key"), std::nullopt);
    EXPECT_EQ(conns[1].header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(stored_cloud_session_id(*h.session), "stt-1");
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(CloudToken, ARefusedSessionIsReplacedOnceThenTheRefusalIsFatal) {
    struct Case {
        // Three token calls are made in each case: the first opens stt-1, the second asks to stay
        // in it and gets 404, and the third asks for a new session and meets this status.
        int second_refusal;  // 0: the new session is granted
        std::optional<std::string> result;
    } cases[] = {
        {0, std::nullopt},
        {404, "Tolvarin Cloud is not available for this account yet."},
        {401, "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_refusal);
        CloudHarness h;
        h.peer.script({Script{}.after(1, Action::drop())});
        h.start_cloud();
        ASSERT_EQ(h.next_event(), started());
        // Queued after the first connection is up and before the audio that breaks it, so the
        // reconnect's call is the one that takes this reply. A queued reply serves a single
        // request.
        h.server.http().queue("POST", kToken, Reply::json(404, {{"error", "no such session"}}));
        if (c.second_refusal) h.server.http().queue("POST", kToken, Reply::json(c.second_refusal, {{"error", "no"}}));
        for (int i = 0; i < 4; ++i) h.send_audio(loud());
        if (c.result) {
            EXPECT_EQ(h.result(), c.result);
            EXPECT_THAT(h.buffered_events(), ElementsAre(notice(*c.result, true)));
            // After a second refusal there is neither a further token call nor another connection.
            EXPECT_EQ(h.peer.connection_count(), 1u);
        } else {
            EXPECT_EQ(h.next_event(), started());
            EXPECT_EQ(stored_cloud_session_id(*h.session), "stt-2");
            h.stop.cancel();
            EXPECT_EQ(h.result(), std::nullopt);
        }
        EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession, kResume, kNewSession));
    }
}

TEST(CloudToken, UsedUpAndRefusedEndTheStreamBeforeAnyConnection) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {402, kUsedUp},
        {401, "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."},
        {403, "This model needs a Tolvarin Cloud subscription. Pick another one in AI providers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        CloudHarness h;
        // script() keeps giving this answer, so a retry would be refused as well; the single body
        // counted below shows that there was none.
        h.server.http().script("POST", kToken, Reply::json(c.status, {{"error", "no"}}));
        h.start_cloud();
        EXPECT_EQ(h.result(), c.text);
        EXPECT_THAT(h.buffered_events(), ElementsAre(notice(c.text, true)));
        EXPECT_EQ(h.peer.connection_count(), 0u);
        EXPECT_EQ(h.bodies(kToken).size(), 1u);
        // No session was ever granted, so there is nothing to end.
        EXPECT_THAT(h.bodies(kEnd), IsEmpty());
    }
}

// The text has to contain the part to replace: find() would otherwise return npos, and replace()
// would throw std::out_of_range.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
}

// Transient failures, and token addresses the stream must not use, are retried like a dropped
// connection: the second one shows the reconnecting notice, and nothing connects meanwhile.
TEST(CloudToken, TransientFailuresAndUnsafeAddressesAreRetried) {
    struct Case {
        const char* name;
        std::function<std::optional<Reply>(const CloudHarness&)> reply;  // the first two answers
        std::function<std::string(const CloudHarness&)> url;            // or the address they carry
        std::string warn;
        // A body without a usable address is rejected whole, so its "stt-9" is not kept and the
        // retries open new sessions. With a well-formed answer whose address is refused, the id
        // stt-1 is kept and resumed.
        bool issued = false;  // the answer named a session: the retries ask to stay in it
    };
    // An empty optional leaves the server's own answer in place, and the case then changes the
    // address inside it.
    auto none = [](const CloudHarness&) { return std::optional<Reply>(); };
    auto answer = [](Reply r) { return [r](const CloudHarness&) { return std::optional<Reply>(r); }; };
    auto own = [](const CloudHarness& h) { return h.peer.url(); };
    const Case cases[] = {
        {"429", answer(Reply::json(429, {{"error", "slow down"}})), own,
         "Too many requests to Tolvarin Cloud at once. Try again in a moment."},
        {"503", answer(Reply::json(503, {{"error", "free tier paused"}})), own,
         "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."},
        {"not JSON", answer(Reply::text(200, "<html>gateway</html>")), own, "Tolvarin Cloud sent an unexpected answer."},
        {"no url", answer(Reply::json(200, {{"token", "rt-x"}, {"sessionId", "stt-9"}})), own,
         "Tolvarin Cloud sent an unexpected answer."},
        {"number url", answer(Reply::json(200, {{"token", "rt-x"}, {"sessionId", "stt-9"}, {"url", 5}})), own, "Tolvarin Cloud sent an unexpected answer."},
        // The fake itself, reached by name or over http: a connection would show up there.
        {"ws by name", none, [](const CloudHarness& h) { return replace(h.peer.url(), "127.0.0.1", "localhost"); },
         "Tolvarin Cloud sent an unexpected answer.", true},
        {"http", none, [](const CloudHarness& h) { return replace(h.peer.url(), "ws://", "http://"); },
         "Tolvarin Cloud sent an unexpected answer.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFile log;
        CloudHarness h;
        if (auto reply = c.reply(h)) {
            // Two replies because the first failure is retried at once and silently; the second
            // brings the notice and the 400 ms wait, and the third call gets a real answer.
            h.server.http().queue("POST", kToken, *reply);
            h.server.http().queue("POST", kToken, *reply);
        } else {
            h.server.set_stt_url(c.url(h));
        }
        h.start_cloud();
        EXPECT_EQ(h.next_event(), notice(kLost));
        EXPECT_EQ(h.peer.connection_count(), 0u);
        // The good address is restored while the stream waits out its back-off, so the third token
        // call carries it.
        h.server.set_stt_url(h.peer.url());
        // The manual clock must not jump before the wait is armed: a timer set after the jump
        // would count from the new time and never fire.
        ASSERT_TRUE(h.wait_timer_in(400ms));
        h.advance(400ms);
        EXPECT_THAT(h.events(2), ElementsAre(notice("Speech recognition is back."), started()));
        EXPECT_EQ(h.peer.connection_count(), 1u);
        if (c.issued) EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession, kResume, kResume));
        else EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession, kNewSession, kNewSession));
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
        // The log is read after the stream has ended. The text after the colon ties the reconnect
        // to the cause this case produced.
        EXPECT_THAT(log.close(), HasSubstr("elevenlabs stt (Mic) reconnect #2 after: " + c.warn));
    }
}

// The speech service is down for a while: the token the server issued is not taken by a
// service that fails to answer, so every attempt presents it again, and the waits between
// attempts keep growing until a connection is really up.
TEST(CloudToken, AnUntakenTokenIsPresentedAgainWhileTheWaitsGrow) {
    CloudHarness h;
    Script down;
    down.refuse_status = 503;
    // Four refusals are used up by the first attempt, the silent retry and the attempts after 400
    // and 800 ms; the fifth, after 1200 ms, gets through. The wait grows by 400 ms a time.
    h.peer.script({down, down, down, down});
    h.start_cloud();
    EXPECT_EQ(h.next_event(), notice(kLost));
    for (auto wait : {400ms, 800ms, 1200ms}) {
        ASSERT_TRUE(h.wait_timer_in(wait)) << wait.count();
        // A token in hand is not yet a recovery: the "is back" notice would be wrong while the
        // service still refuses.
        EXPECT_THAT(h.buffered_events(), IsEmpty()) << "nothing is back before a connection is up";
        h.advance(wait);
    }
    EXPECT_THAT(h.events(2), ElementsAre(notice("Speech recognition is back."), started()));
    // One token call serves five attempts. A connection that had been accepted would have used the
    // token up, as in the reconnect test above.
    EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession));
    auto conns = h.peer.connections();
    ASSERT_EQ(conns.size(), 5u);
    for (const auto& c : conns) EXPECT_THAT(c.target, HasSubstr("&token=" + h.server.stt_tokens().at(0)));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(CloudToken, TheOwnersStopEndsAWaitingTokenCall) {
    CloudHarness h;
    // The reply never completes its head, so the stream sits inside the token call when the stop
    // comes.
    h.server.http().script("POST", kToken, Reply::stalled_head());
    h.start_cloud();
    ASSERT_TRUE(h.wait_requests(kToken, 1));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    // The stop has to break the request off and close its connection, not wait for an answer or a
    // timeout. Being the owner's wish, it yields no error and no notice.
    EXPECT_TRUE(h.server.http().wait_for_hangups(1));
    EXPECT_EQ(h.peer.connection_count(), 0u);
    EXPECT_THAT(h.buffered_events(), IsEmpty());
}

TEST(CloudToken, AnUnreachableServerIsRetried) {
    CloudHarness h;
    // Started and stopped to get an address at which nothing listens any more, so the call fails
    // to connect and no HTTP status comes back.
    peers::HttpPeer gone;
    h.settings.server.url = gone.url();
    gone.stop();
    h.start_cloud();
    EXPECT_EQ(h.next_event(), notice(kLost));
    EXPECT_EQ(h.peer.connection_count(), 0u);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(CloudToken, ATokenForAnEncryptedAddressConnectsWhenItsAuthorityIsTrusted) {
    auto identity = peers::TlsIdentity::make_self_signed();
    CloudHarness h;
    // Declared after the harness, so it is destroyed first and its token check never refers to a
    // harness that is gone.
    peers::RealtimeSttPeer secure(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
    secure.require_token([&h](const std::string& token) { return h.server.stt_token_valid(token); });
    h.server.set_stt_url(secure.url());
    auto config = h.cloud_config();
    // The certificate is self-signed, so it acts as its own authority and must be given to the
    // stream for the TLS handshake to succeed.
    config.ca_file = identity.cert_file;
    h.start(config);
    EXPECT_EQ(h.next_event(), started());
    ASSERT_EQ(secure.connection_count(), 1u);
    EXPECT_THAT(secure.connections()[0].target, HasSubstr("&token=" + h.server.stt_tokens().at(0)));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(CloudHeartbeat, AStreamEndedWithinAMinuteSendsNoHeartbeatAndOneEndCall) {
    CloudHarness h;
    h.start_cloud();
    ASSERT_EQ(h.next_event(), started());
    ASSERT_TRUE(h.wait_timer_in(60s));
    // One second short of the first beat, so the timer is armed but has not fired.
    h.advance(59s);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_THAT(h.paths(kHeartbeat), IsEmpty());
    EXPECT_THAT(h.paths(kEnd), ElementsAre("/api/v1/stt/sessions/stt-1/end"));
    EXPECT_THAT(h.bodies(kEnd), ElementsAre(""));
    EXPECT_TRUE(h.server.stt_session_ended("stt-1"));
    // The end call clears the id, so a later connection would open a new session instead of
    // resuming this one.
    EXPECT_EQ(stored_cloud_session_id(*h.session), std::nullopt);
}

TEST(CloudHeartbeat, BeatsEveryMinuteOnlyWithASessionAndLogsItsFailures) {
    LogFile log;
    CloudHarness h;
    // No token yet: the first tick finds no session and sends nothing.
    h.server.http().script("POST", kToken, Reply::json(503, {{"error", "busy"}}));
    h.start_cloud();
    ASSERT_EQ(h.next_event(), notice(kLost));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    ASSERT_TRUE(h.wait_timer_in(60s));
    // The clock now stands at 60 s. The jump passes both the 400 ms back-off and the first
    // heartbeat tick; the third token call fails too, which arms 800 ms and a next tick at 120 s.
    h.advance(60s);  // the tick, and the third token call after the back-off
    ASSERT_TRUE(h.wait_timer_in(800ms));
    ASSERT_TRUE(h.wait_timer_in(60s));  // the heartbeat waits for its next tick: this one is done
    EXPECT_THAT(h.paths(kHeartbeat), IsEmpty());

    h.server.http().unscript("POST", kToken);
    // Scripted before the session can open, so the first real beat is sure to meet the 500.
    h.server.http().script("POST", kHeartbeat, Reply::json(500, {{"error", "oops"}}));
    h.advance(800ms);
    ASSERT_TRUE(h.wait_until([&] { return h.session->session_id().has_value(); }));
    // The session opened at 60.8 s, and the tick due at 120 s is 59.2 s away. The connection does
    // not restart the heartbeat's minute.
    ASSERT_TRUE(h.wait_timer_in(59'200ms));
    h.advance(59'200ms);
    ASSERT_TRUE(h.wait_requests(kHeartbeat, 1));
    // This timer shows that the failed answer has been handled. The script is removed after it, so
    // the first beat cannot get a good reply instead.
    ASSERT_TRUE(h.wait_timer_in(60s));  // a failed beat only logs: the next one is due
    h.server.http().unscript("POST", kHeartbeat);
    h.advance(60s);
    ASSERT_TRUE(h.wait_requests(kHeartbeat, 2));
    EXPECT_THAT(h.paths(kHeartbeat), ElementsAre("/api/v1/stt/sessions/stt-1/heartbeat",
                                                  "/api/v1/stt/sessions/stt-1/heartbeat"));
    EXPECT_THAT(h.bodies(kHeartbeat), ElementsAre("", ""));
    EXPECT_FALSE(h.ended());
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_THAT(log.close(), HasSubstr("tolvarin cloud heartbeat: Tolvarin Cloud answered 500. Try again in a minute."));
}

TEST(CloudHeartbeat, UsedUpMinutesEndTheStreamWithTheirOwnSentence) {
    CloudHarness h;
    h.server.set_stt_minutes(1);
    h.start_cloud();
    ASSERT_EQ(h.next_event(), started());
    ASSERT_TRUE(h.wait_timer_in(60s));
    h.advance(60s);  // the minute left
    ASSERT_TRUE(h.wait_requests(kHeartbeat, 1));
    // Two separate jumps with a wait between them, because the tick is armed again after each
    // beat: the first beat uses up the single minute and the second is answered with 402.
    ASSERT_TRUE(h.wait_timer_in(60s));
    h.advance(60s);  // 402
    EXPECT_EQ(h.result(), kUsedUp);
    EXPECT_THAT(h.buffered_events(), ElementsAre(notice(kUsedUp, true)));
    // The 402 clears the session id, so no end call follows, and the stream does not try to
    // reconnect.
    EXPECT_THAT(h.paths(kEnd), IsEmpty());
    EXPECT_EQ(h.peer.connection_count(), 1u);
}

// The loop ends for a reason of its own (the audio is over) while the heartbeat, having heard 402,
// still waits for room to tell the consumer: the used-up sentence is still the stream's result.
TEST(CloudHeartbeat, UsedUpWinsOverALoopThatEndedAtTheSameMoment) {
    CloudHarness h;
    h.start_cloud();
    ASSERT_EQ(h.next_event(), started());
    // Set after the stream has started: with no minutes left earlier, the token call could be
    // refused and no heartbeat would be reached.
    h.server.set_stt_minutes(0);
    // With the event channel full, the heartbeat cannot deliver its notice and stays waiting,
    // which holds open the moment this test is about.
    h.fill_events();
    ASSERT_TRUE(h.wait_timer_in(60s));
    h.advance(60s);
    // A cleared id is the visible sign that the 402 has been heard. Closing the audio before that
    // would end the stream the ordinary way.
    ASSERT_TRUE(h.wait_until([&] { return !h.session->session_id().has_value(); }));
    h.close_audio();
    EXPECT_EQ(h.result(), kUsedUp);
    EXPECT_THAT(h.paths(kEnd), IsEmpty());
}

TEST(CloudEnd, APauseOrASilenceEndsTheSessionAndTheNextConnectionOpensANewOne) {
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "idle" : "pause");
        CloudHarness h;
        auto config = h.cloud_config();
        if (idle) config.idle_limit = 20s;
        h.start(config);
        ASSERT_EQ(h.next_event(), started());
        if (idle) {
            // The stream must be waiting on its short timer before the clock jumps the full idle
            // limit of 20 s.
            ASSERT_TRUE(h.wait_timer_in(100ms));
            h.advance(20s);
        } else {
            h.set_paused(true);
        }
        // The stream is woken only after the server has seen the end call, so the next token call
        // cannot resume stt-1.
        ASSERT_TRUE(h.wait_until([&] { return h.server.stt_session_ended("stt-1"); }));
        if (idle) h.send_audio(loud());
        else h.set_paused(false);
        EXPECT_EQ(h.next_event(), started());
        // Neither body names a session, unlike a reconnect after a drop, which stays in the one it
        // had.
        EXPECT_THAT(h.bodies(kToken), ElementsAre(kNewSession, kNewSession));
        EXPECT_EQ(stored_cloud_session_id(*h.session), "stt-2");
        h.stop.cancel();
        EXPECT_EQ(h.result(), std::nullopt);
        EXPECT_THAT(h.paths(kEnd), ElementsAre("/api/v1/stt/sessions/stt-1/end", "/api/v1/stt/sessions/stt-2/end"));
    }
}

// Refusals, drops, a failing end call and a fatal end: the log names the session, never a token.
TEST(CloudEnd, AFailingEndCallIsLoggedOnceAndNoTokenReachesTheLog) {
    LogFile log;
    CloudHarness h;
    h.peer.script({Script{}.after(1, Action::drop()), Script{}.after(1, Action::drop())});
    h.start_cloud();
    ASSERT_EQ(h.next_event(), started());
    // The server disowns stt-1 at the first reconnect, so the stream opens stt-2 and never sends
    // an end call for the first session.
    h.server.http().queue("POST", kToken, Reply::json(404, {{"error", "gone"}}));
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_EQ(h.next_event(), started());
    h.server.http().script("POST", kEnd, Reply::json(503, {{"error", "overloaded"}}));
    // Token calls one to four are answered with stt-1, 404, stt-2 and 402. The last one comes
    // after the second drop and its 400 ms wait.
    h.server.http().queue("POST", kToken, Reply::json(402, {{"error", "used up"}}));
    for (int i = 0; i < 4; ++i) h.send_audio(loud());
    ASSERT_EQ(h.next_event(), notice(kLost));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.advance(400ms);
    EXPECT_EQ(h.result(), kUsedUp);
    // A 402 from a token call still leaves stt-2 to be ended, unlike a 402 from a heartbeat, which
    // clears the id.
    EXPECT_THAT(h.paths(kEnd), ElementsAre("/api/v1/stt/sessions/stt-2/end"));
    std::string logged = log.close();
    const std::string warning = "tolvarin cloud session stt-2 not ended: Claude is overloaded right now. Try again in a minute.";
    ASSERT_THAT(logged, HasSubstr(warning));
    // The first and last positions agree, so the warning occurs once: the failed end call was not
    // repeated.
    EXPECT_EQ(logged.find(warning), logged.rfind(warning));
    EXPECT_THAT(logged, Not(HasSubstr(kDeviceToken)));
    // The count makes sure that the loop below has both issued tokens to look for; over an empty
    // list it would pass without checking anything.
    ASSERT_EQ(h.server.stt_tokens().size(), 2u);
    for (const auto& token : h.server.stt_tokens()) EXPECT_THAT(logged, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace tolvarin::stt
