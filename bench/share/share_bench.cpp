// The core's own time in the background sync when nothing changed, and in sync_status.
//
//   SyncTick: one tick with a cabinet check over 1,000 meetings: 1,000 `shares` rows against a
//     server listing 1,000 pages without web edits, and 1,000 queue rows of which none is due.
//     Counters: requests per tick (goal: 1) and the tick's time with the page-list request
//     taken out (goal: under 5 ms), in wall time and in the calling thread's CPU time (the
//     request's own share measured alone the same way), the latter steady on a loaded machine.
//   PageListRequest: the page-list request with its answer decoded.
//   SyncStatus: sync_status's work (polled every 5 s per open meeting page, on the main thread)
//     over the same tables. Goal: under 0.5 ms.

#include "db/db.hpp"
#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "share/pages.hpp"
#include "share/sync.hpp"
#include "share/sync_task.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace {

using namespace tolvarin;
using bench::must;

constexpr int kMeetings = 1000;

struct World {
    std::filesystem::path dir = bench::temp_dir("tolvarin-share-bench");
    std::shared_ptr<keychain::MemoryStore> keyring = std::make_shared<keychain::MemoryStore>();
    keychain::ScopedStore scope{keyring};
    peers::FakeTolvarinServer server;
    std::shared_ptr<settings::SettingsStore> store;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
    std::unique_ptr<shell::App> app;
    std::vector<std::string> ids;

    World() {
        store = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir)).release());
        must(store->patch({{"server", {{"url", server.url()}}}}));
        db = std::shared_ptr<db::Db>(must(db::Db::open(dir / "tolvarin.db")).release());
        app = std::make_unique<shell::App>(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
        app->services().settings = store;
        app->services().db = db;
        app->services().runtime = runtime;
        must(keychain::set("server:device-token", "bench-token"));

        const std::int64_t future = db->now_ms() + 3'600'000;
        json::Value pages = json::Value::array();
        for (int i = 0; i < kMeetings; ++i) {
            auto conversation = must(db->create_conversation(db::ConversationKind::Listen, fmt::format("M{}", i), {}, {}));
            ids.push_back(conversation.id);
            must(db->with_conn([&](db::Connection& conn) -> Status {
                TRY(conn.execute("INSERT INTO shares (conversation_id, slug, url, access, include_transcript, "
                                 "published_at, updated_at, views) VALUES (?1, ?2, ?3, 'private', 1, 1, ?4, 0)",
                                 conversation.id, fmt::format("s{}", i), fmt::format("https://p/s{}", i), i));
                TRY(conn.execute("INSERT INTO sync_queue (conversation_id, attempts, next_at, last_error) "
                                 "VALUES (?1, 3, ?2, 'x')",
                                 conversation.id, future + i));
                return {};
            }));
            pages.push_back({{"localId", conversation.id}, {"url", fmt::format("https://p/s{}", i)},
                             {"slug", fmt::format("s{}", i)}, {"views", i}, {"access", "private"},
                             {"updatedAt", i}, {"webEditAt", nullptr}});
        }
        server.http().script("GET", peers::FakeTolvarinServer::api("pages"), peers::Reply::json(200, pages));
    }
    ~World() {
        runtime->shutdown();
        app.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void SyncTick(benchmark::State& state) {
    World& w = world();
    double own_ns = 0;
    double own_cpu_ns = 0;
    std::size_t requests = 0;
    const share::SyncEnv env{w.db, w.store, w.runtime.get(), w.app.get()};
    for (auto _ : state) {
        const std::size_t before = w.server.http().request_count();
        const double c0 = thread_cpu_ns();
        auto t0 = std::chrono::steady_clock::now();
        share::check_cabinet(env);
        share::work_queue(env);
        auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_ns();
        requests += w.server.http().request_count() - before;
        // The same exchange alone (the answer not decoded), to take it out of the tick's time: on
        // a client of its own, as the tick's, so that its connection is made anew too.
        auto fresh = must(share::server_client(w.store->get()));
        const double c1b = thread_cpu_ns();
        auto r0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            share::exchange(fresh, net::Request::get(fresh.endpoint("pages")).bearer("bench-token")).ok());
        auto r1 = std::chrono::steady_clock::now();
        const double c2 = thread_cpu_ns();
        own_ns += std::chrono::duration<double, std::nano>((t1 - t0) - (r1 - r0)).count();
        own_cpu_ns += (c1 - c0) - (c2 - c1b);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["requests_per_tick"] = static_cast<double>(requests) / n;
    state.counters["own_ms_per_tick"] = own_ns / 1e6 / n;
    state.counters["own_cpu_ms_per_tick"] = own_cpu_ns / 1e6 / n;
}
BENCHMARK(SyncTick)->Unit(benchmark::kMillisecond);

void PageListRequest(benchmark::State& state) {
    World& w = world();
    auto server = must(share::server_client(w.store->get()));
    for (auto _ : state) benchmark::DoNotOptimize(share::list_pages(server, "bench-token").ok());
}
BENCHMARK(PageListRequest)->Unit(benchmark::kMillisecond);

void SyncStatus(benchmark::State& state) {
    World& w = world();
    std::size_t i = 0;
    for (auto _ : state) {
        const bool auto_upload = w.store->get().server.auto_upload;
        auto answer = share::sync_state_to_json(must(share::sync_state(*w.db, auto_upload, w.ids[i++ % w.ids.size()])));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(SyncStatus)->Unit(benchmark::kMicrosecond);

}  // namespace
