// The speech services of a whole meeting, for the meeting benchmark (listen-meeting.sh), acting on
// what they hear as the real ones do:
//   - the realtime service finds each utterance by its own voice detection on the audio it gets:
//     a partial once 300 ms of voice came, a committed line once the silence the connection asked
//     for (vad_silence_threshold_secs) followed;
//   - the batch service decodes the uploaded meeting audio, finds its voiced stretches by energy,
//     tells the voices apart by their pitch, and answers words timed in that audio with their
//     speaker. Nothing here knows the benchmark's schedule.
// With LATENCY_MS, the realtime service answers that much audio later (a service still working).
// Prints "realtime URL" and "batch ORIGIN", then serves; on "report" prints what each stream got
// and what each upload held ("stream I SECONDS LOUD_SECONDS COMMITS" followed by "said I TEXT" for
// each line it committed, "upload SECONDS STRETCHES SPEAKERS", then "end"). Ends when stdin closes.
//
//   tolvarin-listen-bench-meeting-peer [LATENCY_MS]

#include "tests/peers/batch_stt_peer.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/peers/voice_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using tolvarin::peers::BatchSttPeer;
using tolvarin::peers::RealtimeSttPeer;

namespace {

using namespace tolvarin::peers::voice;

struct StreamCount {
    std::atomic<std::size_t> commits{0};
    std::mutex m;
    std::vector<std::string> said;  // the committed texts, in order
};

// One connection's voice detection, frame by frame over the audio it received.
RealtimeSttPeer::Script voice_detecting_script(std::shared_ptr<StreamCount> count, int latency_frames,
                                               std::size_t stream) {
    struct State {
        std::vector<std::int16_t> pending;
        std::size_t frame = 0;  // frames heard so far
        std::vector<std::pair<std::size_t, RealtimeSttPeer::Action>> due;  // answers and the frame they go at
        bool speaking = false, partial_sent = false;
        int voiced = 0, silent = 0;
        std::size_t turn = 0;
    };
    auto state = std::make_shared<State>();
    RealtimeSttPeer::Script script;
    script.respond = [state, count, latency_frames, stream](std::string_view target,
                                                    const RealtimeSttPeer::AudioMessage& message) {
        std::vector<RealtimeSttPeer::Action> answers;
        auto& s = *state;
        struct Later {
            State& s;
            int latency;
            void push_back(RealtimeSttPeer::Action a) { s.due.emplace_back(s.frame + latency, std::move(a)); }
        } out{s, latency_frames};
        const int quiet_end = silence_frames(target);
        auto commit = [&] {
            if (s.speaking && s.voiced >= kShortestUtterance) {
                ++s.turn;
                ++count->commits;
                // The words of every turn are nearly the same on both sides; the last one names the
                // stream and the turn, so that what was stored can be told from what was said.
                std::string text = fmt::format("Turn {} as heard by the service, s{}t{}.", s.turn, stream, s.turn);
                {
                    std::lock_guard lock(count->m);
                    count->said.push_back(text);
                }
                out.push_back(RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(text)));
            }
            s.speaking = s.partial_sent = false;
            s.voiced = s.silent = 0;
        };
        s.pending.insert(s.pending.end(), message.samples.begin(), message.samples.end());
        std::size_t at = 0;
        for (; at + kFrame <= s.pending.size(); at += kFrame, ++s.frame) {
            const bool voice = rms(s.pending.data() + at, kFrame) >= kVoiceRms;
            if (voice) {
                if (!s.speaking) s.speaking = true;
                ++s.voiced;
                s.silent = 0;
                if (!s.partial_sent && s.voiced >= kPartialAfter) {
                    s.partial_sent = true;
                    out.push_back(RealtimeSttPeer::Action::text(
                        RealtimeSttPeer::partial(fmt::format("Turn {} as", s.turn + 1))));
                }
            } else if (s.speaking && ++s.silent >= quiet_end) {
                commit();
            }
        }
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(at));
        if (message.commit) commit();
        // Answers due by now, in order; at the stream's end whatever is left.
        std::size_t sent = 0;
        for (; sent < s.due.size() && (s.due[sent].first <= s.frame || message.commit); ++sent)
            answers.push_back(std::move(s.due[sent].second));
        s.due.erase(s.due.begin(), s.due.begin() + static_cast<std::ptrdiff_t>(sent));
        return answers;
    };
    return script;
}

std::int16_t mu_law_decode(std::uint8_t byte) {
    byte = ~byte;
    const int sign = byte & 0x80, exponent = (byte >> 4) & 0x07, mantissa = byte & 0x0F;
    int magnitude = ((mantissa << 3) + 0x84) << exponent;
    magnitude -= 0x84;
    return static_cast<std::int16_t>(sign ? -magnitude : magnitude);
}

// The median pitch (Hz) of a stretch's voiced 40 ms frames, by normalised autocorrelation.
std::optional<double> median_pitch(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
    constexpr std::size_t kWindow = 640;
    constexpr int kMinLag = kRate / 400, kMaxLag = kRate / 60;
    std::vector<double> pitches;
    for (std::size_t s = from; s + kWindow <= to; s += kWindow) {
        const std::int16_t* f = x.data() + s;
        if (rms(f, int(kWindow)) < kVoiceRms) continue;
        double best = 0;
        int best_lag = 0;
        for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
            double c = 0, a = 0, b = 0;
            for (std::size_t i = 0; i + lag < kWindow; i += 2) {
                c += double(f[i]) * f[i + lag];
                a += double(f[i]) * f[i];
                b += double(f[i + lag]) * f[i + lag];
            }
            const double r = c / (std::sqrt(a * b) + 1e-9);
            if (r > best) best = r, best_lag = lag;
        }
        if (best > 0.5) pitches.push_back(double(kRate) / best_lag);
    }
    if (pitches.empty()) return std::nullopt;
    std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
    return pitches[pitches.size() / 2];
}

