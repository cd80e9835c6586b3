// The named threads that own the capture streams and report once whether their source opened.

#include "audio/capture_thread.hpp"

#include "core/thread_role.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>

namespace tolvarin::audio {

// Starts a capture thread, waits for its single report, and returns a handle that stops and joins
// it. Separately, it gathers the losses and returns of both audio sides under one mutex and turns
// them into notices: losses are recorded at once but told by a later poll. Assigning to a handle
// stops its old thread first, because overwriting a joinable std::thread terminates the process.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// Blocks until the body has returned. The channel must close before the join, or the join would
// wait for a thread that nobody told to end. A second call does nothing.
void CaptureHandle::stop() {
    // Closing the channel is the stop: the thread's wait returns at once.
    stop_ = StopSender();
    if (thread_.joinable()) thread_.join();
}

namespace {

constexpr const char* kCallLost = "Call audio disconnected. Waiting for it; your microphone is still transcribed.";
constexpr const char* kCallOnlyLost = "Call audio disconnected. Waiting for it.";
constexpr const char* kBothLost =
    "The sound server stopped: neither your microphone nor the call audio is heard. Waiting for it to come back.";
constexpr const char* kCallBack = "Call audio is back.";

}  // namespace

std::string mic_changed_text(std::string_view device) {
    return fmt::format("Microphone changed: now recording from {}.", device);
}

// Presence only picks the wording in poll; it neither starts nor hides a loss.
void CaptureHealth::set_present(AudioSource source, bool present) {
    std::lock_guard lock(m_);
    side(source).present = present;
}

void CaptureHealth::lost(AudioSource source) {
    std::lock_guard lock(m_);
    Side& s = side(source);
    // A repeated report must not restart the settling time or have the loss told twice.
    if (s.down) return;
    s.down = true;
    s.said = false;
    s.unsaid_since = timers_.now();
}

void CaptureHealth::back(AudioSource source, const std::string& device, bool changed) {
    std::string text;
    {
        std::lock_guard lock(m_);
        Side& s = side(source);
        // Read before the reset below: a loss that ended before it was told needs no "is back"
        // text, but a changed microphone is named either way.
        const bool was_said = s.said;
        s.down = false;
        s.said = false;
        s.unsaid_since.reset();
        if (source == AudioSource::Mic && changed) text = mic_changed_text(device);
        else if (was_said) text = source == AudioSource::Mic ? kMicBackText : kCallBack;
    }
    if (!text.empty()) say(std::move(text));
}

void CaptureHealth::poll() {
    std::string text;
    {
        std::lock_guard lock(m_);
        const auto now = timers_.now();
        // With kSettle at 500 ms, a microphone lost at 0 and call audio lost at 300 give one text
        // for both at 500, as only one side has to be settled.
        auto settled = [&](const Side& s) { return s.unsaid_since && now - *s.unsaid_since >= kSettle; };
        if (!settled(mic_) && !settled(system_)) return;
        if (mic_.down && system_.down) {
            // One text for both; a side said alone before is now part of it.
            text = kBothLost;
        } else if (settled(mic_)) {
            text = system_.present ? kMicLostText : kMicOnlyLostText;
        } else {
            text = mic_.present ? kCallLost : kCallOnlyLost;
        }
        // Marks both lost sides, also one not yet settled, so that no later poll from either
        // thread tells them again.
        for (Side* s : {&mic_, &system_}) {
            if (!s->down) continue;
            s->unsaid_since.reset();
            s->said = true;
        }
    }
    // Said after the lock is released, so the notice function may call back into this object.
    say(std::move(text));
}

void CaptureHealth::say(std::string text) {
    if (notice_) notice_(text);
}

bool drain_losses(StreamErrorReceiver& errors) {
    bool lost = false;
    // Goes on after the first loss, so that a second report of it cannot trigger another reopen
    // later.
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
        // The thread owns the only report sender: if the body ends without sending, the wait below
        // fails instead of hanging. The name is kept as a bare pointer and must stay valid until
        // the thread has read it.
        thread = std::thread([name, body = std::move(body), report = std::move(report_tx),
                              stop = std::move(stop_rx)]() mutable {
            pthread_setname_np(pthread_self(), name);
            threads::set_role(threads::Role::Device);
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
        // The stop channel is still open here, so a body that reports a failure must return by
        // itself.
        thread.join();
        return AppError::message(std::move(**report));
    }
    return CaptureHandle(std::move(stop_tx), std::move(thread));
}

}  // namespace tolvarin::audio
