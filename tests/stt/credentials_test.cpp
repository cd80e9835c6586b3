// Speech credentials: the own key from the keyring, the sign-in check of the cloud arm, key terms
// and the service's addresses.

#include "keychain/memory_store.hpp"
#include "stt/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvarin::stt {
namespace {

using ::testing::ElementsAre;

// Members are built in declaration order, so keyring_ must stay above keys_, which is constructed
// from it. The test keeps its own pointer to the store because failures are injected there, behind
// the keychain's back.
class CredentialsTest : public ::testing::Test {
protected:
    std::shared_ptr<keychain::MemoryStore> keyring_ = std::make_shared<keychain::MemoryStore>();
    keychain::Keychain keys_{keyring_};  // the process's store is never looked at
    settings::Settings settings_;
};

TEST_F(CredentialsTest, OwnKeyFillsTheConfig) {
    ASSERT_TRUE(keys_.set(keychain::kSttElevenLabs, "sk_own").ok());
    // Both spellings fold to one term: the first is trimmed to "Tolvarin" and kept, the second
    // differs from it by case alone and is dropped. The surviving spelling is therefore the first
    // one given.
    settings_.stt.keyterms = {"  Tolvarin ", "tolvarin"};
    auto config = resolve_stt_credentials(keys_, settings_, "ru", AudioSource::System, "system");
    ASSERT_TRUE(config.ok()) << config.error().display();
    EXPECT_EQ(config->api_key, "sk_own");
    EXPECT_EQ(config->endpoint, "wss://api.elevenlabs.io/v1/speech-to-text/realtime");
    EXPECT_THAT(config->keyterms, ElementsAre("Tolvarin"));
    EXPECT_EQ(config->language, "ru");
    EXPECT_EQ(config->source, AudioSource::System);
    EXPECT_EQ(config->timing_detail, "listen");
    EXPECT_FALSE(config->idle_limit);
    EXPECT_FALSE(config->language_watch);
    // The counter is reached through a pointer, so this also requires the resolver to have
    // allocated it, not merely to report zero.
    EXPECT_EQ(config->audio_ms->load(), 0u);

    // The optional last argument replaces the default service address, and an absent language must
    // come through as absent rather than as some default.
    auto dictation = resolve_stt_credentials(keys_, settings_, std::nullopt, AudioSource::Mic, "dictation",
                                             SpeechServiceEndpoint::rebased("http://127.0.0.1:9").value());
    ASSERT_TRUE(dictation.ok());
    EXPECT_EQ(dictation->timing_detail, "dictation");
    EXPECT_EQ(dictation->endpoint, "ws://127.0.0.1:9/v1/speech-to-text/realtime");
    EXPECT_EQ(dictation->language, std::nullopt);
}

// The four cases share one keyring and one settings object, so their order matters: no own key is
// ever stored, and the injected store failure comes last so that it cannot colour the earlier
// answers.
TEST_F(CredentialsTest, MissingKeySignInAndKeyringFailures) {
    auto missing = resolve_stt_credentials(keys_, settings_, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "invalid input: Add your ElevenLabs API key in Dashboard, Speech.");

    // Another case of "tolvarin" is not the cloud: the own key is asked for, a device token or not.
    ASSERT_TRUE(keys_.set(keychain::kServerDeviceToken, "device").ok());
    // The token stored above gives this case its force: if the provider name were compared without
    // regard to case, the sign-in check would find a token and the error would not be about the
    // own key.
    settings_.stt.provider = "Tolvarin";
    auto other_case = resolve_stt_credentials(keys_, settings_, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(other_case.ok());
    EXPECT_EQ(other_case.error().display(), "invalid input: Add your ElevenLabs API key in Dashboard, Speech.");

    // With the exact provider name, the missing token is what decides. The message has no "invalid
    // input" prefix, unlike the one for a missing own key.
    ASSERT_TRUE(keys_.remove(keychain::kServerDeviceToken).ok());
    settings_.stt.provider = "tolvarin";
    auto signed_out = resolve_stt_credentials(keys_, settings_, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error().display(), "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.");

    settings_.stt.provider = "elevenlabs";
    // The own key is still absent here, so a swallowed store failure would show up as the "Add
    // your ElevenLabs API key" message. A keyring that cannot be read must not be reported as an
    // empty one.
    keyring_->fail_with(keychain::StoreError{keychain::StoreError::Kind::Failure, "locked"});
    auto broken = resolve_stt_credentials(keys_, settings_, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().display(), "keychain read failed: locked");
}

TEST_F(CredentialsTest, TheApplicationsEndpointIsReadAtEachCall) {
    ASSERT_TRUE(keys_.set(keychain::kSttElevenLabs, "sk_own").ok());
    // Null at first, which the resolver must take as the default service address. The lambda below
    // captures this pointer and the counter by reference, so both have to outlive the credentials
    // function.
    std::shared_ptr<SpeechServiceEndpoint> held;
    int reads = 0;
    CredentialsFn credentials = credentials_from(keys_, [&]() -> std::shared_ptr<const SpeechServiceEndpoint> {
        ++reads;
        return held;
    });
    auto real = credentials(settings_, "es", AudioSource::Mic, "dictation");
    ASSERT_TRUE(real.ok()) << real.error().display();
    EXPECT_EQ(real->endpoint, "wss://api.elevenlabs.io/v1/speech-to-text/realtime");
    EXPECT_EQ(real->timing_detail, "dictation");
    EXPECT_EQ(real->language, "es");

    held = std::make_shared<SpeechServiceEndpoint>(SpeechServiceEndpoint::rebased("http://127.0.0.1:9").value());
    auto loopback = credentials(settings_, std::nullopt, AudioSource::System, "system");
    ASSERT_TRUE(loopback.ok());
    EXPECT_EQ(loopback->endpoint, "ws://127.0.0.1:9/v1/speech-to-text/realtime");
    EXPECT_EQ(loopback->source, AudioSource::System);
    // Changed in place behind the same pointer: the next call must see it, and the address is used
    // as it stands, with no speech path appended.
    held->realtime = "ws://127.0.0.1:10/live";
    EXPECT_EQ(credentials(settings_, std::nullopt, AudioSource::Mic, "mic")->endpoint, "ws://127.0.0.1:10/live");
    // Three calls, three reads: the endpoint is neither cached nor fetched twice within a call.
    EXPECT_EQ(reads, 3);

    // The keyring's answer still decides.
    ASSERT_TRUE(keys_.remove(keychain::kSttElevenLabs).ok());
    auto missing = credentials(settings_, std::nullopt, AudioSource::Mic, "mic");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "invalid input: Add your ElevenLabs API key in Dashboard, Speech.");
}

TEST(Keyterms, FoldedDedupedCountedAndCapped) {
    EXPECT_THAT(prepare_keyterms({" New\t York ", "new york", "NEW   YORK\n", "", "   "}), ElementsAre("New York"));
    // Characters are counted, not bytes: 20 accented letters stay, 21 letters go.
    std::string twenty;
    // In UTF-8 this letter takes two bytes, so the term is 40 bytes long and a limit of 20 bytes
    // would wrongly drop it.
    for (int i = 0; i < 20; ++i) twenty += "é";
    // A term over the limit is left out whole, not cut to 20 letters, and the others keep their
    // order.
    EXPECT_THAT(prepare_keyterms({twenty, std::string(21, 'a'), std::string(20, 'b')}),
                ElementsAre(twenty, std::string(20, 'b')));
    // Unicode white space folds too.
    EXPECT_THAT(prepare_keyterms({"a\u00a0\u2003b"}), ElementsAre("a b"));
    std::vector<std::string> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back("term" + std::to_string(i));
    auto kept = prepare_keyterms(sixty);
    // The first 50 of the 60 stay, term0 to term49. The assertion stops the test before back()
    // could run on an empty list.
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.back(), "term49");
}

TEST(SpeechEndpoint, RebasedKeepsPathsAndMapsSchemes) {
    // The trailing slash has to go from the base, or joining the path would give a double slash.
    auto plain = SpeechServiceEndpoint::rebased("http://127.0.0.1:8080/");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->base, "http://127.0.0.1:8080");
    EXPECT_EQ(plain->realtime, "ws://127.0.0.1:8080/v1/speech-to-text/realtime");
    auto secure = SpeechServiceEndpoint::rebased("https://[::1]:8443");
    ASSERT_TRUE(secure.ok());
    EXPECT_EQ(secure->realtime, "wss://[::1]:8443/v1/speech-to-text/realtime");
    // In order: a foreign scheme, no scheme, no host, a path, user info and a query. A lone
    // trailing slash, as in the first case above, is the one thing tolerated after the host and
    // port.
    for (const char* bad : {"ftp://x", "127.0.0.1:80", "http://", "http://h/path", "http://u@h", "http://h?q"})
        EXPECT_FALSE(SpeechServiceEndpoint::rebased(bad).ok()) << bad;
}

}  // namespace
}  // namespace tolvarin::stt
