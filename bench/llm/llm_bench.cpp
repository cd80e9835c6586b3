// Answer streams: the cost of one delta through the events reader and the chunk parsers, how it
// scales with the stream's length, and how long a delta takes from its bytes arriving to the sink.
//
//   OpenAiStream/N and AnthropicStream/N: N bytes of small deltas fed in 16 KiB pieces (as
//     curl hands them over); items/s is deltas per second, and the fitted complexity must be
//     O(N): the reader never rescans what it buffered.
//   DeltaToSinkInProcess: one event's bytes handed to the reader until on_delta returns.
//   DeltaToSinkLoopback: a loopback server writes one event; the time until the sink is called
//     on the client side (TCP, curl, reader, parser). The goal is well under a millisecond.

#include "llm/anthropic.hpp"
#include "llm/llm.hpp"
#include "llm/openai.hpp"
#include "llm/sse.hpp"
#include "net/sse.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tolvarin::llm {
namespace {

using Clock = std::chrono::steady_clock;

class CountingSink final : public AnswerSink {
public:
    void on_delta(std::string_view text) override {
        ++deltas;
        bytes += text.size();
    }
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
    std::size_t deltas = 0;
    std::size_t bytes = 0;
};

std::string openai_event(std::size_t i) {
    return fmt::format(R"(data: {{"id":"c","model":"gpt-bench","choices":[{{"index":0,"delta":{{"content":"tok{} "}}}}]}})"
                       "\n\n",
                       i % 1000);
}

std::string anthropic_event(std::size_t i) {
    return fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":\"text_delta\",\"text\":\"tok{} \"}}}}\n\n",
        i % 1000);
}

template <class Make>
std::string stream_of(std::size_t bytes, Make make, std::size_t& events) {
    std::string out;
    events = 0;
    while (out.size() < bytes) out += make(events++);
    return out;
}

template <class Handler>
void feed_all(benchmark::State& state, const std::string& body, std::size_t events, Handler handler, bool anthropic) {
    constexpr std::size_t kPiece = 16 * 1024;
    for (auto _ : state) {
        CountingSink sink;
        sse::StreamState stream(sink);
        if (anthropic) stream.usage = TokenUsage{};
        net::sse::EventReader reader;
        const net::sse::EventHandler on_event = [&](std::string_view data) { return handler(data, stream); };
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            auto more = reader.feed(std::string_view(body).substr(at, kPiece), on_event);
            if (!more.ok()) state.SkipWithError("handler failed");
        }
        (void)reader.finish(on_event);
        if (sink.deltas != events) state.SkipWithError("deltas lost");
        benchmark::DoNotOptimize(stream.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}

void OpenAiStream(benchmark::State& state) {
    std::size_t events = 0;
    std::string body = stream_of(static_cast<std::size_t>(state.range(0)), openai_event, events);
    feed_all(state, body, events, openai::parse_chunk, false);
}
BENCHMARK(OpenAiStream)->RangeMultiplier(4)->Range(160 << 10, 10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void AnthropicStream(benchmark::State& state) {
    std::size_t events = 0;
    std::string body = stream_of(static_cast<std::size_t>(state.range(0)), anthropic_event, events);
    feed_all(state, body, events, anthropic::handle_event, true);
}
BENCHMARK(AnthropicStream)->RangeMultiplier(4)->Range(160 << 10, 10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void DeltaToSinkInProcess(benchmark::State& state) {
    CountingSink sink;
    sse::StreamState stream(sink);
    net::sse::EventReader reader;
    const net::sse::EventHandler on_event = [&](std::string_view data) { return openai::parse_chunk(data, stream); };
    const std::string event = openai_event(7);
    for (auto _ : state) {
        auto more = reader.feed(event, on_event);
        benchmark::DoNotOptimize(more);
        stream.text.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(DeltaToSinkInProcess);

// A chunked event-stream server on 127.0.0.1 that writes one event each time it is told to and
// notes when the bytes left.
class PacedServer {
public:
    PacedServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listen_fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

    // Asks for the next event; returns once it was written, with the instant its write began.
    Clock::time_point send_next() {
        std::unique_lock lock(mutex_);
        ++wanted_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return sent_ == wanted_ || stop_; });
        return last_send_;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

private:
    void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void serve() {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The body is small; it has arrived with the head or arrives next and is not needed.
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t i = 0;; ++i) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return wanted_ > sent_ || done_ || stop_; });
            if (done_ || stop_) break;
            std::string framed = fmt::format("{:x}\r\n{}\r\n", openai_event(i).size(), openai_event(i));
            last_send_ = Clock::now();
            lock.unlock();
            write_all(fd, framed);
            lock.lock();
            ++sent_;
            cv_.notify_all();
        }
        write_all(fd, fmt::format("{:x}\r\ndata: [DONE]\n\n\r\n0\r\n\r\n", 14));
        ::close(fd);
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t wanted_ = 0, sent_ = 0;
    bool done_ = false, stop_ = false;
    Clock::time_point last_send_;
};

class TimedSink final : public AnswerSink {
public:
    void on_delta(std::string_view) override {
        std::lock_guard lock(mutex);
        last = Clock::now();
        ++count;
        cv.notify_all();
    }
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    Clock::time_point last;
};

void DeltaToSinkLoopback(benchmark::State& state) {
    PacedServer server;
    settings::ProviderConfig provider;
    provider.id = "bench";
    provider.name = "Bench";
    provider.base_url = server.url();
    provider.model = "gpt-bench";
    TimedSink sink;
    ModelRequest request;
    request.messages.push_back({"user", {ContentPart::text_part("go")}});
    request.provider = &provider;
    request.sink = &sink;
    std::thread client([&] { (void)send(request); });

    std::size_t n = 0;
    for (auto _ : state) {
        auto sent = server.send_next();
        if (!sink.wait_for(++n)) {
            state.SkipWithError("no delta");
            break;
        }
        std::chrono::duration<double> latency;
        {
            std::lock_guard lock(sink.mutex);
            latency = sink.last - sent;
        }
        state.SetIterationTime(std::max(latency.count(), 0.0));
    }
    server.finish();
    client.join();
}
BENCHMARK(DeltaToSinkLoopback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tolvarin::llm
