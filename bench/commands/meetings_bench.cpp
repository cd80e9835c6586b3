// The commands a page calls over a long history of meetings: 1,000 meetings of 3,500 lines each
// (bench/commands/make-meetings-db.sh writes the file; TOLVARIN_BENCH_MEETINGS_DB names it, else it is
// written once into the build tree). The file is copied before each run, since opening it migrates it.
//
//   BM_MeetingsOpen: the first open of the file, written by the version before: the migrations,
//     the conversation indexes rebuilt with their prefix indexes among them.
//   BM_MeetingsSearch/<query>: conversations_list with a query, the whole call from the page's
//     request to its answer; p50 and p99 of the calls, and the main thread's share (the dispatch).
//     Target: p99 at most 50 ms for any query of one character or more.
//   BM_MeetingsSearchMixed/<query>: the same over a history that speaks English (Zipf), words that
//     share long beginnings ("internation…", "overcompens…"), Russian and numbers, written at the
//     current schema (TOLVARIN_BENCH_MEETINGS_MIXED_DB names it, else it is written once into the
//     build tree: make-meetings-db.sh BUILD FILE --version 18 --vocabulary mixed).
//   BM_MeetingsSearchSpellings/<query>: the same over that history with "internation…" spelled both
//     ways, so the beginning covers more frequent words than a search names one by one
//     (TOLVARIN_BENCH_MEETINGS_SPELLINGS_DB, else written once: --vocabulary mixed-spellings).
//   BM_MeetingsTranscript: transcript_lines and transcript_text of one 3,500-line meeting, called in
//     turn, each answer written as the JSON text the page receives. Target: lines at most 3x text.
//   BM_MeetingsMainThread/<command>: the main thread's busy time per call of the database commands.
//     Target: p99 under 16 ms.

#include "commands/dispatch.hpp"
#include "core/memory.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;


class Sink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    // A value already written as text goes to the page as it is (both transports do so).
    void answer_text(std::string value, std::map<std::uint64_t, std::uint64_t>) override {
        std::lock_guard lock(mutex_);
        items_ = value.size() > 2 ? static_cast<std::size_t>(std::count(value.begin(), value.end(), '{')) : 0;
        bytes_ = value.size();
        answered_ = true;
        cv_.notify_all();
    }
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        if (answer.kind != shell::Answer::Kind::Json) {
            std::fprintf(stderr, "command failed: %s\n", answer.value.dump().c_str());
            std::abort();
        }
        // What the transport sends the page.
        std::string text = json::compact(answer.value);
        std::lock_guard lock(mutex_);
        items_ = answer.value.is_array() ? answer.value.size() : 1;
        bytes_ = text.size();
        answered_ = true;
        cv_.notify_all();
    }
    std::pair<std::size_t, std::size_t> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return answered_; });
        return {items_, bytes_};
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answered_ = false;
    std::size_t items_ = 0, bytes_ = 0;
};

// The histories searched: syllables (written by the version before), several vocabularies, and
// several vocabularies with a long beginning spelled two ways.
enum class History { Syllables, Mixed, Spellings };

