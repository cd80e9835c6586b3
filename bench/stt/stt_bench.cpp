// Recognition stream costs: building audio messages, reading service messages, and ten minutes
// of audio streamed through one connection to the loopback fake as fast as it is taken.
//
// Goals: an audio message ≤ 1 ms per second of audio; a partial read ≤ 10 µs; a timestamped
// transcript of 100 words ≤ 0.5 ms; the whole stream ≤ 2 ms of CPU per second of audio with
// memory flat (counters cpu_ms_per_audio_s and rss_growth_kb). Through Tolvarin Cloud, from a
// stream's start to its first audio message at the loopback fake: the token call plus the
// connection adds ≤ 10 ms median over an own key (counter median_ms of both); one token call to
// the loopback server ≤ 5 ms median.

#include "bench/support.hpp"
#include "cloud/stt_session.hpp"
#include "runtime/asio.hpp"
#include "stt/connection.hpp"
#include "stt/messages.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/peers/tolvarin_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

namespace tolvarin::stt {
namespace {

namespace asio = boost::asio;

std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    return out;
}

void BM_AudioMessagePerSecondOfAudio(benchmark::State& state) {
    auto second = tone(16'000);
    for (auto _ : state) benchmark::DoNotOptimize(build_audio_chunk_message(second, false));
}
BENCHMARK(BM_AudioMessagePerSecondOfAudio)->Unit(benchmark::kMicrosecond);

// Reads `text` repeatedly inside one coroutine; the events it yields are drained.
void read_repeatedly(benchmark::State& state, const std::string& text) {
    asio::io_context io;
    auto [tx, rx] = runtime::channel<SttEvent>(256);
    runtime::TimerService timers;
    SttPartialState partial;
    partial.timers = &timers;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        EventSink sink{tx, AudioSource::Mic, runtime::CancelToken()};
        for (auto _ : state) {
            auto result = co_await parse_stt_message(text, partial, sink);
            benchmark::DoNotOptimize(result);
            while (rx.try_recv().ok()) {
            }
        }
    }, asio::detached);
    io.run();
}

void BM_ParsePartial(benchmark::State& state) {
    read_repeatedly(state, R"({"message_type":"partial_transcript","text":"so the plan for the next quarter is to"})");
}
BENCHMARK(BM_ParsePartial)->Unit(benchmark::kMicrosecond);

void BM_ParseTimestampedTranscript100Words(benchmark::State& state) {
    json::Value words = json::Value::array();
    std::string text;
    for (int i = 0; i < 100; ++i) {
        std::string word = "word" + std::to_string(i);
        text += word + " ";
        words.push_back({{"text", word}, {"start", i * 0.3}, {"end", i * 0.3 + 0.25}, {"type", "word"},
                         {"logprob", i % 10 == 0 ? -2.5 : -0.1}});
        words.push_back({{"text", " "}, {"start", i * 0.3 + 0.25}, {"end", i * 0.3 + 0.3}, {"type", "spacing"}});
    }
    json::Value message{{"message_type", "committed_transcript_with_timestamps"}, {"text", text}, {"words", words}};
    read_repeatedly(state, json::compact(message));
}
BENCHMARK(BM_ParseTimestampedTranscript100Words)->Unit(benchmark::kMicrosecond);

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Ten minutes of audio in 512-sample blocks through one connection. The process's CPU time
// includes the fake's reading of the frames (it does not decode them here).
void BM_TenMinutesThroughOneConnection(benchmark::State& state) {
    constexpr std::size_t kBlocks = 600 * 16'000 / 512;
    auto block = tone(512);
    for (auto _ : state) {
        peers::RealtimeSttPeer peer;
        peer.script({peers::RealtimeSttPeer::Script{.record_audio = false}});
        runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .name = "bench"});
        SttSessionConfig config;
        config.runtime = &rt;
        config.timers = &rt.timers();
        config.api_key = "bench";
        config.endpoint = peer.url();
        auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>(512);
        auto [events_tx, events] = runtime::channel<SttEvent>(256);
        auto [pause, paused] = runtime::watch(false);
        runtime::CancelToken stop;
        AudioBacklog backlog;
        auto outcome = runtime::co_spawn_with_result(rt, [](ConnectionInputs in) -> asio::awaitable<ConnectionOutcome> {
            co_return co_await stt_connect_and_run(in);
        }(ConnectionInputs{config, audio_rx, events_tx, stop, paused, backlog, false, nullptr, nullptr}));
        double cpu_start = cpu_ms();
        long rss_one_minute = 0;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            (void)audio_tx.send(block);
            if (i == kBlocks / 10) rss_one_minute = rss_kb();
            while (events.try_recv().ok()) {
            }
        }
        audio_tx = runtime::Sender<std::vector<float>>();
        auto ended = outcome.recv();
        double cpu = cpu_ms() - cpu_start;
        state.counters["cpu_ms_per_audio_s"] = cpu / 600.0;
        state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - rss_one_minute);
        state.counters["audio_ms_sent"] = static_cast<double>(config.audio_ms->load());
        if (!ended.ok() || ended->kind != ConnectionOutcome::Kind::Ended) state.SkipWithError("the stream did not end in order");
    }
}
BENCHMARK(BM_TenMinutesThroughOneConnection)->Unit(benchmark::kMillisecond)->Iterations(1);

