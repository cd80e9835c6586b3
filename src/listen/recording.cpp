// The meeting recording's files: the running WAV part, the claims on ids, the buffered writer,
// mixing into one track, finishing into AAC, and recovery of what a crash left behind.
//
// In this file:
//   file helpers                  names, byte order, descriptors, PCM writes, WAV data copies
//   recovery                      converting leftover parts, removing deleted meetings' files
//   header and folder             the PCM WAV header, where recordings live
//   claims                        ids whose recording is open in this process
//   the buffered writer           BufferedFile
//   opening, placing, finishing   the recorder, mixing a chunk in, finishing to AAC
//   starting recovery             recovery with the application's converter, on the pool

#include "listen/recording.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "db/db.hpp"
#include "listen/events.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::listen {

namespace fs = std::filesystem;

// ---- file helpers ----

namespace {

// An id's files differ only in these endings. The temporary names end in neither `.wav.part` nor
// `.m4a`, so the first two scans of recover_in_folder do not mistake them for recordings.
constexpr std::string_view kPartSuffix = ".wav.part";
constexpr std::string_view kM4aSuffix = ".m4a";
constexpr std::string_view kTmpSuffix = ".m4a.tmp";
constexpr std::string_view kUnpackSuffix = ".wav.unpack.wav";
constexpr std::size_t kCopyPiece = 64 * 1024;
// The largest data size that is even and still leaves room for the 36 that pcm_wav_header adds. It
// is 4294967258, so the RIFF size becomes 4294967294 and does not wrap around in 32 bits.
constexpr std::uint32_t kMaxDataField = (0xFFFF'FFFFu - 36u) & ~1u;

fs::path file_of(const fs::path& folder, const std::string& id, std::string_view suffix) {
    return folder / (id + std::string(suffix));
}

// Stores the lowest byte first whatever the host's byte order is, as WAV requires. For example,
// 32000 (0x7D00) becomes 00 7D 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t get_u32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

// The ids in use, and the waits for them.
struct Claims {
    // `m` guards `ids`. The one condition variable serves the waits for all ids, so a release has
    // to wake every waiter and let each look for its own id again.
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> ids;
};
Claims& claims() {
    static Claims instance;
    return instance;
}

// One recovery pass at a time.
std::mutex& recovery_mutex() {
    // Held for a whole pass of recover_in_folder, conversions included. The lock on the claims is
    // taken inside it for short moments, and nothing here takes the two in the opposite order.
    static std::mutex m;
    return m;
}

// Owns one descriptor and is not copyable, so it is closed once. An early return through TRY
// closes it in the destructor, where an error is lost; close() is for callers that need to know.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    Status close() {
        // The descriptor is given up before the call, so the destructor cannot close the same
        // number again even when ::close fails.
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return AppError::io_errno(errno);
        return {};
    }

private:
    int fd_;
};

// A write may take fewer bytes than it was given, so the loop goes on from where the last one
// stopped and repeats a call that a signal interrupted. After an error part of the data may
// already be in the file.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status pread_exact(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        // Reading zero bytes means the file ended before `size` bytes came. Without this check the
        // loop would never finish.
        if (n == 0) return AppError::io_message("unexpected end of file");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status make_private(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return AppError::io_errno(errno);
    return {};
}

