#pragma once
// System audio: what the computer plays, recorded from the monitor of the default output at
// 48 kHz mono. The thread follows the default output: on a new default, or when its output goes
// (with the sound server too), it goes on with the new default's monitor, retrying while there is
// none; a session's capture health hears of the loss and the return. It never records a microphone.

#include "audio/capture_thread.hpp"
#include "audio/resample.hpp"

#include <chrono>
#include <memory>

namespace tolvarin::audio {

inline constexpr std::chrono::milliseconds SYSTEM_CHECK_INTERVAL{250};
inline constexpr std::chrono::milliseconds SYSTEM_RETRY_INTERVAL{500};

// The system-audio thread's state, stepped after each wait (and by tests directly).
class SystemAudioLoop {
public:
    SystemAudioLoop(CaptureSender capture, CaptureEnv env, std::shared_ptr<CaptureHealth> health = nullptr);
    ~SystemAudioLoop();

    // The first open; none once audio is on its way, else the failure text.
    StartReport open();
    bool has_stream() const { return stream_ != nullptr; }
    std::chrono::milliseconds next_wait() const { return stream_ ? SYSTEM_CHECK_INTERVAL : SYSTEM_RETRY_INTERVAL; }
    // After a wait ran out: follows a new default output or one that went away.
    void after_wait();

private:
    Result<std::unique_ptr<platform::InputStream>> open_monitor();

    CaptureEnv env_;
    std::shared_ptr<SystemAudioHandler> handler_;
    runtime::UnboundedSender<platform::StreamErrorKind> error_tx_;
    StreamErrorReceiver error_rx_;
    std::unique_ptr<platform::InputStream> stream_;
    std::shared_ptr<CaptureHealth> health_;
    bool failing_ = false;
};

struct SystemThreadInputs {
    Handshake handshake;
    StopReceiver stop;
    CaptureSender capture;
    CaptureEnv env;
    std::shared_ptr<CaptureHealth> health = nullptr;  // may be empty
};

void system_audio_thread(SystemThreadInputs inputs);

}  // namespace tolvarin::audio
