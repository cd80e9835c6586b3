#pragma once
// A PulseAudio server of a test's own, with the topology of scripts/with-services.sh: a speakers
// sink (the default output), a sink "tolvarin_mic_feed" whose monitor is remapped into the
// source "tolvarin_mic" ("Microphone", the default input). Private, so a test may unplug devices
// while other suites run against the shared server.
//
//   auto pulse = PulseServer::start();       // none without pulseaudio installed
//   pulse->pactl({"unload-module", "module-remap-source"});
//   auto player = pulse->play(fixture_wav, "tolvarin_mic_feed");

#include "platform/audio_devices.hpp"
#include "runtime/process.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin::audio::testing {

inline bool installed(const char* program) {
    const char* path = std::getenv("PATH");
    return runtime::find_executable(program, path ? path : "/usr/bin:/bin").has_value();
}

class PulseServer {
public:
    static std::unique_ptr<PulseServer> start() {
        if (!installed("pulseaudio") || !installed("pactl") || !installed("parec")) return nullptr;
        auto server = std::unique_ptr<PulseServer>(new PulseServer());
        if (!server->boot()) return nullptr;
        return server;
    }
    ~PulseServer() {
        readers_.clear();
        daemon_.reset();
        std::filesystem::remove_all(dir_);
    }

    const std::string& address() const { return address_; }
    platform::PulseAudioOptions options() const { return platform::PulseAudioOptions{address_, platform::SOUND_SERVER_DEADLINE}; }
    const std::filesystem::path& dir() const { return dir_; }

    // pactl against this server; its output, or the failure recorded in the test.
    std::string pactl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"pactl", "-s", address_};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = runtime::Process::spawn(runtime::Command(argv));
        if (!process.ok()) {
            ADD_FAILURE() << "pactl: " << process.error().display();
            return {};
        }
        auto out = process->read_to_end();
        auto status = process->wait();
        EXPECT_TRUE(status.ok() && status->code == 0) << "pactl " << args.at(0) << ": " << process->stderr_tail();
        return out.ok() ? *out : std::string();
    }

    // A null sink with a description, kept rendering at low latency like the ones of the script.
    // Returns the module's index.
    std::string add_sink(const std::string& name, const std::string& description) {
        std::string index = pactl({"load-module", "module-null-sink", "sink_name=" + name,
               "sink_properties=\"device.description=" + description + " device.class=sound\"", "rate=48000", "channels=2"});
        keep_rendering(name);
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        return index;
    }
    // A microphone: a source remapped from a new feed sink's monitor.
    void add_microphone(const std::string& name, const std::string& description) {
        pactl({"load-module", "module-null-sink", "sink_name=" + name + "_feed",
               "sink_properties=device.description=" + name + "_feed", "rate=48000", "channels=1"});
        keep_rendering(name + "_feed");
        pactl({"load-module", "module-remap-source", "master=" + name + "_feed.monitor", "source_name=" + name,
               "source_properties=device.description=" + description});
    }

    // Plays a file into a sink; the process ends when the file has played.
    runtime::Process play(const std::filesystem::path& file, const std::string& sink) {
        return test_support::must(runtime::Process::spawn(
            runtime::Command({"paplay", "-s", address_, "-d", sink, file.string()})));
    }

    // Whether `sink` comes to play a sample louder than `level` (of 32767) within a minute: a
    // player's sound reaches its sink some time after the player starts, later on a busy machine.
    bool wait_until_audible(const std::string& sink, int level = 1000) {
        auto reader = listen_to(sink);
        return first_audible(reader, level).has_value();
    }
    // A reader of what `sink` plays from now on, for first_audible: start it before the player so
    // that the sound's beginning is heard.
    runtime::Process listen_to(const std::string& sink) {
        return test_support::must(runtime::Process::spawn(runtime::Command(
            {"parec", "-s", address_, "-d", sink + ".monitor", "--latency-msec=10", "--raw", "--format=s16le",
             "--channels=1", "--rate=16000"})));
    }
    // When the reader first read a sample louder than `level`, within a minute.
    std::optional<std::chrono::steady_clock::time_point> first_audible(runtime::Process& reader, int level = 1000) {
        const auto deadline = test_support::deadline_after(std::chrono::minutes(1));
        std::string pending;
        for (;;) {
            auto got = reader.read_some(runtime::CancelToken::none(), deadline);
            if (!got.ok()) return std::nullopt;
            const auto read_at = std::chrono::steady_clock::now();
            pending += *got;
            const std::size_t whole = pending.size() & ~std::size_t{1};
            for (std::size_t i = 0; i < whole; i += 2) {
                const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pending[i]) |
                                                              (static_cast<std::uint8_t>(pending[i + 1]) << 8));
                if (std::abs(static_cast<int>(sample)) > level) {
                    // The sample was played this long before the read: what follows it in the read.
                    const auto after = std::chrono::microseconds((whole - i) / 2 * 1'000'000 / 16'000);
                    return read_at - after;
                }
            }
            pending.erase(0, whole);
        }
    }

    // The server goes away and a new one comes up at the same address.
    void restart() {
        stop_server();
        start_again();
    }
    // The server goes away; `start_again` brings a new one up at the same address.
    void stop_server() {
        readers_.clear();
        daemon_.reset();
        std::filesystem::remove(dir_ / "native");
    }
    void start_again() { EXPECT_TRUE(boot()) << "pulseaudio did not start again"; }