// Mixing adds the sources without limiting them, so a sum can leave the range: 0.8 + 0.5 = 1.3 is
// clamped to 1.0 and stored as 32767. Without the clamp the conversion to 16 bits would overflow.
// The fraction is cut off, so 0.5 gives 16383.
std::int16_t to_pcm(float sample) {
    float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Converts the first k pending samples to 16-bit and writes them.
Status write_pending(Recorder& r, std::size_t k) {
    // Room for 2048 samples at a time, which keeps the conversion on the stack however large `k`
    // is. The caller must not pass more than pending().
    std::array<std::uint8_t, 4096> bytes;
    std::size_t done = 0;
    Status outcome;
    while (done < k) {
        std::size_t take = std::min(k - done, bytes.size() / 2);
        for (std::size_t i = 0; i < take; ++i) {
            auto v = static_cast<std::uint16_t>(to_pcm(r.mix[r.mix_head + done + i]));
            put_u16(&bytes[2 * i], v);
        }
        outcome = r.writer.write(std::span(bytes.data(), take * 2));
        done += take;
        if (!outcome.ok()) break;
    }
    // Both move on by the full `k` even when a write failed. The samples not written are given up
    // rather than tried again, and the track positions of later audio still match `flushed`.
    r.mix_head += k;
    r.flushed += static_cast<std::int64_t>(k);
    // Keep the buffer compact without moving it on every placement.
    if (r.mix_head > 0 && (r.mix_head >= r.mix.size() / 2 || r.mix_head == r.mix.size())) {
        r.mix.erase(r.mix.begin(), r.mix.begin() + static_cast<std::ptrdiff_t>(r.mix_head));
        r.mix_head = 0;
    }
    return outcome;
}

// The bytes of the first "data" chunk of a WAV file, copied in pieces to `out`.
Result<bool> copy_wav_data(const fs::path& wav, BufferedFile& out, Status& write_failure) {
    // The source is walked chunk by chunk, because a converter may put other chunks before "data".
    // The format chunk is not looked at, so the bytes have to be 16-bit mono at 16 kHz already.
    // False means that no "data" chunk was found.
    Fd fd(TRY(open_regular_file(wav, O_RDONLY)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The 12-byte RIFF header and one 8-byte chunk head are the least that can be walked.
    if (size < 20) return false;
    std::uint64_t at = 12;
    while (at + 8 <= size) {
        std::uint8_t head[8];
        TRY(pread_exact(fd.get(), head, 8, at));
        const std::uint64_t length = get_u32(head + 4);
        const std::uint64_t body = at + 8;
        if (std::memcmp(head, "data", 4) == 0) {
            // The length in the chunk head can be larger than what the file holds, so the copy
            // stops at the end of the file.
            const std::uint64_t end = std::min(size, body + length);
            std::vector<std::uint8_t> piece(kCopyPiece);
            for (std::uint64_t pos = body; pos < end;) {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, end - pos));
                TRY(pread_exact(fd.get(), piece.data(), take, pos));
                if (auto written = out.write(std::span(piece.data(), take)); !written.ok()) {
                    // A failure of the output goes out separately from the Result, which reports
                    // failures of the source. continue_earlier treats them differently: a bad
                    // source means a fresh track, a bad output means the recording cannot be
                    // opened.
                    write_failure = std::move(written);
                    return true;
                }
                pos += take;
            }
            return true;
        }
        // Chunks of odd length are followed by a padding byte. A format chunk of 16 bytes at 12
        // leads to 12 + 8 + 16 = 36; a chunk of 25 bytes there would lead to 46.
        at = body + length + (length & 1);
    }
    return false;
}

// Unpacks an earlier `{id}.m4a` and appends its samples after the header.
Status continue_earlier(const fs::path& folder, const std::string& id, const platform::AudioConverter& converter,
                        BufferedFile& writer) {
    const fs::path unpacked = file_of(folder, id, kUnpackSuffix);
    Status write_failure;
    // The lambda catches the early returns of TRY, so the unpacked file is removed below whichever
    // step failed.
    Result<bool> copied = [&]() -> Result<bool> {
        TRY(converter.m4a_to_wav(file_of(folder, id, kM4aSuffix), unpacked));
        TRY(make_private(unpacked));
        return copy_wav_data(unpacked, writer, write_failure);
    }();
    std::error_code ignored;
    fs::remove(unpacked, ignored);
    if (!write_failure.ok()) return write_failure;
    if (!copied.ok()) {
        log::warn(kRecordingLogTarget, "earlier recording not continued: {}", copied.error().display());
        // Whatever got in before the failure goes: the track starts fresh.
        return writer.truncate(kWavHeaderBytes);
    }
    return {};
}

bool ends_with(std::string_view name, std::string_view suffix) {
    // The name must be longer than the ending, so a file called just `.m4a` does not yield an
    // empty id.
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The ids of the folder's files with this ending (unreadable entries are skipped).
std::vector<std::string> ids_with(const fs::path& folder, std::string_view suffix, bool& listed) {
    // The names are collected before the caller touches anything, so files converted, renamed or
    // removed later do not disturb the directory walk.
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    listed = !ec;
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (ends_with(name, suffix)) ids.push_back(name.substr(0, name.size() - suffix.size()));
    }
    return ids;
}

}  // namespace

