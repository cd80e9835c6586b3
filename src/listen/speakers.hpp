#pragma once
// Speaker labels: after a meeting the other side's audio goes once more to a batch recognition
// service that tells voices apart, and each of that session's lines of the other side gets a
// speaker number (Speaker 1, 2, 3 in the pages).

#include "core/error.hpp"
#include "listen/duplex.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::shell {
class EventSink;
}

namespace tolvarin::listen {

inline constexpr const char* kSpeakersEvent = "meeting:speakers";
inline constexpr std::string_view kBatchPath = "/v1/speech-to-text";
inline constexpr std::chrono::seconds kBatchTimeout{600};
inline constexpr std::size_t kMaxBatchAnswerBytes = 64 * 1024 * 1024;

struct DiarizedWord {
    double time = 0;  // seconds from the file's start: the word's midpoint
    std::string speaker_id;
    bool operator==(const DiarizedWord&) const = default;
};

// The mu-law bytes as a WAV file (46-byte header, G.711 mu-law, 16 kHz mono), in memory.
std::string write_wav_header(std::span<const std::uint8_t> mu_law);

// The kept words of a batch answer ({"words": [...]}); a JSON error for a malformed one.
Result<std::vector<DiarizedWord>> read_diarized_words(std::string_view body);

// One multipart POST of the WAV file; `key` goes as xi-api-key when given.
Result<std::vector<DiarizedWord>> diarize_meeting(std::string wav, const std::string& url,
                                                  const std::optional<std::string>& key);

// The line of each word on the wall clock, and the lines' speaker numbers: (line id, number)
// pairs, none when fewer than two speakers won a line. `kept` counts the lines considered. A
// line's speech began at `session_start` + its offset − `offset_base` (the session's first offset).
struct SpeakerNumbers {
    std::vector<std::pair<std::string, std::int64_t>> numbers;
    std::size_t kept = 0;
};
std::int64_t word_wall_ms(double time, const std::vector<MeetingAudioBuffer::Anchor>& anchors);
SpeakerNumbers assign_speakers(const std::vector<DiarizedWord>& words,
                               const std::vector<MeetingAudioBuffer::Anchor>& anchors,
                               const std::vector<db::TranscriptLine>& lines, std::int64_t session_start,
                               std::int64_t offset_base = 0);

// The whole step (blocking: keyring, token, upload, database). Errors carry no token or key.
struct ListenEnv;
Status label_speakers(const ListenEnv& env, const std::string& conversation_id, MeetingAudioBuffer::Contents audio,
                      std::int64_t session_start, std::int64_t offset_base = 0);

// `meeting:speakers` with the conversation id as a JSON string, to every window.
void emit_speakers(shell::EventSink& events, const std::string& conversation_id);

}  // namespace tolvarin::listen
