// conversations_list through the command handler over a large history: the whole call, from the
// page's request to its answer (the body runs on the database lane, off the main thread).

#include "commands/dispatch.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <random>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

using bench::must;
using bench::temp_dir;

// Carries one answer from the thread that produces it to the benchmark thread blocked in wait().
// The answered flag is never reset, so a sink serves a single call and list() makes a new one for
// each iteration.
class Sink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        if (answer.kind != shell::Answer::Kind::Json) {
            // An error ends the whole run, since the time of a refused command would otherwise
            // pass for a fast listing.
            std::fprintf(stderr, "command failed: %s\n", answer.value.dump().c_str());
            std::abort();
        }
        // The count and the flag change under one lock, so a waiter that sees the flag also sees
        // the count that belongs to it.
        std::lock_guard lock(mutex_);
        items_ = answer.value.size();
        answered_ = true;
        cv_.notify_all();
    }
    // The number of items of the answer, once it has come.
    std::size_t wait() {
        std::unique_lock lock(mutex_);
        // The answer may come before the wait begins. The predicate is checked first, so that
        // early notification is not lost.
        cv_.wait(lock, [&] { return answered_; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answered_ = false;
    std::size_t items_ = 0;
};

// 10,000 conversations: half chats with 6 messages, half meetings with 30 transcript lines,
// every fifth meeting with ready notes.
struct History {
    History() {
        dir = temp_dir("tolvarin-commands-bench");
        // history() never deletes its object, so the destructor does not run there and the
        // directory has to be removed by this exit hook.
        bench::remove_at_exit(dir);
        auto store = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir)).release());
        db = std::shared_ptr<db::Db>(must(db::Db::open(dir / "tolvarin.db")).release());
        // The rows are written before the app gets the database, so no command can see a
        // half-filled history.
        fill();
        app = std::make_unique<shell::App>(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
        app->set_invoke_handler(commands::invoke_handler);
        app->services().settings = store;
        app->services().db = db;
        app->services().runtime = std::make_shared<runtime::Runtime>();
    }
    ~History() {
        // The runtime stops first, while the app and the database still exist. The app shares
        // ownership of the database, so both have to let go of it before the directory is removed.
        app->services().runtime->shutdown();
        app.reset();
        db.reset();
        fs::remove_all(dir);
    }

    void fill() {
        const char* words[] = {"we",     "should", "ship",    "release", "planning", "budget", "roadmap", "customer",
                               "team",   "next",   "week",    "meeting", "review",   "design", "server",  "latency",
                               "deploy", "friday", "launch",  "question", "answer",  "think",  "numbers", "quarter"};
        // A fixed seed and plain remainders give the same text on each run, so figures from two
        // runs are over equal data.
        std::mt19937 rng(7);
        auto sentence = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                if (i) s += ' ';
                s += words[rng() % std::size(words)];
                // About one word in five gets a number from 0 to 2999 glued on without a space, as
                // in "friday2999".
                if (rng() % 5 == 0) s += std::to_string(rng() % 3000);
            }
            return s;
        };
        auto status = db->with_conn([&](db::Connection& conn) -> Status {
            // One transaction holds the whole fill, which spares a commit per row. A failing
            // insert leaves the lambda through TRY before the commit.
            auto tx = TRY(db::Transaction::begin(conn));
            for (int c = 0; c < 10'000; ++c) {
                std::string id = "c" + std::to_string(c);
                bool meeting = c % 2 == 1;
                // ?4 is used for both times. Conversations are 1 ms apart, so no two tie when
                // ordered by time.
                TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?4)",
                                 id, meeting ? "listen" : "ask", sentence(4), std::int64_t{1'700'000'000'000} + c));
                if (meeting) {
                    for (int l = 0; l < 30; ++l) {
                        TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                         "created_at) VALUES (?1, ?2, 'system', ?3, ?4, 0)",
                                         id + "-" + std::to_string(l), id, sentence(14), std::int64_t{l} * 4000));
                    }
                    // c is odd here, so this holds for c = 1, 11, 21 and so on: 1,000 of the 5,000
                    // meetings.
                    if (c % 5 == 1) {
                        TRY(conn.execute("INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) "
                                         "VALUES (?1, 'ready', ?2, 0)",
                                         id, sentence(200)));
                    }
                } else {
                    for (int m = 0; m < 6; ++m) {
                        TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                                         id + "-" + std::to_string(m), id, m % 2 ? "assistant" : "user",
                                         sentence(40), std::int64_t{m}));
                    }
                }
            }
            return tx.commit();
        });
        must(status);
    }

    fs::path dir;
    std::shared_ptr<db::Db> db;
    std::unique_ptr<shell::App> app;
};

History& history() {
    // Built on first use and then shared by the benchmarks of this file, which only list and so
    // leave the rows as they are.
    static History* h = new History();
    return *h;
}

void list(benchmark::State& state, json::Value args) {
    // Fetched before the loop, so the long fill in the first benchmark is not timed.
    auto& h = history();
    std::size_t items = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<Sink>();
        shell::Request request;
        request.command = "conversations_list";
        // Copied each time because the request is moved into the invoke below.
        request.args = args;
        h.app->dispatch(shell::make_invoke(std::move(request), sink), true);
        items = sink->wait();
    }
    // The count from the last iteration, printed beside the time to show whether a search matched
    // as much as its name suggests.
    state.counters["items"] = static_cast<double>(items);
}

void BM_ConversationsList(benchmark::State& state) { list(state, json::Value::object()); }
void BM_ConversationsListKind(benchmark::State& state) { list(state, {{"kind", "listen"}}); }
void BM_ConversationsSearchCommonWord(benchmark::State& state) { list(state, {{"query", "planning"}}); }
// The second term is only the beginning of a word in the fill, "friday".
void BM_ConversationsSearchTwoWords(benchmark::State& state) { list(state, {{"query", "roadmap fri"}}); }
// 2999 is the highest number the fill can glue on. A given word carries it with a chance of 1/5
// times 1/3000, or 1 in 15,000.
void BM_ConversationsSearchRare(benchmark::State& state) { list(state, {{"query", "2999"}}); }
void BM_ConversationsSearchNoMatch(benchmark::State& state) { list(state, {{"query", "zzzz"}}); }

BENCHMARK(BM_ConversationsList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsListKind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsSearchCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsSearchTwoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsSearchRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsSearchNoMatch)->Unit(benchmark::kMillisecond);

}  // namespace
