// The capture side of a session: levels, the system audio kept as mu-law, echo cancelling, the
// merged mix.

#include "listen/duplex.hpp"

#include "core/log.hpp"
#include "runtime/select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvarin::listen {
namespace {

float sum_squares(std::span<const float> samples) {
    float sum = 0;
    for (float s : samples) sum += s * s;
    return sum;
}

// An empty chunk reads as silence; without the early return, 0 / 0 would give NaN.
float rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    return std::sqrt(sum_squares(samples) / static_cast<float>(samples.size()));
}

}  // namespace

// The count advances even when the canceller fails. The pacing loops in duplex_frame_step and
// feed_render wait on it, so a failing canceller would otherwise keep them spinning forever.
void echo_canceller_render(DuplexProcessor& p, const Frame& frame) {
    if (auto done = p.canceller->render(frame); !done.ok()) {
        log::debug(kDuplexLogTarget, "echo canceller render: {}", done.error().display());
    }
    p.render_count += kFrame;
}

// The canceller works in place on a copy, so a failed call, which may have left the copy half
// changed, falls back to the frame as captured. The count advances either way, for the same reason
// as on the render side.
Frame echo_canceller_capture(DuplexProcessor& p, const Frame& frame) {
    Frame processed = frame;
    if (auto done = p.canceller->capture(processed); !done.ok()) {
        log::debug(kDuplexLogTarget, "echo canceller capture: {}", done.error().display());
        processed = frame;
    }
    p.capture_count += kFrame;
    return processed;
}

// Runs one 10 ms microphone frame through the canceller and the mix. The caller must make sure
// that mic_ring holds at least kFrame samples, as the pops below do not check.
void duplex_frame_step(DuplexProcessor& p, DuplexOutput& out) {
    Frame frame{};
    for (std::size_t i = 0; i < kFrame; ++i) {
        frame[i] = p.mic_ring.front();
        p.mic_ring.pop_front();
    }
    // The render side must be one frame ahead before a capture frame runs, so silence stands in
    // for system audio that has not come. With both counts at 0, one silent frame brings
    // render_count to 160, then the capture brings capture_count to 160.
    static const Frame silence{};
    while (p.render_count < p.capture_count + kFrame) echo_canceller_render(p, silence);
    Frame processed = echo_canceller_capture(p, frame);
    if (!p.cancel_echo) processed = frame;
    const float energy_out = sum_squares(processed);
    out.mic_energy += energy_out;
    out.frame_energies.emplace_back(sum_squares(frame), energy_out);
    // The microphone sets the pace of the mix. With 100 system samples waiting, the first 100 of
    // the frame are mixed and the other 60 stay microphone alone. The clamp keeps two loud sides
    // within [-1, 1].
    if (p.merged) {
        Frame mixed = processed;
        std::size_t k = std::min(kFrame, p.system_ring.size());
        for (std::size_t i = 0; i < k; ++i) {
            float system = p.system_ring.front();
            p.system_ring.pop_front();
            out.system_energy += system * system;
            mixed[i] = std::clamp(processed[i] + system, -1.0f, 1.0f);
        }
        out.merged.insert(out.merged.end(), mixed.begin(), mixed.end());
    }
    out.mic.insert(out.mic.end(), processed.begin(), processed.end());
}

