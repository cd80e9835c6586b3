// tolvarin-audio-probe: the capture threads as a process, for looking and measuring by hand and
// for the whole-process benchmark. Test builds only. Logs go to the log file, never to stdout.
//
//   tolvarin-audio-probe devices
//   tolvarin-audio-probe capture [--mic[=NAME]] [--fallback-mic] [--system] [--seconds N]
//   tolvarin-audio-probe recognize --wav FILE [--label L] [--language CODE] [--endpoint URL] [--ca PEM]
//                                  [--pace realtime|fast]      (test builds; see tests/stt/recognize.hpp)
//
// capture prints one JSON object per line: "opened"/"failed" per source (device, error), every
// "notice" (text), each second a "level" per source (samples, rms, maxGapMs), and "end".

#include "audio/input_devices.hpp"
#include "audio/mic.hpp"
#include "audio/system_audio.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "tests/support/test_timers.hpp"
#ifdef TOLVARIN_PROBE_RECOGNIZE
#include "tests/stt/recognize.hpp"
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::audio {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex output_mutex;

void print(const json::Value& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line.dump() << std::endl;
}

json::Value event(const char* name, AudioSource source) {
    json::Value line = json::Value::object();
    line["event"] = name;
    line["source"] = db::to_text(source);
    return line;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tolvarin-audio-probe devices\n"
                 "       tolvarin-audio-probe capture [--mic[=NAME]] [--fallback-mic] [--system] [--seconds N]\n");
    return 2;
}

int devices_command(const std::vector<std::string_view>& args) {
    if (!args.empty()) return usage();
    print(to_json(input_devices(platform::pulse_audio_devices())));
    return 0;
}

struct CaptureOptions {
    bool mic = false;
    std::optional<std::string> mic_name;
    bool fallback_mic = false;
    bool system = false;
    double seconds = 10;
};

std::optional<CaptureOptions> parse_capture(const std::vector<std::string_view>& args) {
    CaptureOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--mic") {
            options.mic = true;
        } else if (arg.starts_with("--mic=")) {
            options.mic = true;
            options.mic_name = std::string(arg.substr(6));
        } else if (arg == "--fallback-mic") {
            options.fallback_mic = true;
        } else if (arg == "--system") {
            options.system = true;
        } else if (arg == "--seconds" && i + 1 < args.size()) {
            std::string value(args[++i]);
            char* end = nullptr;
            options.seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(options.seconds > 0)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!options.mic && !options.system && !options.fallback_mic) return std::nullopt;
    return options;
}

// One second's figures of one source, and the gaps between its chunks over the whole run.
struct Level {
    std::size_t samples = 0;
    double squares = 0;
    double max_gap_ms = 0;
    std::optional<Clock::time_point> last;
    std::vector<std::uint64_t> gaps_by_ms = std::vector<std::uint64_t>(1001);  // fixed size: no growth
    double run_max_gap_ms = 0;

    void add(const AudioChunk& chunk, Clock::time_point at) {
        samples += chunk.samples.size();
        for (float s : chunk.samples) squares += static_cast<double>(s) * s;
        if (last) {
            double gap = std::chrono::duration<double, std::milli>(at - *last).count();
            max_gap_ms = std::max(max_gap_ms, gap);
            run_max_gap_ms = std::max(run_max_gap_ms, gap);
            ++gaps_by_ms[std::min<std::size_t>(static_cast<std::size_t>(gap), 1000)];
        }
        last = at;
    }
    double median_gap_ms() const {
        std::uint64_t total = 0, seen = 0;
        for (auto n : gaps_by_ms) total += n;
        for (std::size_t ms = 0; ms < gaps_by_ms.size(); ++ms) {
            seen += gaps_by_ms[ms];
            if (total && seen * 2 >= total) return static_cast<double>(ms);
        }
        return 0;
    }
    json::Value report(AudioSource source) {
        json::Value line = event("level", source);
        line["samples"] = samples;
        line["rms"] = samples ? std::sqrt(squares / static_cast<double>(samples)) : 0.0;
        line["maxGapMs"] = std::round(max_gap_ms * 10) / 10;
        samples = 0;
        squares = 0;
        max_gap_ms = 0;
        return line;
    }
};

