// Answers through the shipped bridge process (`chat_send` with a channel, as the web UI's
// browser transport calls it), against a loopback OpenAI-compatible provider:
//
//   ChatSendThroughBridge: a 10 MB stream of small deltas from the provider until the page has read
//     the result; bytes/s counts the provider's bytes, bridge_cpu_ms the bridge's CPU time (all its
//     threads) per answer. Target: at least 100 MB/s.
//   DeltaToPageThroughBridge: one delta written by the provider until its channel message reaches
//     the page; p50 and p99 are counters (microseconds). Text is joined per frame, and each delta
//     here follows the last within one, so it waits for that frame. Target: p99 at most 16 + 2 ms.
//   ResidentMemoryOverAnswers: 2,000 short answers one after another; how much the bridge's
//     resident memory grew from the 200th (and at least 5 s after the start) to the 2,000th.
//     Target: under 1 MB.
//   PeakMemoryOverHugeErrorBody, PeakMemoryOverEndlessAnswer: one answer whose provider sends a
//     1 GiB HTTP 500 body, or a 1 GiB stream of valid deltas (both made while sent, never held by
//     the peer either), after a warm-up answer; the bridge's peak resident memory (VmHWM, reset
//     after the warm-up) above its resident memory then. Target: at most 64 MB each.
//   DeltaRoadsAgainstDirectRead: a 2 MB answer as 131,072 small deltas until the page has it, on the
//     events socket and on a channel stream, against reading the provider straight with the core's
//     own reader. Target: each road at most 3× the direct read.
//   ResidentMemoryAfterLargeAnswers/1, /4: 100 answers of 4 MiB, one or four at a time, then idle;
//     resident memory a minute after the last answer against before them (growth_3s_mb: 3 s
//     after). Target: at most 16 MB above.
//   ManyStalledAnswerStreams/200, /1000: that many `chat_send?channel=onEvent` callers each ask
//     for a 4 MiB answer (not stored) and read none of it, small receive buffers so what they do
//     not take stays in the bridge, with one caller reading beside them. peak_above_idle_mb: the
//     bridge's peak resident memory over all of it above its resident memory at rest before;
//     held_above_idle_mb: its resident memory 5 s after the last answer, above the same.
//     closed_streams: how many of the stalled streams were closed before their answers' ends.
//     Target: at most 96 MB each, and the reader gets its whole answer.
//   ManyUnreadChannelStreams/200, /1000, ManyUnreadEventsRoadAnswers/200, /1000: the same with a
//     fast provider's shape (about 4 MB of text in 16-character deltas, every caller served at
//     once) and the callers' own default socket buffers, through the answer's stream or through
//     the window's event socket (a window per caller). Beside the memory figures: reader_s and
//     list_ms, a reading caller's own answer and conversations_list while the stalled answers are
//     under way, against reader_usual_s and list_usual_ms alone; closed, the stalled sockets the
//     bridge closed, and close_frames_1008 those of them that got a close frame with its reason.
//     Target: at most 96 MB each; the reader's answer and list within a second of their usual
//     time.
//   DripTimeToError: a provider that sends one byte a second, through the real request path
//     (llm::send, curl, the events reader) with the overall deadline shortened to 3 s; the time
//     from the request to the error. Target: at most the deadline + 1 s.
//
// The bridge reads the provider's key from the keyring: run under scripts/with-services.sh.
// TOLVARIN_BENCH_BRIDGE=<path> runs another bridge executable (an earlier build, or a wrapper that
// starts it under a profiler) in place of this build's.

#include "bench/bridge_process.hpp"
#include "bench/loopback_client.hpp"
#include "bench/paced_server.hpp"
#include "bench/support.hpp"
#include "tests/peers/http_peer.hpp"
#include "llm/llm.hpp"
#include "llm/sse.hpp"
#include "tests/peers/openai_peer.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The bridge in a fresh home whose only provider is at `base_url`.
class BridgeProcess : public bench::BridgeProcess {
public:
    explicit BridgeProcess(const std::string& base_url)
        : bench::BridgeProcess(
              "tolvarin-bench-answers",
              R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local", "kind": "openAiCompatible", "baseUrl": ")" +
                  base_url + R"(", "model": "m"}]}})") {}
};

// A loopback connection to the bridge; what it receives is read into a buffer as it comes.
class BridgeConnection {
public:
    explicit BridgeConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~BridgeConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    BridgeConnection(const BridgeConnection&) = delete;
    BridgeConnection& operator=(const BridgeConnection&) = delete;

