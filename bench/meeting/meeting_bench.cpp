// The core's own time in a meeting's notes and exports.
//
//   NotesRun/N: a whole forced notes run over N transcript lines (a line every 3.6 s: 3,000 lines
//     are 3 hours) against a loopback model peer that answers at once: reading the lines, the
//     transcript text, the part calls (in flight together), the notes call, the store, the events.
//     Goal: under 20 ms for 3 hours, linear in the length.
//   RenderAndExport: meeting_export's work for a 3-hour meeting with notes: render_markdown and
//     the new file in the Downloads folder. It runs on the main thread. Goal: under 10 ms.
//   CleanupReplyCheck: one 40-line clean-up reply read and checked against its batch.
//   NotesStoredToFirstDelivery: a 3-hour meeting (3,600 lines) whose notes are stored, clean-up
//     off: from the finishing sequence's start to the automatic webhook's request arriving at a
//     loopback receiver that answers at once. Goal: under 80 ms.

#include "commands/meeting_commands.hpp"
#include "keychain/memory_store.hpp"
#include "lib/setup.hpp"
#include "meeting/cleanup.hpp"
#include "meeting/markdown.hpp"
#include "meeting/notes.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;
using bench::must;

// An OpenAI-compatible peer on 127.0.0.1 that answers every request at once with a short
// streamed answer, one connection per request.
class InstantPeer {
public:
    // The port in addr stays zero, so the kernel picks a free one and several peers can run side
    // by side. The socket is already listening when the thread starts, so url() works as soon as
    // the constructor returns and early connections wait in the backlog.
    InstantPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname has replaced the zero port with the one chosen, in network byte order.
        port_ = ntohs(addr.sin_port);
        accept_ = std::thread([this] { accept_loop(); });
    }
    // The flag is set before the shutdown because the shutdown is what wakes the blocked accept4
    // with an error: accept_loop then tests the flag again and ends, and the join can return.
    ~InstantPeer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
    }
    // serve never looks at the path, so the same peer can be a provider's base URL or, with
    // "/hook" added, a webhook receiver.
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
    // When the last whole request was read, on the steady clock (0 before any).
    std::chrono::steady_clock::time_point last_request() const {
        // The atomic holds the steady clock's own tick count, so rebuilding the time point loses
        // no precision.
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_request_.load()));
    }

private:
    // Each connection gets its own thread, so requests that are in flight together don't wait for
    // one another here.
    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::thread([this, client] { serve(client); }).detach();
        }
    }
    // Reads until the head and the announced body are in, then sends the fixed answer and closes.
    // `need` stays npos until the blank line is found. With that line at byte 180 and a
    // Content-Length of 500, it becomes 180 + 4 + 500 = 684.
    void serve(int client) {
        std::string request;
        char buffer[65536];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            if (need == std::string::npos) {
                std::size_t head = request.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                std::size_t at = request.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the carriage return
                // after the digits. Without the header the length is 0 and the request ends with
                // its head.
                std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                need = head + 4 + length;
            }
        }
        // Stored before the answer is written, so a client that has its answer can rely on
        // last_request() covering its request.
        last_request_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::string body =
            "data: {\"model\":\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"# Weekly sync\\n\\n## "
            "Summary\\nWe talked.\"}}]}\n\ndata: [DONE]\n\n";
        std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.size(), body);
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // Written by the connection threads and read by the benchmark's thread, hence atomic.
    std::atomic<std::chrono::steady_clock::rep> last_request_{0};
    std::thread accept_;
};

// An application over a real database with one meeting of `lines` lines (about 14 words each).
struct Meeting {
    // Members are built before this body runs, so the peer is already listening when its URL goes
    // into the settings. The settings, database and runtime are shared between this struct and the
    // application's services.
    explicit Meeting(int lines) {
        dir = bench::temp_dir("tolvarin-bench-meeting");
        auto store = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir)).release());
        must(store->patch(json::Value::parse(R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Bench",
              "kind": "openAiCompatible", "baseUrl": ")" + peer.url() + R"(", "model": "m"}]}})")));
        db = std::shared_ptr<db::Db>(must(db::Db::open(dir / "tolvarin.db")).release());
        app = std::make_unique<shell::App>(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
        app->services().settings = store;
        app->services().db = db;
        app->services().runtime = runtime;
        id = must(db->create_conversation(db::ConversationKind::Listen, "Meeting Mar 5, 14:03", {}, {})).id;
        // One transaction covers all the inserts, so even 10,000 lines cost a single commit. A
        // failed insert leaves the lambda before the commit and its status goes to must.
        must(db->with_conn([&](db::Connection& conn) -> Status {
            auto tx = TRY(db::Transaction::begin(conn));
            for (int i = 0; i < lines; ++i) {
                TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                                 fmt::format("l{}", i), id, i % 3 ? "system" : "mic",
                                 fmt::format("we should move the release {} to friday after the review of the "
                                             "metrics dashboard",
                                             i),
                                 static_cast<std::int64_t>(i) * 3600));
            }
            return tx.commit();
        }));
    }
    // The runtime is shut down while the application and database still exist. The application
    // goes next, then this struct's own hold on the database, and the folder with their files
    // last. The peer is a member, so it outlives this whole body.
    ~Meeting() {
        runtime->shutdown();
        app.reset();
        db.reset();
        fs::remove_all(dir);
    }

    std::shared_ptr<keychain::MemoryStore> keys = std::make_shared<keychain::MemoryStore>();
    // Built from `keys`, so it must stay declared after it.
    keychain::ScopedStore scope{keys};
    InstantPeer peer;
    std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
    fs::path dir;
    std::shared_ptr<db::Db> db;
    std::unique_ptr<shell::App> app;
    std::string id;
};

