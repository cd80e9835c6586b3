/*
 * Runs the account commands against a fake server and an in-memory keychain, then checks the
 * requests sent, the token stored and the sentence returned. A command takes the device token from
 * the store, registers first when there is none (status answers null instead), and sends the token
 * as bearer; a 401 leads to one new registration and one repeat. Tests prepare the server's
 * replies, make the call and read the request log afterwards. Further tests cover the layer below:
 * addresses, error sentences, deadlines and size caps, TLS, and the language sent with a sign-in
 * link.
 */
#include "tolvarin_version.hpp"
#include "keychain/memory_store.hpp"
#include "share/account.hpp"
#include "share/device.hpp"
#include "share/server_client.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvarin::share {
namespace {

using peers::FakeTolvarinServer;
using peers::Reply;

constexpr std::string_view kAccount = "server:device-token";

class AccountTest : public ::testing::Test {
protected:
    // With the language at "system", the link request would depend on LANG of the machine running
    // the test; a fixed one avoids that.
    AccountTest() {
        settings.server.url = server.url();
        settings.appearance.language = "en";
    }

    std::optional<std::string> stored_token() const { return keychain_->secret_of(kAccount); }
    // A failed assertion only leaves this helper; the test body that called it goes on.
    void store_token(const std::string& token) { ASSERT_TRUE(keychain::Keychain(keychain_).set(kAccount, token).ok()); }
    // Gives one "METHOD path" text per request in log order, so comparing the whole list also
    // catches extra or repeated calls.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server.http().requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    static std::string message_of(const Result<json::Value>& result) {
        // On success there is no error to read, so the failure is recorded and an empty text
        // returned.
        EXPECT_FALSE(result.ok());
        if (result.ok()) return "";
        EXPECT_EQ(result.error().kind(), AppError::Kind::Message) << result.error().display();
        return result.error().display();
    }

    FakeTolvarinServer server;
    // Declared before the store, because members are initialised in this order and the store is
    // built from it. Sharing the pointer lets the tests look at what the commands wrote.
    std::shared_ptr<keychain::MemoryStore> keychain_ = std::make_shared<keychain::MemoryStore>();
    // Handed in: the process's own store is never looked at.
    KeychainDeviceTokenStore store{keychain::Keychain(keychain_)};
    settings::Settings settings = settings::Settings::defaults();
};

TEST_F(AccountTest, StatusOfAFreshInstallationAsksNothing) {
    // Without a stored token, status answers null by itself and does not register, unlike the
    // other commands tested here.
    auto status = account_status(settings, store);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->is_null());
    EXPECT_EQ(server.http().request_count(), 0u);
    EXPECT_FALSE(stored_token());
}

TEST_F(AccountTest, LinkRequestRegistersOnceThenSendsTheLinkWithTheNewToken) {
    settings.appearance.language = "es";
    auto result = account_request_link(settings, store, "ana@example.com");
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_TRUE(result->is_null());

    // Fatal, since the indices below need both log entries.
    ASSERT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/devices", "POST /api/v1/auth/email"}));
    auto log = server.http().requests();
    // The registration goes out without Authorization because its answer is what supplies the
    // token.
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_EQ(log[0].body, "");
    ASSERT_EQ(server.issued_tokens().size(), 1u);
    const std::string token = server.issued_tokens()[0];
    EXPECT_EQ(stored_token(), token);
    EXPECT_EQ(log[1].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(log[1].json_body(), (nlohmann::json{{"email", "ana@example.com"}, {"lang", "es"}}));

    // The next call uses the stored token without registering again.
    ASSERT_TRUE(account_request_link(settings, store, "ana@example.com").ok());
    EXPECT_EQ(server.issued_tokens().size(), 1u);
}

TEST_F(AccountTest, StatusAnswersTheSignedInAddressOrNull) {
    ASSERT_TRUE(account_sign_out(settings, store).ok());  // registers this device
    const std::string token = *stored_token();
    EXPECT_TRUE(account_status(settings, store)->is_null());

    server.sign_in(token, "ana@example.com");
    auto status = account_status(settings, store);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, json::Value("ana@example.com"));
    EXPECT_EQ(server.http().requests_to("GET", FakeTolvarinServer::api("auth/me")).back().bearer(), token);

    for (auto reply : {Reply::json(200, {{"email", nullptr}}), Reply::text(200, "<html>ok</html>"),
                       Reply::json(200, {{"email", 7}}), Reply::json(200, json::Value::array())}) {
        // A queued reply serves one request. A 200 answer that is no JSON object, or whose email
        // is not text, counts as signed out and not as an error.
        server.http().queue("GET", FakeTolvarinServer::api("auth/me"), reply);
        auto answered = account_status(settings, store);
        ASSERT_TRUE(answered.ok());
        EXPECT_TRUE(answered->is_null()) << reply.body;
    }
}

TEST_F(AccountTest, RejectedTokenIsReplacedByANewRegistrationAndTheCallRepeated) {
    // The fake did not issue this token, so it answers 401. The command then registers, stores the
    // new token and repeats the same request with it.
    store_token("stale-token");
    auto status = account_status(settings, store);
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_TRUE(status->is_null());
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/auth/me", "POST /api/v1/devices", "GET /api/v1/auth/me"}));
    const std::string fresh = server.issued_tokens().at(0);
    EXPECT_EQ(stored_token(), fresh);
    auto me = server.http().requests_to("GET", FakeTolvarinServer::api("auth/me"));
    EXPECT_EQ(me[0].bearer(), "stale-token");
    EXPECT_EQ(me[1].bearer(), fresh);
}

TEST_F(AccountTest, SecondRejectionGivesUpAfterTwoRegistrationsAndTwoCalls) {
    store_token("stale-token");
    // script() keeps answering 401, where queue() would cover just one request, so the repeat with
    // the fresh token is refused too.
    server.http().script("GET", FakeTolvarinServer::api("auth/me"), Reply::json(401, {{"error", "unauthorized"}}));
    EXPECT_EQ(message_of(account_status(settings, store)), "The server did not accept this device.");
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/auth/me", "POST /api/v1/devices", "GET /api/v1/auth/me"}));

    // Without a stored token: register, call, register again, call, give up.
    keychain_ = std::make_shared<keychain::MemoryStore>();
    // The store still holds the old keychain, so it is rebuilt on the new one.
    store = KeychainDeviceTokenStore(keychain::Keychain(keychain_));
    server.http().clear_log();
    server.http().script("POST", FakeTolvarinServer::api("auth/google"), Reply::json(401, {}));
    // Both paths stop after the second refused call. Starting without a token just puts one more
    // registration in front: four requests here, three above.
    EXPECT_EQ(message_of(account_google_url(settings, store)), "The server did not accept this device.");
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/devices", "POST /api/v1/auth/google",
                                                 "POST /api/v1/devices", "POST /api/v1/auth/google"}));
    // Giving up rolls nothing back: the token from the last registration stays stored, although it
    // was refused as well.
    EXPECT_EQ(stored_token(), server.issued_tokens().back());
}

TEST_F(AccountTest, RegistrationAnsweredWithUnauthorisedIsTheDeviceSentence) {
    server.refuse_registrations(true);
    // A 401 to the registration itself ends the command at once, with no second attempt.
    EXPECT_EQ(message_of(account_google_url(settings, store)), "The server did not accept this device.");
    EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/v1/devices"});
    EXPECT_FALSE(stored_token());
}

TEST_F(AccountTest, GoogleAddressAndItsFailures) {
    auto url = account_google_url(settings, store);
    ASSERT_TRUE(url.ok()) << url.error().display();
    ASSERT_TRUE(url->is_string());
    EXPECT_TRUE(url->get<std::string>().starts_with(server.http().url("/auth/google/start?state=")));

    const std::string path = FakeTolvarinServer::api("auth/google");
    // For this endpoint a 404 has its own sentence in place of the general "The server answered
    // 404."
    server.http().queue("POST", path, Reply::json(404, {{"error", "not found"}}));
    EXPECT_EQ(message_of(account_google_url(settings, store)), "Sign-in with Google is not set up on the server yet.");

    // Only a web address is handed to the browser.
    for (auto body : {json::Value{{"url", 5}}, json::Value{{"link", "https://x"}}, json::Value{{"url", "file:///etc/passwd"}},
                      json::Value{{"url", "javascript:alert(1)"}}}) {
        // The last two bodies hold a proper string, so the scheme has to be looked at and not just
        // the type.
        server.http().queue("POST", path, Reply::json(200, body));
        EXPECT_EQ(message_of(account_google_url(settings, store)), "The server sent an unexpected answer.") << body.dump();
    }
}

