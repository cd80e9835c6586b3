// The audio held while no connection is open, and the voice onsets that time its utterances.

#include "stt/config.hpp"

#include <cmath>

namespace tolvarin::stt {

void backlog_append(AudioBacklog& backlog, const std::vector<float>& samples) {
    auto& held = backlog.samples;
    held.insert(held.end(), samples.begin(), samples.end());
    if (held.size() <= kBacklogSamples) return;
    std::size_t cut = held.size() - kBacklogSamples;
    // Moved to the front in place: the storage is reused.
    std::move(held.begin() + static_cast<std::ptrdiff_t>(cut), held.end(), held.begin());
    held.resize(kBacklogSamples);
    backlog.skipped += cut;
}

bool note_block(VoiceOnsets& voice, runtime::TimePoint now, const std::vector<float>& block) {
    if (!is_loud(block)) {
        voice.quiet_samples += block.size();
        return false;
    }
    if (!voice.last_loud || voice.quiet_samples >= kOnsetQuietSamples) voice.onsets.push_back(now);
    voice.quiet_samples = 0;
    voice.last_loud = now;
    if (!voice.loud_since_commit) voice.loud_since_commit = now;
    return true;
}

void note_quiet(VoiceOnsets& voice, std::size_t samples) { voice.quiet_samples += samples; }

void note_pause(VoiceOnsets& voice) { voice.quiet_samples = kOnsetQuietSamples; }

std::optional<runtime::TimePoint> take_onset(VoiceOnsets& voice, runtime::TimePoint now, runtime::TimePoint opened) {
    while (!voice.onsets.empty() && now - voice.onsets.front() > kOnsetKept) voice.onsets.pop_front();
    if (voice.onsets.empty()) return std::nullopt;
    if (voice.onsets.front() < opened) {
        runtime::TimePoint held = voice.onsets.front();
        voice.onsets.pop_front();
        return held;
    }
    runtime::TimePoint latest = voice.onsets.back();
    voice.onsets.clear();
    return latest;
}

float block_rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    // The mean is taken back to float so a block of constant 0.01 measures exactly 0.01.
    return std::sqrt(static_cast<float>(sum / static_cast<double>(samples.size())));
}

}  // namespace tolvarin::stt
