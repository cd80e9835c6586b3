// The microphone's level against the far end's: is a line the other side heard again?

#include "listen/echo_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvarin::listen {
namespace {

constexpr std::int64_t kSampleRate = 16'000;
constexpr std::int64_t kBinNs = std::chrono::nanoseconds(kLevelBin).count();
constexpr std::size_t kKeptBins = std::chrono::milliseconds(kEchoLevelsKept) / kLevelBin;
constexpr std::size_t kMinDelayBins = kEchoPathMin / kLevelBin;
constexpr std::size_t kMaxDelayBins = kEchoPathMax / kLevelBin;
// The far end before a line: the longest echo path and one bin of smearing on either side.
constexpr std::size_t kHistoryBins = kMaxDelayBins + 1;

// Quieter than about -50 dBFS is no speech on either side.
constexpr float kQuietPower = 1e-5f;
// A side's bin sounds when it is within 30 dB of that side's loudest.
constexpr float kActiveBelowPeak = 1e-3f;
// Envelopes are compared in dB down to 40 dB below each side's peak: silence is the floor.
constexpr float kFloorBelowPeak = 1e-4f;
// A line needs this much loud audio to be judged (200 ms).
constexpr std::size_t kMinActiveBins = 10;
// Share of a span whose levels must be known.
constexpr float kKnownShare = 0.9f;

// The verdict's bounds, each on the side of keeping a line.
constexpr float kMinCorrelation = 0.8f;
constexpr float kMinFarActive = 0.8f;
constexpr float kMaxGainDb = -3.0f;       // an echo comes back quieter
constexpr float kMaxUnexplained = 0.15f;
constexpr float kExplainedMargin = 1.0f;  // 6 dB over the echo's expected power is the user's own
// Below this, the level envelopes do not match at any echo delay: two voices, not one heard twice.
// Speech that only sounded on both sides at once stays below about 0.45; an echo is well above 0.8.
constexpr float kMaxOwnVoiceCorrelation = 0.6f;

float db(float power) { return 10.0f * std::log10(power); }

bool known(float v) { return !std::isnan(v); }

std::int64_t bin_index(std::chrono::steady_clock::time_point t) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns >= 0 ? ns / kBinNs : (ns - kBinNs + 1) / kBinNs;
}

std::chrono::nanoseconds samples_time(std::size_t samples) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / kSampleRate);
}

float pearson(const std::vector<float>& x, const std::vector<float>& y) {
    const std::size_t n = x.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    if (sxx <= 0 || syy <= 0) return 0;  // a flat side (silence) follows nothing
    return static_cast<float>(sxy / std::sqrt(sxx * syy));
}