// Chunks need not be a multiple of kFrame: the rest stays in render_acc for the next call. A
// 400-sample chunk renders two frames and leaves 80 samples behind.
void feed_render(DuplexProcessor& p, const std::vector<float>& samples, DuplexOutput& out) {
    for (float s : samples) {
        p.render_acc.push_back(s);
        if (p.render_acc.size() == kFrame) {
            Frame frame;
            std::copy(p.render_acc.begin(), p.render_acc.end(), frame.begin());
            echo_canceller_render(p, frame);
            p.render_acc.clear();
        }
    }
    // When the microphone delivers nothing, silent frames keep the capture side within kCaptureLag
    // of the render side. With render_count at 4960 and capture_count at 0, one frame runs and the
    // loop stops at 160 + 4800. The result is dropped, and mic_ring is not touched.
    static const Frame silence{};
    while (p.capture_count + kCaptureLag < p.render_count) (void)echo_canceller_capture(p, silence);
    if (!p.merged) return;
    p.system_ring.insert(p.system_ring.end(), samples.begin(), samples.end());
    // Without microphone frames nothing drains this ring, so past the limit the oldest audio goes
    // out unmixed. At 9760 samples, 8160 go to the merged output and the newest 1600 stay to be
    // mixed if the microphone resumes.
    if (p.system_ring.size() > kMergedRingMax) {
        std::size_t alone = p.system_ring.size() - kMergedRingKeep;
        for (std::size_t i = 0; i < alone; ++i) {
            float s = p.system_ring.front();
            p.system_ring.pop_front();
            out.system_energy += s * s;
            out.merged.push_back(s);
        }
    }
}

std::uint8_t mu_law(float sample) {
    float clamped = std::clamp(sample, -1.0f, 1.0f);
    // std::clamp passes NaN through, and converting NaN to int is undefined, so it becomes silence
    // first.
    if (std::isnan(sample)) clamped = 0;
    int pcm = static_cast<int>(clamped * 32767.0f);
    int sign = pcm < 0 ? 0x80 : 0;
    // The bias of 132 sets at least bit 7, so even silence falls in segment 0, and the limit of
    // 32635 keeps the sum at 32767 or below, within bit 14. A sample of 0 gives magnitude 132,
    // segment 0, mantissa 0 and the byte 0xFF; 1.0 gives 32767, segment 7, mantissa 15 and 0x80.
    int magnitude = std::min(pcm < 0 ? -pcm : pcm, 32635) + 132;
    int segment = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && segment > 0; mask >>= 1) --segment;
    int mantissa = (magnitude >> (segment + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (segment << 4) | mantissa));
}

void MeetingAudioBuffer::append(std::span<const float> samples, std::int64_t now_ms) {
    std::lock_guard guard(m_);
    auto& bytes = contents_.samples;
    if (bytes.size() >= cap_) return;
    const auto n = static_cast<std::int64_t>(samples.size());
    // now_ms is the time of the chunk's last sample, so its first lies the chunk's length earlier:
    // 1600 samples ending at 5000 start at 4900.
    std::int64_t start = now_ms - n * 1000 / 16000;
    const std::uint64_t length = bytes.size();
    // A new anchor is set for the first chunk and whenever the audio strays over 250 ms from where
    // the last anchor puts it. With an anchor of index 0 at 1000 ms and 16000 bytes held, the next
    // chunk is expected at 2000: a start of 2200 adds none, 2300 adds one.
    bool anchor = contents_.anchors.empty();
    if (!anchor) {
        const Anchor& last = contents_.anchors.back();
        std::int64_t predicted = last.at_ms + static_cast<std::int64_t>((length - last.index) * 1000 / 16000);
        anchor = std::llabs(start - predicted) > 250;
    }
    if (anchor) contents_.anchors.push_back({length, start});
    // The chunk that reaches the cap is cut to fit; later ones are turned away above, before they
    // can add an anchor.
    std::size_t take = std::min(samples.size(), cap_ - bytes.size());
    // Room grows by doubling (up to the cap): grown by one chunk at a time, each chunk would copy
    // the whole meeting so far, and a long meeting's capture would fall behind.
    if (bytes.capacity() < bytes.size() + take)
        bytes.reserve(std::min(cap_, std::max(bytes.size() + take, 2 * bytes.capacity())));
    for (std::size_t i = 0; i < take; ++i) bytes.push_back(mu_law(samples[i]));
}

MeetingAudioBuffer::Contents MeetingAudioBuffer::take() {
    std::lock_guard guard(m_);
    // Bytes and anchors leave together under one lock, so the indices keep matching their samples.
    // The next append finds no anchors and sets a fresh one at index 0.
    return std::exchange(contents_, Contents{});
}

std::size_t MeetingAudioBuffer::size() const {
    std::lock_guard guard(m_);
    return contents_.samples.size();
}

