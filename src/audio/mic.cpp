// Microphone capture: opening the input device, the stream's callbacks, and the loop that follows a
// lost device.

#include "audio/mic.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace tolvarin::audio {

// Records the microphone and keeps recording when its device goes away. Stream callbacks resample
// each buffer into the capture channel, stamp its time and queue stream errors; the loop on the
// capture thread reads the stamp and the queue after each wait. When either shows a loss, it drops
// the stream and retries on the default input until one opens. Losses and returns go to the shared
// health object if there is one, else to the notice function, depending on the kind of thread.
std::uint64_t LastBufferTime::elapsed_ms() const {
    auto elapsed = timers_.now() - start_;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t LastBufferTime::since_last_ms() const {
    // The clock is read before the stamp, so a buffer arriving in between can make the stamp
    // newer: now 1000 and last 1003 give 0, where the unsigned difference would wrap and look like
    // a very long silence.
    std::uint64_t now = elapsed_ms();
    std::uint64_t last = last_ms_.load(std::memory_order_relaxed);
    return now > last ? now - last : 0;
}

std::string device_name(const platform::InputDevice& device) { return device.name.value_or("microphone"); }

void mic_data_callback(Resampler& resampler, std::span<const float> samples, CaptureSender& capture,
                       LastBufferTime& last_buffer, std::uint64_t& dropped) {
    last_buffer.mark();  // every buffer counts as a sign of life, also one that yields nothing
    std::vector<float> out = resample_to_16k(resampler, samples);
    if (out.empty()) return;
    offer_chunk(capture, AudioChunk{AudioSource::Mic, std::move(out)}, dropped);
}

// Only queues the kind; the capture loop decides later whether the stream is lost.
void mic_error_callback(const platform::StreamError& error, StreamErrorQueue& errors) {
    log::warn(MIC_LOG_TARGET, "mic stream error: {}", error.text);
    (void)errors.send(error.kind);
}

namespace {

// The device along with how it was found, which decides whether its stream follows a new default
// input.
struct Chosen {
    platform::InputDevice device;
    bool by_name = false;
};

// The device whose name is the wanted one byte for byte; else the default input.
Result<Chosen> choose_device(platform::AudioDevices& devices, const std::optional<std::string>& wanted) {
    // A list that cannot be read and a name that matches nothing both fall through to the default
    // input, so a missing device is no error while a default exists.
    if (wanted) {
        if (auto list = devices.input_devices(); list.ok()) {
            for (auto& device : *list)
                if (device_name(device) == *wanted) return Chosen{std::move(device), true};
        }
    }
    auto fallback = devices.default_input();
    if (!fallback.ok()) return AppError::message("No microphone found.");
    return Chosen{std::move(*fallback), false};
}

}  // namespace

Result<std::string> microphone_name(platform::AudioDevices& devices, const std::optional<std::string>& wanted) {
    return device_name(TRY(choose_device(devices, wanted)).device);
}

Result<OpenedMic> open_microphone(const std::optional<std::string>& wanted, const CaptureSender& capture,
                                  std::shared_ptr<LastBufferTime> last_buffer, const StreamErrorQueue& errors,
                                  const CaptureEnv& env) {
    platform::AudioDevices& devices = *env.devices;
    auto [device, by_name] = TRY(choose_device(devices, wanted));
    std::string name = device_name(device);

    auto config = devices.default_input_config(device);
    if (!config.ok()) return AppError::message(fmt::format("Microphone config: {}", config.error().display()));

    auto resampler = Resampler::for_device(config->sample_rate, config->channels);
    // The callback owns its resampler, sender and drop counter and shares the time stamp, so it
    // needs nothing from this call's stack. The scratch buffer is kept between calls for
    // converting 16-bit samples.
    auto on_data = [resampler, capture = CaptureSender(capture), last_buffer, scratch = std::vector<float>(),
                    dropped = std::uint64_t{0}](const platform::InputData& data) mutable {
        if (auto* f32 = std::get_if<std::span<const float>>(&data)) {
            mic_data_callback(resampler, *f32, capture, *last_buffer, dropped);
        } else {
            i16_to_f32(std::get<std::span<const std::int16_t>>(data), scratch);
            mic_data_callback(resampler, scratch, capture, *last_buffer, dropped);
        }
    };
    // Only a stream on the default input follows a new default; a chosen device is kept.
    auto on_error = [errors = StreamErrorQueue(errors)](const platform::StreamError& error) mutable { mic_error_callback(error, errors); };

    auto stream = devices.build_input_stream(device, *config, !by_name, std::move(on_data), std::move(on_error));
    if (!stream.ok()) return AppError::message(fmt::format("Cannot open microphone: {}", stream.error().display()));
    // If starting fails, the return destroys the stream that was just built, so the caller never
    // gets a silent one.
    if (auto started = (*stream)->play(); !started.ok())
        return AppError::message(fmt::format("Cannot start microphone: {}", started.error().display()));
    return OpenedMic{std::move(*stream), std::move(name)};
}

MicLoop::MicLoop(std::optional<std::string> device_name, CaptureSender capture, MicNotices notices, NoticeFn notice,
                 CaptureEnv env, std::shared_ptr<CaptureHealth> health)
    : configured_(std::move(device_name)),
      capture_(std::move(capture)),
      notices_(notices),
      notice_(std::move(notice)),
      env_(env),
      last_buffer_(std::make_shared<LastBufferTime>(*env.timers)),
      health_(std::move(health)) {
    // One queue serves every stream this loop opens in turn, as each gets a copy of the sender;
    // reports of an old stream could therefore be taken for the new one's.
    auto [tx, rx] = runtime::unbounded_channel<platform::StreamErrorKind>();
    error_tx_ = std::move(tx);
    error_rx_ = std::move(rx);
}

MicLoop::~MicLoop() {
    // The stream's own sender is then the last: the channel closes as soon as its callbacks stop.
    capture_ = CaptureSender();
    stream_.reset();
}

// On failure no member changes, and the thread reports the text and ends. Retrying begins only
// after a first successful open.
StartReport MicLoop::open() {
    auto opened = open_microphone(configured_, capture_, last_buffer_, error_tx_, env_);
    if (!opened.ok()) return opened.error().display();
    // Counts silence from here and not from the loop's construction. If opening took 2100 ms, the
    // first check 250 ms later would otherwise see 2350 ms without a buffer and drop a good
    // stream.
    last_buffer_->mark();
    stream_ = std::move(opened->stream);
    device_name_ = std::move(opened->name);
    return std::nullopt;
}

// Runs every 250 ms with a stream and every 500 ms without one. Health is polled first, on every
// pass, since a loss of the other side may have settled meanwhile.
void MicLoop::after_wait() {
    if (health_) health_->poll();
    bool lost = drain_losses(error_rx_);
    if (stream_) {
        // A stream can go quiet without reporting an error, so 2000 ms without a buffer also
        // counts as a loss.
        if (!lost && last_buffer_->since_last_ms() < static_cast<std::uint64_t>(MIC_SILENCE_LIMIT.count())) return;
        // The old stream goes before the new one is opened, so two streams never feed the capture
        // channel at once.
        stream_.reset();
        // What the dropped stream reported last belongs to it, not to the next one.
        drain_losses(error_rx_);
    }
    reopen();
}

void MicLoop::reopen() {
    // A configured device is only for the first open; from now on the default input.
    auto opened = open_microphone(std::nullopt, capture_, last_buffer_, error_tx_, env_);
    if (!opened.ok()) {
        // Only the first failed attempt logs and tells the loss; the retries after it stay silent
        // until an open succeeds.
        if (!failing_) {
            failing_ = true;
            log::warn(MIC_LOG_TARGET, "microphone lost: {}", opened.error().display());
            if (health_ && notices_ != MicNotices::None)
                health_->lost(AudioSource::Mic);
            else if (notices_ == MicNotices::FollowingDefault)
                tell(kMicLostText);
            else if (notices_ == MicNotices::LostOnly)
                tell(kMicOnlyLostText);
        }
        return;
    }
    last_buffer_->mark();
    stream_ = std::move(opened->stream);
    // The stored name survives the outage, so it is compared with the last device recorded: "A"
    // lost and "A" found again is a return, "A" lost and "B" found is a change.
    const bool changed = opened->name != device_name_;
    // A quick reopen on the same device, with no failed attempt between, is told to nobody.
    if (notices_ == MicNotices::FollowingDefault && (failing_ || changed)) {
        if (health_) health_->back(AudioSource::Mic, opened->name, changed);
        else tell(changed ? mic_changed_text(opened->name) : std::string(kMicBackText));
    } else if (health_ && failing_) {
        health_->back(AudioSource::Mic, opened->name, changed);
    }
    // Cleared only now, because the choice of notice above still needs it.
    failing_ = false;
    device_name_ = std::move(opened->name);
}

void MicLoop::tell(const std::string& text) const {
    // The notice may be empty, and calling an empty std::function throws.
    if (notice_) notice_(text);
}

namespace {

void run_mic_thread(MicThreadInputs inputs, MicNotices notices) {
    // The loop is built on the capture thread and destroyed there when the body returns, and its
    // stream with it. The handshake and the stop receiver stay in the inputs, which outlive the
    // loop.
    MicLoop loop(std::move(inputs.device_name), std::move(inputs.capture), notices, std::move(inputs.notice), inputs.env,
                 std::move(inputs.health));
    run_capture_loop(loop, inputs.handshake, inputs.stop, *inputs.env.timers);
}

}  // namespace

void mic_capture_thread(MicThreadInputs inputs) { run_mic_thread(std::move(inputs), MicNotices::None); }
void mic_thread_following_default(MicThreadInputs inputs) {
    run_mic_thread(std::move(inputs), MicNotices::FollowingDefault);
}
void mic_thread(MicThreadInputs inputs) { run_mic_thread(std::move(inputs), MicNotices::LostOnly); }

Result<MicCapture> start_mic_capture(std::optional<std::string> device_name, CaptureSender capture, CaptureEnv env) {
    // The body moves its captures out, so it can run only once. The environment holds plain
    // pointers, so the devices and timers must outlive the thread.
    auto body = [device_name = std::move(device_name), capture = std::move(capture), env](Handshake handshake,
                                                                                         StopReceiver stop) mutable {
        mic_capture_thread(MicThreadInputs{std::move(handshake), std::move(stop), {}, std::move(device_name),
                                           std::move(capture), env, nullptr});
    };
    return start_capture_thread("mic-capture", std::move(body), "microphone thread died", "mic thread");
}

}  // namespace tolvarin::audio