float median(std::vector<float> v) {
    if (v.empty()) return 0;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

EchoFit fit_far_end(const LevelEnvelopes& lv) {
    EchoFit fit;
    const std::size_t n = lv.near_in.size();
    if (lv.far.size() != n || lv.last > n || lv.first >= lv.last || lv.first < kHistoryBins) return fit;
    const std::size_t span = lv.last - lv.first;

    float near_peak = 0;
    std::size_t near_known = 0;
    for (std::size_t i = lv.first; i < lv.last; ++i) {
        if (!known(lv.near_in[i])) continue;
        ++near_known;
        near_peak = std::max(near_peak, lv.near_in[i]);
    }
    if (float(near_known) < kKnownShare * float(span)) return fit;
    const float near_active = std::max(kQuietPower, near_peak * kActiveBelowPeak);
    std::vector<std::size_t> active;
    for (std::size_t i = lv.first; i < lv.last; ++i)
        if (known(lv.near_in[i]) && lv.near_in[i] >= near_active) active.push_back(i);
    if (active.size() < kMinActiveBins) return fit;

    float far_peak = 0;
    std::size_t far_known = 0;
    for (std::size_t i = lv.first - kHistoryBins; i < lv.last; ++i) {
        if (!known(lv.far[i])) continue;
        ++far_known;
        far_peak = std::max(far_peak, lv.far[i]);
    }
    if (far_peak < kQuietPower) {
        // The far end was silent: nothing to echo. Only silence heard says so, not a gap in its capture.
        fit.own_voice = float(far_known) >= kKnownShare * float(lv.last - (lv.first - kHistoryBins));
        return fit;
    }
    const float far_active = std::max(kQuietPower, far_peak * kActiveBelowPeak);
    const float near_floor = near_peak * kFloorBelowPeak;
    const float far_floor = far_peak * kFloorBelowPeak;

    // The delay at which the two envelopes match best.
    std::optional<std::size_t> best;
    float best_r = -1;
    std::vector<float> x, y;
    for (std::size_t d = kMinDelayBins; d <= kMaxDelayBins; ++d) {
        x.clear();
        y.clear();
        for (std::size_t i = lv.first; i < lv.last; ++i) {
            const float near = lv.near_in[i], far = lv.far[i - d];
            if (!known(near) || !known(far)) continue;
            x.push_back(db(std::max(near, near_floor)));
            y.push_back(db(std::max(far, far_floor)));
        }
        if (float(x.size()) < kKnownShare * float(span)) continue;
        const float r = pearson(x, y);
        if (!best || r > best_r) {
            best = d;
            best_r = r;
        }
    }
    if (!best) return fit;
    const std::size_t d = *best;
    fit.evidence = true;
    fit.delay_ms = static_cast<int>(d * kLevelBin.count());
    fit.correlation = best_r;

    // The echo path smears by a bin either way: the far end's loudest neighbour explains a bin.
    auto far_near = [&](std::size_t i) {
        float v = 0;
        for (std::size_t j = i - d - 1; j <= i - d + 1 && j < n; ++j)
            if (known(lv.far[j])) v = std::max(v, lv.far[j]);
        return v;
    };
    std::vector<float> gains;
    std::size_t during_far = 0;
    for (std::size_t i : active) {
        if (far_near(i) < far_active) continue;
        ++during_far;
        if (known(lv.far[i - d]) && lv.far[i - d] > 0) gains.push_back(db(lv.near_in[i]) - db(lv.far[i - d]));
    }
    fit.far_active = float(during_far) / float(active.size());
    fit.gain_db = median(std::move(gains));
    const float gain = std::pow(10.0f, fit.gain_db / 10.0f);
    double total = 0, unexplained = 0, out = 0;
    for (std::size_t i : active) {
        const float near = lv.near_in[i];
        total += near;
        if (i < lv.near_out.size() && known(lv.near_out[i])) out += lv.near_out[i];
        unexplained += std::max(0.0f, near - kExplainedMargin * gain * far_near(i));
    }
    fit.unexplained = total > 0 ? static_cast<float>(unexplained / total) : 1.0f;
    if (total > 0 && out > 0) fit.cancelled_db = -db(static_cast<float>(out / total));
    fit.own_voice = fit.correlation < kMaxOwnVoiceCorrelation;
    fit.echo = fit.correlation >= kMinCorrelation && fit.far_active >= kMinFarActive && fit.gain_db <= kMaxGainDb &&
               fit.unexplained <= kMaxUnexplained;
    return fit;
}

EchoLevels::Bin* EchoLevels::bin_at(std::int64_t index) {
    if (bins_.empty() || index >= base_ + static_cast<std::int64_t>(bins_.size()) + std::int64_t(kKeptBins) ||
        index < base_ - std::int64_t(kKeptBins)) {
        // The first level, or one after a long gap (a pause): start afresh.
        bins_.clear();
        base_ = index;
    }
    if (index < base_) return nullptr;  // older than what is kept
    while (index >= base_ + static_cast<std::int64_t>(bins_.size())) bins_.emplace_back();
    while (bins_.size() > kKeptBins) {
        bins_.pop_front();
        ++base_;
    }
    if (index < base_) return nullptr;
    return &bins_[static_cast<std::size_t>(index - base_)];
}

void EchoLevels::note_near(TimePoint end, float energy_in, float energy_out, std::size_t samples) {
    if (samples == 0) return;
    std::lock_guard guard(m_);
    Bin* bin = bin_at(bin_index(end - samples_time(samples) / 2));
    if (!bin) return;
    bin->near_in += energy_in;
    bin->near_out += energy_out;
    bin->near_n += static_cast<std::uint32_t>(samples);
}

void EchoLevels::note_far(TimePoint end, float energy, std::size_t samples) {
    if (samples == 0) return;
    std::lock_guard guard(m_);
    Bin* bin = bin_at(bin_index(end - samples_time(samples) / 2));
    if (!bin) return;
    bin->far += energy;
    bin->far_n += static_cast<std::uint32_t>(samples);
}

LevelEnvelopes EchoLevels::envelopes(TimePoint from, TimePoint until) const {
    const std::int64_t first = bin_index(from - kSpanMargin);
    const std::int64_t last = bin_index(std::max(from, until) + kSpanMargin) + 1;
    const std::int64_t start = first - static_cast<std::int64_t>(kHistoryBins);
    LevelEnvelopes out;
    out.first = kHistoryBins;
    out.last = static_cast<std::size_t>(last - start);
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    out.near_in.assign(out.last, nan);
    out.near_out.assign(out.last, nan);
    out.far.assign(out.last, nan);
    std::lock_guard guard(m_);
    for (std::int64_t index = start; index < last; ++index) {
        if (index < base_ || index >= base_ + static_cast<std::int64_t>(bins_.size())) continue;
        const Bin& bin = bins_[static_cast<std::size_t>(index - base_)];
        const auto at = static_cast<std::size_t>(index - start);
        if (bin.near_n > 0) {
            out.near_in[at] = bin.near_in / float(bin.near_n);
            out.near_out[at] = bin.near_out / float(bin.near_n);
        }
        if (bin.far_n > 0) out.far[at] = bin.far / float(bin.far_n);
    }
    return out;
}

}  // namespace tolvarin::listen