std::size_t MeetingAudioBuffer::capacity() const {
    std::lock_guard guard(m_);
    return contents_.samples.capacity();
}

std::vector<MeetingAudioBuffer::Anchor> MeetingAudioBuffer::anchors() const {
    std::lock_guard guard(m_);
    return contents_.anchors;
}

// last_level_ reads the clock from in_, because inputs has been moved from by then; this relies on
// in_ being declared before last_level_.
CaptureProcessor::CaptureProcessor(CaptureInputs inputs)
    : in_(std::move(inputs)), last_level_(in_.clock->monotonic()) {}

void CaptureProcessor::record(AudioSource source, const std::vector<float>& samples, std::int64_t wall_ms) {
    if (in_.record) in_.record(source, samples, wall_ms);
}

namespace {
std::string lost_audio_text(AudioSource source, std::uint64_t samples) {
    const std::uint64_t ms = samples * 1000 / audio::SAMPLE_RATE;
    // Seconds round up: 1200 ms lost reads as 2 s.
    const std::uint64_t secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return fmt::format("The computer was too busy: {} s of {} audio were lost.", secs,
                       source == AudioSource::Mic ? "your" : "the call");
}
}  // namespace

// The capture fell behind and the device's audio was dropped: the recording, the meeting audio and
// the transcript all miss it. Logged at once; the user hears of it at most every half minute.
void CaptureProcessor::note_lost(AudioSource source, std::uint64_t samples) {
    log::warn(kLogTarget, "listen: {} ms of {} audio lost: the capture fell behind",
              samples * 1000 / audio::SAMPLE_RATE, audio::log_name(source));
    unreported_lost_[source] += samples;
}

// Runs on every chunk that is not paused, not just after a loss, so that losses held back by the
// interval are told later, summed per source. The first notice goes out at once.
void CaptureProcessor::report_lost(std::chrono::steady_clock::time_point now) {
    if (unreported_lost_.empty()) return;
    if (last_lost_notice_ && now - *last_lost_notice_ < kLostNoticeEvery) return;
    last_lost_notice_ = now;
    for (const auto& [source, samples] : unreported_lost_)
        if (in_.emit) in_.emit(NoticeEvent{lost_audio_text(source, samples), false});
    unreported_lost_.clear();
}

// A slow stream loses audio rather than stall capture: only its transcript misses it, so the log
// says so once per stretch.
void CaptureProcessor::note_stream_lost(AudioSource source, std::size_t samples) {
    // The flag is cleared in forward by the next successful send, which lets a later stretch be
    // logged again.
    bool& behind = stream_behind_[source];
    if (!behind) {
        log::warn(kLogTarget, "listen: {} recognition fell behind: {} ms and what follows until it catches up are not recognised",
                  audio::log_name(source), samples * 1000 / audio::SAMPLE_RATE);
    }
    behind = true;
}

void CaptureProcessor::forward(AudioSource source, std::vector<float> samples) {
    auto it = in_.senders.find(source);
    if (it == in_.senders.end() || samples.empty()) return;
    // Taken before the move, since the size of samples cannot be relied on afterwards.
    const std::size_t n = samples.size();
    switch (it->second.try_send(std::move(samples))) {
    case runtime::TrySend::Sent: stream_behind_[source] = false; break;
    case runtime::TrySend::Full: note_stream_lost(source, n); break;
    case runtime::TrySend::Closed: break;
    }
}

void CaptureProcessor::forward_batched(AudioSource source, std::vector<float> samples) {
    auto& waiting = waiting_[source];
    // A large piece skips the copy only when nothing waits; otherwise it would overtake older
    // audio. With 1000 samples waiting, 800 more make one piece of 1800: kForwardBatch is a
    // minimum, not a fixed size.
    if (waiting.empty() && samples.size() >= kForwardBatch) return forward(source, std::move(samples));
    waiting.insert(waiting.end(), samples.begin(), samples.end());
    if (waiting.size() >= kForwardBatch) forward(source, std::exchange(waiting, {}));
}

void CaptureProcessor::forward_waiting() {
    // The entries stay in the map with empty vectors, which forward ignores, so calling this on
    // each paused chunk does no harm.
    for (auto& [source, waiting] : waiting_) forward(source, std::exchange(waiting, {}));
}

void CaptureProcessor::handle_chunk(audio::AudioChunk chunk) {
    // A paused chunk is dropped before it can reach the levels, the recording, the meeting audio
    // or the loss count. Microphone samples short of a batch stay in mic_ring through the pause.
    if (in_.paused && in_.paused->get()) {
        forward_waiting();  // what was heard before the pause goes before the stream drains
        return;
    }
    const auto now = in_.clock->monotonic();
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(now - in_.session_start, std::chrono::steady_clock::duration::zero()));
    // A busy machine can hold the chunks back in the channel: they are placed when captured.
    captured_ms_ = in_.clock->now_ms();
    if (chunk.captured) {
        // The wait is measured on the steady clock and taken off the wall time: a chunk that
        // waited 200 ms and is handled at 10000 counts as captured at 9800.
        const auto waited = std::chrono::steady_clock::now() - *chunk.captured;
        if (waited > std::chrono::steady_clock::duration::zero())
            captured_ms_ -= std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    }
    if (chunk.lost_before > 0) note_lost(chunk.source, chunk.lost_before);
    report_lost(now);
    if (!any_seen_) {
        any_seen_ = true;
        if (in_.timings) in_.timings->record_timing("capture_start", since_start, "listen", std::nullopt);
    }
    if (!seen_[chunk.source]) {
        seen_[chunk.source] = true;
        log::info(kLogTarget, "listen: first {} audio {} ms after start", audio::log_name(chunk.source),
                  since_start.count());
    }
    // The meter shows the loudest chunk since the last level, not an average. A NaN level leaves
    // the peak as it was, because of the order of the arguments to std::max.
    float& peak = peaks_[chunk.source];
    peak = std::max(peak, rms(chunk.samples));
    if (chunk.source == AudioSource::System && in_.meeting_audio) {
        in_.meeting_audio->append(chunk.samples, captured_ms_);
    }

    // The device's time for the chunk's last sample, on the clock the recognition streams use.
    const auto captured_at = chunk.captured.value_or(now);

    if (!in_.duplex) {
        // Recording comes before forwarding, which moves the samples away.
        record(chunk.source, chunk.samples, captured_ms_);
        forward_batched(chunk.source, std::move(chunk.samples));
    } else {
        DuplexOutput out;
        auto& p = *in_.duplex;
        if (chunk.source == AudioSource::Mic) {
            // Decided before the frames run, so it holds for all the frames of this chunk. Without
            // echo levels, cancel_echo stays as it was set up.
            if (in_.echo_levels) p.cancel_echo = echo_path_heard(captured_at);
            p.mic_ring.insert(p.mic_ring.end(), chunk.samples.begin(), chunk.samples.end());
            // The size before the frames run dates them in note_near_levels. The loop stops below
            // kMicBatch, not at empty: 1760 samples run one frame and leave 1600, so about 100 ms
            // of microphone audio stays back, giving the system audio it is mixed with time to
            // arrive.
            const std::size_t waiting = p.mic_ring.size();
            while (p.mic_ring.size() >= kMicBatch) duplex_frame_step(p, out);
            note_near_levels(out, waiting, captured_at);
        } else {
            note_far_levels(chunk.samples, captured_at);
            record(AudioSource::System, chunk.samples, captured_ms_);
            feed_render(p, chunk.samples, out);
            if (!in_.merged) forward_batched(AudioSource::System, std::move(chunk.samples));
        }
        // Needed after a system chunk too: feed_render may have sent overflow to the merged
        // output.
        deliver(out);
    }

    if (now - last_level_ >= kLevelInterval) {
        float mic = peaks_.count(AudioSource::Mic) ? peaks_[AudioSource::Mic] : 0.0f;
        float system = peaks_.count(AudioSource::System) ? peaks_[AudioSource::System] : 0.0f;
        send_level(mic, system);
        // Clearing the peaks makes a source that sends nothing in the next interval read 0 instead
        // of holding its old level.
        peaks_.clear();
        last_level_ = now;
    }
}

namespace {
std::chrono::nanoseconds samples_duration(std::size_t samples) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / audio::SAMPLE_RATE);
}
}  // namespace

// The far end comes back through the microphone when the microphone's level follows the far
// end's, later by an echo path's delay and quieter by its loss (headphones, or a call on another
// device, never show it).
bool CaptureProcessor::echo_path_heard(std::chrono::steady_clock::time_point captured_at) {
    if (!echo_checked_at_ || captured_at - *echo_checked_at_ >= kEchoPathCheckEvery) {
        echo_checked_at_ = captured_at;
        // Over audio whose levels are all in, the span's margins included.
        const auto until = captured_at - kEchoPathSettled;
        // A check at 10.0 s looks at the levels from 6.5 s to 9.5 s.
        const EchoFit fit = fit_far_end(in_.echo_levels->envelopes(until - kEchoPathWindow, until));
        if (fit.evidence && fit.correlation >= kEchoPathCorrelation && fit.gain_db <= kEchoPathGainDb &&
            fit.far_active >= kEchoPathFarActive) {
            if (!echo_path_at_) log::info(kLogTarget, "listen: the far end is heard in the microphone: echo cancelling on");
            echo_path_at_ = captured_at;
        }
    }
    // A failed check does not switch cancelling off by itself, as the far end may just be silent.
    // It takes more than kEchoPathKept since the last match, so cancelling does not flicker with
    // the talk.
    if (echo_path_at_ && captured_at - *echo_path_at_ > kEchoPathKept) {
        log::info(kLogTarget, "listen: the far end no longer heard in the microphone: echo cancelling off");
        echo_path_at_.reset();
    }
    return echo_path_at_.has_value();
}

// The frames just run left the front of a ring that held `waiting` samples, the last captured at
// `captured_at`.
void CaptureProcessor::note_near_levels(const DuplexOutput& out, std::size_t waiting,
                                        std::chrono::steady_clock::time_point captured_at) {
    if (!in_.echo_levels) return;
    std::size_t end = 0;
    for (const auto& [energy_in, energy_out] : out.frame_energies) {
        end += kFrame;
        // Samples behind this frame when the chunk came in: with 1760 waiting, the first frame
        // ends 1600 samples, or 100 ms, before captured_at. The test keeps the unsigned difference
        // from wrapping.
        const std::size_t after = waiting > end ? waiting - end : 0;
        in_.echo_levels->note_near(captured_at - samples_duration(after), energy_in, energy_out, kFrame);
    }
}

void CaptureProcessor::note_far_levels(const std::vector<float>& samples,
                                       std::chrono::steady_clock::time_point captured_at) {
    if (!in_.echo_levels) return;
    // The last slice may be short, so its real size goes along for the average. A 400-sample chunk
    // gives slices of 160, 160 and 80, ending 240, 80 and 0 samples before captured_at.
    for (std::size_t start = 0; start < samples.size(); start += kFrame) {
        const std::size_t end = std::min(samples.size(), start + kFrame);
        const auto slice = std::span<const float>(samples).subspan(start, end - start);
        in_.echo_levels->note_far(captured_at - samples_duration(samples.size() - end), sum_squares(slice),
                                  slice.size());
    }
}

// A level costs the page a script run and a repaint: only what the meter would show differently
// goes, a few levels per event.
void CaptureProcessor::send_level(float mic, float system) {
    if (!in_.emit) return;
    if (in_.levels_seen && !in_.levels_seen()) {
        quiet_levels_sent_ = 0;  // the meter is drawn again once seen: its quiet bars go out anew
        pending_levels_.clear();
        return;
    }
    // Written as a negated comparison so that NaN becomes 0 as well.
    if (!(mic >= kLevelFloor)) mic = 0;
    if (!(system >= kLevelFloor)) system = 0;
    if (mic == 0 && system == 0) {
        if (quiet_levels_sent_ >= kQuietLevelsShown) {
            // The meter has gone quiet, so a half-filled batch goes out now; otherwise it would
            // wait until the next sound.
            send_pending_levels();
            return;
        }
        ++quiet_levels_sent_;
    } else {
        quiet_levels_sent_ = 0;
    }
    pending_levels_.emplace_back(mic, system);
    if (pending_levels_.size() >= kLevelsPerEvent) send_pending_levels();
}