TEST_F(AccountTest, SignOutKeepsTheTokenAndTheDevice) {
    ASSERT_TRUE(account_request_link(settings, store, "ana@example.com").ok());
    const std::string token = *stored_token();
    server.sign_in(token, "ana@example.com");
    // Sign-out clears the address on the server but leaves the device registered under the same
    // token, so the status call after it needs no new registration and the count stays at 1.
    auto out = account_sign_out(settings, store);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_TRUE(out->is_null());
    EXPECT_EQ(stored_token(), token);
    EXPECT_FALSE(server.email_of(token));
    EXPECT_TRUE(account_status(settings, store)->is_null());
    EXPECT_EQ(server.issued_tokens().size(), 1u);
}

TEST_F(AccountTest, ErrorAnswersOfTheLinkRequestBecomeTheirSentences) {
    // The code in the body must match exactly to get its sentence: "too many requests" does, while
    // "Too many requests" and " invalid email" fall back to the status number. So do an error that
    // is not text and a body that is not JSON.
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {400, R"({"error":"invalid email"})", "That does not look like an email address."},
        {503, R"({"error":"email could not be sent"})", "The email could not be sent. Try again in a minute."},
        {429, R"({"error":"too many requests"})", "Too many attempts. Try again in a while."},
        {429, R"({"error":"too many"})", "Too many attempts. Try again in a while."},
        {429, R"({"error":"Too many requests"})", "The server answered 429."},
        {400, R"({"error":"password required"})", "Enter a password for this page."},
        {400, R"({"error":"password is too short"})", "The password needs at least 4 characters."},
        {413, R"({"error":"page is too large"})", "The page is too large to publish."},
        {400, R"({"error":" invalid email"})", "The server answered 400."},
        {400, R"({"error":42})", "The server answered 400."},
        {400, R"({"message":"password required"})", "The server answered 400."},
        {500, "<html><body>Internal error</body></html>", "The server answered 500."},
        {502, "", "The server answered 502."},
        {200, "", "The server answered 200."},  // not the endpoint's success status
    };
    ASSERT_TRUE(account_request_link(settings, store, "a@b.c").ok());  // registered
    for (const auto& c : cases) {
        server.http().queue("POST", FakeTolvarinServer::api("auth/email"), Reply::text(c.status, c.body, "application/json"));
        EXPECT_EQ(message_of(account_request_link(settings, store, "a@b.c")), c.message) << c.status << " " << c.body;
    }
    // The real fake refuses an address without "@".
    EXPECT_EQ(message_of(account_request_link(settings, store, "not-an-address")), "That does not look like an email address.");
}

TEST_F(AccountTest, RegistrationAnswersThatGiveNoTokenAreUnexpected) {
    // Refused are a token that is not text, characters after the JSON, a wrong top-level type, an
    // empty body or token, line breaks inside the token, and a repeated key. The token is later
    // sent in a header, where a line break would begin a new one.
    for (std::string body : {R"({"token":5})", R"({"token":"abc"}x)", R"([])", "", R"({"token":""})",
                             R"({"token":"abc\r\nX-Evil: 1"})", R"({"token":"a","token":"b"})"}) {
        server.http().queue("POST", FakeTolvarinServer::api("devices"), Reply::text(201, body, "application/json"));
        EXPECT_EQ(message_of(account_sign_out(settings, store)), "The server sent an unexpected answer.") << body;
        EXPECT_FALSE(stored_token());
    }
    // The status is judged before the body: registration expects 201, so a 200 fails even with a
    // usable token.
    server.http().queue("POST", FakeTolvarinServer::api("devices"), Reply::json(200, {{"token", "abc"}}));
    EXPECT_EQ(message_of(account_sign_out(settings, store)), "The server answered 200.");
}

