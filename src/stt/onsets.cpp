// Utterance onsets of a stream, placed on the audio's capture time.

#include "stt/onsets.hpp"

#include "stt/config.hpp"

#include <algorithm>
#include <cmath>

namespace tolvarin::stt {
namespace {

using runtime::TimePoint;

// The assertion keeps the division exact, so long streams gather no rounding error: at 16'000 Hz a
// sample lasts 62'500 ns.
runtime::Duration audio_time(std::uint64_t samples) {
    static_assert(1'000'000'000 % audio::SAMPLE_RATE == 0);
    return std::chrono::duration_cast<runtime::Duration>(
        std::chrono::nanoseconds(samples * (1'000'000'000 / audio::SAMPLE_RATE)));
}

// When each kept block's last sample was captured: its place in the audio from the earliest
// origin (arrival less the audio before it) that it or any later block shows.
std::vector<TimePoint> capture_ends(const VoiceOnsets& voice) {
    std::vector<TimePoint> ends(voice.blocks.size());
    std::optional<TimePoint> origin;
    // Goes from the newest block back, so that a late arrival is corrected by later ones. If
    // blocks ending at samples 1'600 and 3'200 arrive at 0.25 s and 0.30 s, their origins are 0.15
    // s and 0.10 s; the earlier wins and the first block ends at 0.20 s.
    for (std::size_t i = voice.blocks.size(); i-- > 0;) {
        const auto& block = voice.blocks[i];
        const TimePoint own = block.arrived - audio_time(block.end);
        if (!origin || own < *origin) origin = own;
        ends[i] = *origin + audio_time(block.end);
    }
    return ends;
}

struct Onset {
    std::size_t index;
    TimePoint at;
};

// The onsets not yet consumed, oldest first.
std::vector<Onset> open_onsets(const VoiceOnsets& voice, const std::vector<TimePoint>& ends) {
    std::vector<Onset> out;
    // Starts from the last voiced block already dropped, so that speech running on across the
    // trimmed edge does not look like a new onset.
    std::optional<TimePoint> previous = voice.dropped_loud_end;
    for (std::size_t i = 0; i < voice.blocks.size(); ++i) {
        const auto& block = voice.blocks[i];
        if (block.after_break) previous.reset();
        if (!block.voiced) continue;
        const TimePoint start = ends[i] - audio_time(block.samples);
        const bool onset = !previous || start - *previous >= kOnsetQuiet;
        previous = ends[i];
        // Consumed blocks are left out only here, after they have updated previous; otherwise the
        // speech following a taken onset would count as a new one.
        if (onset && block.end > voice.consumed) out.push_back({i, start});
    }
    return out;
}

// The quietest block that arrived between kFloorWindow and kFloorSettle before `now`; 0 before any.
float noise_floor(const VoiceOnsets& voice, TimePoint now) {
    // The entries are in order of arrival, so the first one that is too recent ends the search.
    std::optional<float> floor;
    for (const auto& [arrived, rms] : voice.floor_window) {
        if (now - arrived < kFloorSettle) break;
        if (!floor || rms < *floor) floor = rms;
    }
    return floor.value_or(0.0f);
}

}  // namespace

// Returns loudness alone, while the stored voiced flag also asks for a distance from the noise
// floor; the onset functions use only the latter.
bool note_block(VoiceOnsets& voice, TimePoint arrived, const std::vector<float>& block) {
    while (!voice.blocks.empty() && arrived - voice.blocks.front().arrived > kOnsetKept) {
        const auto& dropped = voice.blocks.front();
        // The break comes before the block's own audio, so it clears the old end first, and a
        // voiced block then sets its own.
        if (dropped.after_break) voice.dropped_loud_end.reset();
        if (dropped.voiced) voice.dropped_loud_end = dropped.arrived;
        voice.blocks.pop_front();
    }
    const float rms = block_rms(block);
    const bool loud = rms >= kVoiceRms;  // NaN is quiet
    while (!voice.floor_window.empty() && arrived - voice.floor_window.front().first > kFloorWindow)
        voice.floor_window.pop_front();
    const bool voiced = loud && rms >= kAboveFloor * noise_floor(voice, arrived);
    // A NaN taken as the first floor would stay, since no comparison with it is true, and no block
    // would count as voiced.
    if (!block.empty() && !std::isnan(rms)) voice.floor_window.emplace_back(arrived, rms);
    voice.position += block.size();
    voice.blocks.push_back({voice.position, static_cast<std::uint32_t>(block.size()), arrived, loud, voiced,
                            std::exchange(voice.break_pending, false)});
    return loud;
}

void note_break(VoiceOnsets& voice) { voice.break_pending = true; }

void note_connection(VoiceOnsets& voice, std::uint64_t held) {
    // The connection's audio begins with the held samples: position 48'000 with 8'000 held gives
    // 40'000. The minimum keeps the unsigned difference from wrapping.
    const std::uint64_t first = voice.position - std::min(held, voice.position);
    voice.connection_first = first;
    voice.fillers.clear();
    voice.filler_total = 0;
    // Onsets and commits never move backwards, so audio already consumed is not offered again when
    // it is held for a new connection.
    voice.consumed = std::max(voice.consumed, first);
    voice.since_commit = std::max(voice.since_commit, first);
    auto after = std::find_if(voice.blocks.begin(), voice.blocks.end(),
                              [&](const VoiceOnsets::Block& block) { return block.end > first; });
    if (after == voice.blocks.end()) voice.break_pending = true;
    else after->after_break = true;
}

void note_commit(VoiceOnsets& voice) { voice.since_commit = voice.position; }

void note_filler(VoiceOnsets& voice, std::uint64_t samples) {
    if (samples == 0) return;
    // Counted on the connection's own time line: its audio so far plus the silence sent earlier.
    const std::uint64_t at = voice.position - std::min(voice.position, voice.connection_first) + voice.filler_total;
    voice.fillers.emplace_back(at, samples);
    voice.filler_total += samples;
}

std::optional<TimePoint> connection_time(const VoiceOnsets& voice, double seconds) {
    // Written as a negation so that NaN is refused as well.
    if (!(seconds >= 0) || voice.blocks.empty()) return std::nullopt;
    const double samples = std::round(seconds * audio::SAMPLE_RATE);
    if (samples > 1e15) return std::nullopt;
    // The place in the stream: the connection's audio less the silence it sent before it.
    std::uint64_t at = static_cast<std::uint64_t>(samples);
    // With the connection starting at 40'000 and a filler of 8'000 at 16'000, place 26'000 skips
    // 8'000 and gives 58'000. Place 20'000 lies inside the filler, skips 4'000 and gives 56'000,
    // where the silence began.
    std::uint64_t skipped = 0;
    for (const auto& [filler_at, length] : voice.fillers) {
        if (at < filler_at) break;
        skipped += std::min(length, at - filler_at);
    }
    const std::uint64_t position = voice.connection_first + (at - skipped);
    const auto ends = capture_ends(voice);
    for (std::size_t i = 0; i < voice.blocks.size(); ++i) {
        const auto& block = voice.blocks[i];
        if (position > block.end) continue;
        // A place before the oldest kept block has no known time.
        if (position + block.samples < block.end) return i == 0 ? std::nullopt : std::optional(ends[i - 1]);
        return ends[i] - audio_time(block.end - position);
    }
    return ends.back();  // past the audio noted so far: its end
}

std::optional<TimePoint> take_onset(VoiceOnsets& voice, TimePoint opened) {
    const auto ends = capture_ends(voice);
    const auto onsets = open_onsets(voice, ends);
    if (onsets.empty()) return std::nullopt;
    // An onset from before the connection opened is taken first, as its audio was waiting;
    // otherwise the newest one counts. Consuming up to its block also gives up the older ones.
    const Onset& taken = voice.blocks[onsets.front().index].arrived < opened ? onsets.front() : onsets.back();
    voice.consumed = voice.blocks[taken.index].end;
    return taken.at;
}

std::optional<TimePoint> loud_since_commit(const VoiceOnsets& voice) {
    const auto ends = capture_ends(voice);
    for (std::size_t i = 0; i < voice.blocks.size(); ++i) {
        const auto& block = voice.blocks[i];
        // A block that only partly lies after the commit counts, and its start may be before it.
        if (block.voiced && block.end > voice.since_commit) return ends[i] - audio_time(block.samples);
    }
    return std::nullopt;
}

std::optional<TimePoint> last_loud(const VoiceOnsets& voice) {
    const auto ends = capture_ends(voice);
    for (std::size_t i = voice.blocks.size(); i-- > 0;)
        if (voice.blocks[i].voiced) return ends[i];
    return voice.dropped_loud_end;
}

}  // namespace tolvarin::stt