    // Sends the request in one call; false when it did not all go (or there is no connection).
    bool send_request(std::string_view request) {
        return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // Appends what has arrived to received_; false at the end.
    bool read_some() {
        char buf[64 * 1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    const std::string& received() const { return received_; }

protected:
    std::string received_;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One `chat_send` call on its own connection; the page's side of the event stream, read raw.
class ChatCall : BridgeConnection {
public:
    ChatCall(int port, std::string_view request_id) : BridgeConnection(port) {
        const std::string body = fmt::format(R"({{"input": {{"requestId": "{}", "text": "go"}}}})", request_id);
        const std::string request = fmt::format(
            "POST /ipc/chat_send?channel=onEvent HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\n\r\n{}",
            port, body.size(), body);
        ok_ = send_request(request);
    }
    bool ok() const { return ok_; }

    // Reads until `needle` has arrived after what earlier waits consumed; false at the end. Without
    // `keep`, what was read before is let go (a long stream is not held whole).
    bool wait_for(std::string_view needle, bool keep = true) {
        for (;;) {
            if (auto at = received_.find(needle, seen_); at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            if (!keep && received_.size() > needle.size()) {
                received_.erase(0, received_.size() - needle.size());
                seen_ = 0;
            }
            if (!read_some()) return false;
        }
    }

private:
    bool ok_ = false;
    std::size_t seen_ = 0;
};

bool have_keyring(benchmark::State& state) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    state.SkipWithError("needs the keyring: run under scripts/with-services.sh");
    return false;
}

void ChatSendThroughBridge(benchmark::State& state) {
    if (!have_keyring(state)) return;
    std::string stream;
    for (std::size_t i = 0; stream.size() < static_cast<std::size_t>(state.range(0)); ++i)
        stream += peers::openai::delta(fmt::format("tok{} ", i % 1000));
    stream += peers::openai::done();
    // Several deltas to an HTTP chunk, as a provider's writes coalesce on the way.
    bench::BurstServer provider(stream, 16 * 1024);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");

    std::size_t n = 0;
    const double cpu_before = bridge.cpu_ms();
    for (auto _ : state) {
        ChatCall call(bridge.port(), fmt::format("t{}", n++));
        if (!call.wait_for(R"("type":"done")", /*keep=*/false)) return state.SkipWithError("the answer did not finish");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["bridge_cpu_ms"] = (bridge.cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(ChatSendThroughBridge)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

std::string marked_delta(std::size_t i) { return peers::openai::delta(fmt::format("d{}|", i)); }

void DeltaToPageThroughBridge(benchmark::State& state) {
    if (!have_keyring(state)) return;
    bench::PacedServer provider(marked_delta);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    ChatCall call(bridge.port(), "latency");
    if (!call.ok()) return state.SkipWithError("no connection");

    std::vector<double> micros;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto sent = provider.send_next();
        if (!call.wait_for(fmt::format("d{}|", i++))) return state.SkipWithError("the delta never reached the page");
        const std::chrono::duration<double> latency = Clock::now() - sent;
        state.SetIterationTime(latency.count());
        micros.push_back(latency.count() * 1e6);
    }
    provider.finish();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}
BENCHMARK(DeltaToPageThroughBridge)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void ResidentMemoryOverAnswers(benchmark::State& state) {
    if (!have_keyring(state)) return;
    peers::HttpPeer peer;
    peer.on("POST", std::string(peers::openai::kPath),
            peers::openai::stream_reply({peers::openai::delta("Hello"), peers::openai::delta(", there."),
                                         peers::openai::usage(12, 3), peers::openai::done()}));
    const auto started = Clock::now();
    BridgeProcess bridge(peer.url("/v1"));
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    constexpr std::size_t kAnswers = 2000, kWarm = 200;
    // The bridge's periodic jobs take their first turn within seconds of the start (the call probe,
    // every 2 s, loads the PulseAudio client then, half a megabyte of its code): the warm figure is
    // taken after that, or a fast run would count it as growth over answers.
    constexpr auto kSettled = std::chrono::seconds(5);
    std::int64_t rss_warm = 0, anon_warm = 0, rss_all = 0, anon_all = 0;
    for (auto _ : state) {
        for (std::size_t n = 1; n <= kAnswers; ++n) {
            ChatCall call(bridge.port(), fmt::format("m{}", n));
            if (!call.wait_for(R"("type":"done")")) return state.SkipWithError("an answer did not finish");
            if (n == kWarm) {
                std::this_thread::sleep_until(started + kSettled);
                rss_warm = bridge.status_kib("VmRSS:");
                anon_warm = bridge.status_kib("RssAnon:");
            }
            // The curve: whether the growth levels off.
            if (n > kWarm && n % 600 == 200)
                state.counters[fmt::format("rss_growth_at_{}_kib", n)] =
                    static_cast<double>(bridge.status_kib("VmRSS:") - rss_warm);
        }
        rss_all = bridge.status_kib("VmRSS:");
        anon_all = bridge.status_kib("RssAnon:");
    }
    // Growth from the 200th answer to the last; anonymous memory is where a leak would show.
    state.counters["rss_after_200_kib"] = static_cast<double>(rss_warm);
    state.counters["rss_growth_kib"] = static_cast<double>(rss_all - rss_warm);
    state.counters["anon_growth_kib"] = static_cast<double>(anon_all - anon_warm);
    state.counters["rss_growth_bytes_per_answer"] =
        static_cast<double>(rss_all - rss_warm) * 1024.0 / static_cast<double>(kAnswers - kWarm);
}
BENCHMARK(ResidentMemoryOverAnswers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kGiB = 1ull << 30;

// One answer against a provider that misbehaves with `reply`, after a warm-up answer; the bridge's
// peak resident memory over that answer, above what it held before it.
void PeakMemoryOver(benchmark::State& state, const std::function<peers::Reply()>& reply,
                    const std::shared_ptr<std::atomic<std::uint64_t>>& written) {
    if (!have_keyring(state)) return;
    peers::HttpPeer peer;
    const std::string path(peers::openai::kPath);
    peer.on("POST", path, [&](const peers::RecordedRequest&) { return reply(); });
    BridgeProcess bridge(peer.url("/v1"));
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    for (auto _ : state) {
        peer.queue("POST", path, peers::openai::stream_reply({peers::openai::delta("warm"), peers::openai::done()}));
        ChatCall warm(bridge.port(), "warm");
        if (!warm.wait_for(R"("type":"done")")) return state.SkipWithError("the warm-up answer did not finish");
        const std::int64_t idle = bridge.status_kib("VmRSS:");
        // "5" resets the peak resident size to the current one.
        std::ofstream(fmt::format("/proc/{}/clear_refs", bridge.pid())) << "5";
        written->store(0);
        const auto start = Clock::now();
        ChatCall call(bridge.port(), "huge");
        if (!call.wait_for(R"("type":"error")", /*keep=*/false)) return state.SkipWithError("the answer did not fail");
        const std::chrono::duration<double> took = Clock::now() - start;
        const std::int64_t peak = bridge.status_kib("VmHWM:");
        state.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024.0;
        state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024.0;
        state.counters["peak_above_idle_mb"] = static_cast<double>(peak - idle) / 1024.0;
        state.counters["provider_sent_mb"] = static_cast<double>(written->load()) / (1024.0 * 1024.0);
        state.counters["seconds_to_error"] = took.count();
    }
}

void PeakMemoryOverHugeErrorBody(benchmark::State& state) {
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    PeakMemoryOver(state, [&] {
        return peers::Reply::generated(500, "text/plain", "the model fell over ", kGiB, false, 64 * 1024, written);
    }, written);
}
BENCHMARK(PeakMemoryOverHugeErrorBody)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PeakMemoryOverEndlessAnswer(benchmark::State& state) {
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    PeakMemoryOver(state, [&] { return peers::openai::endless_deltas("word ", kGiB, written); }, written);
}
BENCHMARK(PeakMemoryOverEndlessAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 4 MiB answer as a provider streams it: deltas of 256 characters, 64 KiB to an HTTP chunk.
std::string large_answer_stream() {
    std::string stream;
    for (std::size_t i = 0; stream.size() < (4u << 20); ++i) stream += peers::openai::delta(fmt::format("{:0255d} ", i));
    stream += peers::openai::done();
    return stream;
}

void ManyStalledAnswerStreams(benchmark::State& state) {
    if (!have_keyring(state)) return;
    const auto callers = static_cast<std::size_t>(state.range(0));
    // Both processes hold a descriptor per caller; the bridge inherits the limit.
    if (!bench::raise_descriptor_limit(3 * callers + 256)) return state.SkipWithError("too few file descriptors allowed");

    bench::BurstServer provider(large_answer_stream(), 64 * 1024);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    for (auto _ : state) {
        {
            ChatCall warm(bridge.port(), "warm");
            if (!warm.wait_for(R"("type":"done")", false)) return state.SkipWithError("the warm-up did not finish");
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up work settles
        const std::int64_t idle = bridge.status_kib("VmRSS:");
        // "5" resets the peak resident size to the current one.
        std::ofstream(fmt::format("/proc/{}/clear_refs", bridge.pid())) << "5";

        std::vector<int> stalled;
        for (std::size_t i = 0; i < callers; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            timeval guard{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(bridge.port()));
            const std::string body =
                fmt::format(R"({{"input": {{"requestId": "s{}", "text": "go", "ephemeral": true}}}})", i);
            const std::string request = fmt::format(
                "POST /ipc/chat_send?channel=onEvent HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                "Content-Length: {}\r\n\r\n{}",
                bridge.port(), body.size(), body);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::close(fd);
                for (int open : stalled) ::close(open);
                return state.SkipWithError("a caller could not connect");
            }
            stalled.push_back(fd);
        }
        // The reader's request comes last: every stalled answer is under way or done before its end.
        ChatCall reader(bridge.port(), "reader");
        const bool read_whole = reader.wait_for(R"("type":"done")", false) && reader.wait_for(R"({"result")", false);
        const auto deadline = Clock::now() + std::chrono::minutes(10);
        while (provider.served() < callers + 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool all_served = provider.served() >= callers + 2;
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the last answers leave the bridge
        const std::int64_t held = bridge.status_kib("VmRSS:");
        const std::int64_t peak = bridge.status_kib("VmHWM:");

        // A stream that was not closed gives its whole answer when read; one that was ends short.
        std::size_t closed = 0;
        for (int fd : stalled) {
            std::string tail;
            char buffer[64 * 1024];
            ssize_t n;
            bool whole = false;
            while (!whole && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                tail.append(buffer, static_cast<std::size_t>(n));
                whole = tail.find(R"({"result")") != std::string::npos;
                if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            }
            if (!whole) ++closed;
            ::close(fd);
        }
        state.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024.0;
        state.counters["peak_above_idle_mb"] = static_cast<double>(peak - idle) / 1024.0;
        state.counters["held_above_idle_mb"] = static_cast<double>(held - idle) / 1024.0;
        state.counters["closed_streams"] = static_cast<double>(closed);
        state.counters["reader_whole"] = read_whole ? 1 : 0;
        if (!all_served) return state.SkipWithError("the provider did not serve every answer in 10 minutes");
        if (!read_whole) return state.SkipWithError("the caller that reads did not get its whole answer");
    }
}
BENCHMARK(ManyStalledAnswerStreams)->Arg(200)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// An answer of about 4 MB of text as a fast provider streams it: deltas of `chars` characters
// (16 is a word or two, as fast providers send them), cut from prose-like text: words of a
// 5,000-word vocabulary, the common ones far more often. (A text of distinct numbers made every
// stored answer's search index hold a quarter of a million terms at once.)
std::string answer_of_small_deltas(std::size_t chars) {
    std::vector<std::string> words;
    for (std::size_t k = 0; k < 5'000; ++k) {
        std::string word;
        for (std::size_t n = k, length = 0; length < 3 + k % 7; ++length, n = n / 26 + 7 * length)
            word += static_cast<char>('a' + n % 26);
        words.push_back(std::move(word));
    }
    std::string text;
    std::uint32_t seed = 12345;
    while (text.size() < 4'000'000) {
        seed = seed * 1664525u + 1013904223u;
        const double u = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        text += words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))];
        text += ' ';
    }
    std::string stream;
    for (std::size_t at = 0; at + chars <= text.size(); at += chars)
        stream += peers::openai::delta(text.substr(at, chars));
    stream += peers::openai::done();
    return stream;
}

using bench::connect_loopback;
using bench::send_whole;

bool closed_by_peer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Everything left to read on a socket the bridge has closed (at most 64 MiB): what the bridge's
// kernel still holds for it follows as it is read, so reading goes on until the connection ends
// or nothing more comes for a while.
std::string read_rest(int fd) {
    std::string got;
    char buffer[64 * 1024];
    while (got.size() < (64u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The close frame among the server's WebSocket frames (after the handshake), if one came whole:
// its code and reason.
std::optional<std::pair<int, std::string>> close_frame(std::string_view frames) {
    while (frames.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(frames[0]), b1 = static_cast<unsigned char>(frames[1]);
        std::size_t head = 2;
        std::uint64_t length = b1 & 0x7f;
        if (length == 126) {
            if (frames.size() < 4) return std::nullopt;
            length = (static_cast<unsigned char>(frames[2]) << 8) | static_cast<unsigned char>(frames[3]);
            head = 4;
        } else if (length == 127) {
            if (frames.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(frames[i]);
            head = 10;
        }
        if (frames.size() < head + length) return std::nullopt;
        if ((b0 & 0x0f) == 0x8 && length >= 2) {
            const std::string_view payload = frames.substr(head, length);
            const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            return std::pair(code, std::string(payload.substr(2)));
        }
        frames.remove_prefix(head + length);
    }
    return std::nullopt;
}

// What one reading caller waits for, in seconds: its own 4 MB answer through a channel stream
// until its result, then conversations_list; `limit` bounds each wait (a starved call reports it).
struct ReaderTimes {
    double answer_s = 0, list_s = 0;
    bool whole = false;
};
ReaderTimes time_reader(int port, const std::string& request_id, std::chrono::seconds limit) {
    ReaderTimes times;
    auto wait_for = [&](int fd, std::string_view needle, std::string& seen) {
        const auto deadline = Clock::now() + limit;
        char buffer[64 * 1024];
        while (Clock::now() < deadline) {
            if (seen.find(needle) != std::string::npos) return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return seen.find(needle) != std::string::npos;
            seen.append(buffer, static_cast<std::size_t>(n));
            if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
        }
        return false;
    };
    {
        const int fd = connect_loopback(port);
        const std::string body = fmt::format(R"({{"input": {{"requestId": "{}", "text": "go"}}}})", request_id);
        const auto start = Clock::now();
        std::string seen;
        times.whole = fd >= 0 &&
                      send_whole(fd, fmt::format("POST /ipc/chat_send?channel=onEvent HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                 "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                 port, body.size(), body)) &&
                      wait_for(fd, R"({"result")", seen);
        times.answer_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (fd >= 0) ::close(fd);
    }
    {
        const int fd = connect_loopback(port);
        const std::string body = "{}";
        const auto start = Clock::now();
        std::string seen;
        const bool listed =
            fd >= 0 &&
            send_whole(fd, fmt::format("POST /ipc/conversations_list HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                       "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                       port, body.size(), body)) &&
            wait_for(fd, "]", seen);
        times.list_s = listed ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
        if (fd >= 0) ::close(fd);
    }
    return times;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Many callers that read none of their answers, through either road the pages use:
//   channel: `chat_send?channel=onEvent`, the answer's messages on the call's own stream;
//   events:  a plain `chat_send`, its messages on the window's event WebSocket (each caller a
//            window of its own), the call's answer on its connection.
// Each answer is about 4 MB of text in 16-character deltas from a provider that serves every caller
// at once; the callers keep the system's own socket buffers. Figures: the bridge's peak and held
// resident memory above idle; how long the stalled answers took to be under way (all asked of
// the provider); a reading caller's answer and conversations_list, once alone (usual) and once
// with the stalled answers under way; how many stalled sockets the bridge closed, and (events
// road) how many of those got a close frame, with code 1008 and a reason.
enum class Road { Channel, Events };
void ManyUnreadAnswers(benchmark::State& state, Road road) {
    if (!have_keyring(state)) return;
    const auto callers = static_cast<std::size_t>(state.range(0));
    if (!bench::raise_descriptor_limit(5 * callers + 256)) return state.SkipWithError("too few file descriptors allowed");

    bench::BurstServer provider(answer_of_small_deltas(16), 16 * 1024, /*concurrent=*/true);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    const int port = bridge.port();
    constexpr auto kLimit = std::chrono::seconds(120);
    for (auto _ : state) {
        {
            ChatCall warm(port, "warm");
            if (!warm.wait_for(R"("type":"done")", false)) return state.SkipWithError("the warm-up did not finish");
        }
        std::vector<double> usual_answer, usual_list;
        for (int i = 0; i < 3; ++i) {
            const auto usual = time_reader(port, fmt::format("usual{}", i), kLimit);
            if (!usual.whole) return state.SkipWithError("the reader did not get its answer alone");
            usual_answer.push_back(usual.answer_s);
            usual_list.push_back(usual.list_s);
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up work settles
        const std::int64_t idle = bridge.status_kib("VmRSS:");
        std::ofstream(fmt::format("/proc/{}/clear_refs", bridge.pid())) << "5";  // peak := now
        const std::size_t asked_before = provider.accepted();

        std::vector<int> stalled, calls;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < callers; ++i) {
            const std::string window = fmt::format("u{}", i);
            if (road == Road::Events) {
                const int events = connect_loopback(port);
                std::string head;
                char byte;
                const bool upgraded =
                    events >= 0 &&
                    send_whole(events, fmt::format("GET /events?window={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: "
                                                   "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                                   "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                                   window, port));
                while (upgraded && !head.ends_with("\r\n\r\n") && ::recv(events, &byte, 1, 0) == 1) head += byte;
                if (!head.starts_with("HTTP/1.1 101")) return state.SkipWithError("an event socket was refused");
                stalled.push_back(events);
            }
            const int call = connect_loopback(port);
            const std::string body = fmt::format(
                R"({{"input": {{"requestId": "s{}", "text": "go", "ephemeral": true}}, "onEvent": "__CHANNEL__:1"}})", i);
            const std::string target = road == Road::Channel ? "/ipc/chat_send?channel=onEvent" : "/ipc/chat_send";
            if (call < 0 || !send_whole(call, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tolvarin-Window: {}\r\n"
                                                          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                          target, port, window, body.size(), body)))
                return state.SkipWithError("a caller could not connect");
            (road == Road::Channel ? stalled : calls).push_back(call);
        }
        // The reader comes once every stalled answer is under way (or after a minute).
        const auto under_way_by = start + std::chrono::seconds(60);
        while (provider.accepted() < asked_before + callers && Clock::now() < under_way_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool under_way = provider.accepted() >= asked_before + callers;
        state.counters["under_way_s"] = under_way ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
        const auto loaded = time_reader(port, "reader", kLimit);

        // The stalled sockets are closed by the bridge: for falling behind or for silence.
        const auto closed_by = Clock::now() + std::chrono::seconds(120);
        auto closed_count = [&] {
            std::size_t n = 0;
            for (int fd : stalled) n += closed_by_peer(fd) ? 1 : 0;
            return n;
        };
        while (closed_count() < stalled.size() && Clock::now() < closed_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the last answers leave the bridge
        const std::int64_t held = bridge.status_kib("VmRSS:");
        const std::int64_t peak = bridge.status_kib("VmHWM:");

        std::size_t closed = 0, framed = 0, short_streams = 0;
        for (int fd : stalled) {
            const bool gone = closed_by_peer(fd);
            closed += gone ? 1 : 0;
            const std::string rest = read_rest(fd);
            if (road == Road::Events) {
                if (auto frame = close_frame(rest); frame && frame->first == 1008 && !frame->second.empty()) ++framed;
            } else if (rest.find(R"({"result")") == std::string::npos) {
                ++short_streams;
            }
            ::close(fd);
        }
        for (int fd : calls) ::close(fd);
        state.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024.0;
        state.counters["peak_above_idle_mb"] = static_cast<double>(peak - idle) / 1024.0;
        state.counters["held_above_idle_mb"] = static_cast<double>(held - idle) / 1024.0;
        state.counters["reader_usual_s"] = median_of(usual_answer);
        state.counters["reader_s"] = loaded.whole ? loaded.answer_s : -1;
        state.counters["list_usual_ms"] = median_of(usual_list) * 1000.0;
        state.counters["list_ms"] = loaded.list_s * 1000.0;
        state.counters["closed"] = static_cast<double>(closed);
        if (road == Road::Events) state.counters["close_frames_1008"] = static_cast<double>(framed);
        else state.counters["streams_cut_short"] = static_cast<double>(short_streams);
        if (!loaded.whole) return state.SkipWithError("the caller that reads did not get its answer in time");
    }
}
void ManyUnreadChannelStreams(benchmark::State& state) { ManyUnreadAnswers(state, Road::Channel); }
void ManyUnreadEventsRoadAnswers(benchmark::State& state) { ManyUnreadAnswers(state, Road::Events); }
BENCHMARK(ManyUnreadChannelStreams)->Arg(200)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ManyUnreadEventsRoadAnswers)->Arg(200)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

class DiscardingSink : public llm::AnswerSink {
public:
    void on_delta(std::string_view) override {}
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
};

void DripTimeToError(benchmark::State& state) {
    const auto deadline = std::chrono::milliseconds(state.range(0));
    peers::HttpPeer peer;
    peer.on("POST", std::string(peers::openai::kPath), [](const peers::RecordedRequest&) {
        peers::Reply drip = peers::Reply::generated(200, "text/event-stream", "x", kGiB, true, 1);
        drip.chunks = {peers::openai::delta("Hel"), peers::Chunk("data: ")};
        drip.pace = std::chrono::seconds(1);
        return drip;
    });
    settings::ProviderConfig provider;
    provider.id = std::string("p1");
    provider.kind = settings::ProviderKind::OpenAiCompatible;
    provider.base_url = peer.url("/v1");
    provider.model = std::string("m");
    llm::sse::set_answer_deadline(deadline);
    DiscardingSink sink;
    for (auto _ : state) {
        llm::ModelRequest request;
        request.messages.push_back({"user", {llm::ContentPart::text_part("go")}});
        request.model = provider.model;
        request.provider = &provider;
        request.sink = &sink;
        const auto start = Clock::now();
        auto outcome = llm::send(request);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (outcome.ok() || outcome.error().display() != llm::sse::kDeadlineText)
            return state.SkipWithError("the drip did not end at the deadline");
        state.SetIterationTime(took.count());
        state.counters["seconds_to_error"] = took.count();
        state.counters["over_deadline_s"] = took.count() - std::chrono::duration<double>(deadline).count();
    }
    llm::sse::set_answer_deadline(llm::sse::kAnswerDeadline);
}
BENCHMARK(DripTimeToError)->Arg(3000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A raw events WebSocket of the page (window "dashboard"): the handshake, then unmasked server
// frames read as they come.
class EventsSocket : BridgeConnection {
public:
    explicit EventsSocket(int port) : BridgeConnection(port) {
        const std::string request = fmt::format(
            "GET /events?window=dashboard HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            port);
        if (!send_request(request)) return;
        while (received_.find("\r\n\r\n") == std::string::npos)
            if (!read_some()) return;
        ok_ = received_.starts_with("HTTP/1.1 101");
        received_.erase(0, received_.find("\r\n\r\n") + 4);
    }
    bool ok() const { return ok_; }

    // Reads whole messages until one contains `needle`; how many messages that took, -1 at the end.
    long read_until(std::string_view needle) {
        long messages = 0;
        std::string message;
        for (;;) {
            // One frame: FIN/opcode, length (7, 16 or 64 bits), payload (the server never masks).
            while (received_.size() < 2)
                if (!read_some()) return -1;
            const bool fin = received_[0] & 0x80;
            std::size_t length = received_[1] & 0x7f, head = 2;
            if (length == 126) head = 4;
            if (length == 127) head = 10;
            while (received_.size() < head)
                if (!read_some()) return -1;
            if (head > 2) {
                length = 0;
                for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<unsigned char>(received_[i]);
            }
            while (received_.size() < head + length)
                if (!read_some()) return -1;
            message.append(received_, head, length);
            received_.erase(0, head + length);
            if (!fin) continue;
            ++messages;
            if (message.find(needle) != std::string::npos) return messages;
            message.clear();
        }
    }

private:
    bool ok_ = false;
};

// The bridge's whole response to one call of `command` with `body`.
std::string post_call(int port, std::string_view command, std::string_view body) {
    BridgeConnection connection(port);
    const std::string request = fmt::format(
        "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nX-Tolvarin-Window: dashboard\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        command, port, body.size(), body);
    if (!connection.send_request(request)) return {};
    while (connection.read_some()) {
    }
    return connection.received();
}

// A plain `chat_send` call whose channel messages come over the events socket; whether it was
// answered 200.
bool plain_chat_send(int port, std::string_view request_id) {
    return post_call(port, "chat_send",
                     fmt::format(R"({{"input": {{"requestId": "{}", "text": "go"}}, "onEvent": "__CHANNEL__:5"}})",
                                 request_id))
        .starts_with("HTTP/1.1 200");
}

class CollectingSink : public llm::AnswerSink {
public:
    void on_delta(std::string_view text) override { bytes += text.size(); }
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
    std::size_t bytes = 0;
};

// A 2 MB answer as 131,072 deltas of 16 bytes, one provider write per 16 KB, until the page has the
// last message: through the events socket (a plain call), through a channel stream (?channel=),
// and read straight from the provider by the same reader the core uses (curl and the events
// parser, in this process). Counters: milliseconds of each, and each road over the direct read.
// Target: each road at most 3× the direct read.
void DeltaRoadsAgainstDirectRead(benchmark::State& state) {
    if (!have_keyring(state)) return;
    constexpr std::size_t kDeltas = 131'072;
    std::string stream;
    for (std::size_t i = 0; i < kDeltas; ++i) stream += peers::openai::delta(fmt::format("{:015d} ", i % 1'000'000));
    stream += peers::openai::done();
    bench::BurstServer provider(stream, 16 * 1024);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");

    settings::ProviderConfig config;
    config.id = std::string("p1");
    config.kind = settings::ProviderKind::OpenAiCompatible;
    config.base_url = provider.url();
    config.model = std::string("m");
    auto direct_read = [&]() -> double {
        CollectingSink sink;
        llm::ModelRequest request;
        request.messages.push_back({"user", {llm::ContentPart::text_part("go")}});
        request.model = config.model;
        request.provider = &config;
        request.sink = &sink;
        const auto start = Clock::now();
        auto outcome = llm::send(request);
        if (!outcome.ok() || sink.bytes != kDeltas * 16) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    EventsSocket page(bridge.port());
    if (!page.ok()) return state.SkipWithError("no events socket");
    std::size_t n = 0;
    auto events_road = [&]() -> double {
        const auto start = Clock::now();
        std::thread call([&] { plain_chat_send(bridge.port(), fmt::format("e{}", n)); });
        const long messages = page.read_until(R"("type":"done")");
        call.join();
        if (messages < 0) return -1;
        state.counters["events_messages"] = static_cast<double>(messages);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto channel_road = [&]() -> double {
        const auto start = Clock::now();
        ChatCall call(bridge.port(), fmt::format("c{}", n));
        if (!call.wait_for(R"("type":"done")", /*keep=*/false)) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // A search for the answer's last word right after "done": it waits for the answer's index, and
    // the next road starts on a bridge that finished the last answer's work.
    std::size_t answers = 0;
    auto search_after = [&]() -> double {
        ++answers;
        const auto start = Clock::now();
        const std::string found = post_call(bridge.port(), "conversations_list",
                                            fmt::format(R"({{"query": "{:015d}"}})", (kDeltas - 1) % 1'000'000));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::size_t hits = 0;
        for (auto at = found.find(R"("kind":"ask")"); at != std::string::npos; at = found.find(R"("kind":"ask")", at + 1)) ++hits;
        return found.starts_with("HTTP/1.1 200") && hits == answers ? ms : -1;
    };
    std::vector<double> direct, events, channel, searches;
    for (auto _ : state) {
        ++n;
        direct.push_back(direct_read());
        events.push_back(events_road());
        searches.push_back(search_after());
        channel.push_back(channel_road());
        searches.push_back(search_after());
        if (direct.back() < 0 || events.back() < 0 || channel.back() < 0)
            return state.SkipWithError("an answer did not finish");
        if (*(searches.end() - 2) < 0 || searches.back() < 0)
            return state.SkipWithError("a search right after an answer did not find it");
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["direct_ms"] = median(direct);
    state.counters["events_ms"] = median(events);
    state.counters["channel_ms"] = median(channel);
    state.counters["events_over_direct"] = median(events) / median(direct);
    state.counters["channel_over_direct"] = median(channel) / median(direct);
    state.counters["search_after_ms"] = median(searches);
}
BENCHMARK(DeltaRoadsAgainstDirectRead)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 answers of 4 MiB, one or four at a time, then the bridge at rest: its resident memory a
// minute after the last answer against before them (after one short warm-up answer). Target: at
// most 16 MB above.
void ResidentMemoryAfterLargeAnswers(benchmark::State& state) {
    if (!have_keyring(state)) return;
    const auto at_once = static_cast<int>(state.range(0));
    bench::BurstServer provider(large_answer_stream(), 64 * 1024, /*concurrent=*/true);
    BridgeProcess bridge(provider.url());
    if (bridge.port() <= 0) return state.SkipWithError("the bridge did not start");
    for (auto _ : state) {
        {
            ChatCall warm(bridge.port(), "warm");
            if (!warm.wait_for(R"("type":"done")", false)) return state.SkipWithError("the warm-up did not finish");
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up work settles
        const std::int64_t before = bridge.status_kib("VmRSS:");
        const std::int64_t anon_before = bridge.status_kib("RssAnon:");
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < at_once; ++c) {
            callers.emplace_back([&, c] {
                for (int i = c; i < 100; i += at_once) {
                    ChatCall call(bridge.port(), fmt::format("big{}", i));
                    if (!call.wait_for(R"("type":"done")", false)) failed.fetch_add(1);
                }
            });
        }
        for (auto& caller : callers) caller.join();
        if (failed.load() > 0) return state.SkipWithError("an answer did not finish");
        // What the bridge keeps once it is idle: 3 s after the last answer, and a minute after it
        // (the figure the target is for).
        const auto last = Clock::now();
        std::this_thread::sleep_until(last + std::chrono::seconds(3));
        state.counters["growth_3s_mb"] = static_cast<double>(bridge.status_kib("VmRSS:") - before) / 1024.0;
        std::this_thread::sleep_until(last + std::chrono::seconds(60));
        const std::int64_t after = bridge.status_kib("VmRSS:");
        state.counters["rss_before_mb"] = static_cast<double>(before) / 1024.0;
        state.counters["rss_after_mb"] = static_cast<double>(after) / 1024.0;
        state.counters["growth_mb"] = static_cast<double>(after - before) / 1024.0;
        state.counters["anon_before_mb"] = static_cast<double>(anon_before) / 1024.0;
        state.counters["anon_growth_mb"] = static_cast<double>(bridge.status_kib("RssAnon:") - anon_before) / 1024.0;
        state.counters["peak_above_before_mb"] = static_cast<double>(bridge.status_kib("VmHWM:") - before) / 1024.0;
    }
}
BENCHMARK(ResidentMemoryAfterLargeAnswers)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvarin
