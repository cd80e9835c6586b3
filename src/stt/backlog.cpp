// The audio held while no connection is open.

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

float block_rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    // The mean is taken back to float so a block of constant 0.01 measures exactly 0.01.
    return std::sqrt(static_cast<float>(sum / static_cast<double>(samples.size())));
}

}  // namespace tolvarin::stt
