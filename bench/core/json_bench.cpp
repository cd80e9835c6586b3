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
