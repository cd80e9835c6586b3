// The application's own share of an ask and a notes request: the core started as tolvarin-bridge
// starts it (real settings file, real database, every managed state), a 3-hour meeting (2,700 lines)
// and a library of 100 documents, against a loopback OpenAI-compatible provider that answers at once.
//
//   BM_AskOwnShare: chat_send in the meeting (a listening answer: transcript tail, library search
//     over what was said, history) from the page's request to its answer.
//   BM_NotesOwnShare: a forced notes run of the meeting (what meeting_page_generate starts): the
//     transcript condensed in parts, then the notes call, stored.
//
// Paired in each round: every request the provider received is sent again straight to it from a
// bare socket (the floor). own_ms = the app's time - the floor's; target: p50 at most 100 ms.

#include "bridge/startup.hpp"
#include "runtime/runtime.hpp"
#include "core/paths.hpp"
#include "db/db.hpp"
#include "keychain/memory_store.hpp"
#include "meeting/notes.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"

#include "bench/paced_server.hpp"
#include "bench/support.hpp"
#include "bench/zipf_words.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;

// Shared by fill, ask and notes: fill creates the conversation under this id and the other two
// name it, so changing it in one place only would point the requests at a meeting with no
// transcript.
constexpr const char* kMeeting = "0e000000-0000-4000-8000-000000000001";

// A provider that answers every request at once with one short answer, keeping each request's bytes.
class RecordingProvider {
public:
    // The listener's fields are initialised before this body runs, so the thread finds the socket
    // already listening. The thread starts last because serve reads reply_ without a lock.
    RecordingProvider() {
        const std::string stream =
            "data: {\"choices\":[{\"delta\":{\"content\":\"# Weekly sync\\n\\n## Summary\\nWe agreed on the plan.\"}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
            "data: [DONE]\n\n";
        // The three events travel in a single HTTP chunk; the zero-length chunk after it ends the
        // body.
        reply_ = std::string(bench::LoopbackListener::kStreamHead) + bench::LoopbackListener::chunk(stream) + "0\r\n\r\n";
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown makes the blocked accept fail, serve returns and the join
    // completes. The descriptor is closed only then, so its number cannot be reused while the
    // thread may still be accepting on it.
    ~RecordingProvider() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
    // Swaps in an empty list, so each call returns only the requests recorded since the previous
    // one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }

    // One request sent again from a bare socket, read to the end of the answer: milliseconds.
    double replay(const std::string& request) const {
        // Started before the socket exists, so the floor includes the cost of connecting, once per
        // request.
        const auto start = Clock::now();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bench::LoopbackListener::write_all(fd, request);
        char buf[4096];
        // The chunked body is not parsed: serve closes the connection after its reply, and the 0
        // that recv then returns marks the end of the answer.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

private:
    // Takes one connection at a time and one request on each; further callers wait in the listen
    // backlog. Ends when accept fails, which the destructor brings about.
    void serve() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string request = read_request(fd);
            bool replayed;
            {
                // The flag is read and the request stored under one lock. A replay that got
                // recorded would come back from the next take: after 3 replays the following
                // round's floor would be charged for 3 requests the app never sent.
                std::lock_guard lock(mutex_);
                replayed = replaying_;
                if (!replayed) requests_.push_back(request);
            }
            bench::LoopbackListener::write_all(fd, reply_);
            ::close(fd);
        }
    }
    // Reads until the head and the announced body are in. If the peer closes or recv fails first,
    // it returns the bytes that came so far.
    static std::string read_request(int fd) {
        std::string request;
        char buf[65536];
        std::size_t head_end = std::string::npos, body = 0;
        for (;;) {
            // Once the blank line is found, head_end stays set and the head is not parsed again.
            // With a 200-byte head and Content-Length 50, the request is complete at 250 bytes.
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                std::string lower = request.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                // 15 is the length of "content-length:"; stoul skips the space after it and stops
                // at the carriage return. Without the header body stays 0 and the request ends
                // with its head.
                if (auto at = lower.find("content-length:"); at != std::string::npos) body = std::stoul(lower.substr(at + 15));
            }
            if (head_end != std::string::npos && request.size() >= head_end + body) return request;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return request;
            request.append(buf, static_cast<std::size_t>(n));
        }
    }

public:
    void set_replaying(bool on) {
        std::lock_guard lock(mutex_);
        replaying_ = on;
    }

