// Every command that runs on the main thread, through the bridge's own set-up (real settings file,
// real database, the application's managed state) over the data of a heavy user. The figure of a
// call is the time the main thread was busy with it: the dispatch, plus any work the call queued
// back to the main thread before its answer. Each must stay under one frame (16 ms) at p99.
//
// Left out: commands that hand work to the desktop or a provider (app_quit, dashboard_print,
// permission_open_settings, dictation_open_privacy, recording_reveal, meeting_page_generate,
// meeting_transcript_clean); the searches have their own benchmarks (conversations: commands and db,
// library: chat and kb).

#include "bridge/startup.hpp"
#include "commands/dispatch.hpp"
#include "core/paths.hpp"
#include "db/db.hpp"
#include "keychain/memory_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "shell/assets.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::must;

// Keeps the whole answer for Core::call, which takes the mutex itself and polls answer_, because
// it must go on draining the main queue while it waits. The members are public for that reason.
class Sink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer a, std::map<std::uint64_t, std::uint64_t>) override {
        std::lock_guard lock(mutex);
        // Set under the lock, since a command may answer from another thread while call() is
        // looking at the field.
        answer_ = std::move(a);
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<shell::Answer> answer_;
};

// The same id names the recording file on disk, so the database row and the file belong together.
constexpr const char* kMeeting = "0f000000-0000-4000-8000-000000000001";  // three hours, notes, recording
constexpr const char* kChat = "0f000000-0000-4000-8000-000000000002";     // a long chat
constexpr int kPrompts = 40;
constexpr int kDictations = 2'000;
constexpr int kDocuments = 60;
// Also written as the chunk count of the books that the kb_delete case makes by copying document
// d0, so both uses have to stay equal.
constexpr int kBigDocumentChunks = 2'000;  // a 500-page book

// Takes the generator by reference, so successive calls go on through one sequence and give
// different text. A count of 0 gives an empty string.
std::string words(std::mt19937& rng, int n) {
    static const char* vocabulary[] = {"we",      "should",  "ship",   "release", "planning", "budget",
                                       "roadmap", "customer", "team",   "next",    "week",     "meeting",
                                       "review",  "design",   "server", "latency", "deploy",   "friday",
                                       "launch",  "question", "answer", "think",   "numbers",  "quarter"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += vocabulary[rng() % std::size(vocabulary)];
    }
    return s;
}

