// Dictation's delivery on X11, on an Xvfb display of the benchmark's own:
//   - from handing the text to the paste until an editor-like client holding the focus has read
//     it on Ctrl+V (what a release adds after the speech service's commit in asIs/paste mode):
//     median, goal under 50 ms (the 400 ms restore wait that follows is not on this path);
//   - press to the first "recording" state through the dictation manager, with the real
//     microphone (the session's PulseAudio source) and with a capture that opens at once (the
//     core's own part): medians, goals 50 ms and 5 ms;
//   - from the release to the text read by the focused client, through the whole pipeline (the
//     real microphone, the realtime speech service's wire format to a loopback peer that takes
//     its time before it commits, asIs style, paste), divided by the peer's own time from the
//     commit request to its committed transcript: median, goal 1.1 (under 50 ms added at a
//     500 ms peer delay), at 500 and 100 ms;
//   - CPU time of the middle-button hook thread and of the clipboard owner's thread while nothing
//     happens for TOLVARIN_BENCH_IDLE_SECS (10; the goal is stated for 60): goal 0.

#include "bench/support.hpp"
#include "audio/mic.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "dictation/paste.hpp"
#include "keychain/keychain.hpp"
#include "keychain/memory_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "platform/desktop_input.hpp"
#include "platform/permissions.hpp"
#include "stt/endpoint.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/support/private_display.hpp"
#include "tests/support/recording_page.hpp"
#include "tests/support/test_timers.hpp"

#include <benchmark/benchmark.h>

#include "tests/support/x11_clients.hpp"
#undef Status

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <thread>