int capture_command(const std::vector<std::string_view>& args) {
    auto options = parse_capture(args);
    if (!options) return usage();
    CaptureEnv env{&platform::pulse_audio_devices(), &test_support::test_timers()};
    auto [tx, rx] = runtime::channel<AudioChunk>(LISTEN_CAPTURE_CAPACITY);
    NoticeFn notice = [](const std::string& text) {
        json::Value line = event("notice", AudioSource::Mic);
        line["text"] = text;
        print(line);
    };

    auto report = [](AudioSource source, const Result<CaptureHandle>& started, const std::string& device) {
        json::Value line = event(started.ok() ? "opened" : "failed", source);
        if (started.ok())
            line["device"] = device;
        else
            line["error"] = started.error().display();
        print(line);
        return started.ok();
    };

    CaptureHandle system, mic;
    bool system_failed = false;
    if (options->system) {
        auto body = [capture = tx, env](Handshake handshake, StopReceiver stop) {
            system_audio_thread(SystemThreadInputs{std::move(handshake), std::move(stop), capture, env, nullptr});
        };
        auto started = start_capture_thread("system-audio", body, "system audio thread died", "system audio thread");
        system_failed = !report(AudioSource::System, started, "default output");
        if (started.ok()) system = std::move(*started);
    }
    // The plain listening body stands in for a failed system audio; the following one otherwise.
    bool fallback = options->fallback_mic && (system_failed || !options->system) && !options->mic;
    if (options->mic || fallback) {
        auto body = [capture = tx, env, notice, name = options->mic_name, fallback](Handshake handshake,
                                                                                   StopReceiver stop) {
            MicThreadInputs inputs{std::move(handshake), std::move(stop), notice, name, capture, env, nullptr};
            if (fallback)
                mic_thread(std::move(inputs));
            else
                mic_thread_following_default(std::move(inputs));
        };
        std::string device = microphone_name(*env.devices, options->mic_name).value_or("");
        auto started = start_capture_thread("mic-capture", body, "microphone thread died", "mic thread");
        report(AudioSource::Mic, started, device);
        if (started.ok()) mic = std::move(*started);
    }
    tx = CaptureSender();  // only the threads hold senders now
    const bool opened = mic.running() || system.running();

    std::map<AudioSource, Level> levels;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options->seconds));
    auto next_report = start + std::chrono::seconds(1);
    for (;;) {
        // One timer per report ends the receives of that second. A deadline per receive would
        // be a timer of its own for every chunk, and often the earliest: a wake-up of the timer
        // thread a chunk.
        runtime::CancelToken tick;
        auto timer = test_support::test_timers().schedule_at(std::min(next_report, end), [tick] { tick.cancel(); });
        bool closed = false;
        for (;;) {
            auto chunk = rx.recv(tick);
            if (!chunk.ok()) {
                closed = chunk.closed();
                break;
            }
            levels[chunk->source].add(*chunk, Clock::now());
        }
        if (closed) break;  // nothing was opened
        if (Clock::now() >= next_report || Clock::now() >= end) {
            for (auto& [source, level] : levels) print(level.report(source));
            next_report += std::chrono::seconds(1);
        }
        if (Clock::now() >= end) break;
    }
    mic.stop();
    system.stop();
    json::Value last = json::Value::object();
    last["event"] = "end";
    // Over the whole run, per source: the median gap (whole milliseconds) and the longest one.
    for (auto& [source, level] : levels) {
        last[db::to_text(source)] = {{"medianGapMs", level.median_gap_ms()},
                                     {"maxGapMs", std::round(level.run_max_gap_ms * 10) / 10}};
    }
    print(last);
    return opened ? 0 : 1;
}

struct Subcommand {
    const char* name;
    int (*run)(const std::vector<std::string_view>& args);
};

#ifdef TOLVARIN_PROBE_RECOGNIZE
// The file through the capture module's own resampler, as the microphone's audio would go.
int recognize_command(const std::vector<std::string_view>& args) {
    auto resample = [](std::span<const float> input, std::uint32_t rate, std::uint16_t channels) {
        auto resampler = Resampler::for_device(rate, channels);
        return resample_to_16k(resampler, input);
    };
    return stt::probe::recognize(args, resample, std::cout, std::cerr);
}
#endif

const Subcommand kSubcommands[] = {
    {"devices", devices_command},
    {"capture", capture_command},
#ifdef TOLVARIN_PROBE_RECOGNIZE
    {"recognize", recognize_command},
#endif
};

}  // namespace
}  // namespace tolvarin::audio

int main(int argc, char** argv) {
    using namespace tolvarin;
    // stdout carries the JSON lines; the log goes to its file only.
    auto data_dir = paths::app_data_dir();
    if (data_dir.ok() && paths::ensure_private_dir(*data_dir).ok())
        log::init({*data_dir / "logs", false});
    else
        log::init({{}, false});
    if (argc < 2) return audio::usage();
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& command : audio::kSubcommands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(args);
    return audio::usage();
}
