// The meeting recording: where audio lands in the track, the header, continuing an earlier file
// made by the real ffmpeg, failing converters, modes, and the recovery pass.
#include "core/log.hpp"
#include "db/db.hpp"
#include "listen/recording.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

namespace tolvarin::listen {
namespace {

namespace fs = std::filesystem;
using test_support::make_temp_dir;
using test_support::must;

// Phase starts at zero on every call. The usual piece of 1,600 samples is 100 ms, exactly 44
// periods of 440 Hz, so pieces mixed one after another form one continuous tone.
std::vector<float> tone(std::size_t n, float level = 0.25f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = level * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
    return out;
}

std::string slurp(const fs::path& path) { return test_support::read_file(path); }


// Only the permission bits are returned; the mask drops the file type. A failed stat marks the
// test as failed but does not stop it, and the zeroed struct then gives 0.
int mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return int(st.st_mode & 0777);
}

// A recorder whose writes go to a file of the test's folder.
Recorder bare_recorder(const fs::path& folder) {
    Recorder r;
    r.folder = folder;
    r.id = "track";
    // The file is raw samples with no header, so sample i of the track sits at byte 2 * i. Neither
    // a claim nor a converter is set, so these recorders are for mixing and not for
    // finish_recording.
    r.writer = must(BufferedFile::create(folder / "track.raw"));
    return r;
}

TEST(RecordingHeader, PcmAndMuLawHeadersByteForByte) {
    // The argument counts bytes of audio, not samples: 1000 is 0x03E8 in the data chunk's size,
    // and the RIFF size is 36 more, 1036 or 0x040C. All numbers are little-endian: 16000 Hz is 80
    // 3E and 32000 bytes a second is 00 7D.
    auto h = pcm_wav_header(1000);
    const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                       2, 0, 16, 0, 'd', 'a', 't', 'a', 0xE8, 0x03, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), std::vector<std::uint8_t>(expected, expected + 44));
}

struct Piece {
    AudioSource source;
    std::size_t n;
    // The moment the piece ended, not when it began: 1,600 samples stamped t0 start 100 ms
    // earlier, which is why the expected origins are t0 * 16 - 1600.
    std::int64_t wall_ms;
};

// Cursors are sample positions in the track just past each source's last piece. The origin is the
// wall-clock time of track position 0, in samples at 16 per millisecond.
struct PlacementCase {
    const char* name;
    std::vector<Piece> pieces;
    // A cursor stays empty until its source delivers a first piece, so a case without system audio
    // expects nullopt rather than 0.
    std::optional<std::int64_t> mic_cursor, system_cursor;
    std::int64_t origin;
};

