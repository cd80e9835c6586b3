// The WebRTC audio processing module (the 0.3 API): its echo canceller alone.
#include "listen/duplex.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <fmt/format.h>

namespace tolvarin::listen {
namespace {

// Wraps one WebRTC processing module as an echo canceller for 16 kHz mono sound, after the factory
// below has switched off its other stages. The far end's frames go to render, which teaches the
// module what may come back as echo, and the microphone's frames go to capture, which rewrites
// them with that echo removed. Both work on the same module, so its adaptation carries over from
// frame to frame. A nonzero return code becomes an error status.
class WebRtcEchoCanceller final : public EchoCanceller {
public:
    explicit WebRtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    Status render(const Frame& frame) override {
        const float* src[] = {frame.data()};
        // The call needs somewhere to write, but only the module's internal record of the far end
        // matters here, so this output is dropped.
        Frame out;
        float* dest[] = {out.data()};
        int rc = apm_->ProcessReverseStream(src, config_, config_, dest);
        if (rc != webrtc::AudioProcessing::kNoError) return AppError::message(fmt::format("error {}", rc));
        return {};
    }

    Status capture(Frame& frame) override {
        // With its echo canceller on, the module expects the delay to be set anew before every
        // ProcessStream call.
        int rc = apm_->set_stream_delay_ms(kStreamDelayMs);
        if (rc != webrtc::AudioProcessing::kNoError) return AppError::message(fmt::format("stream delay: error {}", rc));
        const float* src[] = {frame.data()};
        // A separate output buffer leaves the caller's frame unchanged when processing fails.
        Frame out;
        float* dest[] = {out.data()};
        rc = apm_->ProcessStream(src, config_, config_, dest);
        if (rc != webrtc::AudioProcessing::kNoError) return AppError::message(fmt::format("error {}", rc));
        frame = out;
        return {};
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    // WebRTC works in 10 ms chunks, so 16000 Hz means 160 samples per call.
    webrtc::StreamConfig config_{16000, 1, false};
};

}  // namespace

Result<std::unique_ptr<EchoCanceller>> webrtc_echo_canceller() {
    // The config takes ownership of the option objects passed to Set.
    webrtc::Config config;
    // Measured on white noise heard back at half level 0 to 50 ms later: the extended filter
    // takes away about 23 dB, the default one under 10; delay-agnostic mode (with or without
    // it) stays under 10, so the fixed reported delay is kept.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return AppError::message("echo canceller: not available");
    apm->high_pass_filter()->Enable(false);
    apm->noise_suppression()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->voice_detection()->Enable(false);
    apm->level_estimator()->Enable(false);
    auto* aec = apm->echo_cancellation();
    // With drift compensation on, a drift value would have to be supplied for each captured frame.
    aec->enable_drift_compensation(false);
    if (int rc = aec->Enable(true); rc != webrtc::AudioProcessing::kNoError) {
        return AppError::message(fmt::format("echo canceller: error {}", rc));
    }
    // Input, output, reverse input and reverse output share one format, so nothing is resampled.
    webrtc::ProcessingConfig processing = {{webrtc::StreamConfig(16000, 1), webrtc::StreamConfig(16000, 1),
                                            webrtc::StreamConfig(16000, 1), webrtc::StreamConfig(16000, 1)}};
    if (int rc = apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError) {
        return AppError::message(fmt::format("echo canceller: error {}", rc));
    }
    return std::unique_ptr<EchoCanceller>(std::make_unique<WebRtcEchoCanceller>(std::move(apm)));
}

}  // namespace tolvarin::listen