// ---- recovery ----

void recover_in_folder(const fs::path& folder, const std::shared_ptr<db::Db>& db,
                       const platform::AudioConverter& converter) {
    std::lock_guard pass(recovery_mutex());
    bool listed = false;
    for (const auto& id : ids_with(folder, kPartSuffix, listed)) {
        // Tried, not waited for: waiting would hold up the whole pass until a running meeting
        // ended. The claim lives for one turn of the loop, and open_recording for the same id
        // waits during it.
        auto claim = RecordingClaim::try_acquire(id);
        if (!claim) continue;  // still being written or finished by this process
        auto recovered = convert_recording_to_m4a(folder, id, converter);
        if (!recovered.ok()) {
            log::warn(kRecordingLogTarget, "unfinished recording {} not recovered: {}", id, recovered.error().display());
            continue;
        }
        // If the row cannot be written here, the new `.m4a` is still without one, and the next
        // loop of this same pass comes across it again.
        if (db && db->upsert_recording(id, recovered->duration_ms, static_cast<std::int64_t>(recovered->bytes)).ok()) {
            log::info(kLogTarget, "recovered the recording of {}", id);
        }
    }
    // Without the database it cannot be told which meetings were deleted, so the pass ends before
    // the first removal.
    if (!db) return;
    std::size_t removed = 0;
    for (const auto& id : ids_with(folder, kM4aSuffix, listed)) {
        auto claim = RecordingClaim::try_acquire(id);
        if (!claim) continue;
        auto row = db->get_recording(id);
        // A failed lookup is not taken for a missing row. Files that have a row need nothing more.
        if (!row.ok() || row->has_value()) continue;
        const fs::path file = file_of(folder, id, kM4aSuffix);
        auto conversation = db->get_conversation(id);
        if (conversation.ok()) {
            // A finished file whose row was never written: register it rather than lose it.
            auto duration = converter.duration_ms(file);
            std::error_code ec;
            auto bytes = fs::file_size(file, ec);
            if (duration.ok() && !ec && db->upsert_recording(id, *duration, static_cast<std::int64_t>(bytes)).ok()) {
                log::info(kLogTarget, "recovered the recording of {}", id);
            } else if (!duration.ok()) {
                log::warn(kRecordingLogTarget, "unfinished recording {} not recovered: {}", id,
                          duration.error().display());
            }
            continue;
        }
        // Only a definite "not found" allows the removal. With any other database error the file
        // stays for a later pass.
        if (conversation.error().kind() != AppError::Kind::NotFound) continue;
        std::error_code ec;
        if (fs::remove(file, ec) && !ec) ++removed;
    }
    // These are leftovers of conversions that did not finish. A conversion under way in this
    // process has its id claimed, so its temporary file is not pulled away from it.
    for (auto suffix : {kTmpSuffix, kUnpackSuffix}) {
        for (const auto& id : ids_with(folder, suffix, listed)) {
            auto claim = RecordingClaim::try_acquire(id);
            if (!claim) continue;
            std::error_code ec;
            fs::remove(file_of(folder, id, suffix), ec);
        }
    }
    if (removed > 0) log::info(kLogTarget, "removed {} recordings of deleted meetings", removed);
}

// ---- header and folder ----

