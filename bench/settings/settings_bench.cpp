// The settings patch round trip (merge, read back, atomic save) and its parts.

#include "settings/settings_store.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdlib.h>

namespace {

using namespace tolvarin;
using settings::Settings;
using settings::SettingsStore;

// A document of realistic size: a few providers and webhooks beside the default quick actions.
Settings busy_settings() {
    Settings s;
    // Six providers and six webhooks, with ids from 0 to 5 so that no two entries of a list share
    // one.
    for (int i = 0; i < 6; ++i) {
        settings::ProviderConfig p;
        p.id = "provider-" + std::to_string(i);
        p.name = "Provider " + std::to_string(i);
        p.model = "model-" + std::to_string(i);
        p.headers = {{"X-Org", "org-1234"}};
        p.price_input_per_mtok = 2.5;
        s.ai.providers.push_back(p);
        s.integrations.webhooks.push_back({"webhook-" + std::to_string(i), "Hook", "https://example.test/hook", true, true, false});
    }
    s.stt.keyterms.assign(50, "keyterm");
    return s;
}

// Owns a fresh directory for one benchmark. Declare it before the store that uses it: locals are
// destroyed in reverse order, so the store goes first and the directory after it.
struct TempDir {
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tolvarin-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters inside
        // a destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

void BM_PatchRoundTrip(benchmark::State& state) {
    TempDir dir;
    auto store = SettingsStore::load_from(dir.path / "data").value();
    (void)store->patch(busy_settings().to_value());
    int i = 0;
    for (auto _ : state) {
        // The opacity steps through 0.51, 0.52 up to 0.99, then 0.50 when i reaches 50, and so on.
        // Consecutive patches therefore always carry different values.
        auto r = store->patch({{"appearance", {{"opacity", 0.5 + (++i % 50) / 100.0}}}});
        if (!r.ok()) state.SkipWithError("patch failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PatchRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MergeAndValidate(benchmark::State& state) {
    const Settings current = busy_settings();
    for (auto _ : state) {
        // The merge changes the document in place, so each iteration starts from a new one. The
        // cost of to_value is part of the figure.
        json::Value document = current.to_value();
        settings::merge_json(document, {{"appearance", {{"opacity", 0.7}}}});
        auto r = Settings::from_value(document);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MergeAndValidate)->Unit(benchmark::kMicrosecond);

void BM_PrettyText(benchmark::State& state) {
    const Settings current = busy_settings();
    for (auto _ : state) {
        auto text = current.to_pretty_text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMicrosecond);

void BM_LoadText(benchmark::State& state) {
    const std::string text = busy_settings().to_pretty_text().value();
    state.SetBytesProcessed(0);
    for (auto _ : state) {
        auto r = Settings::from_text(text);
        benchmark::DoNotOptimize(r);
    }
    // Throughput is measured in bytes of the pretty-printed text, which is made once before the
    // loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadText)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
    TempDir dir;
    auto store = SettingsStore::load_from(dir.path / "data").value();
    (void)store->patch(busy_settings().to_value());
    for (auto _ : state) {
        // The store was filled by the patch above, so this reads the busy document.
        auto copy = store->get();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond);

}  // namespace