TEST_F(AccountTest, KeychainFailuresEndTheCommandWithTheirMessage) {
    // A read failure must not be taken for "no token", which would register a new device while the
    // old token may still exist. The request count of 0 shows that this does not happen.
    keychain_->fail_with(keychain::StoreError{keychain::StoreError::Kind::Failure, "locked"});
    auto status = account_status(settings, store);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().display().starts_with("keychain read failed: ")) << status.error().display();
    EXPECT_FALSE(account_sign_out(settings, store).ok());
    EXPECT_EQ(server.http().request_count(), 0u);
}

TEST(ServerFrame, EndpointAddressIgnoresTrailingSlashes) {
    for (std::string url : {"https://tolvarin.example", "https://tolvarin.example/", "https://tolvarin.example//",
                            "https://tolvarin.example///"}) {
        auto server = server_client(url);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(server->endpoint("devices"), "https://tolvarin.example/api/v1/devices") << url;
    }
    auto empty = server_client("");
    ASSERT_TRUE(empty.ok());  // built without error; every call then fails as unreachable
    // With an empty base only the path is left, with no scheme or host to connect to.
    EXPECT_EQ(empty->endpoint("auth/me"), "/api/v1/auth/me");
}

TEST_F(AccountTest, SlashesAfterTheServerAddressAreDropped) {
    settings.server.url = server.url() + "//";
    ASSERT_TRUE(account_sign_out(settings, store).ok());
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/devices", "POST /api/v1/auth/sign-out"}));
}

TEST(ServerFrame, PathSegmentsFromDataAreEncoded) {
    // Each item is one segment, so a "/" inside it becomes %2F and cannot add a level. In "a b/ü"
    // the space gives %20, the slash %2F, and the two UTF-8 bytes of ü give %C3%BC.
    EXPECT_EQ(path_of({"pages", "c0ffee-1", "audio"}), "pages/c0ffee-1/audio");
    EXPECT_EQ(path_of({"pages", "../devices?x=1#", "web-edit"}), "pages/..%2Fdevices%3Fx%3D1%23/web-edit");
    EXPECT_EQ(path_of({"account", "meetings", "a b/ü"}), "account/meetings/a%20b%2F%C3%BC");
}

TEST(ServerFrame, ErrorMessageRules) {
    // The status 401 wins over the body: even a known code gives Unauthorised here.
    EXPECT_TRUE(std::holds_alternative<Unauthorised>(server_error_message(401, R"({"error":"password required"})")));
    auto as_message = [](int status, std::string_view body) {
        auto r = server_error_message(status, body);
        return std::holds_alternative<AppError>(r) ? std::get<AppError>(r).display() : "unauthorised";
    };
    EXPECT_EQ(as_message(400, R"({"error":"password required"})"), "Enter a password for this page.");
    // The code decides, not the status: "too many" gets its sentence with 400 as well as 429.
    // White space after the JSON is accepted, but another character there leaves just the status
    // sentence.
    EXPECT_EQ(as_message(400, R"({"error":"too many"} )"), "Too many attempts. Try again in a while.");
    EXPECT_EQ(as_message(400, R"({"error":"too man"})"), "The server answered 400.");
    EXPECT_EQ(as_message(400, R"({"error":"too many"} x)"), "The server answered 400.");  // read strictly
    EXPECT_EQ(as_message(404, ""), "The server answered 404.");
}