struct Meetings {
    // The mixed histories are at the current schema and searched in place; the syllable history is
    // copied, since opening it migrates it.
    explicit Meetings(History history = History::Syllables) {
        const bool mixed = history != History::Syllables;
        const char* vocabulary = history == History::Spellings ? "mixed-spellings" : "mixed";
        // The allocator as the program sets it at start: its thresholds change what a search's
        // large buffers cost.
        memory::tune_allocator();
        fs::path source;
        const char* named = std::getenv(history == History::Spellings ? "TOLVARIN_BENCH_MEETINGS_SPELLINGS_DB"
                                        : mixed                         ? "TOLVARIN_BENCH_MEETINGS_MIXED_DB"
                                                                        : "TOLVARIN_BENCH_MEETINGS_DB");
        if (named) {
            source = named;
        } else {
            source = fs::path(TOLVARIN_BENCH_BINARY_DIR) /
                     (mixed ? std::string("meetings-1000-") + vocabulary + ".db" : std::string("meetings-1000.db"));
            if (!fs::exists(source)) {
                const std::string command = std::string(TOLVARIN_MAKE_MEETINGS_DB) + " '" + source.string() + "'" +
                                            (mixed ? std::string(" --vocabulary ") + vocabulary : " --version 16");
                if (std::system(command.c_str()) != 0) std::abort();
            }
        }
        std::string pattern = (source.parent_path() / "meetings-run-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        bench::remove_at_exit(dir);
        fs::path file = source;
        if (!mixed) {
            // Beside the file: the copy is as large as it is.
            file = dir / "tolvarin.db";
            fs::copy_file(source, file);
        }
        const auto started = Clock::now();
        db = std::shared_ptr<db::Db>(must(db::Db::open(file)).release());
        open_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // The newest meeting: 3,500 lines.
        meeting = must(db->with_conn([](db::Connection& conn) {
            return conn.query_row("SELECT id FROM conversations WHERE kind = 'listen' ORDER BY updated_at DESC LIMIT 1",
                                  db::first_text);
        }));
        auto store = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir)).release());
        runtime::Runtime::Options options;
        options.name = "bench";
        runtime = std::make_shared<runtime::Runtime>(options);
        app = std::make_unique<shell::App>(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
        app->set_invoke_handler(commands::invoke_handler);
        app->services().settings = store;
        app->services().db = db;
        app->services().runtime = runtime;
    }

    struct Timed {
        double main_ms = 0;  // the dispatch on the calling (main) thread
        double call_ms = 0;  // request to answer
        std::size_t items = 0, bytes = 0;
    };
    Timed call(const std::string& command, const json::Value& args) {
        auto sink = std::make_shared<Sink>();
        shell::Request request;
        request.command = command;
        request.args = args;
        request.window = "dashboard";
        const auto start = Clock::now();
        app->dispatch(shell::make_invoke(std::move(request), sink), true);
        const auto dispatched = Clock::now();
        auto [items, bytes] = sink->wait();
        const auto end = Clock::now();
        return {std::chrono::duration<double, std::milli>(dispatched - start).count(),
                std::chrono::duration<double, std::milli>(end - start).count(), items, bytes};
    }

    fs::path dir;
    std::string meeting;
    double open_ms = 0;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<runtime::Runtime> runtime;
    std::unique_ptr<shell::App> app;
};

Meetings& meetings() {
    static Meetings* m = new Meetings();
    return *m;
}

Meetings& mixed_meetings() {
    static Meetings* m = new Meetings(History::Mixed);
    return *m;
}

Meetings& spelled_meetings() {
    static Meetings* m = new Meetings(History::Spellings);
    return *m;
}

