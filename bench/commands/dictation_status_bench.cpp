// dictation_status through the command handler, as the Dictation page polls it every 2 s. A sync
// command on the main thread: it must stay near a millisecond and never touch the database (none
// is open here, so a query would fail the run). The permission check is the real X11 one: run it
// with a display (scripts/with-services.sh).

#include "commands/dispatch.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

class StatusSink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        if (answer.kind != shell::Answer::Kind::Json || !answer.value.contains("accessibility")) {
            std::fprintf(stderr, "dictation_status failed: %s\n", answer.value.dump().c_str());
            std::abort();
        }
        trusted = answer.value["accessibility"].get<bool>();
    }
    bool trusted = false;
};

struct Core {
    explicit Core(std::shared_ptr<platform::Permissions> permissions) {
        dir = bench::temp_dir("tolvarin-dictation-status-bench");
        auto store = std::shared_ptr<settings::SettingsStore>(bench::must(settings::SettingsStore::load_from(dir)).release());
        app = std::make_unique<shell::App>(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
        app->set_invoke_handler(commands::invoke_handler);
        app->services().settings = store;
        app->services().permissions = std::move(permissions);
        app->services().runtime = std::make_shared<runtime::Runtime>();
    }
    ~Core() {
        app->services().runtime->shutdown();
        app.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<shell::App> app;
};

void poll(benchmark::State& state, Core& core) {
    bool trusted = false;
    for (auto _ : state) {
        auto sink = std::make_shared<StatusSink>();
        shell::Request request;
        request.command = "dictation_status";
        request.args = json::Value::object();
        core.app->dispatch(shell::make_invoke(std::move(request), sink), true);
        trusted = sink->trusted;
    }
    state.counters["trusted"] = trusted ? 1 : 0;
}

// As the app runs it: the X server is asked each time.
void BM_DictationStatus(benchmark::State& state) {
    static Core* core = new Core(platform::linux_permissions());
    poll(state, *core);
}

// The same with a permission answer that costs nothing: the dispatcher, the settings and the JSON.
void BM_DictationStatusCommandLayer(benchmark::State& state) {
    static Core* core = [] {
        auto permissions = std::make_shared<platform::FakePermissions>();
        permissions->set_all(platform::PermissionState::Granted);
        return new Core(permissions);
    }();
    poll(state, *core);
}

BENCHMARK(BM_DictationStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DictationStatusCommandLayer)->Unit(benchmark::kMicrosecond);

}  // namespace