double median_ms(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// One connection per iteration, its first 100 ms of audio already waiting: the time until that
// message reaches the fake. With `cloud`, a new session's token is fetched first.
void first_audio_message(benchmark::State& state, bool cloud) {
    peers::RealtimeSttPeer peer;
    peers::FakeTolvarinServer server;
    server.sign_in("dev-bench", "bench@example.com");
    server.set_stt_url(peer.url());
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .name = "bench"});
    SttSessionConfig config;
    config.runtime = &rt;
    config.timers = &rt.timers();
    if (cloud) {
        auto client = cloud::CloudClient::create(server.url(), "dev-bench").value();
        config.cloud_session = std::make_shared<CloudSttSession>(std::move(client), "mic");
    } else {
        config.api_key = "bench";
        config.endpoint = peer.url();
    }
    auto block = tone(1'600);
    std::vector<double> times;
    std::size_t connection = 0;
    for (auto _ : state) {
        if (cloud) config.cloud_session->clear_session_id();
        auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>(8);
        auto [events_tx, events] = runtime::channel<SttEvent>(256);
        auto [pause, paused] = runtime::watch(false);
        runtime::CancelToken stop;
        AudioBacklog backlog;
        (void)audio_tx.send(block);
        auto started = std::chrono::steady_clock::now();
        auto outcome = runtime::co_spawn_with_result(rt, [](ConnectionInputs in) -> asio::awaitable<ConnectionOutcome> {
            co_return co_await stt_connect_and_run(in);
        }(ConnectionInputs{config, audio_rx, events_tx, stop, paused, backlog, false, nullptr, nullptr}));
        bool arrived = peer.wait_for_audio(connection, 1);
        auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(took / 1000.0);
        times.push_back(took);
        audio_tx = runtime::Sender<std::vector<float>>();
        auto ended = outcome.recv();
        ++connection;
        if (!arrived || !ended.ok() || ended->kind != ConnectionOutcome::Kind::Ended) {
            state.SkipWithError("the connection did not deliver its audio and end in order");
            break;
        }
    }
    state.counters["median_ms"] = median_ms(times);
}

void BM_FirstAudioMessageOwnKey(benchmark::State& state) { first_audio_message(state, false); }
BENCHMARK(BM_FirstAudioMessageOwnKey)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
void BM_FirstAudioMessageCloud(benchmark::State& state) { first_audio_message(state, true); }
BENCHMARK(BM_FirstAudioMessageCloud)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_CloudTokenCall(benchmark::State& state) {
    peers::FakeTolvarinServer server;
    server.sign_in("dev-bench", "bench@example.com");
    server.set_stt_url("wss://stt.example/v1/speech-to-text/realtime");
    auto client = cloud::CloudClient::create(server.url(), "dev-bench").value();
    auto body = cloud::new_realtime_session_body("mic");
    std::vector<double> times;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto token = cloud::fetch_stt_token(client, body);
        auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(took / 1000.0);
        times.push_back(took);
        if (token.index() != 0) {
            state.SkipWithError("the token call failed");
            break;
        }
    }
    state.counters["median_ms"] = median_ms(times);
}
BENCHMARK(BM_CloudTokenCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
}  // namespace tolvarin::stt