// The setup is outside the timed loop. The page's status is checked once at the end, because a run
// that failed early would otherwise pass for a fast one.
void NotesRun(benchmark::State& state) {
    Meeting meeting(static_cast<int>(state.range(0)));
    for (auto _ : state) meeting::generate_notes(meeting::meeting_env(meeting.app->services()), meeting.id, true);
    auto page = must(meeting.db->get_meeting_page(meeting.id));
    if (!page || page->status != db::MeetingPageStatus::Ready) state.SkipWithError("the run did not store notes");
    state.SetComplexityN(state.range(0));
}
// At 3.6 s a line these are meetings of 1, 3 and 10 hours, which gives the linear fit a tenfold
// spread.
BENCHMARK(NotesRun)->Arg(1'000)->Arg(3'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void RenderAndExport(benchmark::State& state) {
    Meeting meeting(3'000);
    std::string notes;
    for (int i = 0; i < 40; ++i) notes += fmt::format("- decision {} about the release and its owner\n", i);
    // Notes are stored directly, so no model call is needed before rendering.
    must(meeting.db->save_page_content(meeting.id, notes, true));
    fs::path downloads = meeting.dir / "Downloads";
    fs::create_directories(downloads);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto rendered = must(meeting::render_markdown(*meeting.db, meeting.id, true, true));
        auto path = must(commands::write_export(downloads, rendered.title, rendered.document));
        bytes = rendered.document.size();
        // Removing the file is not timed, and it leaves the folder empty so that each iteration
        // creates a new file.
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(RenderAndExport)->Unit(benchmark::kMillisecond);

// The reply answers the batch id by id, and each entry's `fixes` names the one word replaced,
// "cubernetes" by "Kubernetes".
void CleanupReplyCheck(benchmark::State& state) {
    std::vector<db::TranscriptLine> batch;
    json::Value reply = json::Value::array();
    for (int i = 0; i < 40; ++i) {
        db::TranscriptLine line;
        line.id = fmt::format("line-{}", i);
        line.speaker = "Them";
        line.text = fmt::format("so um we we should move the cubernetes release {} to friday i guess", i);
        json::Value entry = {{"id", line.id},
                             {"text", fmt::format("We should move the Kubernetes release {} to Friday, I guess.", i)}};
        entry["fixes"] = json::Value::parse(R"([{"from":"cubernetes","to":"Kubernetes"}])");
        reply.push_back(std::move(entry));
        batch.push_back(std::move(line));
    }
    // The JSON is wrapped in a code fence, so getting past the fence is part of the measured work.
    std::string text = "```json\n" + json::compact(reply) + "\n```";
    for (auto _ : state) {
        auto accepted = meeting::cleanup::read_reply(text, batch);
        benchmark::DoNotOptimize(accepted);
        // All 40 lines must be accepted, or the time would be that of rejecting them.
        if (accepted.size() != 40) state.SkipWithError("lines were dropped");
    }
}
BENCHMARK(CleanupReplyCheck)->Unit(benchmark::kMicrosecond);

// Two peers are at work: the meeting's own stands for the model and `receiver` for the webhook.
// The time runs to the receiver's stamp, so handling its answer is not counted.
void NotesStoredToFirstDelivery(benchmark::State& state) {
    Meeting meeting(3'600);
    InstantPeer receiver;
    std::string notes;
    for (int i = 0; i < 40; ++i) notes += fmt::format("- decision {} about the release and its owner\n", i);
    must(meeting.db->save_page_content(meeting.id, notes, true));
    auto store = meeting.app->services().settings;
    must(store->patch(json::Value::parse(R"({"listen": {"cleanTranscript": false}, "integrations": {"webhooks": [
          {"id": "w1", "name": "Bench", "url": ")" + receiver.url() + R"(/hook", "enabled": true, "auto": true,
           "includeTranscript": true}]}})")));
    // The steps have to be in the services before meeting_env is built from them in the loop.
    meeting.app->services().finishing_steps = std::make_shared<meeting::FinishingSteps>(lib::meeting_finishing_steps(*meeting.app));
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        meeting::finish_meeting(meeting::meeting_env(meeting.app->services()), meeting.id);
        auto arrived = receiver.last_request();
        // With no delivery in this iteration, last_request() still holds zero or an earlier
        // iteration's time, and both lie before `started`.
        if (arrived < started) {
            state.SkipWithError("the webhook was not called");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - started).count());
    }
}
// Manual time makes the value given to SetIterationTime count, instead of the whole of
// finish_meeting.
BENCHMARK(NotesStoredToFirstDelivery)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
