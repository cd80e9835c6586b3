#pragma once
// Where each utterance of a stream began, on the stream's own clock.
//
// A loud block after at least a second of quiet (the service's own end-of-utterance silence)
// starts an utterance. Quiet is measured on the audio's capture time, not on when a block reached
// the stream: a block's capture time is read from the blocks after it. Audio arrives at most as
// early as it was captured, so the least delay of any later block of the same run bounds the
// delay of an earlier one:
//   - a busy machine holds the audio back and then hands it over at once: the burst's last blocks
//     arrive on time, so its first ones are placed back where they were captured and the speech
//     that went on through the stall is no pause;
//   - a sound server that delivers nothing while nothing plays (or a pause, or audio the stream
//     dropped) leaves a gap in the audio that no later block closes: that gap is quiet.
// Blocks are noted when they arrive, also while they wait in the backlog, so speech recognised
// after an outage is placed when it was heard.

#include "runtime/cancel.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tolvarin::stt {

struct VoiceOnsets {
    struct Block {
        std::uint64_t end = 0;  // in samples of the stream's audio, counted from its start
        std::uint32_t samples = 0;
        runtime::TimePoint arrived{};
        bool loud = false;
        bool after_break = false;  // the stream's utterance ended before this block, whatever came before
    };
    std::deque<Block> blocks;  // the last kOnsetKept, oldest first
    std::uint64_t position = 0;  // samples noted so far
    // Onsets at or before this sample belong to an utterance already answered, or to audio a
    // connection that is gone heard and never answered.
    std::uint64_t consumed = 0;
    std::uint64_t since_commit = 0;  // where the audio after the last committed text begins
    bool break_pending = false;
    // The last loud block's capture end among those let go.
    std::optional<runtime::TimePoint> dropped_loud_end;
};
inline constexpr std::chrono::milliseconds kOnsetQuiet{1000};
// Onsets older than the backlog can hold belong to no utterance the service can still answer.
inline constexpr std::chrono::milliseconds kOnsetKept{60'000};

// A block that reached the stream at `arrived`: loud (at or above kVoiceRms) it may begin an
// utterance. Whether it was loud.
bool note_block(VoiceOnsets& voice, runtime::TimePoint arrived, const std::vector<float>& block);
// The service heard nothing for a while (a pause): what follows is an utterance of its own.
void note_break(VoiceOnsets& voice);
// A connection opened, to which the last `held` samples go first (the backlog): audio before them
// was heard by a connection that is gone, and the new one's first speech begins an utterance.
void note_connection(VoiceOnsets& voice, std::uint64_t held);
// The service committed a text: the next utterance begins with the next loud block.
void note_commit(VoiceOnsets& voice);
// The onset (the capture time of the beginning of its first loud block) of the utterance whose
// first text just arrived on a connection opened at `opened`: speech held from before the
// connection is answered in order, so the oldest held onset; else the latest, and older ones (a
// noise that no text followed) are let go.
std::optional<runtime::TimePoint> take_onset(VoiceOnsets& voice, runtime::TimePoint opened);
// The capture time of the beginning of the first loud block since the last committed text: where
// an utterance began that followed the previous one without a pause.
std::optional<runtime::TimePoint> loud_since_commit(const VoiceOnsets& voice);
// The capture time of the end of the last loud block.
std::optional<runtime::TimePoint> last_loud(const VoiceOnsets& voice);

}  // namespace tolvarin::stt
