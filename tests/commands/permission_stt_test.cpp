// The permission commands over a switchable fake, and the speech-key check against a loopback
// stand-in for the speech service's subscription endpoint.

#include "tolvarin_version.hpp"
#include "commands/stt_commands.hpp"
#include "keychain/keychain.hpp"
#include "platform/permissions.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/http_peer.hpp"

#include <gmock/gmock.h>

namespace tolvarin::commands::testing {
namespace {

using platform::Permission;
using platform::PermissionState;

// Checks two groups of commands that depend on something outside the application, each replaced
// through the app's services after the fixture has set it up. The permission commands run over a
// fake whose states a test can switch and which records the requests it receives. The speech-key
// check talks HTTP to a loopback peer that plays prepared replies and keeps the requests, so tests
// can compare both what was answered and what was sent. Several tests rely on the peer's or the
// fake's record being empty to show that a call was refused early.
class PermissionCommandsTest : public CommandsTest {
protected:
    // The base must run first: it creates `app_` and installs the desktop's own permission checks,
    // which the fake then replaces.
    void SetUp() override {
        CommandsTest::SetUp();
        app_->services().permissions = fake_;
    }
    std::shared_ptr<platform::FakePermissions> fake_ = std::make_shared<platform::FakePermissions>();
};

TEST_F(PermissionCommandsTest, StatusFollowsTheSystemAtEachCall) {
    // Comparing the compact text pins the field order and the spelling of each state, not only the
    // values.
    EXPECT_EQ(json::compact(ok("permissions_status")),
              R"({"microphone":"notAsked","screenRecording":"notAsked","accessibility":"notAsked"})");
    // The states change between two calls to the same app, so the second answer is right only if
    // they are read anew. Screen recording is left alone and must stay "notAsked".
    fake_->set(Permission::Microphone, PermissionState::Denied);
    fake_->set(Permission::Accessibility, PermissionState::Granted);
    EXPECT_EQ(json::compact(ok("permissions_status")),
              R"({"microphone":"denied","screenRecording":"notAsked","accessibility":"granted"})");
}

TEST_F(PermissionCommandsTest, RequestAndOpenSettingsReachTheSystem) {
    EXPECT_EQ(ok("permission_request", {{"permission", "screenRecording"}}), nullptr);
    EXPECT_EQ(ok("permission_open_settings", {{"permission", "microphone"}}), nullptr);
    // The fake keeps requests and opened settings apart, so one entry in each list shows that
    // neither command did the other's work.
    EXPECT_EQ(fake_->requests(), std::vector<Permission>{Permission::ScreenRecording});
    EXPECT_EQ(fake_->opened(), std::vector<Permission>{Permission::Microphone});
}

TEST_F(PermissionCommandsTest, UnknownPermissionsAreRefusedBeforeAnythingHappens) {
    // The cases are an unknown name, a value of the wrong type and an absent key. Each has its own
    // text, compared in full.
    struct Case {
        json::Value args;
        std::string text;
    } cases[] = {
        {{{"permission", "camera"}},
         "invalid args `permission` for command `permission_request`: unknown variant `camera`, expected one of "
         "`microphone`, `screenRecording`, `accessibility`"},
        {{{"permission", 1}},
         "invalid args `permission` for command `permission_request`: invalid type: integer `1`, expected a string"},
        {json::Value::object(),
         "invalid args `permission` for command `permission_request`: command permission_request missing required "
         "key permission"},
    };
    // `refusal` expects a plain string, where an error from a command's body would be an object
    // with a code.
    for (auto& c : cases) EXPECT_EQ(refusal("permission_request", c.args), c.text);
    // Names are case-sensitive: "accessibility" is accepted, the capitalised form is not.
    EXPECT_THAT(refusal("permission_open_settings", {{"permission", "Accessibility"}}),
                ::testing::HasSubstr("unknown variant `Accessibility`"));
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_TRUE(fake_->opened().empty());
}

// Points the key check at a local peer. The peer is a member of the test, so it outlives TearDown
// and is still there while the runtime shuts down.
class SttCheckKeyTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        auto endpoint = std::make_shared<SpeechServiceEndpoint>();
        endpoint->base = peer_.url("/");
        // Short enough that a silent service fails the call well within the 30 seconds the fixture
        // waits for an answer.
        endpoint->overall_timeout = std::chrono::seconds(2);
        app_->services().speech_endpoint = endpoint;
    }
    // Leaves the kind of answer unchecked, so the same helper returns a tier as a string or a
    // failure as an error object.
    json::Value check(json::Value key) { return call("stt_check_key", {{"key", std::move(key)}}).value; }
    std::optional<std::string> sent_key() {
        auto requests = peer_.requests_to("GET", "/v1/user/subscription");
        if (requests.empty()) return std::nullopt;
        // The latest request counts, so after several checks this tells which key the last one
        // used; with no request at all the result is empty.
        return requests.back().header("xi-api-key");
    }
    peers::HttpPeer peer_;
};

// The IPC error object: the kind's code and the error's display text.
json::Value error_of(std::string code, std::string sentence) {
    std::string prefix = code == "invalid" ? "invalid input: " : "provider error: ";
    return {{"code", code}, {"message", prefix + sentence}};
}

