#include "audio/system_audio.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace tolvarin::audio {

using platform::StreamErrorKind;

SystemAudioLoop::SystemAudioLoop(CaptureSender capture, CaptureEnv env)
    : env_(env), handler_(std::make_shared<SystemAudioHandler>(std::move(capture))) {
    auto [tx, rx] = runtime::unbounded_channel<StreamErrorKind>();
    error_tx_ = std::move(tx);
    error_rx_ = std::move(rx);
}

SystemAudioLoop::~SystemAudioLoop() { stream_.reset(); }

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
    bool moved = drain_losses(error_rx_);
    if (stream_ && !moved) return;
    stream_.reset();
    // Whatever the old stream reported last is about it, not the next one.
    drain_losses(error_rx_);
    if (auto stream = open_monitor(); stream.ok()) stream_ = std::move(*stream);
}

void system_audio_thread(SystemThreadInputs inputs) {
    SystemAudioLoop loop(std::move(inputs.capture), inputs.env);
    run_capture_loop(loop, inputs.handshake, inputs.stop, *inputs.env.timers);
}

}  // namespace tolvarin::audio
