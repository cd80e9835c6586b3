/*
 * Lets a test watch live audio: a background thread moves each received chunk into a list, and the
 * test waits on that list or copies it, both sides sharing one mutex. The thread starts with the
 * Collector and ends when the channel closes or the destructor cancels it. The free functions then
 * judge copied arrivals by loudness, source and pitch.
 */
#pragma once
// Drains a capture channel on a thread of its own and keeps what arrived, with arrival times.

#include "audio/resample.hpp"
#include "tests/support/basics.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvarin::audio::testing {

// Silence and an empty list both give 0; {0.3, -0.4} gives sqrt(0.25 / 2), about 0.35.
inline float rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

struct Arrival {
    AudioChunk chunk;
    std::chrono::steady_clock::time_point at;
};

class Collector {
public:
    explicit Collector(runtime::Receiver<AudioChunk> chunks)
        : chunks_(std::move(chunks)), thread_([this] { run(); }) {}
    ~Collector() {
        // Cancelling must come first: it ends a recv that is still waiting, which join would
        // otherwise wait for.
        stop_.cancel();
        thread_.join();
    }

    // Waits (real time, generous bound) until `done` holds for what arrived so far.
    bool wait_until(const std::function<bool(const std::vector<Arrival>&)>& done,
                    std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // done runs with the mutex held, so it must use its argument and not call arrivals(),
        // count() or closed(). False means the bound passed first.
        return changed_.wait_for(lock, bound, [&] { return done(arrivals_); });
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The first loud stretch: chunks of `source` whose RMS is above `level`.
    static bool heard(const std::vector<Arrival>& arrivals, AudioSource source, float level, std::size_t from = 0) {
        // A `from` past the end finds nothing.
        for (std::size_t i = from; i < arrivals.size(); ++i)
            if (arrivals[i].chunk.source == source && rms(arrivals[i].chunk.samples) > level) return true;
        return false;
    }

private:
    void run() {
        for (;;) {
            // Received outside the lock, so readers are not held up while the channel is quiet.
            auto chunk = chunks_.recv(stop_);
            std::lock_guard lock(mutex_);
            if (!chunk.ok()) {
                closed_ = chunk.closed();
                changed_.notify_all();
                if (chunk.closed() || chunk.cancelled()) return;
                // Errors other than closing or cancelling are skipped, and reading goes on.
                continue;
            }
            arrivals_.push_back({std::move(*chunk), std::chrono::steady_clock::now()});
            changed_.notify_all();
        }
    }

    runtime::Receiver<AudioChunk> chunks_;
    runtime::CancelToken stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    bool closed_ = false;
    // Declared last so that it starts after the members run() uses are built.
    std::thread thread_;
};

using test_support::eventually;

// Samples of one source, concatenated.
inline std::vector<float> samples_of(const std::vector<Arrival>& arrivals, AudioSource source, std::size_t from = 0) {
    std::vector<float> out;
    for (std::size_t i = from; i < arrivals.size(); ++i)
        if (arrivals[i].chunk.source == source)
            out.insert(out.end(), arrivals[i].chunk.samples.begin(), arrivals[i].chunk.samples.end());
    return out;
}

// The frequency of the loudest 100 ms of a 16 kHz signal, by counting zero crossings.
inline double tone_frequency(const std::vector<float>& samples) {
    const std::size_t window = 1600;
    if (samples.size() < window) return 0;
    std::size_t best = 0;
    float best_rms = 0;
    // Windows overlap, starting every 400 samples (25 ms).
    for (std::size_t at = 0; at + window <= samples.size(); at += window / 4) {
        float level = rms(std::vector<float>(samples.begin() + at, samples.begin() + at + window));
        if (level > best_rms) {
            best_rms = level;
            best = at;
        }
    }
    int crossings = 0;
    for (std::size_t i = best + 1; i < best + window; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    // A cycle crosses zero twice: 88 crossings are 44 cycles in 0.1 s, so 440 Hz. One crossing
    // more or less shifts the result by 5 Hz.
    return crossings / 2.0 / 0.1;
}

}  // namespace tolvarin::audio::testing