// The data of a heavy user, written straight into the database file before the core opens it.
void fill(db::Db& db) {
    // The fixed seed makes the data the same on each run.
    std::mt19937 rng(11);
    must(db.with_conn([&](db::Connection& conn) -> Status {
        // A single transaction for the whole fill: a commit per row would be far slower, and an
        // insert that fails leaves through TRY before anything is committed.
        auto tx = TRY(db::Transaction::begin(conn));
        const std::int64_t t0 = 1'760'000'000'000;
        // 10,000 conversations: chats of 6 messages and meetings of 30 lines.
        for (int c = 0; c < 10'000; ++c) {
            const std::string id = "c" + std::to_string(c);
            const bool meeting = c % 2 == 1;
            // Both times are t0 + c, so the last of these conversations is at t0 + 9,999 ms.
            TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                             id, meeting ? "listen" : "ask", words(rng, 4), t0 + c));
            for (int l = 0; l < (meeting ? 30 : 6); ++l) {
                const std::string row = id + "-" + std::to_string(l);
                if (meeting) {
                    TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                                     "VALUES (?1, ?2, 'system', ?3, ?4, 0)",
                                     row, id, words(rng, 14), std::int64_t{l} * 4000));
                } else {
                    TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                     row, id, l % 2 ? "assistant" : "user", words(rng, 40), std::int64_t{l}));
                }
            }
        }
        // A three-hour meeting (a line every 4 s), its notes page with 20 versions, its recording.
        const std::int64_t recent = t0 + 20'000;
        // recent is t0 + 20,000 ms, later than the conversations above, so this meeting and the
        // long chat 1 ms after it are the two newest.
        TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, 'listen', 'Quarterly planning', ?2, ?2)",
                         std::string(kMeeting), recent));
        for (int l = 0; l < 2'700; ++l) {
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at, speaker_n) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
                             "m-" + std::to_string(l), std::string(kMeeting), l % 3 ? "system" : "mic", words(rng, 16),
                             std::int64_t{l} * 4000, std::int64_t{l % 4}));
        }
        const std::string notes = "# Quarterly planning\n\n" + words(rng, 3'000);
        TRY(conn.execute("INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES (?1, 'ready', ?2, ?3)",
                         std::string(kMeeting), notes, recent));
        // The versions repeat the same 3,000 words and differ only in their time, 1 ms apart. The
        // database then holds the notes 21 times, counting the page itself.
        for (int v = 0; v < 20; ++v) {
            TRY(conn.execute("INSERT INTO meeting_page_versions (conversation_id, content_md, created_at) VALUES (?1, ?2, ?3)",
                             std::string(kMeeting), notes, recent + v));
        }
        // 10,800,000 ms is three hours, and at 32 kbit/s, or 4,000 bytes a second, that gives the
        // 43,200,000 bytes.
        TRY(conn.execute("INSERT INTO recordings (conversation_id, duration_ms, bytes, updated_at) VALUES (?1, 10800000, 43200000, ?2)",
                         std::string(kMeeting), recent));
        TRY(conn.execute("INSERT INTO shares (conversation_id, slug, url, access, published_at, updated_at) "
                         "VALUES (?1, 'quarterly', 'http://127.0.0.1:9/p/quarterly', 'link', ?2, ?2)",
                         std::string(kMeeting), recent));
        // A long chat: 400 messages.
        TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, 'ask', 'Long chat', ?2, ?2)",
                         std::string(kChat), recent + 1));
        // 400 messages of 120 words, 48,000 words in one conversation. User and assistant
        // alternate, beginning with the user.
        for (int m = 0; m < 400; ++m) {
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                             "lc-" + std::to_string(m), std::string(kChat), m % 2 ? "assistant" : "user", words(rng, 120),
                             std::int64_t{m}));
        }
        // Prompts of one's own, the library (one book among small documents), dictations, a year of
        // usage, the send log.
        for (int p = 0; p < kPrompts; ++p) {
            // Ids run from p0 to p39. Later cases rely on two of them: p0 has the documents
            // attached, p1 is the one that gets updated.
            TRY(conn.execute("INSERT INTO prompts (id, name, content, created_at, updated_at, sort_order) VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                             "p" + std::to_string(p), "Prompt " + std::to_string(p), words(rng, 300), t0 + p, std::int64_t{p + 10}));
        }
        for (int d = 0; d < kDocuments; ++d) {
            const std::string doc = "d" + std::to_string(d);
            // d0 is the book, with 2,000 chunks. The other 59 documents have 40 each, which adds
            // 2,360 and makes 4,360 in total.
            const int chunks = d == 0 ? kBigDocumentChunks : 40;
            TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, created_at) "
                             "VALUES (?1, ?2, 'pdf', 1000000, 10, ?3, 1000000, ?4)",
                             doc, doc + ".pdf", std::int64_t{chunks}, t0 + d));
            for (int k = 0; k < chunks; ++k) {
                // Four chunks share a page, so the book's 2,000 chunks cover pages 0 to 499.
                TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, ?2, ?3, ?4)", doc,
                                 std::int64_t{k}, std::int64_t{k / 4}, words(rng, 150)));
            }
            // The first five documents, the book among them, belong to prompt p0, which
            // prompt_documents_get reads.
            if (d < 5) TRY(conn.execute("INSERT INTO prompt_documents (prompt_id, doc_id) VALUES ('p0', ?1)", doc));
        }
        // The dictation_delete case removes dict-0 to dict-99, one per call, so there must be at
        // least kCalls rows here.
        for (int d = 0; d < kDictations; ++d) {
            const std::string text = words(rng, 30);
            TRY(conn.execute("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) VALUES (?1, ?2, ?2, 'clean', 6000, ?3)",
                             "dict-" + std::to_string(d), text, t0 + d));
        }
        // One event every 600,000 ms, or ten minutes, going back from t0: 50,000 of them reach
        // about 347 days.
        for (int u = 0; u < 50'000; ++u) {
            TRY(conn.execute("INSERT INTO usage_events (created_at, category, provider, model, input_tokens, output_tokens, cost_usd, cost_basis) "
                             "VALUES (?1, 'answers', 'openai', 'gpt', 2000, 300, 0.004, 'estimate')",
                             t0 - std::int64_t{u} * 600'000));
        }
        for (int s = 0; s < 1'000; ++s) {
            TRY(conn.execute("INSERT INTO sync_log (created_at, action, conversation_id, title, bytes, ok) VALUES (?1, 'publish', 'c1', 'Weekly', 40000, 1)",
                             t0 + s));
        }
        return tx.commit();
    }));
}

