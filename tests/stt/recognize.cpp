/*
 * Plays a WAV file through one live transcription session and prints each event as a line of JSON,
 * closed by an "end" line with the failure or null. Options, settings and keys become the
 * session's config, and the file is decoded and resampled before anything starts. The session then
 * runs on its own runtime, a feeder thread sends it the audio in blocks, and the calling thread
 * drains the events. The feeder waits for a promise that the first event or the end of the event
 * loop fulfils. The exit code is 0 for success, 1 for a failure and 2 for wrong usage.
 */
#include "tests/stt/recognize.hpp"

#include "core/json.hpp"
#include "runtime/asio.hpp"
#include "settings/settings_store.hpp"
#include "stt/credentials.hpp"
#include "stt/session.hpp"
#include "tests/support/test_timers.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace tolvarin::stt::probe {
namespace {

// Bounds each wait after a stop was requested, and the final wait for the session's result.
constexpr auto kStopWait = std::chrono::seconds(10);

// A rate or channel count still at 0 after parsing means that no usable format chunk was found.
struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved
};

template <class T>
T read_le(const char* p) {
    // Copying the bytes avoids a misaligned read, since chunk fields may lie at any offset. The
    // caller must make sure that sizeof(T) bytes are there.
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

// RIFF/WAVE with 16-bit PCM or 32-bit float samples.
Result<Wav> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return AppError::invalid("cannot open " + path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        return AppError::invalid(path + " is not a WAV file");
    Wav wav;
    std::uint16_t format = 0, bits = 0;
    std::size_t at = 12;
    // Walks the chunks, each an id of 4 bytes, a size of 4 bytes and a body. Unknown chunks are
    // skipped.
    while (at + 8 <= data.size()) {
        std::string id = data.substr(at, 4);
        auto size = read_le<std::uint32_t>(data.data() + at + 4);
        std::size_t body = at + 8;
        // A declared size may reach past the end of a file that was cut short. With the body at 44
        // in a file of 1044 bytes, a size of 5000 becomes 1000, so the reads below stay within the
        // data.
        if (body + size > data.size()) size = static_cast<std::uint32_t>(data.size() - body);
        if (id == "fmt " && size >= 16) {
            format = read_le<std::uint16_t>(data.data() + body);
            wav.channels = read_le<std::uint16_t>(data.data() + body + 2);
            wav.rate = read_le<std::uint32_t>(data.data() + body + 4);
            bits = read_le<std::uint16_t>(data.data() + body + 14);
            // 0xFFFE marks the extensible layout, whose real format code is in the first two bytes
            // of the subformat at offset 24. That is why 26 bytes are required.
            if (format == 0xFFFE && size >= 26) format = read_le<std::uint16_t>(data.data() + body + 24);
        } else if (id == "data") {
            // Relies on the format chunk having come first. With the data ahead of it, format and
            // bits are still 0 and the file is refused.
            if (format == 1 && bits == 16) {
                // Dividing by 32768 maps -32768 to exactly -1.0 and keeps 32767 just below 1.0. An
                // odd last byte is left out.
                for (std::size_t i = 0; i + 1 < size; i += 2)
                    wav.samples.push_back(static_cast<float>(read_le<std::int16_t>(data.data() + body + i)) / 32768.0f);
            } else if (format == 3 && bits == 32) {
                for (std::size_t i = 0; i + 3 < size; i += 4) wav.samples.push_back(read_le<float>(data.data() + body + i));
            } else {
                return AppError::invalid(path + ": only 16-bit PCM and 32-bit float WAV files are read");
            }
        }
        // Chunks are padded to an even length that the size does not count: a body of 5 bytes
        // advances by 6.
        at = body + size + (size & 1);
    }
    if (wav.rate == 0 || wav.channels == 0) return AppError::invalid(path + " has no format chunk");
    return wav;
}

json::Value event_json(const SttEvent& event) {
    json::Value line;
    std::visit(
        [&line](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            const char* name = std::is_same_v<T, SttEvent::Started>     ? "started"
                               : std::is_same_v<T, SttEvent::Partial>   ? "partial"
                               : std::is_same_v<T, SttEvent::Committed> ? "committed"
                               : std::is_same_v<T, SttEvent::Words>     ? "words"
                               : std::is_same_v<T, SttEvent::Notice>    ? "notice"
                                                                        : "skipped";
            line["event"] = name;
            line["source"] = db::to_text(e.source);
            // Written only for event types that have a text member, so a new type with one gets
            // the field by itself.
            if constexpr (requires { e.text; }) line["text"] = e.text;
            if constexpr (std::is_same_v<T, SttEvent::Words>) line["doubtful"] = e.doubtful;
            if constexpr (std::is_same_v<T, SttEvent::Notice>) line["fatal"] = e.fatal;
            if constexpr (std::is_same_v<T, SttEvent::Skipped>) line["ms"] = e.ms;
        },
        event.value);
    return line;
}

int usage(std::ostream& err) {
    err << "usage: recognize --wav FILE [--label L] [--language CODE] [--endpoint URL] [--ca PEM] "
           "[--pace realtime|fast]\n";
    return 2;
}

}  // namespace