std::array<std::uint8_t, kWavHeaderBytes> pcm_wav_header(std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    // The RIFF size counts everything after its own field: the 36 remaining header bytes and the
    // data. The caller keeps `data_bytes` within kMaxDataField so that the sum fits.
    put_u32(&h[4], data_bytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 1);
    put_u32(&h[24], 16'000);
    // Bytes per second: 16000 samples of 2 bytes in one channel. The rate here has to agree with
    // kRate, which the positions and the duration are computed from.
    put_u32(&h[28], 32'000);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], data_bytes);
    return h;
}

Result<fs::path> recordings_folder(const settings::SettingsStore* settings) {
    if (settings) return settings->path().parent_path() / kRecordingsFolder;
    return TRY(paths::app_data_dir()) / kRecordingsFolder;
}

// ---- claims ----

RecordingClaim RecordingClaim::acquire(const std::string& id) {
    auto& c = claims();
    std::unique_lock lock(c.m);
    // The check and the insert happen under one lock, so two waiters cannot both get the id. A
    // thread that already holds the id must not call this, since it would wait for itself.
    c.cv.wait(lock, [&] { return !c.ids.contains(id); });
    c.ids.insert(id);
    return RecordingClaim(id);
}

std::optional<RecordingClaim> RecordingClaim::try_acquire(const std::string& id) {
    auto& c = claims();
    std::lock_guard lock(c.m);
    if (!c.ids.insert(id).second) return std::nullopt;
    return RecordingClaim(id);
}

bool RecordingClaim::in_use(const std::string& id) {
    auto& c = claims();
    // The answer can be out of date as soon as the lock is released. Code that goes on to touch
    // the files needs try_acquire instead.
    std::lock_guard lock(c.m);
    return c.ids.contains(id);
}

RecordingClaim& RecordingClaim::operator=(RecordingClaim&& other) noexcept {
    if (this != &other) {
        // The id held so far is freed first, otherwise it would stay in the set with no owner.
        // Taking the other's id leaves that object empty, so its destructor frees nothing.
        release();
        id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
}

void RecordingClaim::release() {
    // A default-constructed or moved-from claim has no id, which makes a second release harmless.
    if (!id_) return;
    auto& c = claims();
    {
        std::lock_guard lock(c.m);
        c.ids.erase(*id_);
    }
    id_.reset();
    c.cv.notify_all();
}

// ---- the buffered writer ----

Result<BufferedFile> BufferedFile::create(const fs::path& path) {
    const int fd = TRY(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC));
    BufferedFile file;
    // The object owns the descriptor from here, so the error return below closes it too.
    file.fd_ = fd;
    // An existing file keeps its mode through O_CREAT: meeting audio is the user's alone.
    if (::fchmod(fd, 0600) != 0) return AppError::io_errno(errno);
    file.buffer_.reserve(kWriteBuffer);
    return file;
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) {
        ignore(flush(), "closing the file: a write error was already reported");
        ::close(fd_);
    }
}

Status BufferedFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return AppError::io_message("the recording file is closed");
    // Flushing before the direct write keeps the bytes in order. With 6000 bytes buffered, a piece
    // of 4096 would make 10096, over 8192, so the 6000 go out first. The 64 KiB pieces of
    // copy_wav_data skip the buffer altogether.
    if (buffer_.size() + bytes.size() > kWriteBuffer) TRY(flush());
    if (bytes.size() >= kWriteBuffer) return write_all(fd_, bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Status BufferedFile::flush() {
    if (fd_ < 0 || buffer_.empty()) return {};
    Status written = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();  // a failed write loses these bytes; the recorder goes on
    return written;
}

Status BufferedFile::close() {
    Status flushed = flush();
    // The descriptor is closed even when the flush failed, and the first error is the one
    // reported.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && flushed.ok()) return AppError::io_errno(errno);
    return flushed;
}

Status BufferedFile::truncate(std::uint64_t size) {
    TRY(flush());
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return AppError::io_errno(errno);
    // Shortening a file does not move its write position. Without the seek the next write would
    // land at the old place and leave a gap of zeros before it.
    if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) return AppError::io_errno(errno);
    return {};
}

// ---- opening, placing, finishing ----

Result<Recorder> open_recording(const fs::path& folder, const std::string& id,
                                std::shared_ptr<const platform::AudioConverter> converter) {
    TRY(paths::ensure_private_dir(folder));
    // A finish of this id still converting is waited for; a crash's part is converted first,
    // so that opening never truncates audio that was not saved.
    RecordingClaim claim = RecordingClaim::acquire(id);
    const fs::path part = file_of(folder, id, kPartSuffix);
    std::error_code ec;
    // The claim is already held, and convert_recording_to_m4a takes none itself, so this does not
    // wait on its own id. What it produces is the `.m4a` that is continued below.
    if (fs::exists(part, ec)) TRY(convert_recording_to_m4a(folder, id, *converter));

    Recorder recorder;
    recorder.writer = TRY(BufferedFile::create(part));
    // Holds the first 44 bytes so that samples start at the right place. The real size is filled
    // in by convert_recording_to_m4a from the length of the file.
    auto header = pcm_wav_header(0);
    TRY(recorder.writer.write(header));
    if (fs::exists(file_of(folder, id, kM4aSuffix), ec)) {
        TRY(continue_earlier(folder, id, *converter, recorder.writer));
    }
    recorder.folder = folder;
    recorder.id = id;
    recorder.converter = std::move(converter);
    recorder.claim = std::move(claim);
    return recorder;
}

void recorder_mix(Recorder& r, AudioSource source, std::span<const float> samples, std::int64_t wall_ms) {
    const auto n = static_cast<std::int64_t>(samples.size());
    // The chunk's end is known and its start is counted back. With wall_ms 10000 and 1600 samples,
    // the end is 160000 and the start 158400; the first chunk's start becomes position 0 of the
    // track.
    const std::int64_t end = wall_ms * kRate / 1000;
    const std::int64_t start = end - n;
    if (!r.origin) r.origin = start;
    std::int64_t p = start - *r.origin;

    std::int64_t head = r.flushed;
    if (r.mic_cursor && r.system_cursor) head = std::max(*r.mic_cursor, *r.system_cursor);
    else if (r.mic_cursor) head = *r.mic_cursor;
    else if (r.system_cursor) head = *r.system_cursor;
    // A long silence is cut out by moving the origin, which shifts both sources alike. With the
    // head at 32000 and p at 80000, the origin grows by 48000 and the chunk lands at 32000.
    if (p > head + kGapSamples) {
        *r.origin += p - head;
        p = head;
    }
    auto& cursor = source == AudioSource::Mic ? r.mic_cursor : r.system_cursor;
    // Arrival times jitter, so a chunk within 250 ms of where its own source stopped is joined on
    // exactly. Taken literally, the times would leave small holes or overlaps in the sound.
    if (cursor && std::abs(*cursor - p) <= kJoinSamples) p = *cursor;
    cursor = p + n;

    // Positions before `flushed` are already written and cannot be mixed into, so that part of a
    // late chunk is dropped. With flushed 20000, p 19000 and 1600 samples, 1000 are dropped and
    // 600 are added.
    const std::int64_t drop = std::min(n, std::max<std::int64_t>(r.flushed - p, 0));
    const std::int64_t needed = p + n - r.flushed;
    // New positions start as silence, so adding works the same whether or not the other source has
    // been there.
    if (needed > static_cast<std::int64_t>(r.pending())) r.mix.resize(r.mix_head + static_cast<std::size_t>(needed), 0.0f);
    for (std::int64_t i = drop; i < n; ++i) {
        r.mix[r.mix_head + static_cast<std::size_t>(p + i - r.flushed)] += samples[static_cast<std::size_t>(i)];
    }

    std::int64_t low = r.flushed;
    if (r.mic_cursor && r.system_cursor) low = std::min(*r.mic_cursor, *r.system_cursor);
    else if (r.mic_cursor) low = *r.mic_cursor;
    else if (r.system_cursor) low = *r.system_cursor;
    // Normally the slower source decides how far writing may go, but one that has gone quiet
    // cannot hold the track in memory for ever. With cursors at 48000 and 40000 and nothing
    // flushed, 40000 - 16000 = 24000 samples are written.
    const std::int64_t floor = std::max(low, head - kLagSamples);
    const std::int64_t k =
        std::clamp<std::int64_t>(floor - r.flushed - kSafetySamples, 0, static_cast<std::int64_t>(r.pending()));
    if (k == 0) return;
    if (auto written = write_pending(r, static_cast<std::size_t>(k)); !written.ok()) {
        log::warn(kRecordingLogTarget, "recording write failed: {}", written.error().display());
    }
}

Result<FinishedRecording> finish_recording(Recorder recorder) {
    Status written = write_pending(recorder, recorder.pending());
    if (!written.ok()) return AppError::io_message(written.error().display());
    // The file has to be complete on disk before the conversion, which reopens it by name and
    // takes its length.
    if (auto closed = recorder.writer.close(); !closed.ok()) return AppError::io_message(closed.error().display());
    // The claim is held until the conversion is over.
    return convert_recording_to_m4a(recorder.folder, recorder.id, *recorder.converter);
}

Result<FinishedRecording> convert_recording_to_m4a(const fs::path& folder, const std::string& id,
                                                   const platform::AudioConverter& converter) {
    const fs::path part = file_of(folder, id, kPartSuffix);
    const fs::path tmp = file_of(folder, id, kTmpSuffix);
    const fs::path m4a = file_of(folder, id, kM4aSuffix);
    std::uint32_t data_field = 0;
    {
        Fd fd(TRY(open_regular_file(part, O_RDWR)));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t data = size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
        // An odd byte left by an interrupted write is ignored. A part of 32045 bytes has 32001
        // bytes of data, counted as 32000, which the end of the function turns into 16000 samples
        // or 1000 ms.
        data_field = static_cast<std::uint32_t>(std::min<std::uint64_t>(data & ~std::uint64_t{1}, kMaxDataField));
        auto header = pcm_wav_header(data_field);
        std::size_t done = 0;
        while (done < header.size()) {
            ssize_t n = ::pwrite(fd.get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return AppError::io_errno(errno);
            }
            done += static_cast<std::size_t>(n);
        }
        TRY(fd.close());
    }
    TRY(converter.wav_to_m4a(part, tmp));
    TRY(make_private(tmp));
    std::error_code ec;
    // The old `.m4a` is replaced in one step, and the part goes only afterwards. A crash before
    // the rename leaves the part to convert again; one after it leaves both, and converting again
    // gives the same track.
    fs::rename(tmp, m4a, ec);
    if (ec) return AppError::io(ec);
    fs::remove(part, ec);
    if (ec) return AppError::io(ec);
    auto bytes = fs::file_size(m4a, ec);
    if (ec) return AppError::io(ec);
    const std::int64_t duration = static_cast<std::int64_t>(data_field / 2) * 1000 / kRate;
    return FinishedRecording{m4a, duration, bytes};
}

void record_chunk(RecorderSlot& slot, AudioSource source, std::span<const float> samples, std::int64_t wall_ms) {
    // The lock is held while samples are mixed and written, so take_recorder cannot take the
    // recorder away in the middle of a chunk.
    std::lock_guard lock(slot.m);
    if (slot.recorder) recorder_mix(*slot.recorder, source, samples, wall_ms);
}

std::optional<Recorder> take_recorder(RecorderSlot& slot) {
    std::lock_guard lock(slot.m);
    return std::exchange(slot.recorder, std::nullopt);
}

// ---- starting recovery ----

void recover_recordings(const settings::SettingsStore* settings, const std::shared_ptr<db::Db>& db,
                        const platform::AudioConverter& converter) {
    auto folder = recordings_folder(settings);
    if (!folder.ok()) return;
    recover_in_folder(*folder, db, converter);
}

void spawn_recover_recordings(runtime::Runtime& rt, const std::shared_ptr<settings::SettingsStore>& settings,
                              std::shared_ptr<db::Db> db, std::shared_ptr<const platform::AudioConverter> converter) {
    // The folder is worked out before the job starts, so the job needs only the path, the database
    // and the converter, and owns all three.
    auto folder = recordings_folder(settings.get());
    if (!folder.ok()) return;
    if (!converter) {
        log::warn(kRecordingLogTarget, "recordings not recovered: no converter was given");
        return;
    }
    rt.spawn_blocking([folder = *folder, db = std::move(db), converter = std::move(converter)] {
        recover_in_folder(folder, db, *converter);
    }, [] {});
}

}  // namespace tolvarin::listen