private:
    std::uint16_t port_ = 0;  // set by the listener's set-up below
    // Must stay declared after port_: members are initialised in declaration order, so the other
    // way round the "= 0" would wipe the port stored here. Binding to port 0 lets the system pick
    // a free one, which getsockname reads back.
    int listen_fd_ = [this] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd, 64);
        return fd;
    }();
    std::string reply_;
    std::thread thread_;
    std::mutex mutex_;
    // Guarded by mutex_, as is replaying_: serve uses both on its own thread while the benchmark
    // thread takes the list and sets the flag.
    std::vector<std::string> requests_;
    bool replaying_ = false;
};

// Speech-like text: Zipf's law over syllable words.
class Words : public bench::ZipfWords {
public:
    // vocabulary is static because it runs before the base class is constructed. Both generators
    // start from a fixed seed.
    Words() : bench::ZipfWords(vocabulary(), std::mt19937(3)) {}

private:
    static std::vector<std::string> vocabulary() {
        std::mt19937 shape(3);
        return bench::syllable_vocabulary({"the", "and", "to", "a", "of", "we", "i", "it", "that", "you", "is", "in", "so", "this",
                                "for", "on", "be", "have", "just", "like", "what", "do", "can", "with", "think"},
                                          30'000, shape);
    }
};

// Writes all rows in one transaction, with the commit as the last step; a failing insert returns
// from the lambda before reaching it.
void fill(db::Db& db) {
    Words words;
    must(db.with_conn([&](db::Connection& conn) -> Status {
        auto tx = TRY(db::Transaction::begin(conn));
        TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, 'listen', "
                         "'Meeting 12 March', 1, 1)",
                         std::string(kMeeting)));
        for (int l = 0; l < 2'700; ++l)
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                             "l" + std::to_string(l), std::string(kMeeting), l % 3 ? "system" : "mic",
                             words.sentence(8 + l % 13), std::int64_t{l} * 4000));
        // Even numbers are the user's, so the history starts with a question and message 11, the
        // last, is an answer.
        for (int m = 0; m < 12; ++m)
            TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                             "m" + std::to_string(m), std::string(kMeeting), m % 2 ? "assistant" : "user",
                             words.sentence(40), std::int64_t{m}));
        for (int d = 0; d < 100; ++d) {
            const std::string doc = "doc-" + std::to_string(d);
            TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, created_at) "
                             "VALUES (?1, ?2, 'pdf', 1, 40, 100, 1, 0)",
                             doc, doc + ".pdf"));
            // Three chunks share a page: chunks 0 to 2 are on page 1 and chunk 99 is on page 34.
            // Over 100 documents this makes 10,000 chunks.
            for (int c = 0; c < 100; ++c)
                TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, ?2, ?3, ?4)", doc,
                                 std::int64_t{c}, std::int64_t{c / 3 + 1}, words.sentence(150)));
        }
        return tx.commit();
    }));
}

