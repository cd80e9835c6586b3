// The keychain on a real Secret Service (gnome-keyring). Skips when there is no D-Bus session bus.

#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <unistd.h>

namespace tolvarin::keychain {
namespace {

// Distinct per run so a developer's own keyring never sees a clash; every test removes its items.
std::string unique_account(const std::string& prefix) {
    static const std::string run = [] {
        std::random_device rd;
        return std::to_string(getpid()) + "-" + std::to_string(rd());
    }();
    return prefix + "tolvarin-test-" + run;
}

class SecretServiceKeychain : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus";
        // The real store even when another test installed a fake earlier in this process.
        previous_ = install_store(make_secret_service_store());
        auto probe = get(unique_account("probe:"));
        if (!probe.ok() && probe.error().display().rfind("keychain: ", 0) == 0) {
            GTEST_SKIP() << "no Secret Service on the session bus: " << probe.error().display();
        }
        ASSERT_TRUE(probe.ok()) << probe.error().display();
    }
    void TearDown() override { install_store(std::move(previous_)); }
    std::shared_ptr<CredentialStore> previous_;
};

TEST_F(SecretServiceKeychain, RoundTrip) {
    const std::string account = unique_account("provider:");
    auto none = get(account);
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(set(account, "sk-first").ok());
    auto first = get(account);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first->value_or(""), "sk-first");

    auto replaced = set(account, "sk-second \u00e9\u4e2d");
    ASSERT_TRUE(replaced.ok()) << replaced.error().display();
    EXPECT_EQ(get(account)->value_or(""), "sk-second \u00e9\u4e2d");

    ASSERT_TRUE(remove(account).ok());
    auto gone = get(account);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(remove(account).ok()) << "deleting a missing item succeeds";
}

// Reads are answered from what this store last saw; what it writes and erases still reaches the
// keyring, as a second store with nothing seen yet reads it there.
TEST_F(SecretServiceKeychain, RepeatedReadsAgreeWithTheKeyring) {
    const std::string account = unique_account("provider:");
    ASSERT_TRUE(set(account, "sk-kept").ok());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(account)->value_or(""), "sk-kept");
    auto fresh = make_secret_service_store();
    auto read = [&] { return fresh->read(kService, account); };
    ASSERT_TRUE(std::holds_alternative<std::string>(read()));
    EXPECT_EQ(std::get<std::string>(read()), "sk-kept");

    ASSERT_TRUE(std::holds_alternative<std::monostate>(fresh->write(kService, account, "sk-elsewhere")));
    ASSERT_TRUE(set(account, "sk-again").ok());
    EXPECT_EQ(std::get<std::string>(make_secret_service_store()->read(kService, account)), "sk-again");
    ASSERT_TRUE(remove(account).ok());
    EXPECT_FALSE(get(account)->has_value());
    auto gone = make_secret_service_store()->read(kService, account);
    ASSERT_TRUE(std::holds_alternative<StoreError>(gone));
    EXPECT_EQ(std::get<StoreError>(gone).kind, StoreError::Kind::NoEntry);
}

TEST_F(SecretServiceKeychain, KeysDifferingAfterThePrefixAreSeparate) {
    const std::string a = unique_account("provider:a-");
    const std::string b = unique_account("provider:b-");
    ASSERT_TRUE(set(a, "ka").ok());
    ASSERT_TRUE(set(b, "kb").ok());
    EXPECT_EQ(get(a)->value_or(""), "ka");
    EXPECT_EQ(get(b)->value_or(""), "kb");
    ASSERT_TRUE(remove(a).ok());
    EXPECT_FALSE(get(a)->has_value());
    EXPECT_EQ(get(b)->value_or(""), "kb");
    ASSERT_TRUE(remove(b).ok());
}

// A secret over the limit is refused whole and leaves the stored one as it was; one at the limit,
// or holding NUL and other control characters, is stored and read back byte for byte.
TEST_F(SecretServiceKeychain, OversizedSecretsAreRefusedAndNulIsKept) {
    const std::string account = unique_account("provider:");
    ASSERT_TRUE(set(account, "sk-kept").ok());
    auto refused = set(account, std::string(64 * 1024 + 1, 'k'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "The key is too long to store (over 64 KB).");
    EXPECT_EQ(get(account)->value_or(""), "sk-kept");

    for (const std::string& secret : {std::string(64 * 1024, 'k'), std::string("sk\0after\x01\x1f", 10)}) {
        ASSERT_TRUE(set(account, secret).ok());
        EXPECT_EQ(get(account)->value_or(""), secret);
    }
    // A key name is a C string to the keyring: one holding NUL would name another key's item.
    const std::string cut = account + std::string("\0other", 6);
    for (auto status : {set(cut, "x"), remove(cut)}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().display(), "keychain: a key name cannot hold NUL");
    }
    EXPECT_FALSE(get(cut).ok());
    EXPECT_EQ(get(account)->value_or(""), std::string("sk\0after\x01\x1f", 10));
    ASSERT_TRUE(remove(account).ok());
}

TEST_F(SecretServiceKeychain, CallsFromSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            const std::string account = unique_account("webhook:t" + std::to_string(t) + "-");
            const std::string secret = "secret-" + std::to_string(t);
            bool good = set(account, secret).ok();
            auto got = get(account);
            good = good && got.ok() && got->value_or("") == secret;
            good = good && remove(account).ok();
            ok[t] = good ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

}  // namespace
}  // namespace tolvarin::keychain
