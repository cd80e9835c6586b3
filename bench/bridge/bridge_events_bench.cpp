// The shipped bridge process under a page that stops reading its events WebSocket:
//
//   StalledEventsReader/300: 300 events of 1 MB emitted (plugin:event|emit, one HTTP call each)
//     while the page's socket takes nothing (it only sends a small message after each event). peak_above_idle_mb: the bridge's peak resident memory
//     (VmHWM) minus its resident memory at rest before. closed_after_s: from the first event until
//     the bridge has shut the socket. Target: at most 64 MB above idle, and closed.
//   StalledEventsReader/8: 8 events of 1 MB, too few to pass the bridge's backlog bound but more
//     than the kernel's buffers take; the page keeps sending (so it never looks idle) and reads
//     nothing: closed_after_s shows the no-progress rule (30 s). Target: closed within 31 s.
//   ManyStalledEventsReaders/200: 200 pages over 13 window labels read nothing while 1 MB events
//     go to all of them; peak resident memory above idle until every socket is closed.
//     closed_after_s: from the first event until the last socket is shut (a page that takes
//     nothing gets its close frame only at the idle cut-off). Target: at most 96 MB above idle,
//     and all closed.
//
// TOLVARIN_BENCH_BRIDGE=<path> runs another bridge executable in place of this build's (an earlier
// build, for a paired comparison).

#include "bench/bridge_process.hpp"
#include "bench/loopback_client.hpp"
#include "bench/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BridgeProcess : public bench::BridgeProcess {
public:
    BridgeProcess() : bench::BridgeProcess("tolvarin-bench-bridge") {}
};

using bench::send_whole;

// The page's event socket of one window label, opened with a small receive buffer: the handshake
// read, then nothing more; -1 when refused.
int open_events(int port, const std::string& window = "dashboard") {
    int fd = bench::connect_loopback(port, 64 * 1024);
    if (fd < 0) return -1;
    const std::string request = fmt::format(
        "GET /events?window={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        window, port);
    std::string head;
    char byte;
    if (!send_whole(fd, request)) return ::close(fd), -1;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    if (!head.starts_with("HTTP/1.1 101")) return ::close(fd), -1;
    return fd;
}

// One masked client text frame (the page keeps talking, so it is not idle).
std::string client_frame(std::string_view text) {
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame.append(text);
    return frame;
}

// Emits one event to every page through the bridge's IPC, waiting for the answer.
bool emit(int port, const std::string& body) {
    int fd = bench::connect_loopback(port);
    if (fd < 0) return false;
    const std::string head = fmt::format(
        "POST /ipc/plugin:event%7Cemit HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        port, body.size());
    bool ok = send_whole(fd, head) && send_whole(fd, body);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while (ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && answer.starts_with("HTTP/1.1 200");
}

bool peer_gone(int fd, int wait_ms) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, wait_ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void StalledEventsReader(benchmark::State& state) {
    const auto events = static_cast<int>(state.range(0));
    for (auto _ : state) {
        BridgeProcess bridge;
        if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work settles
        const std::int64_t idle_kib = bridge.status_kib("VmRSS:");
        const int page = open_events(bridge.port());
        if (page < 0) return state.SkipWithError("no event socket");

        const std::string body = R"({"event":"bench:big","payload":")" + std::string(1'000'000, 'x') + "\"}";
        const auto start = Clock::now();
        bool gone = false;
        Clock::time_point closed_at;
        auto check = [&](int wait_ms) {
            if (!gone && peer_gone(page, wait_ms)) {
                gone = true;
                closed_at = Clock::now();
            }
        };
        for (int i = 0; i < events; ++i) {
            if (!emit(bridge.port(), body)) return state.SkipWithError("an emit failed");
            // Its unread events hide the bridge's FIN; a closed socket answers what it is sent with RST.
            if (!gone) send_whole(page, client_frame("still here"));
            check(0);
        }
        const auto deadline = start + std::chrono::seconds(90);
        while (!gone && Clock::now() < deadline) {
            send_whole(page, client_frame("still here"));
            check(100);
        }
        const double closed_after = std::chrono::duration<double>(closed_at - start).count();
        state.counters["peak_above_idle_mb"] =
            static_cast<double>(bridge.status_kib("VmHWM:") - idle_kib) / 1024.0;
        state.counters["idle_mb"] = static_cast<double>(idle_kib) / 1024.0;
        state.counters["closed_after_s"] = gone ? closed_after : -1;
        ::close(page);
        if (!gone) {
            // An error drops the counters: the figure goes to the output as well.
            std::fprintf(stderr, "still open after 90 s; peak %.1f MB above idle\n",
                         state.counters["peak_above_idle_mb"].value);
            state.SkipWithError("the stalled socket was still open after 90 s");
        }
    }
}
BENCHMARK(StalledEventsReader)->Arg(300)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// 200 pages (over 13 window labels, as many as each may open) that read nothing while events of
// 1 MB are emitted to all of them, until every socket is closed. peak_above_idle_mb: the bridge's
// peak resident memory above its resident memory at rest before. Target: at most 96 MB, and all
// closed.
void ManyStalledEventsReaders(benchmark::State& state) {
    const auto sockets = static_cast<int>(state.range(0));
    for (auto _ : state) {
        BridgeProcess bridge;
        if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work settles
        const std::int64_t idle_kib = bridge.status_kib("VmRSS:");
        std::vector<int> pages;
        for (int i = 0; i < sockets; ++i) {
            const int fd = open_events(bridge.port(), fmt::format("w{}", i / 16));
            if (fd < 0) return state.SkipWithError("an event socket was refused");
            pages.push_back(fd);
        }
        const std::string body = R"({"event":"bench:big","payload":")" + std::string(1'000'000, 'x') + "\"}";
        const auto start = Clock::now();
        int emitted = 0;
        auto all_gone = [&] {
            for (int fd : pages)
                if (!peer_gone(fd, 0)) return false;
            return true;
        };
        // At most 200 events (200 MB): the bound must have closed them long before. A closed socket's
        // close frame waits behind what its page never took, so the connection ends at the bridge's
        // idle cut-off (30 s) at the latest.
        const auto deadline = start + std::chrono::seconds(90);
        while (!all_gone() && Clock::now() < deadline) {
            if (emitted < 200) {
                if (!emit(bridge.port(), body)) return state.SkipWithError("an emit failed");
                ++emitted;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (int fd : pages) send_whole(fd, client_frame("still here"));
        }
        const bool gone = all_gone();
        state.counters["peak_above_idle_mb"] = static_cast<double>(bridge.status_kib("VmHWM:") - idle_kib) / 1024.0;
        state.counters["idle_mb"] = static_cast<double>(idle_kib) / 1024.0;
        state.counters["events_emitted"] = emitted;
        state.counters["closed_after_s"] = std::chrono::duration<double>(Clock::now() - start).count();
        for (int fd : pages) ::close(fd);
        if (!gone) {
            std::fprintf(stderr, "not all closed 90 s after the first event; peak %.1f MB above idle\n",
                         state.counters["peak_above_idle_mb"].value);
            state.SkipWithError("stalled sockets stayed open");
        }
    }
}
BENCHMARK(ManyStalledEventsReaders)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvarin
