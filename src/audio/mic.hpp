#pragma once
// Microphone capture: opening an input device, the stream's callbacks, and the capture loop that
// notices a lost device and goes on with whatever the default input is then.
//
//   auto [tx, rx] = runtime::channel<audio::AudioChunk>(audio::DICTATION_CAPTURE_CAPACITY);
//   auto mic = TRY(audio::start_mic_capture(settings.stt.mic_device, std::move(tx)));
//   // rx yields Mic chunks until `mic` is dropped

#include "audio/capture_thread.hpp"
#include "audio/resample.hpp"
#include "platform/audio_devices.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvarin::audio {

inline constexpr const char* MIC_LOG_TARGET = "tolvarin_lib::audio::mic";

// How long an open stream may go without a buffer before it counts as lost.
inline constexpr std::chrono::milliseconds MIC_SILENCE_LIMIT{2000};
// The capture loop's waits: with a stream, and while waiting for a device.
inline constexpr std::chrono::milliseconds MIC_CHECK_INTERVAL{250};
inline constexpr std::chrono::milliseconds MIC_RETRY_INTERVAL{500};

using MicCapture = CaptureHandle;
using StreamErrorQueue = runtime::UnboundedSender<platform::StreamErrorKind>;

// The time of the last buffer, in milliseconds since the capture's start; written by the data
// callback, read by the capture loop, without a lock.
class LastBufferTime {
public:
    explicit LastBufferTime(runtime::TimerService& timers) : timers_(timers), start_(timers.now()) {}
    // Milliseconds from the start to now (0 if the clock reads earlier).
    std::uint64_t elapsed_ms() const;
    void mark() { last_ms_.store(elapsed_ms(), std::memory_order_relaxed); }
    // Milliseconds since the last buffer (0 if negative).
    std::uint64_t since_last_ms() const;

private:
    runtime::TimerService& timers_;
    runtime::TimePoint start_;
    std::atomic<std::uint64_t> last_ms_{0};
};

struct OpenedMic {
    std::unique_ptr<platform::InputStream> stream;
    std::string name;
};

// The device's name, or "microphone" when it cannot be read.
std::string device_name(const platform::InputDevice& device);

// The name of the device `open_microphone` would record for `device_name`; "No microphone found."
// when it would find none.
Result<std::string> microphone_name(platform::AudioDevices& devices, const std::optional<std::string>& device_name);

// Opens and starts the named input (the default input when the name is absent or matches no
// device); the error's text is the user-facing reason.
Result<OpenedMic> open_microphone(const std::optional<std::string>& device_name, const CaptureSender& capture,
                                  std::shared_ptr<LastBufferTime> last_buffer, const StreamErrorQueue& errors,
                                  const CaptureEnv& env);

// The stream's callbacks.
void mic_data_callback(Resampler& resampler, std::span<const float> samples, CaptureSender& capture,
                       LastBufferTime& last_buffer, std::uint64_t& dropped);
void mic_error_callback(const platform::StreamError& error, StreamErrorQueue& errors);

// Which notices a microphone thread gives.
enum class MicNotices {
    None,              // dictation and the permission probe: the log only
    LostOnly,          // listening that records the microphone instead of system audio
    FollowingDefault,  // listening with system audio: lost and changed
};

// The capture loop's state, stepped by the thread after each wait (and by tests directly).
class MicLoop {
public:
    // With `health`, losses and returns are told through it instead of `notice`.
    MicLoop(std::optional<std::string> device_name, CaptureSender capture, MicNotices notices, NoticeFn notice,
            CaptureEnv env, std::shared_ptr<CaptureHealth> health = nullptr);
    ~MicLoop();

    // The first open; none on success, else the failure text.
    StartReport open();
    bool has_stream() const { return stream_ != nullptr; }
    const std::string& device() const { return device_name_; }
    // How long to wait on the stop channel before the next check.
    std::chrono::milliseconds next_wait() const { return stream_ ? MIC_CHECK_INTERVAL : MIC_RETRY_INTERVAL; }
    // After a wait ran out: drops a lost stream and reopens on the default input.
    void after_wait();

private:
    void reopen();
    void tell(const std::string& text) const;

    std::optional<std::string> configured_;
    CaptureSender capture_;
    MicNotices notices_;
    NoticeFn notice_;
    CaptureEnv env_;
    std::shared_ptr<LastBufferTime> last_buffer_;
    StreamErrorQueue error_tx_;
    StreamErrorReceiver error_rx_;
    std::unique_ptr<platform::InputStream> stream_;
    std::string device_name_;
    bool failing_ = false;
    std::shared_ptr<CaptureHealth> health_;
};

struct MicThreadInputs {
    Handshake handshake;
    StopReceiver stop;
    NoticeFn notice;  // may be empty
    std::optional<std::string> device_name;
    CaptureSender capture;
    CaptureEnv env;
    std::shared_ptr<CaptureHealth> health = nullptr;  // may be empty
};

// The thread bodies: dictation's and the permission probe's, and a listening session's two.
void mic_capture_thread(MicThreadInputs inputs);
void mic_thread_following_default(MicThreadInputs inputs);
void mic_thread(MicThreadInputs inputs);

// Starts "mic-capture" with the plain body and waits until the device opened.
Result<MicCapture> start_mic_capture(std::optional<std::string> device_name, CaptureSender capture,
                                     CaptureEnv env);

}  // namespace tolvarin::audio