// A server that drips, or sends without end, cannot hold a call or the memory: every call has an
// overall deadline, a success answer a size cap, an error answer is read only for its code.
TEST(ServerFrame, EveryCallHasADeadlineAndEveryAnswerACap) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t kGiB = 1ull << 30;
    peers::HttpPeer peer;
    auto plain = server_client(peer.url());
    ASSERT_TRUE(plain.ok());
    // The normal deadline is only compared, not waited for; the 400 ms client below exercises the
    // limit quickly.
    EXPECT_EQ(plain->client.options().timeout, kRequestDeadline);

    net::ClientOptions short_limit;
    short_limit.timeout = 400ms;
    auto server = server_client(peer.url(), short_limit);
    ASSERT_TRUE(server.ok());
    const std::string pages = "/api/v1/pages";
    auto get_pages = [&] { return exchange(*server, net::Request::get(server->endpoint("pages")).bearer("t")); };

    // The pieces keep coming 20 ms apart, so a limit on silence alone would not end the transfer.
    // The 400 ms limit covers the whole call and cuts it after roughly 20 pieces.
    Reply drip = Reply::generated(200, "application/json", " ", kGiB, true, 1);
    drip.pace = 20ms;
    peer.queue("GET", pages, drip);
    auto dripped = get_pages();
    ASSERT_FALSE(dripped.ok());
    EXPECT_EQ(dripped.error().display(), kTooSlowText);
    // The peer sees a hang-up when the client closes the connection, which shows that the call was
    // dropped and not left running.
    EXPECT_TRUE(peer.wait_for_hangups(1));

    // A chunked answer does not announce its size, so the cap has to count bytes as they come in.
    // An answer with a length must end the same way.
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
        // hangups() is a running total, so it is read before the request and one more is awaited.
        const std::size_t hangups = peer.hangups();
        peer.queue("GET", pages, Reply::generated(200, "application/json", "[1,", kGiB, chunked, 64 * 1024, written));
        // Uses the client with the normal deadline, so that the size cap ends the call and not the
        // 400 ms limit.
        auto huge = exchange(*plain, net::Request::get(plain->endpoint("pages")).bearer("t"));
        ASSERT_FALSE(huge.ok());
        EXPECT_EQ(huge.error().display(), kUnexpectedAnswerText);
        EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
        // The peer can have written more than the client has read, because of socket buffers;
        // 64ull << 20 allows 64 MiB for that.
        EXPECT_LT(written->load(), kMaxAnswerBytes + (64ull << 20));
    }

    const std::size_t hangups = peer.hangups();
    peer.queue("GET", pages, Reply::generated(500, "text/html", "<p>down</p>", kGiB, false));
    auto failed = exchange(*plain, net::Request::get(plain->endpoint("pages")).bearer("t"));
    // An HTTP error status is still a completed exchange, so ok() holds. Only a prefix of the body
    // is kept, and truncated tells that there was more.
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.value().status, 500);
    EXPECT_EQ(failed.value().body.size(), net::kErrorBodyPrefixBytes);
    EXPECT_TRUE(failed.value().truncated);
    EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
    // The kept prefix is HTML and holds no error code, so the sentence falls back to the status.
    auto refused = refusal<Done>(500, failed.value().body);
    EXPECT_EQ(refused.error().display(), "The server answered 500.");
}

// Adds a log in a directory of its own, so that a test can read what the commands logged. The
// process id in the name keeps test processes running at the same time apart.
class AccountLogTest : public AccountTest {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tolvarin-share-log-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        log::init({dir_, false});
    }
    void TearDown() override {
        // The log is closed first, so nothing still writes to the directory being removed.
        log::shutdown();
        std::filesystem::remove_all(dir_);
    }
    std::string log_text() {
        log::shutdown();  // flush
        std::ifstream in(dir_ / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        // Opened again so that later calls can still log and TearDown finds the log as SetUp left
        // it.
        log::init({dir_, false});
        return text.str();
    }
    std::filesystem::path dir_;
};

