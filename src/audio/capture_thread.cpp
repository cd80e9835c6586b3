#include "audio/capture_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>

namespace tolvarin::audio {

CaptureEnv CaptureEnv::system() {
    return CaptureEnv{&platform::pulse_audio_devices(), &runtime::TimerService::system()};
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void CaptureHandle::stop() {
    // Closing the channel is the stop: the thread's wait returns at once.
    stop_ = StopSender();
    if (thread_.joinable()) thread_.join();
}

bool drain_losses(StreamErrorReceiver& errors) {
    bool lost = false;
    for (auto kind = errors.try_recv(); kind.ok(); kind = errors.try_recv()) {
        if (*kind == platform::StreamErrorKind::RouteChanged || *kind == platform::StreamErrorKind::DeviceNotAvailable)
            lost = true;
    }
    return lost;
}

Result<CaptureHandle> start_capture_thread(const char* name, ThreadBody body, std::string_view died_text,
                                           std::string_view spawn_context) {
    auto [report_tx, report_rx] = runtime::oneshot<StartReport>();
    auto [stop_tx, stop_rx] = runtime::channel<Stop>(1);
    std::thread thread;
    try {
        thread = std::thread([name, body = std::move(body), report = std::move(report_tx),
                              stop = std::move(stop_rx)]() mutable {
            pthread_setname_np(pthread_self(), name);
            body(std::move(report), std::move(stop));
        });
    } catch (const std::system_error& error) {
        return AppError::message(fmt::format("{}: {}", spawn_context, error.what()));
    }
    auto report = report_rx.recv();
    if (!report.ok()) {
        thread.detach();
        return AppError::message(std::string(died_text));
    }
    if (*report) {
        thread.join();
        return AppError::message(std::move(**report));
    }
    return CaptureHandle(std::move(stop_tx), std::move(thread));
}

}  // namespace tolvarin::audio