// The core as tolvarin-bridge starts it, in a temporary home, with the data above.
struct Core {
    // The order matters: the environment, the settings file, the database and the recording are in
    // place before start_core runs, so the core starts on finished data.
    Core() {
        home = bench::temp_dir("tolvarin-main-thread-bench");
        // core() never deletes its object, so the directory is left to this exit hook.
        bench::remove_at_exit(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        fs::create_directories(home / "Downloads");
        const fs::path data = home / "data" / paths::kAppIdentifier;
        fs::create_directories(data / "recordings");
        // Nothing leaves the machine: the server is a closed loopback port, no reports, no timings.
        std::ofstream(data / "settings.json")
            << R"({"server": {"url": "http://127.0.0.1:9", "crashReports": false, "timings": false},)"
               R"( "behavior": {"meetingDetection": false}, "onboardingDone": true})";
        {
            // The inner block closes this connection before the core opens the same file.
            auto db = must(db::Db::open(data / db::kDbFileName));
            fill(*db);
        }
        // A three-hour recording at the recorder's 32 kbit/s.
        std::ofstream audio(data / "recordings" / (std::string(kMeeting) + ".m4a"), std::ios::binary);
        std::string block(1 << 20, '\x5a');
        // 41 blocks of 1 MiB are 42,991,616 bytes, close to the size in the recordings row. The
        // content is filler; only its amount matters here.
        for (int i = 0; i < 41; ++i) audio.write(block.data(), static_cast<std::streamsize>(block.size()));
        // Closed by hand because the stream lives until the end of the constructor, and buffered
        // bytes must reach the disk before the core starts.
        audio.close();

        platform = std::make_shared<shell::FakePlatform>();
        app = std::make_unique<shell::App>(shell::generate_context(shell::embedded_assets()), platform);
        bridge::CoreOptions core;
        core.runtime = std::make_shared<runtime::Runtime>();
        must(bridge::start_core(*app, core));
    }

    // One call; answers the main thread's busy time in milliseconds.
    double call(const std::string& command, const json::Value& args) {
        // Shared with the invoke, so the sink stays alive for as long as either side still holds
        // it.
        auto sink = std::make_shared<Sink>();
        shell::Request request;
        request.command = command;
        request.args = args;
        request.window = "dashboard";
        // The request is filled in before the clock starts, so copying large arguments is not
        // charged to the command.
        auto start = Clock::now();
        app->dispatch(shell::make_invoke(std::move(request), sink), true);
        // So far this is only the dispatch. The loop below adds the drains but not the waits: a
        // dispatch of 0.3 ms, drains of 0.1 and 0.2 ms and 5 ms of waiting give 0.6 ms.
        auto busy = Clock::now() - start;
        std::unique_lock lock(sink->mutex);
        while (!sink->answer_) {
            // Queued work may answer the sink on this very thread, and answer() takes the same
            // mutex. Draining with the lock held would deadlock, since std::mutex is not
            // recursive.
            lock.unlock();
            auto drained = Clock::now();
            shell::MainQueue::drain();
            busy += Clock::now() - drained;
            lock.lock();
            // The condition variable is signalled only by an answer, not by new work on the main
            // queue. The wait is therefore cut off after 200 microseconds, so that the queue is
            // drained again. Without the limit, a command whose answer depends on queued work
            // would hang.
            sink->cv.wait_for(lock, std::chrono::microseconds(200), [&] { return sink->answer_.has_value(); });
        }
        if (sink->answer_->kind == shell::Answer::Kind::Error) {
            // A refusal measures a path the page does not take: say so, once per command.
            if (failed.insert(command).second) {
                // The error is only printed. Its time still goes into the figures, so check stderr
                // before trusting a surprisingly fast command.
                std::fprintf(stderr, "%s answered an error: %s\n", command.c_str(), sink->answer_->value.dump().c_str());
            }
        }
        return std::chrono::duration<double, std::milli>(busy).count();
    }

    // Commands already reported as failing. It lasts as long as the core, so a hundred refusals
    // print one line.
    std::set<std::string> failed;
    // Initialised, like the key store below, before the constructor body, so both exist by the
    // time start_core runs.
    shell::PlainMainLoop loop;  // this thread is the main thread
    keychain::ScopedStore keyring{std::make_shared<keychain::MemoryStore>()};
    fs::path home;
    std::shared_ptr<shell::FakePlatform> platform;
    std::unique_ptr<shell::App> app;
};

Core& core() {
    // Built by the first case that runs, on its thread, which then counts as the main thread. The
    // cases share this one core, so what one of them writes is what later ones read.
    static Core* c = new Core();
    return *c;
}

// One command to measure. Both functions get the number of the call, from 0 to kCalls - 1, so that
// arguments and prepared rows can agree on an id.
struct Case {
    const char* command;
    std::function<json::Value(int)> args;            // per call
    // Null when the command needs no preparation.
    std::function<void(Core&, int)> before = nullptr;  // untimed, before each call
};

json::Value none(int) { return json::Value::object(); }
json::Value meeting(int) { return {{"conversationId", kMeeting}}; }

const std::vector<Case>& cases() {
    // Static, because the registered benchmarks keep references to these elements until they run.
    // The list must not change after it is built.
    static const std::vector<Case> list = {
        {"settings_get", none},
        {"settings_patch", [](int i) -> json::Value { return {{"patch", {{"appearance", {{"opacity", 0.4 + (i % 60) / 100.0}}}}}}; }},
        {"settings_defaults", none},
        {"dashboard_open", none},
        {"dashboard_toggle", none},
        {"window_state", none},
        {"overlay_show", none},
        {"overlay_hide", none},
        {"overlay_resize", [](int i) -> json::Value { return {{"width", 420}, {"height", 200 + i % 50}}; }},
        {"overlay_position_saved", none},
        {"shortcuts_apply", none},
        {"shortcut_validate", [](int) -> json::Value { return {{"binding", "CmdOrCtrl+Shift+K"}}; }},
        {"prompts_list", none},
        {"prompt_create", [](int i) -> json::Value {
             // 4,000 characters of content and a new name per call, so the prompt list grows while
             // this case runs.
             return {{"input", {{"name", "New " + std::to_string(i)}, {"content", std::string(4'000, 'x')}, {"listenMode", false}}}};
         }},
        {"prompt_update", [](int i) -> json::Value {
             // Always the same prompt, under a name that changes with the call, so there is
             // something new to write.
             return {{"id", "p1"}, {"input", {{"name", "Renamed " + std::to_string(i)}, {"content", std::string(4'000, 'y')}, {"listenMode", true}}}};
         }},
        {"prompt_delete", [](int i) -> json::Value { return {{"id", "del-" + std::to_string(i)}}; },
         [](Core& c, int i) {
             // Adds the row that this call will delete, with the id that args builds from the same
             // number. Otherwise the case would time the deletion of nothing.
             auto db = c.app->services().db;
             must(db->with_conn([&](db::Connection& conn) {
                 return conn.execute("INSERT INTO prompts (id, name, content, created_at, updated_at) VALUES (?1, 'x', 'y', 0, 0)",
                                     "del-" + std::to_string(i));
             }));
         }},
        {"kb_list", none},
        {"kb_chunks", [](int) -> json::Value { return {{"docId", "d0"}}; }},
        {"kb_delete", [](int i) -> json::Value { return {{"id", "book-" + std::to_string(i)}}; },
         [](Core& c, int i) {
             // A book of 2,000 chunks to delete each time.
             auto db = c.app->services().db;
             must(db->with_conn([&](db::Connection& conn) -> Status {
                 // Document and chunks are committed together, before the timed call begins.
                 auto tx = TRY(db::Transaction::begin(conn));
                 const std::string doc = "book-" + std::to_string(i);
                 TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, chunk_count, char_count, created_at) "
                                  "VALUES (?1, 'book.pdf', 'pdf', 1, ?2, 1, 0)", doc, std::int64_t{kBigDocumentChunks}));
                 // The chunks are copied from d0 inside SQLite, much cheaper than making 2,000 new
                 // texts for each of the 100 calls. It needs d0 to be still there.
                 TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) SELECT ?1, ord, page, text FROM kb_chunks WHERE doc_id = 'd0'", doc));
                 return tx.commit();
             }));
         }},
        {"prompt_documents_get", [](int) -> json::Value { return {{"promptId", "p0"}}; }},
        {"prompt_documents_set", [](int i) -> json::Value {
             json::Value ids = json::Value::array();
             // The length goes 5, 6, 7, 5 and so on, so the list always differs from the one set
             // by the call before.
             for (int d = 0; d < 5 + i % 3; ++d) ids.push_back("d" + std::to_string(d));
             return {{"promptId", "p0"}, {"docIds", ids}};
         }},
        {"conversations_list", none},
        {"conversation_get", [](int) -> json::Value { return {{"id", kMeeting}}; }},
        {"conversation_messages", [](int) -> json::Value { return {{"id", kChat}}; }},
        {"conversation_rename", [](int i) -> json::Value { return {{"id", kChat}, {"title", "Chat " + std::to_string(i)}}; }},
        {"usage_summary", none},
        {"chat_cancel", [](int) -> json::Value { return {{"requestId", "none"}}; }},
        {"chat_keep_draft", [](int i) -> json::Value {
             // The question changes with the call, while the answer stays at 3,000 characters.
             return {{"conversationId", kChat}, {"text", "question " + std::to_string(i)}, {"answer", std::string(3'000, 'a')}};
         }},
        {"cli_detect", none},
        {"audio_input_devices", none},
        {"listen_pause", none},
        {"listen_resume", none},
        {"listen_status", none},
        {"transcript_lines", meeting},
        {"transcript_text", meeting},
        {"dictation_history", [](int) -> json::Value { return {{"limit", 200}}; }},
        {"dictation_delete", [](int i) -> json::Value { return {{"id", "dict-" + std::to_string(i)}}; }},
        {"dictation_clear", none,
         [](Core& c, int) {
             // Puts the history back before each call, so that a clear has at least 2,000 rows to
             // deal with and not just on the first call.
             auto db = c.app->services().db;
             must(db->with_conn([&](db::Connection& conn) -> Status {
                 auto tx = TRY(db::Transaction::begin(conn));
                 for (int d = 0; d < kDictations; ++d) {
                     // OR IGNORE lets the refill run even if some of these ids are still present.
                     // The ids differ from the dict- rows of the first fill, so the two sets
                     // cannot collide.
                     TRY(conn.execute("INSERT OR IGNORE INTO dictations (id, raw, formatted, style, duration_ms, created_at) "
                                      "VALUES (?1, 'a few words', 'A few words.', 'clean', 6000, ?2)",
                                      "refill-" + std::to_string(d), std::int64_t{d}));
                 }
                 return tx.commit();
             }));
         }},
        {"dictation_status", none},
        {"dictation_setup", none},
        {"meeting_page_versions", meeting},
        {"meeting_export", meeting},
        {"meeting_markdown", meeting},
        {"meeting_page_get", meeting},
        {"meeting_page_save", [](int i) -> json::Value {
             // About 20,000 characters with the call number at the end, so two saves in a row
             // never carry the same text.
             return {{"conversationId", kMeeting}, {"content", "# Quarterly planning\n\n" + std::string(20'000, 'n') + std::to_string(i)}};
         }},
        {"share_get", meeting},
        {"sync_status", meeting},
        {"sync_log", none},
        {"recording_get", [](int) -> json::Value { return {{"id", kMeeting}}; }},
        {"recording_audio", [](int) -> json::Value { return {{"id", kMeeting}}; }},
        {"crash_pending", none},
        {"crash_dismiss", none},
    };
    return list;
}

// Fixed for each case, because prepared rows and percentiles both depend on it.
constexpr int kCalls = 100;

void run_case(benchmark::State& state, const Case& c) {
    // Fetched before the loop, so the first case does not count the building of the core.
    auto& app = core();
    std::vector<double> busy;
    int i = 0;
    for (auto _ : state) {
        // Stays out of the figure, since only the time returned by call() is reported below.
        if (c.before) c.before(app, i);
        const double ms = app.call(c.command, c.args(i));
        // The library takes manual time in seconds, while call() answers in milliseconds.
        state.SetIterationTime(ms / 1000.0);
        busy.push_back(ms);
        ++i;
    }
    // Which call was the slowest (0: the first, a one-off cost).
    state.counters["max_call"] = static_cast<double>(std::max_element(busy.begin(), busy.end()) - busy.begin());
    // Sorting loses the order of the calls, so the position of the slowest one has to be taken
    // before this.
    std::sort(busy.begin(), busy.end());
    // The index is q times the count, cut to a whole number and held to the last element. With 100
    // calls, 0.5 gives index 50 and 0.99 gives index 99, the last, so p99 equals the maximum here.
    // It needs at least one measured call.
    auto at = [&](double q) { return busy[std::min(busy.size() - 1, static_cast<std::size_t>(q * busy.size()))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = busy.back();
    // 1 marks a case that misses the frame limit. As p99 is the slowest of the 100 calls, a single
    // call of 16 ms or more is enough.
    state.counters["over_frame"] = at(0.99) >= 16.0 ? 1 : 0;
}

// Registers the cases while static objects are initialised, before main runs. Only the list is
// built then; the core waits until a case is run, so listing or filtering benchmarks does not fill
// a database.
const bool registered = [] {
    for (const auto& c : cases()) {
        // The lambda keeps a reference to the case, valid because cases() holds its list in a
        // static. The command name becomes part of the benchmark name, so one command can be
        // picked with a filter.
        benchmark::RegisterBenchmark((std::string("BM_MainThread/") + c.command).c_str(),
                                     [&c](benchmark::State& state) { run_case(state, c); })
            ->UseManualTime()
            ->Iterations(kCalls)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
