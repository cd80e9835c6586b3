// The keychain operations over the in-memory store: outcomes and error texts.

#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"

#include <gtest/gtest.h>

namespace tolvarin::keychain {
namespace {

// Checks get, set and remove against an in-memory store, so results and error texts can be tested
// without a keyring. The fixture puts its MemoryStore in place through a ScopedStore for the
// length of one test. The tests then call the keychain functions and look into the same store
// directly to count items, read a raw secret or make calls fail. The store has to be declared
// before the scope, which is initialised from it.
class KeychainFake : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> fake = std::make_shared<MemoryStore>();
    ScopedStore scope{fake};
};

TEST(KeychainAccounts, NamesOfTheSecrets) {
    EXPECT_EQ(kService, "com.wendrak.tolvarin");
    EXPECT_EQ(kService.size(), 20u);
    EXPECT_EQ(kServerDeviceToken, "server:device-token");
    EXPECT_EQ(kSttElevenLabs, "stt:elevenlabs");
    EXPECT_EQ(kNotionToken, "notion:token");
    EXPECT_EQ(provider_account("p1"), "provider:p1");
    EXPECT_EQ(provider_account(""), "provider:");
    EXPECT_EQ(webhook_account("w-9"), "webhook:w-9");
}

TEST_F(KeychainFake, GetOfANeverStoredKeyIsNone) {
    auto got = get("provider:never");
    // A missing item is a successful read holding an empty optional, which keeps it apart from a
    // read that failed.
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
}

TEST_F(KeychainFake, DeleteOfANeverStoredKeySucceeds) {
    EXPECT_TRUE(remove("provider:never").ok());
}

TEST_F(KeychainFake, SetTwiceKeepsOneItemWithTheSecondSecret) {
    ASSERT_TRUE(set("stt:elevenlabs", "first").ok());
    ASSERT_TRUE(set("stt:elevenlabs", "second").ok());
    EXPECT_EQ(fake->item_count(), 1u);
    auto got = get("stt:elevenlabs");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or(""), "second");
}

TEST_F(KeychainFake, SetThenDeleteThenGetIsNone) {
    ASSERT_TRUE(set("notion:token", "secret").ok());
    ASSERT_TRUE(remove("notion:token").ok());
    auto got = get("notion:token");
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
}

TEST_F(KeychainFake, KeysDifferingAfterThePrefixAreSeparateItems) {
    ASSERT_TRUE(set(provider_account("a"), "ka").ok());
    ASSERT_TRUE(set(provider_account("b"), "kb").ok());
    EXPECT_EQ(fake->item_count(), 2u);
    EXPECT_EQ(get("provider:a")->value_or(""), "ka");
    EXPECT_EQ(get("provider:b")->value_or(""), "kb");
    ASSERT_TRUE(remove("provider:a").ok());
    EXPECT_FALSE(get("provider:a")->has_value());
    EXPECT_EQ(get("provider:b")->value_or(""), "kb");
}

TEST_F(KeychainFake, SecretIsStoredAsGivenUnderTheService) {
    ASSERT_TRUE(set("webhook:w", "  spaced \n").ok());
    // The fallback "?" differs from the expected text, so a missing item cannot pass for a match.
    EXPECT_EQ(fake->secret_of("webhook:w", "com.wendrak.tolvarin").value_or("?"), "  spaced \n");
    ASSERT_TRUE(set("webhook:e", "").ok());
    auto got = get("webhook:e");
    ASSERT_TRUE(got.ok());
    // An empty secret still counts as stored. value_or("") would give the same text for a missing
    // item, so presence is checked first.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, "");
}

TEST_F(KeychainFake, NoHandleFailsAllThreeWithKeychainPrefix) {
    fake->fail_with(StoreError{StoreError::Kind::Unavailable, "no session bus"});
    // The list is built before the first pass, so all three calls have already run and the one
    // fail_with above has to cover them.
    for (auto error : {get("k").error(), set("k", "s").error(), remove("k").error()}) {
        EXPECT_EQ(error.kind(), AppError::Kind::Message);
        EXPECT_EQ(error.display(), "keychain: no session bus");
        EXPECT_STREQ(error.code(), "message");
    }
}

TEST_F(KeychainFake, OtherFailuresCarryTheOperationsText) {
    fake->fail_with(StoreError{StoreError::Kind::Failure, "locked"});
    EXPECT_EQ(get("k").error().display(), "keychain read failed: locked");
    EXPECT_EQ(set("k", "s").error().display(), "keychain write failed: locked");
    EXPECT_EQ(remove("k").error().display(), "keychain delete failed: locked");
}

TEST(KeychainStore, ScopedStoreRestoresThePreviousStore) {
    auto outer = std::make_shared<MemoryStore>();
    ScopedStore a(outer);
    {
        auto inner = std::make_shared<MemoryStore>();
        ScopedStore b(inner);
        // b ends at the closing brace, which must bring back outer and not leave inner installed.
        EXPECT_EQ(current_store().get(), inner.get());
    }
    EXPECT_EQ(current_store().get(), outer.get());
}

}  // namespace
}  // namespace tolvarin::keychain