// Lets the benchmark thread block until a dispatched command is answered. Channel messages are
// dropped, since only the final answer stops the clock. done_ is never reset, so each request
// needs a new Sink.
class Sink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer a, std::map<std::uint64_t, std::uint64_t>) override {
        std::lock_guard lock(mutex_);
        // Any other kind of answer is printed but still releases wait, so a failed command shows
        // on stderr instead of hanging the run.
        if (a.kind != shell::Answer::Kind::Json) std::fprintf(stderr, "answer: %s\n", a.value.dump().c_str());
        done_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Set up in a fixed order: the provider is a member, so it has its port before the settings are
// written with its url; environment, settings file and filled database are then in place before
// start_core runs.
struct Core {
    Core() {
        home = bench::temp_dir("tolvarin-requests-bench");
        bench::remove_at_exit(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        const fs::path data = home / "data" / paths::kAppIdentifier;
        fs::create_directories(data);
        // Nothing leaves the machine; no transcript clean-up or delivery after the notes.
        std::ofstream(data / "settings.json")
            << R"({"server": {"url": "http://127.0.0.1:9", "crashReports": false, "timings": false},)"
               R"( "behavior": {"meetingDetection": false}, "onboardingDone": true,)"
               R"( "listen": {"cleanTranscript": false},)"
               R"( "ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local", "kind": "openAiCompatible", "baseUrl": ")"
            << provider.url() << R"(", "model": "m"}]}})";
        {
            // The block drops this database handle before the app is started on the same file.
            auto db = must(db::Db::open(data / db::kDbFileName));
            fill(*db);
        }
        platform = std::make_shared<shell::FakePlatform>();
        app = std::make_unique<shell::App>(shell::generate_context(shell::embedded_assets()), platform);
        bridge::CoreOptions core;
        core.runtime = std::make_shared<runtime::Runtime>();
        must(bridge::start_core(*app, core));
    }

    // Each round has its own requestId and channel number; round 0 uses "r0" and channel 1. The
    // request is built before the clock starts, so only dispatch and the wait for the answer are
    // timed.
    double ask(int round) {
        auto sink = std::make_shared<Sink>();
        shell::Request request;
        request.command = "chat_send";
        request.args = {{"input",
                         {{"text", "What should I answer?"},
                          {"conversationId", kMeeting},
                          {"requestId", "r" + std::to_string(round)},
                          {"kind", "listen"}}},
                        {"onEvent", "__CHANNEL__:" + std::to_string(round + 1)}};
        request.window = "overlay";
        const auto start = Clock::now();
        app->dispatch(shell::make_invoke(std::move(request), sink), true);
        sink->wait();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // Calls the generator directly on this thread, so no Sink is needed: the clock stops when the
    // call returns.
    double notes() {
        const auto start = Clock::now();
        meeting::generate_notes(meeting::meeting_env(app->services()), kMeeting, true);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // The floor: every request the provider got, sent again one after another.
    double floor() {
        // The list is taken before replaying starts. Each replay returns only after serve has
        // closed its connection, so the flag is not cleared while one is still being handled.
        const auto requests = provider.take();
        provider.set_replaying(true);
        double total = 0;
        for (const auto& r : requests) total += provider.replay(r);
        provider.set_replaying(false);
        last_requests = requests.size();
        return total;
    }

    RecordingProvider provider;
    shell::PlainMainLoop loop;
    keychain::ScopedStore keyring{std::make_shared<keychain::MemoryStore>()};
    fs::path home;
    std::shared_ptr<shell::FakePlatform> platform;
    std::unique_ptr<shell::App> app;
    std::size_t last_requests = 0;
};

// Built on first use and shared by both benchmarks. It is never deleted, so the destructors of the
// app and the provider do not run at exit.
Core& core() {
    static Core* c = new Core();
    return *c;
}

// Takes a copy because it sorts. The index is q times the size, rounded down and capped at the
// last element: 15 values at 0.5 give index 7, the middle one, and 1.0 gives the maximum. v must
// not be empty.
double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <class Run>
void own_share(benchmark::State& state, Run run) {
    auto& c = core();
    // Discards whatever was recorded before this benchmark, so the first round's floor covers only
    // its own requests.
    c.provider.take();
    std::vector<double> app, floor, own;
    int round = 0;
    for (auto _ : state) {
        const double total = run(c, round++);
        const double bare = c.floor();
        // The library expects seconds. Only the app's time is reported; the replay stays out of
        // it.
        state.SetIterationTime(total / 1000.0);
        app.push_back(total);
        floor.push_back(bare);
        own.push_back(total - bare);
    }
    // The count from the last round, not a total.
    state.counters["requests"] = static_cast<double>(c.last_requests);
    state.counters["app_p50_ms"] = at(app, 0.5);
    state.counters["floor_p50_ms"] = at(floor, 0.5);
    // The median of the per-round differences, not the difference of the two medians: app 50, 60,
    // 90 with floor 30, 10, 20 gives own 20, 50, 70 and so 50, where the medians would give 60 -
    // 20 = 40.
    state.counters["own_p50_ms"] = at(own, 0.5);
    state.counters["own_max_ms"] = at(own, 1.0);
}

void BM_AskOwnShare(benchmark::State& state) {
    own_share(state, [](Core& c, int round) { return c.ask(round); });
}
// UseManualTime makes the library use the value from SetIterationTime; by wall clock each round
// would also include its replays.
BENCHMARK(BM_AskOwnShare)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_NotesOwnShare(benchmark::State& state) {
    own_share(state, [](Core& c, int) { return c.notes(); });
}
// Fixed at 15 rounds, so own_p50_ms is the 8th smallest difference.
BENCHMARK(BM_NotesOwnShare)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
