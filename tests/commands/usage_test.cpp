// The usage summary and the start of the budget month.

#include "tests/commands/fixture.hpp"
#include "usage/budget.hpp"
#include "usage/month.hpp"

#include <gmock/gmock.h>

#include <ctime>

namespace tolvarin::commands::testing {
namespace {

// Sets TZ for one scope and puts the previous value back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// Milliseconds of a UTC calendar time.
std::int64_t utc_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

struct MonthCase {
    const char* zone;
    std::int64_t now;
    std::int64_t expected;
    const char* what;
};

TEST(MonthStart, LocalMidnightOfTheFirstDayUnderSeveralZones) {
    const std::vector<MonthCase> cases = {
        {"UTC", utc_ms(2026, 3, 15, 12), utc_ms(2026, 3, 1), "plain UTC"},
        {"UTC", utc_ms(2026, 3, 1), utc_ms(2026, 3, 1), "exactly at the start"},
        {"UTC", utc_ms(2026, 3, 1) - 1, utc_ms(2026, 2, 1), "one millisecond before"},
        {"Europe/Berlin", utc_ms(2026, 1, 10), utc_ms(2025, 12, 31, 23), "winter, UTC+1"},
        {"Europe/Berlin", utc_ms(2026, 7, 10), utc_ms(2026, 6, 30, 22), "summer, UTC+2"},
        // Still the last day of March in UTC, already April in Berlin (summer time since March 29).
        {"Europe/Berlin", utc_ms(2026, 3, 31, 22, 30), utc_ms(2026, 3, 31, 22), "new local month before UTC's"},
        // March 1 was in winter time, the month runs into summer time.
        {"Europe/Berlin", utc_ms(2026, 3, 30, 12), utc_ms(2026, 2, 28, 23), "month crossing the change"},
        {"America/New_York", utc_ms(2026, 11, 20), utc_ms(2026, 11, 1, 4), "before the fall-back of Nov 1"},
        {"Asia/Kolkata", utc_ms(2026, 5, 5), utc_ms(2026, 4, 30, 18, 30), "half-hour offset"},
        {"Pacific/Kiritimati", utc_ms(2026, 5, 5), utc_ms(2026, 4, 30, 10), "UTC+14"},
        {"Pacific/Pago_Pago", utc_ms(2026, 5, 5), utc_ms(2026, 5, 1, 11), "UTC-11"},
        {"Australia/Lord_Howe", utc_ms(2026, 11, 15), utc_ms(2026, 10, 31, 13), "half-hour summer time (+11)"},
        // Havana springs forward at midnight (2026-03-08), but not on the 1st.
        {"America/Havana", utc_ms(2026, 3, 20), utc_ms(2026, 3, 1, 5), "midnight change later in the month"},
        {"America/Asuncion", utc_ms(2024, 3, 10), utc_ms(2024, 3, 1, 3), "southern summer time, UTC-3"},
    };
    for (const auto& c : cases) {
        ScopedZone zone(c.zone);
        EXPECT_EQ(usage::month_start_ms(c.now), c.expected) << c.zone << ": " << c.what;
    }
}

// Zones whose clock change happens at midnight on the first day of a month.
TEST(MonthStart, AMidnightThatDoesNotExistIsTheFirstInstantAfterTheGap) {
    // Standard time UTC-3, summer time UTC-2 from the first Sunday of October at 00:00.
    ScopedZone zone("XST3XDT,M10.1.0/0,M4.1.0/0");
    // 2028-10-01 is a Sunday: local midnight 00:00 -> 01:00 does not exist.
    std::int64_t gap = utc_ms(2028, 10, 1, 3);  // 00:00 at -03 = 03:00 UTC, which reads 01:00 local
    EXPECT_EQ(usage::month_start_ms(utc_ms(2028, 10, 15)), gap);
    EXPECT_NE(usage::month_start_ms(utc_ms(2028, 10, 15)), 0);
    std::time_t t = gap / 1000;
    std::tm local{};
    ::localtime_r(&t, &local);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 1);
    // One second earlier is still September.
    t -= 1;
    ::localtime_r(&t, &local);
    EXPECT_EQ(local.tm_mon, 8);
}

TEST(MonthStart, AMidnightThatOccursTwiceIsTheEarlierInstant) {
    // Summer time (UTC-2) ends on the first Sunday of April at 01:00, back to 00:00 (UTC-3).
    ScopedZone zone("XST3XDT,M10.1.0/0,M4.1.0/1");
    // 2029-04-01 is a Sunday: at 01:00 summer (-02) clocks go back to 00:00 standard (-03), so
    // 00:00-00:59 happens twice; the first one is at -02 = 02:00 UTC.
    EXPECT_EQ(usage::month_start_ms(utc_ms(2029, 4, 20)), utc_ms(2029, 4, 1, 2));

    // Summer time ends at 00:30, back to 23:30 of the last day of March: April begins, March
    // comes back for half an hour, then April begins again.
    ScopedZone back_over_midnight("XST3XDT,M10.1.0/0,M4.1.0/0:30");
    EXPECT_EQ(usage::month_start_ms(utc_ms(2029, 4, 1, 2, 10)), utc_ms(2029, 4, 1, 2));  // 00:10, April
    EXPECT_EQ(usage::month_start_ms(utc_ms(2029, 4, 1, 2, 40)), utc_ms(2029, 3, 1, 2));  // 23:40, March again
    EXPECT_EQ(usage::month_start_ms(utc_ms(2029, 4, 2)), utc_ms(2029, 4, 1, 2));
}

TEST(MonthStart, UsesTheClockItIsGiven) {
    ScopedZone zone("UTC");
    FakeClock clock(utc_ms(2026, 2, 14, 9));
    EXPECT_EQ(usage::month_start_ms(clock), utc_ms(2026, 2, 1));
}

// ---- usage_summary ----

class UsageTest : public CommandsTest {
protected:
    void SetUp() override {
        zone_ = std::make_unique<ScopedZone>("Europe/Berlin");
        CommandsTest::SetUp();
        // First day of the month, 00:00:30 local time.
        clock_.set_wall(utc_ms(2026, 1, 31, 23, 0, 30));
        month_start_ = utc_ms(2026, 1, 31, 23);
    }
    void TearDown() override {
        CommandsTest::TearDown();
        zone_.reset();
    }
    void usage(std::int64_t at, const char* category, const char* provider, const char* model, const char* cost,
               const char* basis, int in = 0, int out = 0, int audio = 0) {
        exec(fmt::format("INSERT INTO usage_events (created_at, category, provider, model, input_tokens, "
                         "output_tokens, audio_ms, cost_usd, cost_basis) VALUES ({}, '{}', '{}', {}, {}, {}, {}, {}, "
                         "'{}')",
                         at, category, provider, model ? fmt::format("'{}'", model) : "NULL", in, out, audio, cost,
                         basis));
    }
    std::unique_ptr<ScopedZone> zone_;
    std::int64_t month_start_ = 0;
};

TEST_F(UsageTest, AnEmptyMonth) {
    EXPECT_EQ(ok("usage_summary"), (json::Value{{"monthStart", month_start_},
                                                {"budgetUsd", nullptr},
                                                {"billedUsd", 0.0},
                                                {"rows", json::Value::array()}}));
    ok("settings_patch", {{"patch", {{"costs", {{"monthlyBudgetUsd", 25.5}}}}}});
    EXPECT_EQ(ok("usage_summary")["budgetUsd"], 25.5);
}

TEST_F(UsageTest, RowsAndTheBilledSum) {
    usage(month_start_ - 1, "answers", "OpenAI", "gpt", "100.0", "provider");  // last month
    usage(month_start_, "answers", "OpenAI", "gpt", "0.5", "provider", 10, 20);
    usage(month_start_ + 10, "answers", "OpenAI", "gpt", "0.25", "estimate", 1, 2);
    usage(month_start_ + 20, "answers", "OpenAI", "gpt", "NULL", "provider");
    usage(month_start_ + 30, "answers", "OpenAI", nullptr, "NULL", "unknown");
    usage(month_start_ + 40, "answers", "Claude Code", "sonnet", "3.0", "subscription");
    usage(month_start_ + 50, "recognition", "Tolvarin Cloud", nullptr, "NULL", "subscription", 0, 0, 60000);

    auto summary = ok("usage_summary");
    EXPECT_EQ(summary["monthStart"], month_start_);
    EXPECT_DOUBLE_EQ(summary["billedUsd"].get<double>(), 0.75);
    auto rows = summary["rows"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (json::Value{{"category", "answers"}, {"provider", "Claude Code"}, {"model", "sonnet"},
                                    {"requests", 1}, {"inputTokens", 0}, {"outputTokens", 0}, {"audioMs", 0},
                                    {"billedUsd", 0.0}, {"estimatedUsd", 0.0}, {"subscriptionUsd", 3.0},
                                    {"unpriced", 0}}));
    EXPECT_TRUE(rows[1]["model"].is_null());  // nulls sort first
    EXPECT_EQ(rows[1]["unpriced"], 1);
    EXPECT_EQ(rows[1]["billedUsd"], 0.0);
    EXPECT_EQ(rows[2]["model"], "gpt");
    EXPECT_EQ(rows[2]["requests"], 3);
    EXPECT_EQ(rows[2]["inputTokens"], 11);
    EXPECT_DOUBLE_EQ(rows[2]["billedUsd"].get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(rows[2]["estimatedUsd"].get<double>(), 0.25);
    EXPECT_EQ(rows[3]["category"], "recognition");
    EXPECT_EQ(rows[3]["audioMs"], 60000);
}

// ---- the budget check before a paid call ----

TEST(Budget, WhichCallsAreMetered) {
    using K = settings::ProviderKind;
    EXPECT_TRUE(usage::is_metered(K::OpenAiCompatible));
    EXPECT_TRUE(usage::is_metered(K::Anthropic));
    EXPECT_FALSE(usage::is_metered(K::Tolvarin));
    EXPECT_FALSE(usage::is_metered(K::Cli));
    EXPECT_TRUE(usage::is_metered_speech("elevenlabs"));
    EXPECT_FALSE(usage::is_metered_speech("tolvarin"));
}

TEST_F(UsageTest, TheBudgetHoldsOnlyMeteredCallsOnceTheMonthsBilledSpendingReachesIt) {
    usage(month_start_ - 1, "answers", "OpenAI", "gpt", "50.0", "provider");  // last month's
    usage(month_start_ + 5, "answers", "Claude Code", "sonnet", "9.0", "subscription");  // not billed
    usage(month_start_, "answers", "OpenAI", "gpt", "1.5", "provider");
    usage(month_start_ + 10, "recognition", "ElevenLabs", nullptr, "0.5", "estimate");
    const char* kUsedUp =
        "This month's budget of $2.00 is used up ($2.00 spent). Raise it on the Usage page to continue.";
    struct Case {
        std::optional<double> budget;
        bool metered;
        const char* refusal;  // null: the call may go ahead
        const char* what;
    };
    const std::vector<Case> cases = {
        {2.0, true, kUsedUp, "spending equal to the budget"},
        {1.75, true, "This month's budget of $1.75 is used up ($2.00 spent). Raise it on the Usage page to continue.",
         "spending above the budget"},
        {2.01, true, nullptr, "just below"},
        {2.0, false, nullptr, "not metered"},
        {std::nullopt, true, nullptr, "no budget"},
        {0.0, true, nullptr, "a zero budget is no budget"},
        {-1.0, true, nullptr, "a negative budget is no budget"},
    };
    for (const auto& c : cases) {
        auto settings = settings::Settings::defaults();
        settings.costs.monthly_budget_usd = c.budget;
        EXPECT_EQ(usage::budget_applies(settings, c.metered), c.metered && c.budget && *c.budget > 0) << c.what;
        Status checked = usage::check_budget(*db_, settings, c.metered, clock_.now_ms());
        if (c.refusal) {
            ASSERT_FALSE(checked.ok()) << c.what;
            EXPECT_EQ(checked.error(), AppError::invalid(c.refusal)) << c.what;
        } else {
            EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().display();
        }
    }
}

}  // namespace
}  // namespace tolvarin::commands::testing