TEST_F(SttCheckKeyTest, AnswersTheTierOrActive) {
    // The tier is reported only when the body is an object with a string `tier`. An empty body, a
    // number, an array or text that is not JSON still means a working key, because the status is
    // 200.
    struct Case {
        peers::Reply reply;
        std::string tier;
    } cases[] = {
        {peers::Reply::json(200, {{"tier", "creator"}, {"character_count", 10}}), "creator"},
        {peers::Reply::empty(200), "active"},
        {peers::Reply::json(200, {{"tier", 3}}), "active"},
        {peers::Reply::json(200, json::Value::array({"creator"})), "active"},
        {peers::Reply::text(200, "not json"), "active"},
    };
    for (auto& c : cases) {
        peer_.queue("GET", "/v1/user/subscription", c.reply);
        EXPECT_EQ(ok("stt_check_key", {{"key", "sk-1"}}), c.tier);
    }
    auto request = peer_.requests().at(0);
    EXPECT_EQ(request.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(request.header("xi-api-key"), "sk-1");
}

TEST_F(SttCheckKeyTest, RejectionsAndOtherStatuses) {
    // The three replies are used up in this order, one for each check below.
    peer_.queue("GET", "/v1/user/subscription", peers::Reply::empty(401));
    peer_.queue("GET", "/v1/user/subscription", peers::Reply::empty(403));
    peer_.queue("GET", "/v1/user/subscription", peers::Reply::text(500, "oops"));
    // 401 and 403 both blame the key and read alike; another status is the provider's failure and
    // is named in the message.
    EXPECT_EQ(check("k"), error_of("invalid", "ElevenLabs rejected this key."));
    EXPECT_EQ(check("k"), error_of("invalid", "ElevenLabs rejected this key."));
    EXPECT_EQ(check("k"), error_of("provider", "ElevenLabs answered 500."));
}

TEST_F(SttCheckKeyTest, TrimmedArgumentOrTheSavedKey) {
    // Unlike a queued reply, this one stays in place and serves all five requests the test goes on
    // to make.
    peer_.on("GET", "/v1/user/subscription", peers::Reply::json(200, {{"tier", "free"}}));
    EXPECT_EQ(check(nullptr), error_of("invalid", "No ElevenLabs key is saved yet."));
    EXPECT_EQ(check("   "), error_of("invalid", "No ElevenLabs key is saved yet."));
    // A blank argument counts as none, and with no saved key either the call ends before anything
    // is sent.
    EXPECT_EQ(peer_.request_count(), 0u);

    EXPECT_EQ(check("  typed-key \t"), "free");
    EXPECT_EQ(sent_key(), "typed-key");

    // The fixture's scoped store makes this write go to its in-memory keyring.
    must(keychain::set(keychain::kSttElevenLabs, "saved-key"));
    EXPECT_EQ(check(nullptr), "free");
    EXPECT_EQ(sent_key(), "saved-key");
    EXPECT_EQ(check(" "), "free");
    EXPECT_EQ(sent_key(), "saved-key");
    // An absent argument is treated like null and falls back to the saved key.
    EXPECT_EQ(call("stt_check_key", json::Value::object()).value, "free");

    // Checking never stores the key it was given.
    EXPECT_EQ(check("other-key"), "free");
    // The service accepted "other-key", yet the saved one is unchanged.
    EXPECT_EQ(must(keychain::get(keychain::kSttElevenLabs)), "saved-key");
}

TEST_F(SttCheckKeyTest, KeysWithControlCharactersAreRefusedUnsent) {
    // The first key holds a line break, which would end its header line. The second literal is
    // split because a hex escape would otherwise take in the "cd" after it. The third ends in the
    // DEL character.
    for (std::string key : {"abc\r\nX-Injected: 1", "ab\x01" "cd", "ab\x7f"}) {
        EXPECT_EQ(check(key), error_of("invalid", "This key contains characters that are not allowed.")) << key;
    }
    EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(SttCheckKeyTest, UnreachableAndSilentServices) {
    // The peer leaves its reply head unfinished, so the call ends by the endpoint's two-second
    // limit.
    peer_.on("GET", "/v1/user/subscription", peers::Reply::stalled_head());
    auto silent = check("k");
    EXPECT_EQ(silent["code"], "provider");
    EXPECT_THAT(silent["message"].get<std::string>(), ::testing::StartsWith("provider error: ElevenLabs is unreachable: "));

    auto endpoint = app_->services().speech_endpoint;
    // Read while the peer still runs; once it has stopped, connections to this port are expected
    // to fail.
    int port = peer_.port();
    peer_.stop();
    // The services hold the same endpoint object, so changing it here reaches the next call
    // without installing a new one.
    endpoint->base = "http://127.0.0.1:" + std::to_string(port);
    auto refused = check("k");
    EXPECT_EQ(refused["code"], "provider");
    EXPECT_THAT(refused["message"].get<std::string>(), ::testing::StartsWith("provider error: ElevenLabs is unreachable: "));
}

}  // namespace
}  // namespace tolvarin::commands::testing