// The newest pair leads the event and the older ones follow in earlier, oldest first. send_level
// has already checked that in_.emit is set, and it is called here without another test.
void CaptureProcessor::send_pending_levels() {
    if (pending_levels_.empty()) return;
    LevelEvent event{pending_levels_.back().first, pending_levels_.back().second, {}};
    pending_levels_.pop_back();
    event.earlier = std::move(pending_levels_);
    pending_levels_.clear();
    in_.emit(std::move(event));
}

void CaptureProcessor::deliver(DuplexOutput& out) {
    if (!out.mic.empty()) {
        // What still waits for a whole batch was captured after the frames that went out.
        const auto waiting = in_.duplex ? in_.duplex->mic_ring.size() : 0;
        // With 1600 samples still in mic_ring, the recorded audio ended 100 ms before the chunk
        // did.
        record(AudioSource::Mic, out.mic,
               captured_ms_ - static_cast<std::int64_t>(waiting * 1000 / audio::SAMPLE_RATE));
    }
    // A chunk that completed no frame has no energy on either side and adds no entry to the
    // history.
    if (in_.level_history && (out.mic_energy != 0 || out.system_energy != 0)) {
        in_.level_history->append(in_.clock->now_ms(), out.mic_energy, out.system_energy);
    }
    // The mix travels under the System source. The duplex's own merged flag fills out.merged and
    // in_.merged picks it here, so the two must agree: with in_.merged alone set, neither side
    // would be forwarded.
    if (in_.merged) forward_batched(AudioSource::System, std::move(out.merged));
    else forward_batched(AudioSource::Mic, std::move(out.mic));
}

void CaptureProcessor::flush() {
    // There is no chunk to date the last audio by, so the present time stands for its end.
    captured_ms_ = in_.clock->now_ms();
    if (in_.duplex) {
        auto& p = *in_.duplex;
        DuplexOutput out;
        while (p.mic_ring.size() >= kFrame) duplex_frame_step(p, out);
        // Less than one frame is left and is dropped. The ring must be empty before deliver, which
        // would otherwise date the audio too early.
        p.mic_ring.clear();
        // System audio left without microphone audio to mix with goes out alone, after the last
        // mixed frames.
        if (in_.merged) {
            for (float s : p.system_ring) {
                out.system_energy += s * s;
                out.merged.push_back(s);
            }
            p.system_ring.clear();
        }
        deliver(out);
    }
    forward_waiting();  // the last audio before the stop is heard too
    // Must come last: without a sender, forward drops what it is given.
    in_.senders.clear();
}

boost::asio::awaitable<void> capture_task(CaptureInputs inputs, runtime::Receiver<audio::AudioChunk> chunks,
                                          runtime::CancelToken cancel) {
    CaptureProcessor capture(std::move(inputs));
    runtime::Select select;
    const auto stop = select.cancelled(cancel);
    select.recv(chunks);
    for (;;) {
        // Checked before each wait, so a cancel that comes while a chunk is handled ends the loop
        // before another is taken. Chunks still in the channel are then left out, and the flush
        // covers just those already handled.
        if (cancel.is_cancelled()) break;
        auto ready = co_await select.wait();
        if (ready == stop) break;
        // An empty result from a channel that is still open is no end: the loop goes back to
        // waiting.
        auto got = chunks.try_recv();
        if (got.ok()) capture.handle_chunk(std::move(*got));
        else if (got.closed()) break;
    }
    capture.flush();
}

}  // namespace tolvarin::listen
