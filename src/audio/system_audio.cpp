// System audio: the default output's monitor at 48 kHz mono, following changes of the default.

#include "audio/system_audio.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace tolvarin::audio {

using platform::StreamErrorKind;

namespace {
// Keeps a capture stream open on the default output's monitor. After open makes the first attempt,
// after_wait drains the errors reported by the stream's callback and reopens when they call for it
// or no stream is open. Samples bypass this loop: the data callback passes them straight to the
// shared handler.
constexpr const char* kSystemLogTarget = "tolvarin_lib::audio::system";
}

SystemAudioLoop::SystemAudioLoop(CaptureSender capture, CaptureEnv env, std::shared_ptr<CaptureHealth> health)
    : env_(env), handler_(std::make_shared<SystemAudioHandler>(std::move(capture))), health_(std::move(health)) {
    auto [tx, rx] = runtime::unbounded_channel<StreamErrorKind>();
    error_tx_ = std::move(tx);
    error_rx_ = std::move(rx);
}

SystemAudioLoop::~SystemAudioLoop() { stream_.reset(); }

// The callbacks hold the handler and a sender themselves, not the loop. Each reopened stream gets
// the same handler, so resampler state and drop count carry over.
Result<std::unique_ptr<platform::InputStream>> SystemAudioLoop::open_monitor() {
    // PulseAudio hands over one mono buffer: a fold of one channel.
    auto on_data = [handler = handler_](const platform::InputData& data) {
        const auto* samples = std::get_if<std::span<const float>>(&data);
        if (!samples) return;
        const std::span<const float> buffers[] = {*samples};
        system_audio_callback(*handler, buffers);
    };
    auto on_error = [errors = error_tx_](const platform::StreamError& error) mutable { (void)errors.send(error.kind); };
    return env_.devices->open_default_monitor(SystemAudioHandler::SAMPLE_RATE, SystemAudioHandler::CHANNELS,
                                              std::move(on_data), std::move(on_error));
}

StartReport SystemAudioLoop::open() {
    auto stream = open_monitor();
    if (!stream.ok()) return fmt::format("System audio capture failed to start: {}", stream.error().display());
    stream_ = std::move(*stream);
    return std::nullopt;
}

void SystemAudioLoop::after_wait() {
    if (health_) health_->poll();
    bool moved = drain_losses(error_rx_);
    if (stream_ && !moved) return;
    stream_.reset();
    // Whatever the old stream reported last is about it, not the next one.
    drain_losses(error_rx_);
    auto stream = open_monitor();
    if (!stream.ok()) {
        // Retries repeat while no stream is open; the flag limits the warning and health notice to
        // an outage's first failure.
        if (!failing_) {
            failing_ = true;
            log::warn(kSystemLogTarget, "system audio lost: {}", stream.error().display());
            if (health_) health_->lost(AudioSource::System);
        }
        return;
    }
    stream_ = std::move(*stream);
    // A switch that succeeds at once never set the flag and so passes without a notice.
    if (failing_) {
        log::info(kSystemLogTarget, "system audio back");
        if (health_) health_->back(AudioSource::System, {});
    }
    failing_ = false;
}

void system_audio_thread(SystemThreadInputs inputs) {
    // The environment is copied, not moved, because the next line still reads its timers from
    // inputs.
    SystemAudioLoop loop(std::move(inputs.capture), inputs.env, std::move(inputs.health));
    run_capture_loop(loop, inputs.handshake, inputs.stop, *inputs.env.timers);
}

}  // namespace tolvarin::audio