int recognize(const std::vector<std::string_view>& args, const Resample& resample, std::ostream& out, std::ostream& err) {
    std::optional<std::string> wav_path, language, endpoint, ca;
    std::string label = "mic", pace = "realtime";
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Every option takes a value, so a name at the end without one is a usage error. A
        // repeated option keeps its last value.
        if (i + 1 >= args.size()) return usage(err);
        std::string_view name = args[i];
        std::string value(args[++i]);
        if (name == "--wav") wav_path = value;
        else if (name == "--label") label = value;
        else if (name == "--language") language = value;
        else if (name == "--endpoint") endpoint = value;
        else if (name == "--ca") ca = value;
        else if (name == "--pace" && (value == "realtime" || value == "fast")) pace = value;
        else return usage(err);
    }
    if (!wav_path) return usage(err);

    auto store = settings::SettingsStore::load();
    if (!store.ok()) {
        err << "settings: " << store.error().display() << "\n";
        return 1;
    }
    settings::Settings settings = store.value()->get();
    if (!language) language = settings.stt.language_code;
    // Any label other than "system" is treated as the microphone.
    AudioSource source = label == "system" ? AudioSource::System : AudioSource::Mic;
    // The probe reads the keys of the process's own keyring, as the program's root hands it in.
    const keychain::Keychain keys(keychain::current_store());
    auto config = resolve_stt_credentials(keys, settings, language, source, label);
    if (!config.ok()) {
        err << config.error().display() << "\n";
        return 1;
    }
    // Applied after the credentials are resolved, so the command line wins over what they set.
    if (endpoint) config->endpoint = *endpoint;
    if (ca) config->ca_file = *ca;

    auto wav = read_wav(*wav_path);
    if (!wav.ok()) {
        err << wav.error().display() << "\n";
        return 1;
    }
    std::vector<float> audio = resample(wav->samples, wav->rate, wav->channels);

    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .name = "probe"});
    config->runtime = &rt;
    config->timers = &rt.timers();
    // At 512 samples a block, 2048 blocks hold about 65 seconds of audio and 512 blocks about 16.
    auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>(label == "dictation" ? 2048 : 512);
    auto [events_tx, events] = runtime::channel<SttEvent>(256);
    auto [pause, paused] = runtime::watch(false);
    // Taken out before the config is moved into the session, because the "end" line still reads
    // it.
    auto audio_ms = config->audio_ms;
    runtime::CancelToken stop;
    auto result = runtime::co_spawn_with_result(
        rt, realtime_stt_session(std::move(config).value(), std::move(audio_rx), std::move(events_tx), stop, paused));

    // The file goes out once the service has said something (the session confirmed, or refused) or
    // the session is over: what the service says first is then read before the audio can end,
    // however the threads are scheduled.
    std::promise<void> answered;
    // Audio and pace are captured by reference, which holds because the thread is joined before
    // they go away. The sender is moved in, so the end of the thread closes the channel and
    // thereby tells the session that the audio is over.
    std::thread feeder([&audio, &pace, heard = answered.get_future(), tx = std::move(audio_tx)]() mutable {
        heard.wait();
        constexpr std::size_t kBlock = 512;  // 32 ms
        // Each block is due at a multiple of 32 ms from this one start, so time spent sending does
        // not add up to a drift.
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += kBlock) {
            std::vector<float> block(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + kBlock)));
            // Sending fails once the session no longer takes audio, and the rest of the file is
            // then pointless.
            if (!tx.send(std::move(block)).ok()) return;
            if (pace == "realtime") {
                next += std::chrono::milliseconds(32);
                std::this_thread::sleep_until(next);
            }
        }
    });
    // Every session wait is bounded, so these bounds only turn a fault into a failure a test
    // reports at once: the file's own length and a minute more, then a stop it must obey.
    const auto length = std::chrono::milliseconds(audio.size() * 1000 / 16'000);
    // One fixed point in time for all waits together, not a fresh allowance per event: 160,000
    // samples are 10 seconds, so the limit is 70 seconds from here.
    const auto deadline = test_support::deadline_after(length + std::chrono::seconds(60));
    std::optional<std::string> overdue;
    bool feeding = false;
    auto feed = [&] {
        // Setting a promise twice throws, and this runs for every event, so the flag lets only the
        // first call through.
        if (!std::exchange(feeding, true)) answered.set_value();
    };
    for (;;) {
        auto event = events.recv(runtime::CancelToken::none(), overdue ? test_support::deadline_after(kStopWait) : deadline);
        if (event.ok()) {
            // The flush of endl lets a reader of the output see each event as it happens.
            out << json::compact(event_json(*event)) << std::endl;
            feed();
            continue;
        }
        // A closed channel ends the loop. The first timeout only cancels the session and keeps
        // draining, so that its last events are still printed, and a second timeout gives up.
        if (!event.timed_out() || overdue) break;
        overdue = "the session did not end in time";
        err << *overdue << "\n";
        stop.cancel();
    }
    // Needed before the join: if the session ended without a single event, the feeder would still
    // be waiting for the promise and the join would never return.
    feed();
    feeder.join();
    auto ended = result.recv(runtime::CancelToken::none(), test_support::deadline_after(kStopWait));
    std::optional<std::string> failure = ended.ok() ? *ended : std::optional<std::string>("the session did not end");
    // Overrides the session's own result, since a session that had to be stopped may still report
    // success.
    if (overdue) failure = overdue;
    json::Value end{{"event", "end"}, {"result", failure ? json::Value(*failure) : json::Value(nullptr)},
                    {"audioMs", audio_ms->load()}};
    out << json::compact(end) << std::endl;
    return failure ? 1 : 0;
}

}  // namespace tolvarin::stt::probe