double at(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

void BM_MeetingsOpen(benchmark::State& state) {
    auto& m = meetings();
    for (auto _ : state) state.SetIterationTime(m.open_ms / 1000.0);
    state.counters["open_ms"] = m.open_ms;
}
BENCHMARK(BM_MeetingsOpen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void search(benchmark::State& state, const std::string& query, Meetings& m) {
    std::vector<double> calls, mains;
    std::size_t items = 0;
    for (auto _ : state) {
        auto timed = m.call("conversations_list", {{"query", query}});
        state.SetIterationTime(timed.call_ms / 1000.0);
        calls.push_back(timed.call_ms);
        mains.push_back(timed.main_ms);
        items = timed.items;
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["p50_ms"] = at(calls, 0.5);
    state.counters["p99_ms"] = at(calls, 0.99);
    state.counters["main_p99_ms"] = at(mains, 0.99);
}

void BM_MeetingsTranscript(benchmark::State& state) {
    auto& m = meetings();
    const json::Value args = {{"conversationId", m.meeting}};
    std::vector<double> lines, text;
    std::size_t count = 0, line_bytes = 0, text_bytes = 0;
    for (auto _ : state) {
        auto a = m.call("transcript_lines", args);
        auto b = m.call("transcript_text", args);
        state.SetIterationTime((a.call_ms + b.call_ms) / 1000.0);
        lines.push_back(a.call_ms);
        text.push_back(b.call_ms);
        count = a.items;
        line_bytes = a.bytes;
        text_bytes = b.bytes;
    }
    state.counters["lines"] = static_cast<double>(count);
    state.counters["lines_ms"] = at(lines, 0.5);
    state.counters["text_ms"] = at(text, 0.5);
    state.counters["ratio"] = at(lines, 0.5) / at(text, 0.5);
    state.counters["lines_kb"] = static_cast<double>(line_bytes) / 1024;
    state.counters["text_kb"] = static_cast<double>(text_bytes) / 1024;
}
BENCHMARK(BM_MeetingsTranscript)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void main_thread(benchmark::State& state, const std::string& command, const json::Value& args) {
    auto& m = meetings();
    std::vector<double> mains;
    for (auto _ : state) {
        auto timed = m.call(command, args);
        state.SetIterationTime(timed.main_ms / 1000.0);
        mains.push_back(timed.main_ms);
    }
    state.counters["p50_ms"] = at(mains, 0.5);
    state.counters["p99_ms"] = at(mains, 0.99);
    state.counters["over_frame"] = at(mains, 0.99) >= 16.0 ? 1 : 0;
}

const bool registered = [] {
    // Two and three letters that begin hundreds of words, whole common words, a word and a
    // beginning as typed, rare and absent words.
    const char* queries[] = {"ka",   "mo",    "zu",       "the",    "kal",     "rin",   "think", "we s",
                             "we k", "ka mo", "the kal", "bado",   "2029",    "zq",    "kalobu", "xylophone"};
    for (const char* q : queries) {
        benchmark::RegisterBenchmark((std::string("BM_MeetingsSearch/") + q).c_str(),
                                     [q](benchmark::State& state) { search(state, q, meetings()); })
            ->UseManualTime()
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
    }
    // The mixed history: English beginnings and words said in nearly every line, long shared
    // beginnings, Russian, numbers, a word and a letter as typed, one letter, rare and absent words.
    const char* mixed[] = {"t",  "th",     "the",  "in",     "we",          "think",     "we s",     "internation",
                           "overcompens", "characteriz", "the internation", "и", "и в", "пр", "при",
                           "проект",      "12",          "2029",           "zzqx", "overcompensatory", "понятно к"};
    for (const char* q : mixed) {
        benchmark::RegisterBenchmark((std::string("BM_MeetingsSearchMixed/") + q).c_str(),
                                     [q](benchmark::State& state) { search(state, q, mixed_meetings()); })
            ->UseManualTime()
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
    }
    // A long beginning that covers more frequent words than a search names one by one, alone and
    // beside other words, and the queries of its shape that answered fast.
    const char* spelled[] = {"the", "internation", "internationalis", "the internation", "international",
                             "overcompensat", "think"};
    for (const char* q : spelled) {
        benchmark::RegisterBenchmark((std::string("BM_MeetingsSearchSpellings/") + q).c_str(),
                                     [q](benchmark::State& state) { search(state, q, spelled_meetings()); })
            ->UseManualTime()
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
    }
    // "M" stands for the newest meeting's id under the argument's key.
    static const std::pair<const char*, json::Value> commands[] = {
        {"conversations_list", json::Value::object()},
        {"conversations_list", {{"query", "ka"}}},
        {"conversation_get", {{"id", "M"}}},
        {"transcript_lines", {{"conversationId", "M"}}},
        {"transcript_text", {{"conversationId", "M"}}},
        {"meeting_page_get", {{"conversationId", "M"}}},
        {"sync_status", {{"conversationId", "M"}}},
        {"usage_summary", json::Value::object()},
        {"prompts_list", json::Value::object()},
        {"kb_search", {{"query", "kalobu"}}},
    };
    for (const auto& [command, args] : commands) {
        const std::string name = std::string("BM_MeetingsMainThread/") + command + (args.contains("query") ? "/query" : "");
        benchmark::RegisterBenchmark(name.c_str(), [command = command, &args = args](benchmark::State& state) {
            json::Value with_id = args;
            for (auto& [key, value] : with_id.items())
                if (value == "M") value = meetings().meeting;
            main_thread(state, command, with_id);
        })
            ->UseManualTime()
            ->Iterations(50)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
