#pragma once
// What the capture side saw while the microphone spoke: the near end's level before and after the
// echo canceller and the far end's level, in 20 ms bins on the capture clock. A microphone line
// whose level only follows the far end's, later by an echo path's delay and quieter by its
// coupling loss, is the other side heard again, whatever words the recognizer made of the
// canceller's residue.
//
//   EchoLevels levels;                                  // shared by the capture and transcript tasks
//   levels.note_near(frame_end, energy_in, energy_out, 160);
//   levels.note_far(frame_end, energy, 160);
//   auto fit = fit_far_end(levels.envelopes(heard_from, heard_until));
//   if (fit.echo) ...

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvarin::listen {

inline constexpr std::chrono::milliseconds kLevelBin{20};
// How long the far end's sound takes to come back through the microphone, at least and at most.
inline constexpr std::chrono::milliseconds kEchoPathMin{100};
inline constexpr std::chrono::milliseconds kEchoPathMax{600};
// Room around a line's heard span: the recognizer's clock runs a little behind the capture's.
inline constexpr std::chrono::milliseconds kSpanMargin{300};
// Levels kept: a line is judged within seconds of its speech.
inline constexpr std::chrono::seconds kEchoLevelsKept{60};

// Mean power per bin (sum of squares over samples); NaN where nothing was captured.
struct LevelEnvelopes {
    std::vector<float> near_in;   // microphone before the canceller
    std::vector<float> near_out;  // microphone after it: what the recognizer heard
    std::vector<float> far;       // the far end, as played to the canceller's render side
    // The line's bins: [first, last) of the vectors above. Bins before `first` hold the far end
    // the line may echo.
    std::size_t first = 0;
    std::size_t last = 0;
};

// How well the microphone's level is explained by the far end's at the best echo delay.
struct EchoFit {
    bool echo = false;
    // The microphone's loud bins are the near end's own sound: the far end was silent through
    // them, or their level follows the far end's at no echo delay. Words the two sides share
    // then do not make the line an echo.
    bool own_voice = false;
    bool evidence = false;        // enough of both sides known to judge at all
    int delay_ms = 0;
    float gain_db = 0;            // microphone against far end where both sound
    float correlation = 0;        // of the two level envelopes in dB
    float far_active = 0;         // share of the microphone's loud bins during which the far end spoke
    float unexplained = 0;        // share of the microphone's energy the far end does not account for
    float cancelled_db = 0;       // what the canceller took from the microphone's loud bins
};

// Whether the microphone's loud bins in [first, last) are the far end heard again: the far end
// spoke through them, the level envelopes match at one delay within the echo path, the
// microphone is quieter, and nearly none of its energy comes when the far end was quiet. Missing
// levels are no evidence: the line is kept. Levels known on the microphone's side that no echo
// path explains mark its own voice.
EchoFit fit_far_end(const LevelEnvelopes& levels);

class EchoLevels {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // One microphone frame of `samples` whose last sample was captured at `end`; energies are sums
    // of squares before and after the canceller.
    void note_near(TimePoint end, float energy_in, float energy_out, std::size_t samples);
    // Far-end samples whose last was captured at `end`.
    void note_far(TimePoint end, float energy, std::size_t samples);
    // The line heard from `from` to `until`, with the margins and the far end before it.
    LevelEnvelopes envelopes(TimePoint from, TimePoint until) const;

private:
    struct Bin {
        float near_in = 0, near_out = 0, far = 0;
        std::uint32_t near_n = 0, far_n = 0;
    };
    Bin* bin_at(std::int64_t index);

    mutable std::mutex m_;
    std::deque<Bin> bins_;
    std::int64_t base_ = 0;  // bin index of bins_.front()
};

}  // namespace tolvarin::listen
