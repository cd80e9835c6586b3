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
//
// Loud, for an onset, is loud against the stream's own noise floor: a call whose audio never falls
// quiet (a fan, mains hum, a music bed) still has utterances that begin.
//
// A connection's audio is the stream's from where it opened, with the silence it sent to keep the
// connection while no audio came: a place in it (a word's start, as the service times it) maps
// back to when that audio was captured.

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
        bool loud = false;   // at or above kVoiceRms
        bool voiced = false; // loud and well above the stream's noise floor: speech may begin here
        bool after_break = false;  // the stream's utterance ended before this block, whatever came before
    };
    std::deque<Block> blocks;  // the last kOnsetKept, oldest first
    std::uint64_t position = 0;  // samples noted so far
    // Onsets at or before this sample belong to an utterance already answered, or to audio a
    // connection that is gone heard and never answered.
    std::uint64_t consumed = 0;
    std::uint64_t since_commit = 0;  // where the audio after the last committed text begins
    bool break_pending = false;
    // The last voiced block's capture end among those let go.
    std::optional<runtime::TimePoint> dropped_loud_end;
    // The recent blocks' levels: (arrival, RMS), oldest first.
    std::deque<std::pair<runtime::TimePoint, float>> floor_window;
    // The current connection: the stream position its first sample had, and the silence it sent
    // that the stream never heard (its place in the connection's audio, its length).
    std::uint64_t connection_first = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fillers;
    std::uint64_t filler_total = 0;
};
inline constexpr std::chrono::milliseconds kOnsetQuiet{1000};
// Onsets older than the backlog can hold belong to no utterance the service can still answer.
inline constexpr std::chrono::milliseconds kOnsetKept{60'000};
// The noise floor is the quietest block of this long, leaving out the last kFloorSettle (a sound
// is a floor once it went on that long; speech has its pauses); speech stands this far above it
// (10 dB).
inline constexpr std::chrono::milliseconds kFloorWindow{8'000};
inline constexpr std::chrono::milliseconds kFloorSettle{2'000};
inline constexpr float kAboveFloor = 3.16f;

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
// The connection sent `samples` of silence that no block held (to keep it open).
void note_filler(VoiceOnsets& voice, std::uint64_t samples);
// When the audio `seconds` into the current connection's audio was captured; none when that
// audio is no longer (or not yet) kept.
std::optional<runtime::TimePoint> connection_time(const VoiceOnsets& voice, double seconds);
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
