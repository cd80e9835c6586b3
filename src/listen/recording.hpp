#pragma once
// The meeting recording: one mono track in which the microphone and the other side are added
// together, written while the session runs as `{id}.wav.part` in the recordings folder and
// converted to `{id}.m4a` (AAC) when the meeting is finished. A conversation that already has a
// recording continues it. Recovery converts what a crash left behind and removes the files of
// deleted meetings.
//
// An id whose recording is open in this process (running, parked, finishing) is claimed: recovery
// leaves its files alone, and a new recording of the same id waits until the claim is released.

#include "audio/source.hpp"
#include "core/error.hpp"
#include "platform/audio_converter.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvarin::db {
class Db;
}
namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::runtime {
class Runtime;
}

namespace tolvarin::listen {

using audio::AudioSource;

inline constexpr const char* kRecordingLogTarget = "tolvarin_lib::listen::recording";
inline constexpr const char* kRecordingsFolder = "recordings";
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kWriteBuffer = 8192;
inline constexpr std::int64_t kRate = 16'000;
inline constexpr std::int64_t kJoinSamples = 4'000;      // 250 ms: pieces of one source join
inline constexpr std::int64_t kGapSamples = 16'000;      // silence longer than 1 s is not kept
inline constexpr std::int64_t kLagSamples = 80'000;      // 5 s behind the leading source
inline constexpr std::int64_t kSafetySamples = 16'000;   // what stays unwritten behind the slowest

// The 44-byte header of 16-bit mono PCM at 16 kHz with this data size.
std::array<std::uint8_t, kWavHeaderBytes> pcm_wav_header(std::uint32_t data_bytes);

// The folder "recordings" beside the settings file (without settings: in the application data
// directory).
Result<std::filesystem::path> recordings_folder(const settings::SettingsStore* settings);

// An id in use by a recording of this process; released when destroyed.
class RecordingClaim {
public:
    RecordingClaim() = default;
    // Waits until no other claim holds the id.
    static RecordingClaim acquire(const std::string& id);
    // None when the id is in use.
    static std::optional<RecordingClaim> try_acquire(const std::string& id);
    static bool in_use(const std::string& id);

    RecordingClaim(RecordingClaim&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
    RecordingClaim& operator=(RecordingClaim&& other) noexcept;
    RecordingClaim(const RecordingClaim&) = delete;
    RecordingClaim& operator=(const RecordingClaim&) = delete;
    ~RecordingClaim() { release(); }

private:
    explicit RecordingClaim(std::string id) : id_(std::move(id)) {}
    void release();
    std::optional<std::string> id_;
};

// A file written through an 8 KiB buffer; created 0600.
class BufferedFile {
public:
    BufferedFile() = default;
    static Result<BufferedFile> create(const std::filesystem::path& path);
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    ~BufferedFile();

    Status write(std::span<const std::uint8_t> bytes);
    Status flush();
    // Flushes and closes; later writes fail.
    Status close();
    // Drops everything past `size` (after what is buffered was written).
    Status truncate(std::uint64_t size);

private:
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

struct Recorder {
    std::optional<std::int64_t> mic_cursor;
    std::optional<std::int64_t> system_cursor;
    std::optional<std::int64_t> origin;
    // Track positions from `flushed` on: mix[mix_head..] holds them.
    std::vector<float> mix;
    std::size_t mix_head = 0;
    std::int64_t flushed = 0;
    std::filesystem::path folder;
    std::string id;
    std::shared_ptr<const platform::AudioConverter> converter;
    BufferedFile writer;
    RecordingClaim claim;

    std::size_t pending() const { return mix.size() - mix_head; }
};

struct FinishedRecording {
    std::filesystem::path path;
    std::int64_t duration_ms = 0;
    std::uint64_t bytes = 0;
};

// Opens `{id}.wav.part` with a placeholder header, continuing an existing `{id}.m4a`. A part
// left by a crash is converted first (its failure is the result, and the part stays).
Result<Recorder> open_recording(const std::filesystem::path& folder, const std::string& id,
                                std::shared_ptr<const platform::AudioConverter> converter);
// Places n samples of one source that ended at wall-clock `wall_ms` and writes what is safe.
void recorder_mix(Recorder& recorder, AudioSource source, std::span<const float> samples, std::int64_t wall_ms);
// Writes the rest, completes the file and converts it. Files stay as they are on failure.
Result<FinishedRecording> finish_recording(Recorder recorder);
Result<FinishedRecording> convert_recording_to_m4a(const std::filesystem::path& folder, const std::string& id,
                                                   const platform::AudioConverter& converter);

// The session's recorder behind its lock: the capture task places, stop takes it out.
struct RecorderSlot {
    std::mutex m;
    std::optional<Recorder> recorder;
};
void record_chunk(RecorderSlot& slot, AudioSource source, std::span<const float> samples, std::int64_t wall_ms);
std::optional<Recorder> take_recorder(RecorderSlot& slot);

// Blocking: converts unfinished recordings, writes missing rows, removes files of deleted
// meetings, in the recordings folder of `settings`. One pass at a time; ids in use are skipped.
// Failures are logged.
void recover_recordings(const settings::SettingsStore* settings, const std::shared_ptr<db::Db>& db,
                        const platform::AudioConverter& converter);
// One pass over a folder.
void recover_in_folder(const std::filesystem::path& folder, const std::shared_ptr<db::Db>& db,
                       const platform::AudioConverter& converter);
// recover_recordings as a job on the blocking pool of `rt`, not waited for.
void spawn_recover_recordings(runtime::Runtime& rt, const std::shared_ptr<settings::SettingsStore>& settings,
                              std::shared_ptr<db::Db> db, std::shared_ptr<const platform::AudioConverter> converter);

}  // namespace tolvarin::listen