private:
    PulseServer() : dir_(test_support::make_temp_dir("tolvarin-pulse")) {}

    bool boot() {
        address_ = "unix:" + (dir_ / "native").string();
        std::ofstream script(dir_ / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string() << "\n"
               << "load-module module-null-sink sink_name=tolvarin_speakers "
                  "sink_properties=\"device.description=Speakers device.class=sound\" rate=48000 channels=2\n"
               << "load-module module-null-sink sink_name=tolvarin_mic_feed "
                  "sink_properties=device.description=MicFeed rate=48000 channels=1\n"
               << "load-module module-remap-source master=tolvarin_mic_feed.monitor source_name=tolvarin_mic "
                  "source_properties=device.description=Microphone\n"
               << "set-default-sink tolvarin_speakers\n"
               << "set-default-source tolvarin_mic\n";
        script.close();
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::create_directories(dir_ / "state");
        runtime::Command command({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no",
                                  "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                                  "--log-target=file:" + (dir_ / "pulse.log").string()});
        command.env("PULSE_RUNTIME_PATH", (dir_ / "run").string())
            .env("PULSE_STATE_PATH", (dir_ / "state").string())
            .env("HOME", dir_.string())
            // The session bus's one PulseAudio name belongs to the shared server: no bus here.
            .env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
        auto daemon = runtime::Process::spawn(command);
        if (!daemon.ok()) return false;
        daemon_ = std::make_unique<runtime::Process>(std::move(*daemon));
        // The server coming up is an outside event: poll for it, with a generous bound.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto probe = runtime::Process::spawn(runtime::Command({"pactl", "-s", address_, "info"}));
            if (probe.ok()) {
                (void)probe->read_to_end();
                auto status = probe->wait();
                if (status.ok() && status->code == 0) {
                    keep_rendering("tolvarin_speakers");
                    keep_rendering("tolvarin_mic_feed");
                    return true;
                }
            }
            if (daemon_->try_wait()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "pulseaudio did not start";
        return false;
    }

    // An idle null sink hands a new stream its first buffer only after about 2 s; a reader at
    // low latency keeps it rendering in small blocks.
    void keep_rendering(const std::string& sink) {
        readers_.push_back(test_support::must(runtime::Process::spawn(runtime::Command(
            {"parec", "-s", address_, "-d", sink + ".monitor", "--latency-msec=10", "--raw", "/dev/null"}))));
    }

    std::filesystem::path dir_;
    std::string address_;
    std::unique_ptr<runtime::Process> daemon_;
    std::vector<runtime::Process> readers_;
};

// Audio made by real tools, once per test run.
inline std::filesystem::path fixture_dir() {
    static const struct Dir {
        std::filesystem::path path = test_support::make_temp_dir("tolvarin-audio-fixtures");
        ~Dir() { std::filesystem::remove_all(path); }
    } dir;
    return dir.path;
}

inline std::filesystem::path make_fixture(const std::string& name, std::vector<std::string> argv) {
    auto path = fixture_dir() / name;
    if (std::filesystem::exists(path)) return path;
    for (auto& arg : argv)
        if (arg == "{}") arg = path.string();
    auto process = test_support::must(runtime::Process::spawn(runtime::Command(argv)));
    (void)process.read_to_end();
    auto status = process.wait();
    EXPECT_TRUE(status.ok() && status->code == 0) << argv.at(0) << ": " << process.stderr_tail();
    return path;
}

// Spoken English, about two seconds.
inline std::filesystem::path speech_wav() {
    return make_fixture("speech.wav", {"espeak-ng", "-w", "{}", "Hello, this is the microphone speaking clearly."});
}
// Spoken English without long pauses, about seven seconds.
inline std::filesystem::path long_speech_wav() {
    return make_fixture("long-speech.wav",
                        {"espeak-ng", "-w", "{}",
                         "One two three four five six seven eight nine ten, eleven twelve thirteen fourteen fifteen, "
                         "sixteen seventeen eighteen nineteen twenty, and counting on without a break."});
}
// A 1 kHz sine at 48 kHz.
inline std::filesystem::path tone_wav(double seconds = 2.0) {
    return make_fixture("tone-" + std::to_string(static_cast<int>(seconds * 10)) + ".wav",
                        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", "{}", "synth", std::to_string(seconds),
                         "sine", "1000", "vol", "0.5"});
}

}  // namespace tolvarin::audio::testing