// In the first case the second system piece would start at 4000 by the clock (250 ms * 16), but
// its source ended at 3200; the 50 ms difference is ignored and the cursor becomes 4800. In the
// second, the clock says 161,600 against a cursor of 1600, so the origin moves on by the 160,000
// samples of pause and the cursor only reaches 3200. In the third, the gap of 14,400 samples stays
// in the track.
TEST(RecorderMix, PlacementTable) {
    const std::int64_t t0 = 1'000'000;
    const std::vector<PlacementCase> cases = {
        // 100 ms apart in wall-clock time, each joins its own previous piece.
        {"joins within 250 ms",
         {{AudioSource::Mic, 1600, t0}, {AudioSource::System, 1600, t0 + 100}, {AudioSource::Mic, 1600, t0 + 200},
          {AudioSource::System, 1600, t0 + 250}},
         3200, 4800, t0 * 16 - 1600},
        // A 10 s pause leaves no gap: the next piece starts where the last one ended.
        {"pause collapses",
         {{AudioSource::Mic, 1600, t0}, {AudioSource::Mic, 1600, t0 + 10'100}},
         3200, std::nullopt, t0 * 16 - 1600 + (10'100 * 16 - 1600)},
        // 900 ms later is under the one-second gap: kept as silence.
        {"short silence kept",
         {{AudioSource::Mic, 1600, t0}, {AudioSource::Mic, 1600, t0 + 1'000}},
         1600 + 14'400 + 1600, std::nullopt, t0 * 16 - 1600},
    };
    auto dir = make_temp_dir("tolvarin-mix");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r = bare_recorder(dir);
        for (const auto& p : c.pieces) recorder_mix(r, p.source, tone(p.n), p.wall_ms);
        EXPECT_EQ(r.mic_cursor, c.mic_cursor);
        EXPECT_EQ(r.system_cursor, c.system_cursor);
        EXPECT_EQ(r.origin, c.origin);
    }
    fs::remove_all(dir);
}

TEST(RecorderMix, SourcesAreSummedNotClampedUntilWritten) {
    auto dir = make_temp_dir("tolvarin-mix");
    Recorder r = bare_recorder(dir);
    std::vector<float> loud(1600, 0.75f);
    recorder_mix(r, AudioSource::Mic, loud, 1'000'000);
    recorder_mix(r, AudioSource::System, loud, 1'000'000);  // the same moment of the other side
    // Both pieces end at the same moment and are equally long, so both occupy samples 0 to 1600
    // and overlap completely.
    ASSERT_EQ(r.system_cursor, 1600);
    // mix_head is the index in mix of the first sample not yet written. The sum of 1.5 is beyond
    // full scale on purpose: clamping here would lose level before every source had been added.
    EXPECT_FLOAT_EQ(r.mix[r.mix_head + 100], 1.5f);
    fs::remove_all(dir);
}

TEST(RecorderMix, WritesOneSecondBehindTheSlowestSource) {
    auto dir = make_temp_dir("tolvarin-mix");
    Recorder r = bare_recorder(dir);
    std::int64_t t = 1'000'000;
    for (int i = 0; i < 30; ++i) {  // 3 s of the microphone alone
        t += 100;
        recorder_mix(r, AudioSource::Mic, tone(1600), t);
    }
    // 30 pieces of 1,600 make 48,000 samples, and the last 16,000 are held back so that late audio
    // can still be mixed in. A source that never delivered anything does not hold the writing up.
    EXPECT_EQ(r.flushed, 48'000 - 16'000);
    // What stays in memory is bounded by the second held back plus one piece, however long the
    // recording runs.
    EXPECT_LE(r.pending(), std::size_t(16'000 + 1600));
    fs::remove_all(dir);
}

// A silent source may hold writing back only up to a limit; after that the track goes on without
// it. What it delivers later for the part already written is dropped, while the rest is still
// mixed in at its proper place.
TEST(RecorderMix, ALaggingSourceLosesOnlyWhatWasWritten) {
    auto dir = make_temp_dir("tolvarin-mix");
    Recorder r = bare_recorder(dir);
    const std::int64_t t0 = 1'000'000;
    recorder_mix(r, AudioSource::System, tone(1600), t0);  // origin: both start here
    std::int64_t t = t0;
    for (int i = 0; i < 80; ++i) {  // 8 s of the microphone alone
        t += 100;
        recorder_mix(r, AudioSource::Mic, tone(1600), t);
    }
    // The system side is 8 s behind: the track was written up to 6 s behind the microphone.
    const std::int64_t flushed = r.flushed;
    // 128,000 samples of microphone, less 5 s of allowed lag (80,000) and the second held back
    // (16,000), give 32,000.
    ASSERT_EQ(flushed, 80 * 1600 - 80'000 - 16'000);
    // Its next piece (1 s long, continuing where it stopped) straddles `flushed`.
    const std::int64_t p = 1600;
    // With flushed at 32,000 this is 34,400 samples, running from 1600 to 36,000: the first 30,400
    // fall in the written part and the last 4,000 do not.
    const std::size_t n = std::size_t(flushed - p + 4000);
    // A copy of the microphone's samples that the late piece will overlap, taken now because
    // mixing changes them in place and moves mix_head.
    const std::vector<float> before(r.mix.begin() + std::ptrdiff_t(r.mix_head), r.mix.begin() + std::ptrdiff_t(r.mix_head + 4000));
    // The stamp puts the piece's start 100 ms past the system cursor, close enough to join it, so
    // it begins at exactly 1600. The 0.5 on top of a 0.25 tone stays below full scale.
    recorder_mix(r, AudioSource::System, std::vector<float>(n, 0.5f), t0 + std::int64_t(n) / 16 + 100);
    // The cursor advances by the whole piece, dropped samples included; otherwise the source's
    // next audio would land too early.
    EXPECT_EQ(r.system_cursor, p + std::int64_t(n));
    // Only the 4,000 samples from `flushed` on were added; 1,600 of them went out at once.
    ASSERT_EQ(r.flushed, flushed + 1600);
    // mix_head moved on by the 1,600 samples just written, hence the shift between the two
    // indexes.
    for (std::size_t i = 1600; i < 4000; ++i) ASSERT_FLOAT_EQ(r.mix[r.mix_head + i - 1600], before[i] + 0.5f) << i;
    // The writer buffers, so the file is complete only after a flush.
    ASSERT_TRUE(r.writer.flush().ok());
    std::string raw = slurp(dir / "track.raw");
    ASSERT_EQ(raw.size(), std::size_t(2 * (flushed + 1600)));
    for (std::size_t i = 0; i < 1600; ++i) {
        auto at = std::size_t(2 * flushed) + 2 * i;
        // Samples are stored low byte first. The casts to uint8_t keep a negative char from
        // spreading its sign bits into the other byte.
        auto written = std::int16_t(std::uint8_t(raw[at]) | std::uint8_t(raw[at + 1]) << 8);
        // Writing clamps to the range -1 to 1, scales by 32767 and cuts off the fraction instead
        // of rounding.
        ASSERT_EQ(written, std::int16_t(std::clamp(before[i] + 0.5f, -1.0f, 1.0f) * 32767.0f)) << i;
    }
    fs::remove_all(dir);
}

// Scripts that stand in for ffmpeg.
class ConverterScripts {
public:
    explicit ConverterScripts(const fs::path& dir) : dir_(dir) {}
    // The script ignores its arguments, prints the message to stderr and exits with 1. The message
    // goes inside single quotes in the shell, so it must not contain one.
    fs::path failing(const std::string& message) {
        return script("failing", "echo '" + message + "' >&2\nexit 1\n");
    }
    // Writes `fixture` to the output (the last argument).
    fs::path copying(const fs::path& fixture) {
        // The empty loop runs over all arguments and leaves the last one in the variable. The
        // input is never read, so the output is the fixture whichever way a conversion was meant
        // to go.
        return script("copying", "for last; do :; done\ncp '" + fixture.string() + "' \"$last\"\n");
    }

private:
    fs::path script(const std::string& name, const std::string& body) {
        fs::path path = dir_ / name;
        // The stream is a temporary, closed at the end of this statement; a script still open for
        // writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path dir_;
};

class RecordingFiles : public ::testing::Test {
protected:
    // The recordings folder is only named here, not created: tests that go straight to
    // open_recording rely on it to make the folder.
    void SetUp() override {
        dir_ = make_temp_dir("tolvarin-recording");
        folder_ = dir_ / "recordings";
        log::init({dir_ / "logs", false});
    }
    void TearDown() override {
        // Logging is set up anew without the test's folder before that folder is deleted.
        log::init({{}, true});
        fs::remove_all(dir_);
    }
    std::string log_text() {
        log::init({dir_ / "logs", false});  // flushes
        return slurp(dir_ / "logs" / log::kFileName);
    }
    // A real AAC file made by ffmpeg: a 440 Hz tone of `secs`.
    fs::path make_m4a(const std::string& id, int secs) {
        fs::create_directories(folder_);
        fs::path out = folder_ / (id + ".m4a");
        // 16 kHz mono matches the recorder's own track, so each second of this file adds about
        // 16,000 samples when a recording continues it.
        std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                          std::to_string(secs) + " -ar 16000 -ac 1 -c:a aac -b:a 32000 -f ipod '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return out;
    }
    // Returns the bytes on disk, with the 44-byte header first. A test with an open recorder has
    // to flush its writer before calling this.
    std::string part_of(const std::string& id) { return slurp(folder_ / (id + ".wav.part")); }

    // Without a second constructor argument the converter runs the real ffmpeg; tests pass a
    // script's path there to replace it.
    std::shared_ptr<const platform::AudioConverter> ffmpeg_ = std::make_shared<platform::AudioConverter>(test_support::test_timers());
    fs::path dir_;
    fs::path folder_;
};

TEST_F(RecordingFiles, ARecordingIsWrittenPrivatelyAndConvertedToTheRightLength) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);  // a folder made loosely earlier is tightened
    auto r = must(open_recording(folder_, "meet", ffmpeg_));
    EXPECT_EQ(mode_of(folder_), 0700);
    EXPECT_EQ(mode_of(folder_ / "meet.wav.part"), 0600);
    EXPECT_TRUE(RecordingClaim::in_use("meet"));
    std::int64_t t = 2'000'000;
    for (int i = 0; i < 30; ++i) {  // 3 s
        t += 100;
        recorder_mix(r, AudioSource::Mic, tone(1600), t);
    }
    auto finished = must(finish_recording(std::move(r)));
    EXPECT_FALSE(RecordingClaim::in_use("meet"));
    EXPECT_EQ(finished.duration_ms, 3000);
    EXPECT_EQ(finished.path, folder_ / "meet.m4a");
    EXPECT_EQ(finished.bytes, fs::file_size(folder_ / "meet.m4a"));
    EXPECT_EQ(mode_of(folder_ / "meet.m4a"), 0600);
    EXPECT_FALSE(fs::exists(folder_ / "meet.wav.part"));
    // AAC stores whole frames of 1,024 samples, 64 ms at 16 kHz, so the decoded length can differ
    // slightly from the 3,000 ms reported.
    EXPECT_NEAR(double(must(ffmpeg_->duration_ms(folder_ / "meet.m4a"))), 3000.0, 80.0);
}

TEST_F(RecordingFiles, AnEmptyRecordingConvertsToZeroMilliseconds) {
    auto r = must(open_recording(folder_, "empty", ffmpeg_));
    auto finished = finish_recording(std::move(r));
    // ffmpeg makes a file without samples or refuses; either way nothing is reported as audio.
    if (finished.ok()) EXPECT_EQ(finished->duration_ms, 0);
    else EXPECT_TRUE(fs::exists(folder_ / "empty.wav.part"));
}

TEST_F(RecordingFiles, ContinuingARealRecordingPutsItsSamplesFirst) {
    make_m4a("cont", 2);
    auto r = must(open_recording(folder_, "cont", ffmpeg_));
    ASSERT_TRUE(r.writer.flush().ok());
    std::string part = part_of("cont");
    ASSERT_GE(part.size(), 44u);
    EXPECT_EQ(part.substr(0, 4), "RIFF");
    // Samples carried over from the earlier file: the bytes after the header, two per sample.
    const std::size_t earlier = (part.size() - 44) / 2;
    EXPECT_NEAR(double(earlier), 32'000.0, 2'048.0);  // the encoder's priming may add a frame
    EXPECT_FALSE(fs::exists(folder_ / "cont.wav.unpack.wav"));
    EXPECT_TRUE(fs::exists(folder_ / "cont.m4a"));  // kept until the new conversion replaces it
    std::int64_t t = 3'000'000;
    for (int i = 0; i < 10; ++i) recorder_mix(r, AudioSource::Mic, tone(1600), t += 100);
    auto finished = must(finish_recording(std::move(r)));
    // The expected length is computed from the samples actually unpacked, not from the nominal two
    // seconds. With exactly 32,000 earlier samples it would be 48,000 * 1000 / 16,000 = 3000 ms.
    EXPECT_EQ(finished.duration_ms, std::int64_t(earlier + 16'000) * 1000 / 16'000);
}

TEST_F(RecordingFiles, UnpackedFilesWithoutAudioAddNothing) {
    make_m4a("odd", 1);
    fs::path tiny = dir_ / "tiny.wav";
    std::ofstream(tiny) << "RIFF0000WAVE";  // under 20 bytes
    fs::path no_data = dir_ / "nodata.wav";
    {
        std::ofstream out(no_data, std::ios::binary);
        // The sizes are built with an explicit length because their zero bytes would otherwise end
        // the string. The last chunk has an odd size of 3 and is followed by a padding byte, as
        // RIFF requires.
        out << "RIFF" << std::string("\x20\0\0\0", 4) << "WAVE" << "LIST" << std::string("\x04\0\0\0", 4) << "INFO";
        out << "junk" << std::string("\x03\0\0\0", 4) << "abc" << '\0';
    }
    // ffmpeg puts a LIST chunk before the data: the first "data" chunk is the audio.
    fs::path listed = dir_ / "listed.wav";
    {
        std::ofstream out(listed, std::ios::binary);
        // The LIST chunk is 5 bytes long plus one of padding. A reader that steps on by the bare
        // size would look for the next chunk one byte early and miss the data.
        out << "RIFF" << std::string("\x30\0\0\0", 4) << "WAVE" << "LIST" << std::string("\x05\0\0\0", 4) << "INFOx"
            << '\0' << "data" << std::string("\x06\0\0\0", 4) << "abcdef";
    }
    ConverterScripts scripts(dir_);
    for (auto [fixture, added] : {std::pair{tiny, std::string()}, std::pair{no_data, std::string()},
                                  std::pair{listed, std::string("abcdef")}}) {
        SCOPED_TRACE(fixture.filename().string());
        auto converter = std::make_shared<platform::AudioConverter>(test_support::test_timers(), scripts.copying(fixture).string());
        auto r = must(open_recording(folder_, "odd", converter));
        ASSERT_TRUE(r.writer.flush().ok());
        EXPECT_EQ(part_of("odd").substr(44), added);
        // Gives the id back before the next round opens it again, since opening waits for as long
        // as the id is claimed.
        r.claim = RecordingClaim();
    }
}

TEST_F(RecordingFiles, AFailingConverterKeepsTheFilesAndSaysWhy) {
    ConverterScripts scripts(dir_);
    auto failing = std::make_shared<platform::AudioConverter>(test_support::test_timers(), scripts.failing("  Invalid data found  ").string());
    make_m4a("bad", 1);
    // Continuing: the earlier audio is not carried over, the recording still opens.
    auto r = must(open_recording(folder_, "bad", failing));
    ASSERT_TRUE(r.writer.flush().ok());
    // Only the header: nothing of the earlier recording was added.
    EXPECT_EQ(part_of("bad").size(), 44u);
    EXPECT_NE(log_text().find("earlier recording not continued: afconvert failed: Invalid data found"),
              std::string::npos);
    // Finishing: the error, and the part stays for the next recovery.
    recorder_mix(r, AudioSource::Mic, tone(1600), 5'000'000);
    auto finished = finish_recording(std::move(r));
    ASSERT_FALSE(finished.ok());
    // The spaces around the script's message are trimmed.
    EXPECT_EQ(finished.error().display(), "afconvert failed: Invalid data found");
    EXPECT_TRUE(fs::exists(folder_ / "bad.wav.part"));
    EXPECT_TRUE(fs::exists(folder_ / "bad.m4a"));

    platform::AudioConverter missing(test_support::test_timers(), "/nonexistent/ffmpeg");
    auto started = missing.wav_to_m4a(folder_ / "bad.wav.part", folder_ / "bad.m4a.tmp");
    ASSERT_FALSE(started.ok());
    // A converter that cannot be started reports a different prefix from one that ran and failed.
    // Finding the text at position 0 makes this a starts-with check.
    EXPECT_EQ(started.error().display().rfind("afconvert: ", 0), 0u) << started.error().display();
}

TEST_F(RecordingFiles, OpeningConvertsALeftoverPartInsteadOfTruncatingIt) {
    auto first = must(open_recording(folder_, "crash", ffmpeg_));
    std::int64_t t = 1'000'000;
    for (int i = 0; i < 30; ++i) recorder_mix(first, AudioSource::Mic, tone(1600), t += 100);
    // The process "dies": the file stays as written, the claim goes.
    ASSERT_TRUE(first.writer.close().ok());
    // Without this the second open would wait forever for the id.
    first.claim = RecordingClaim();
    // Less than the 3 s mixed, because the last second is still held in memory and closing the
    // writer does not write it.
    const auto written = (fs::file_size(folder_ / "crash.wav.part") - 44) / 2;
    ASSERT_GT(written, 10'000u);

    auto second = must(open_recording(folder_, "crash", ffmpeg_));
    ASSERT_TRUE(second.writer.flush().ok());
    // The second part begins with the leftover's audio after a trip through AAC, so its length may
    // differ by up to two frames of 1,024 samples.
    EXPECT_NEAR(double((part_of("crash").size() - 44) / 2), double(written), 2'048.0);
}

TEST_F(RecordingFiles, OpeningWaitsForAFinishOfTheSameIdInProgress) {
    auto held = RecordingClaim::acquire("busy");
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        auto r = open_recording(folder_, "busy", ffmpeg_);
        opened = r.ok();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // gives a wrong opener time to go ahead
    // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined,
    // which ends the process.
    EXPECT_FALSE(opened.load());
    // Must come before the join, as the opener cannot finish while the claim is held.
    held = RecordingClaim();
    opener.join();
    EXPECT_TRUE(opened.load());
}

class Recovery : public RecordingFiles {
protected:
    void SetUp() override {
        // Has to run first: it sets the folders that the database path and the recordings folder
        // are built from.
        RecordingFiles::SetUp();
        db_ = std::shared_ptr<db::Db>(must(db::Db::open(dir_ / "tolvarin.db", clock_)).release());
        fs::create_directories(folder_);
    }
    std::string conversation() {
        return must(db_->create_conversation(db::ConversationKind::Listen, "Meeting", std::nullopt, std::nullopt)).id;
    }
    // A part as a crash leaves it: placeholder header and samples.
    void crashed_part(const std::string& id, std::size_t samples) {
        // The recorder is closed but never finished. Its claim goes when it leaves scope, so a
        // recovery in the same process takes the part for abandoned.
        auto r = must(open_recording(folder_, id, ffmpeg_));
        std::int64_t t = 1'000'000;
        // Lengths are rounded up to whole pieces of 1,600: 48,000 samples take 30 rounds.
        for (std::size_t done = 0; done < samples; done += 1600) recorder_mix(r, AudioSource::Mic, tone(1600), t += 100);
        recorder_mix(r, AudioSource::Mic, {}, t + 100'000);  // pushes everything out
        ASSERT_TRUE(r.writer.close().ok());
    }
    // Declared before the database, so it is destroyed after this fixture's reference to it.
    FakeClock clock_{1'767'225'600'000};
    std::shared_ptr<db::Db> db_;
};

TEST_F(Recovery, ConvertsPartsRegistersRowsAndRemovesDeletedMeetings) {
    const std::string y = conversation();
    crashed_part(y, 48'000);
    make_m4a("x", 1);                           // no conversation: removed
    const std::string kept = conversation();    // a finished file whose row was never written
    make_m4a(kept, 2);
    std::ofstream(folder_ / "z.m4a.tmp") << "half";  // a conversion cut short
    std::ofstream(folder_ / "z.wav.unpack.wav") << "half";

    recover_in_folder(folder_, db_, *ffmpeg_);

    EXPECT_FALSE(fs::exists(folder_ / (y + ".wav.part")));
    ASSERT_TRUE(fs::exists(folder_ / (y + ".m4a")));
    auto row = must(db_->get_recording(y));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->bytes, std::int64_t(fs::file_size(folder_ / (y + ".m4a"))));
    EXPECT_GT(row->duration_ms, 1000);
    EXPECT_FALSE(fs::exists(folder_ / "x.m4a"));
    auto kept_row = must(db_->get_recording(kept));
    ASSERT_TRUE(kept_row.has_value());
    EXPECT_NEAR(double(kept_row->duration_ms), 2000.0, 150.0);
    EXPECT_TRUE(fs::exists(folder_ / (kept + ".m4a")));
    EXPECT_FALSE(fs::exists(folder_ / "z.m4a.tmp"));
    EXPECT_FALSE(fs::exists(folder_ / "z.wav.unpack.wav"));
    std::string log = log_text();
    EXPECT_NE(log.find("recovered the recording of " + y), std::string::npos);
    // Only the finished file without a conversation is counted; the two temporary files are
    // removed without adding to the number.
    EXPECT_NE(log.find("removed 1 recordings of deleted meetings"), std::string::npos);
}

// The claim held by the open recorder makes recovery skip its part. Both halves of the audio must
// still be there afterwards: 60 pieces of 100 ms make 6000 ms.
TEST_F(Recovery, LeavesARecordingOpenInThisProcessAlone) {
    const std::string id = conversation();
    auto r = must(open_recording(folder_, id, ffmpeg_));
    std::int64_t t = 1'000'000;
    for (int i = 0; i < 30; ++i) recorder_mix(r, AudioSource::Mic, tone(1600), t += 100);
    recover_in_folder(folder_, db_, *ffmpeg_);
    EXPECT_TRUE(fs::exists(folder_ / (id + ".wav.part")));
    EXPECT_FALSE(fs::exists(folder_ / (id + ".m4a")));
    for (int i = 0; i < 30; ++i) recorder_mix(r, AudioSource::Mic, tone(1600), t += 100);
    auto finished = must(finish_recording(std::move(r)));
    EXPECT_EQ(finished.duration_ms, 6000);
}

// A process killed while it records leaves its part as it stood: the next start converts what
// reached the file and registers it.
TEST_F(Recovery, APartLeftByAKilledProcessIsRecovered) {
    const std::string id = conversation();
    // The child writes one byte once its audio is placed, so the kill cannot come too early. If it
    // exits before that, the read returns 0 and the test fails instead of hanging.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The recording is opened only in the child, so this process holds no claim that would make
    // recovery skip the part.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto r = open_recording(folder_, id, ffmpeg_);
        // Leaves without running the exit handlers and test framework state copied from the
        // parent.
        if (!r.ok()) ::_exit(1);
        std::int64_t t = 1'000'000;
        for (int i = 0; i < 40; ++i) recorder_mix(*r, AudioSource::Mic, tone(1600), t += 100);  // 4 s placed
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();  // killed here, the recorder never flushed or finished
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(fs::exists(folder_ / (id + ".wav.part")));

    recover_in_folder(folder_, db_, *ffmpeg_);

    EXPECT_FALSE(fs::exists(folder_ / (id + ".wav.part")));
    ASSERT_TRUE(fs::exists(folder_ / (id + ".m4a")));
    EXPECT_EQ(mode_of(folder_ / (id + ".m4a")), 0600);
    auto row = must(db_->get_recording(id));
    ASSERT_TRUE(row.has_value());
    // What was written before the kill: all but the last second kept back and the unflushed buffer.
    EXPECT_GE(row->duration_ms, 2000);
    // Of the 4 s placed, one is held back, so about 3,000 ms can have reached the file; the lower
    // bound allows for what was still in the writer's buffer.
    EXPECT_LE(row->duration_ms, 3100);
    EXPECT_NEAR(double(must(ffmpeg_->duration_ms(folder_ / (id + ".m4a")))), double(row->duration_ms), 80.0);
}

TEST_F(Recovery, AFailedConversionIsLoggedAndTheFileStays) {
    const std::string id = conversation();
    // The part is made with the real converter; only the recovery below gets the failing one.
    crashed_part(id, 16'000);
    ConverterScripts scripts(dir_);
    platform::AudioConverter failing(test_support::test_timers(), scripts.failing("no encoder").string());
    recover_in_folder(folder_, db_, failing);
    EXPECT_TRUE(fs::exists(folder_ / (id + ".wav.part")));
    EXPECT_NE(log_text().find("unfinished recording " + id + " not recovered: afconvert failed: no encoder"),
              std::string::npos);
}

}  // namespace
}  // namespace tolvarin::listen