TEST_F(AccountLogTest, UnreachableServerIsLoggedOnceAndNoTokenEverIs) {
    // Registration, a rejected token, a sign-in, sign-out...
    store_token("stale-token-0123456789");
    ASSERT_TRUE(account_status(settings, store).ok());
    // The stored token is by now the fresh one, as the status call above replaced the stale one.
    server.sign_in(*stored_token(), "ana@example.com");
    ASSERT_TRUE(account_status(settings, store).ok());
    ASSERT_TRUE(account_google_url(settings, store).ok());
    ASSERT_TRUE(account_sign_out(settings, store).ok());
    // ...and failures: error answers and a server that is gone.
    server.http().queue("POST", FakeTolvarinServer::api("auth/email"), Reply::json(500, {{"error", "boom"}}));
    EXPECT_EQ(message_of(account_request_link(settings, store, "a@b.c")), "The server answered 500.");
    // From here on calls fail in the connection and not with a status. An empty server address,
    // tried next, ends in the same sentence.
    server.http().stop();
    EXPECT_EQ(message_of(account_sign_out(settings, store)), "Could not reach the server. Check the connection and try again.");
    settings.server.url = "";
    EXPECT_EQ(message_of(account_google_url(settings, store)), "Could not reach the server. Check the connection and try again.");

    std::string text = log_text();
    EXPECT_NE(text.find("[tolvarin_lib::share][WARN] server request failed: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer"), std::string::npos);
    EXPECT_EQ(text.find("stale-token-0123456789"), std::string::npos);
    // Without an issued token the loop below would check nothing and still pass.
    ASSERT_FALSE(server.issued_tokens().empty());
    for (const auto& token : server.issued_tokens()) EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST(AccountTls, SelfSignedServerIsNotTrusted) {
    auto identity = peers::TlsIdentity::make_self_signed();
    FakeTolvarinServer server(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
    auto keychain_store = std::make_shared<keychain::MemoryStore>();
    KeychainDeviceTokenStore store{keychain::Keychain(keychain_store)};
    settings::Settings settings = settings::Settings::defaults();
    settings.server.url = server.url();
    ASSERT_TRUE(settings.server.url.starts_with("https://"));

    auto result = account_google_url(settings, store);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "Could not reach the server. Check the connection and try again.");
    // The handshake fails before an HTTP request is sent, so the server has logged none and no
    // token is stored.
    EXPECT_EQ(server.http().request_count(), 0u);
    EXPECT_FALSE(keychain_store->secret_of("server:device-token"));

    // The same server is reachable once its certificate is trusted explicitly.
    net::ClientOptions trusted;
    // The self-signed certificate serves as its own authority here, so this client can verify the
    // server with it.
    trusted.ca_file = identity.cert_file;
    auto client = server_client(server.url(), trusted);
    ASSERT_TRUE(client.ok());
    auto token = ensure_device(*client);
    ASSERT_TRUE(token.ok()) << token.error().display();
    // This is the first token the server issued, so the refused attempt above registered nothing.
    EXPECT_EQ(token.value(), server.issued_tokens().at(0));
}

TEST(LinkLanguage, SettingOrTheEnvironment) {
    settings::Settings s = settings::Settings::defaults();
    // A language other than "system" wins over the environment. Otherwise the part of LANG before
    // the underscore is used: "ru_RU.UTF-8" gives "ru", and "C" stays whole. An unset value or
    // invalid UTF-8 gives an empty text. The last case keeps four bytes, so the cut is not simply
    // made after two.
    struct Case {
        std::string language;
        const char* env;
        std::string lang;
    } cases[] = {
        {"ru", "en_US.UTF-8", "ru"},
        {"system", "ru_RU.UTF-8", "ru"},
        {"system", "C", "C"},
        {"system", "", ""},
        {"system", nullptr, ""},
        {"system", "\xFF\xFE", ""},
        {"system", "éé_X", "éé"},
    };
    for (const auto& c : cases) {
        s.appearance.language = c.language;
        // A null pointer must not be streamed as text, hence the "(unset)".
        EXPECT_EQ(link_language(s, c.env), c.lang) << c.language << " " << (c.env ? c.env : "(unset)");
    }
}

TEST_F(AccountTest, LinkRequestWithSystemLanguageAndNoLangSendsEmptyText) {
    settings.appearance.language = "system";
    const char* saved = std::getenv("LANG");
    // Copied, because the pointer from getenv may not stay valid once the environment is changed.
    std::string saved_value = saved ? saved : "";
    ::unsetenv("LANG");
    auto result = account_request_link(settings, store, "ana@example.com");
    // Restored before the assertions, since a fatal one returns early and would leave LANG unset
    // for later tests.
    if (saved) ::setenv("LANG", saved_value.c_str(), 1);
    ASSERT_TRUE(result.ok());
    // A missing field would read as null and differ from "", so this also shows that the key is
    // sent.
    EXPECT_EQ(server.http().requests_to("POST", FakeTolvarinServer::api("auth/email")).at(0).json_body()["lang"], "");
}

}  // namespace
}  // namespace tolvarin::share