struct Heard {
    double seconds = 0;
    std::size_t stretches = 0, speakers = 0;
};

// Words of an uploaded meeting: each voiced stretch (voice with no gap of 600 ms) is one turn, its
// speaker the pitch cluster it falls in, its words spread over it.
std::vector<BatchSttPeer::Word> words_heard(const BatchSttPeer::Upload& upload, Heard& heard) {
    std::vector<std::int16_t> x;
    x.reserve(upload.samples);
    for (std::size_t i = 46; i < upload.file.size(); ++i) x.push_back(mu_law_decode(std::uint8_t(upload.file[i])));
    heard.seconds = double(x.size()) / kRate;
    struct Stretch {
        std::size_t from, to, voiced;
        std::optional<double> pitch;
    };
    std::vector<Stretch> stretches;
    constexpr std::size_t kJoin = 60;  // frames of silence inside one turn
    std::optional<Stretch> open;
    std::size_t quiet = 0;
    for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame) {
        if (rms(x.data() + at, kFrame) >= kVoiceRms) {
            if (!open) open = Stretch{at, at + kFrame, 0, std::nullopt};
            open->to = at + kFrame;
            ++open->voiced;
            quiet = 0;
        } else if (open && ++quiet >= kJoin) {
            if (open->voiced >= kShortestUtterance) stretches.push_back(*open);
            open.reset();
        }
    }
    if (open && open->voiced >= kShortestUtterance) stretches.push_back(*open);
    for (auto& s : stretches) s.pitch = median_pitch(x, s.from, s.to);

    // Two voices when the stretches' pitches fall apart by a clear gap: split at the widest one.
    std::vector<double> pitches;
    for (const auto& s : stretches)
        if (s.pitch) pitches.push_back(*s.pitch);
    std::sort(pitches.begin(), pitches.end());
    std::optional<double> split;
    double widest = 25.0;
    for (std::size_t i = 1; i < pitches.size(); ++i)
        if (pitches[i] - pitches[i - 1] > widest) widest = pitches[i] - pitches[i - 1], split = (pitches[i] + pitches[i - 1]) / 2;

    std::vector<BatchSttPeer::Word> words;
    std::optional<bool> last_high;
    std::vector<bool> order;  // speaker ids in order of first appearance, as the service gives them
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const auto& s = stretches[k];
        bool high = split && s.pitch ? *s.pitch > *split : last_high.value_or(false);
        last_high = high;
        if (std::find(order.begin(), order.end(), high) == order.end()) order.push_back(high);
        const std::string speaker = fmt::format("speaker_{}", std::find(order.begin(), order.end(), high) - order.begin());
        const double start = double(s.from) / kRate, end = double(s.to) / kRate;
        const int n = std::max(1, int(std::lround((end - start) / 0.35)));
        const double step = (end - start) / n;
        for (int i = 0; i < n; ++i) {
            if (i > 0) words.push_back({" ", start + i * step - 0.02, start + i * step, "spacing", speaker});
            words.push_back({fmt::format("w{}_{}", k, i), start + i * step, start + (i + 1) * step - 0.02, "word", speaker});
        }
    }
    heard.stretches = stretches.size();
    heard.speakers = order.size();
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    const int latency_frames = argc > 1 ? int(std::strtol(argv[1], nullptr, 10) / 10) : 0;
    RealtimeSttPeer realtime;
    std::vector<std::shared_ptr<StreamCount>> counts;
    std::vector<RealtimeSttPeer::Script> scripts;
    // Two streams and their reconnections.
    for (int i = 0; i < 32; ++i) {
        counts.push_back(std::make_shared<StreamCount>());
        scripts.push_back(voice_detecting_script(counts.back(), latency_frames, std::size_t(i)));
    }
    realtime.script(std::move(scripts));

    BatchSttPeer batch("sk_bench");
    std::mutex mutex;
    std::vector<Heard> uploads;
    batch.answer_with([&](const BatchSttPeer::Upload& upload) {
        Heard heard;
        auto words = words_heard(upload, heard);
        std::lock_guard lock(mutex);
        uploads.push_back(heard);
        return words;
    });
    std::printf("realtime %s\nbatch %s\n", realtime.url().c_str(), batch.origin().c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "report") continue;
        const auto connections = realtime.connections();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            std::size_t samples = 0, loud = 0;
            for (const auto& message : connections[i].audio) {
                samples += message.samples.size();
                for (std::size_t at = 0; at + kFrame <= message.samples.size(); at += kFrame)
                    if (rms(message.samples.data() + at, kFrame) >= kVoiceRms) loud += kFrame;
            }
            std::printf("stream %zu %.3f %.3f %zu\n", i, double(samples) / kRate, double(loud) / kRate,
                        i < counts.size() ? counts[i]->commits.load() : 0);
            if (i >= counts.size()) continue;
            std::lock_guard lock(counts[i]->m);
            for (const auto& text : counts[i]->said) std::printf("said %zu %s\n", i, text.c_str());
        }
        std::lock_guard lock(mutex);
        for (const auto& heard : uploads)
            std::printf("upload %.3f %zu %zu\n", heard.seconds, heard.stretches, heard.speakers);
        std::printf("end\n");
        std::fflush(stdout);
    }
    realtime.stop();
    return 0;
}
