// Strict reading of a settings-sized document (about 6 KB with providers and webhooks).
#include "core/json.hpp"

#include <benchmark/benchmark.h>

namespace {
std::string settings_like_document() {
    tolvarin::json::Value doc;
    doc["appearance"] = {{"theme", "system"}, {"language", "en"}, {"opacity", 0.92}};
    doc["behavior"] = {{"startHidden", false}, {"historyDays", 30}, {"launchAtLogin", true}};
    auto providers = tolvarin::json::Value::array();
    for (int i = 0; i < 12; ++i) {
        providers.push_back({{"id", "provider-" + std::to_string(i)},
                             {"name", "Provider number " + std::to_string(i)},
                             {"kind", "openAiCompatible"},
                             {"baseUrl", "https://api.example.com/v1"},
                             {"model", "gpt-4o-mini"},
                             {"headers", {{"X-Team", "alpha"}}},
                             {"temperature", 0.7}});
    }
    doc["ai"] = {{"providers", providers}, {"activeProviderId", "provider-3"}};
    auto webhooks = tolvarin::json::Value::array();
    for (int i = 0; i < 8; ++i) {
        webhooks.push_back({{"id", "hook-" + std::to_string(i)}, {"url", "https://hooks.example.com/" + std::to_string(i)},
                            {"auto", i % 2 == 0}, {"name", "Hook «" + std::to_string(i) + "»"}});
    }
    doc["integrations"] = {{"webhooks", webhooks}, {"notion", {{"databaseId", nullptr}}}};
    return tolvarin::json::pretty(doc);
}
}  // namespace

static void BM_StrictReadSettingsDocument(benchmark::State& state) {
    std::string text = settings_like_document();
    for (auto _ : state) {
        auto parsed = tolvarin::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadSettingsDocument);

// Large outside bodies: a 50 MB array of numbers and a 50 MB string, in MB/s. The two should stay
// within a small factor of each other; the depth limit must not slow a settings-sized document.
namespace {
constexpr std::size_t kLargeBytes = 50 * 1000 * 1000;

const std::string& numbers_body() {
    static const std::string text = [] {
        std::string t = "[";
        t.reserve(kLargeBytes + 2);
        while (t.size() < kLargeBytes) t += "1,";
        t.back() = ']';
        return t;
    }();
    return text;
}

const std::string& string_body() {
    static const std::string text = "\"" + std::string(kLargeBytes, 'a') + "\"";
    return text;
}
}  // namespace

static void BM_StrictReadLargeNumberArray(benchmark::State& state) {
    const std::string& text = numbers_body();
    for (auto _ : state) {
        auto parsed = tolvarin::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadLargeNumberArray)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_StrictReadLargeString(benchmark::State& state) {
    const std::string& text = string_body();
    for (auto _ : state) {
        auto parsed = tolvarin::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadLargeString)->Unit(benchmark::kMillisecond)->Iterations(3);

// Objects of many short keys, the shape that made an ordered object's reading grow with the
// square of its keys: the time per key must stay flat from 10,000 keys to a million, wide or
// nested. Arguments: keys, keys per object (a wide body is one object, a deep one nests objects
// of that many keys inside each other).
namespace {
std::string many_keys_body(std::size_t keys, std::size_t per_object) {
    std::string text;
    text.reserve(keys * 14 + 64);
    std::size_t open = 0;
    for (std::size_t i = 0; i < keys; ++i) {
        if (i % per_object == 0) {
            if (i != 0) text += ",\"next\":";
            text += '{';
            ++open;
        } else {
            text += ',';
        }
        text += "\"k";
        text += std::to_string(i);
        text += "\":";
        text += std::to_string(i % 1000);
    }
    text.append(open, '}');
    return text;
}
}  // namespace

static void BM_StrictReadManyKeys(benchmark::State& state) {
    const auto keys = static_cast<std::size_t>(state.range(0));
    const auto per_object = static_cast<std::size_t>(state.range(1));
    const std::string text = many_keys_body(keys, per_object);
    for (auto _ : state) {
        auto parsed = tolvarin::json::parse(text);
        if (!parsed.ok()) state.SkipWithError("not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["keys/s"] = benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_StrictReadManyKeys)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Args({10'000, 10'000})
    ->Args({40'000, 40'000})
    ->Args({80'000, 80'000})
    ->Args({200'000, 200'000})
    ->Args({1'000'000, 1'000'000})
    ->Args({1'000'000, 2'000});  // 500 objects of 2,000 keys, each nested in the one before

// Nearly the body limit's worth of short keys in one object (63.6 MiB, 4.55 million keys).
static void BM_StrictReadBodyLimitOfKeys(benchmark::State& state) {
    const std::string text = many_keys_body(4'550'000, 4'550'000);
    for (auto _ : state) {
        auto parsed = tolvarin::json::parse(text);
        if (!parsed.ok()) state.SkipWithError("not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_StrictReadBodyLimitOfKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