namespace tolvarin {
namespace {

using Clock = std::chrono::steady_clock;

// Set before the first X client of the process (the clipboard owner is process-wide).
bool display_ready() {
    static test_support::PrivateDisplay display;
    static const bool ready = display.ok() && ::setenv("DISPLAY", display.name().c_str(), 1) == 0;
    return ready;
}

double median_ms(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_PasteToFocusedWindow(benchmark::State& state) {
    if (!display_ready()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    dictation::PasteDevices devices;
    devices.clipboard = platform::x11_clipboard();
    devices.keyboard = platform::x11_keyboard();
    devices.trusted = [] { return true; };
    devices.timers = &test_support::test_timers();
    test_support::OtherOwner previous(platform::ClipboardContents{{"UTF8_STRING", "copied before"}});
    std::atomic<Clock::rep> received{0};
    test_support::PasteTarget editor([&] { received = Clock::now().time_since_epoch().count(); });
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto pasted = dictation::paste_text(devices, "a dictated sentence.", settings::DictationOutput::Paste);
        if (!pasted.ok() || !editor.wait_pastes(samples.size() + 1)) {
            state.SkipWithError("the paste did not arrive");
            return;
        }
        const auto at = Clock::time_point(Clock::duration(received.load()));
        samples.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    state.counters["median_ms"] = median_ms(samples);
    state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_PasteToFocusedWindow)->Iterations(15)->Unit(benchmark::kMillisecond);

// Press, measured until start has shown "recording"; then a short release (no recognition runs).
void BM_PressToRecording(benchmark::State& state) {
    const bool real_mic = state.range(0) == 1;
    const auto dir = bench::temp_dir("tolvarin-dictation-bench");
    auto store = std::shared_ptr<settings::SettingsStore>(bench::must(settings::SettingsStore::load_from(dir)).release());
    auto db = std::shared_ptr<db::Db>(bench::must(db::Db::open(dir / "tolvarin.db")).release());
    shell::App app(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
    app.services().settings = store;
    app.services().db = db;
    runtime::Runtime::Options options;
    options.workers = 2;
    auto rt = std::make_shared<runtime::Runtime>(options);
    app.services().runtime = rt;

    dictation::DictationEnv env = dictation::app_dictation_env(app.services());
    if (real_mic) {
        env.start_capture = [timers = &rt->timers()](const std::optional<std::string>& device, audio::CaptureSender capture) {
            return audio::start_mic_capture(device, std::move(capture),
                                            audio::CaptureEnv{&platform::pulse_audio_devices(), timers});
        };
    } else {
        env.start_capture = [](const std::optional<std::string>&, audio::CaptureSender) -> Result<audio::CaptureHandle> {
            auto [stop_tx, stop_rx] = runtime::channel<audio::Stop>(1);
            std::thread thread([stop = std::move(stop_rx)]() mutable { (void)stop.recv(); });
            return audio::CaptureHandle(std::move(stop_tx), std::move(thread));
        };
    }
    env.credentials = [](const settings::Settings&, std::optional<std::string>) -> Result<stt::SttSessionConfig> {
        return stt::SttSessionConfig{};
    };
    env.recognize = [](stt::SttSessionConfig, runtime::Receiver<std::vector<float>> audio, runtime::Sender<stt::SttEvent>,
                       runtime::CancelToken stop, runtime::WatchReceiver<bool>) -> boost::asio::awaitable<std::optional<std::string>> {
        for (;;) {
            auto block = co_await runtime::async_recv(audio, stop);
            if (!block.ok()) break;
        }
        co_return std::nullopt;
    };
    dictation::use_window_pill(env, app);
    auto manager = std::make_shared<dictation::DictationManager>(std::move(env));
    app.services().dictation = manager;

    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        dictation::start(*manager);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!manager->has_session()) {
            state.SkipWithError("the press did not start a dictation");
            break;
        }
        (void)dictation::release(*manager);
    }
    rt->shutdown();
    state.counters["median_ms"] = median_ms(samples);
    state.counters["goal_ms"] = real_mic ? 50 : 5;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PressToRecording)->ArgName("real_mic")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Hold, speak, release: the real parts from the microphone to the focused client, the speech
// service a loopback peer that answers the commit request after `range(0)` ms.
void BM_ReleaseToPastedText(benchmark::State& state) {
    using Peer = peers::RealtimeSttPeer;
    if (!display_ready()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    const auto delay = std::chrono::milliseconds(state.range(0));
    const auto dir = bench::temp_dir("tolvarin-dictation-bench");
    auto keyring = std::make_shared<keychain::MemoryStore>();
    keychain::ScopedStore scope(keyring);
    bench::must(keychain::set(keychain::kSttElevenLabs, "sk_bench"));
    Peer peer;
    auto store = std::shared_ptr<settings::SettingsStore>(bench::must(settings::SettingsStore::load_from(dir)).release());
    bench::must(store->patch({{"dictation", {{"style", "asIs"}, {"output", "paste"}}}}));
    auto db = std::shared_ptr<db::Db>(bench::must(db::Db::open(dir / "tolvarin.db")).release());
    shell::App app(shell::AppContext{}, std::make_shared<shell::FakePlatform>());
    app.services().settings = store;
    app.services().db = db;
    auto rt = std::make_shared<runtime::Runtime>();
    app.services().runtime = rt;
    app.services().speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(
        bench::must(stt::SpeechServiceEndpoint::rebased(peer.origin())));
    auto page = std::make_shared<test_support::RecordingPage>("dictation");
    app.add_page(page);
    app.services().clipboard = platform::x11_clipboard();
    app.services().keyboard = platform::x11_keyboard();
    app.services().permissions = platform::linux_permissions();
    auto env = dictation::system_dictation_env(app.services());
    dictation::use_window_pill(env, app);
    auto manager = std::make_shared<dictation::DictationManager>(std::move(env));
    app.services().dictation = manager;

    test_support::OtherOwner previous(platform::ClipboardContents{{"UTF8_STRING", "copied before"}});
    std::atomic<Clock::rep> received{0};
    test_support::PasteTarget editor([&] { received = Clock::now().time_since_epoch().count(); });
    auto finished = [&] {
        std::size_t n = 0;
        for (const auto& e : page->events())
            if (e.find(R"("phase":"done")") != std::string::npos || e.find(R"("phase":"error")") != std::string::npos ||
                e.find(R"("phase":"cancelled")") != std::string::npos)
                ++n;
        return n;
    };
    // Polls a condition with a generous deadline.
    auto wait_until = [](const std::function<bool()>& done) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };

    std::vector<double> totals, services, ratios, cpu, to_commit, after_commit;
    for (auto _ : state) {
        const std::size_t connection = peer.connection_count();
        const std::size_t ended = finished();
        peer.script({Peer::Script{}
                         .after(1, Peer::Action::text(Peer::partial("a dictated sentence")))
                         .on_commit(Peer::Action::wait_for(delay))
                         .on_commit(Peer::Action::text(Peer::committed("A dictated sentence.")))});
        dictation::start(*manager);
        // Held until the service has heard some speech and said its partial.
        if (!manager->has_session() || !peer.wait_for_audio(connection, 4)) {
            state.SkipWithError("the dictation did not reach the speech service");
            break;
        }
        const double cpu_before = process_cpu_ms();
        const auto released = Clock::now();
        if (dictation::release(*manager) != dictation::ReleaseOutcome::Finish ||
            !editor.wait_pastes(totals.size() + 1)) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        const auto at = Clock::time_point(Clock::duration(received.load()));
        cpu.push_back(process_cpu_ms() - cpu_before);
        if (!wait_until([&] { return finished() > ended; }) || !peer.wait_for_end(connection)) {
            state.SkipWithError("the dictation did not finish");
            break;
        }
        const auto seen = peer.connections().at(connection);
        if (seen.audio.empty() || !seen.audio.back().commit || seen.sent.size() != 2) {
            state.SkipWithError("the service was not asked to commit once");
            break;
        }
        const double total = std::chrono::duration<double, std::milli>(at - released).count();
        const double service = std::chrono::duration<double, std::milli>(seen.sent[1].at - seen.audio.back().received_at).count();
        totals.push_back(total);
        services.push_back(service);
        to_commit.push_back(std::chrono::duration<double, std::milli>(seen.audio.back().received_at - released).count());
        after_commit.push_back(std::chrono::duration<double, std::milli>(at - seen.sent[1].at).count());
        ratios.push_back(total / service);
    }
    rt->shutdown();
    std::vector<double> added;
    for (std::size_t i = 0; i < totals.size(); ++i) added.push_back(totals[i] - services[i]);
    state.counters["median_ms"] = median_ms(totals);
    state.counters["service_ms"] = median_ms(services);
    state.counters["added_ms"] = median_ms(added);
    // Where it is added: release → the commit request read by the service, and the committed
    // transcript sent → the text read by the client.
    state.counters["to_commit_ms"] = median_ms(to_commit);
    state.counters["after_commit_ms"] = median_ms(after_commit);
    state.counters["ratio"] = median_ms(ratios);
    state.counters["max_ratio"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    state.counters["cpu_ms"] = median_ms(cpu);
    state.counters["goal_ratio"] = 1.1;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReleaseToPastedText)->ArgName("delay_ms")->Arg(500)->Arg(100)->Iterations(10)->Unit(benchmark::kMillisecond);

// utime + stime of this process's threads with one of these names, in clock ticks.
long thread_ticks(const std::vector<std::string>& names) {
    long ticks = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stol(field);
        }
    }
    if (dir) closedir(dir);
    return ticks;
}

void BM_IdleHookAndClipboardOwner(benchmark::State& state) {
    if (!display_ready()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    auto hook = platform::x11_middle_button_hook();
    bench::must(hook->install([](bool, std::optional<platform::MiddleButtonHook::ScreenPoint>, std::optional<platform::MiddleButtonHook::ServerTime>) { return false; }));
    auto clipboard = platform::x11_clipboard();
    bench::must(clipboard->set_text("kept while we run"));
    const char* env = std::getenv("TOLVARIN_BENCH_IDLE_SECS");
    const int seconds = env ? std::atoi(env) : 10;
    long used = 0;
    for (auto _ : state) {
        const long before = thread_ticks({"dictation-mouse", "clipboard"});
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        used = thread_ticks({"dictation-mouse", "clipboard"}) - before;
    }
    state.counters["idle_secs"] = seconds;
    state.counters["cpu_ms"] = used * 1000.0 / sysconf(_SC_CLK_TCK);
    state.counters["goal_cpu_ms"] = 0;
}
BENCHMARK(BM_IdleHookAndClipboardOwner)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvarin
