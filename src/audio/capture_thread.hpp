#pragma once
// The named threads that own the capture streams. Each reports once whether its source opened and
// then runs until its stop channel gets a message or closes.
//
//   auto mic = TRY(audio::start_capture_thread("mic-capture", body, "microphone thread died", "mic thread"));
//   ...                                    // chunks flow into the capture channel
//   mic.stop();                            // or just drop it: the thread ends at once and is joined

#include "audio/resample.hpp"
#include "audio/source.hpp"
#include "core/error.hpp"
#include "platform/audio_devices.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvarin::audio {

struct Stop {};
using StopReceiver = runtime::Receiver<Stop>;
using StopSender = runtime::Sender<Stop>;

// A thread's one report: none when its source opened, else the text of why not.
using StartReport = std::optional<std::string>;
using Handshake = runtime::OneshotSender<StartReport>;

// A user-facing notice of a capture thread (a lost or changed microphone).
using NoticeFn = std::function<void(const std::string& text)>;

// The microphone's notices, told by its loop alone or through a session's CaptureHealth.
inline constexpr const char* kMicLostText =
    "Microphone disconnected. Waiting for one; the call audio is still transcribed.";
inline constexpr const char* kMicOnlyLostText = "Microphone disconnected. Waiting for one.";
// The microphone that was lost is the one heard again.
inline constexpr const char* kMicBackText = "Microphone is back.";
std::string mic_changed_text(std::string_view device);

// What a session's capture threads say about losing and regaining their devices. A text about
// one side says how the other side is, so it is collected here: a loss is said once it had a
// moment to show on the other side too (a stopped sound server takes both at once).
class CaptureHealth {
public:
    static constexpr std::chrono::milliseconds kSettle{500};

    CaptureHealth(NoticeFn notice, runtime::TimerService& timers) : notice_(std::move(notice)), timers_(timers) {}

    // Which sides the session records (a side that failed to start is not one).
    void set_present(AudioSource side, bool present);
    // The side's device is gone and no other could be opened.
    void lost(AudioSource side);
    // The side records again; `device` names the microphone, `changed` whether it is another one
    // than before (the same one coming back is no change).
    void back(AudioSource side, const std::string& device, bool changed = true);
    // Says the losses that settled; every capture thread calls it after each wait.
    void poll();

private:
    struct Side {
        bool present = false;
        bool down = false;
        std::optional<runtime::TimePoint> unsaid_since;  // lost, not said yet
        bool said = false;                               // its loss was said
    };
    Side& side(AudioSource source) { return source == AudioSource::Mic ? mic_ : system_; }
    void say(std::string text);

    NoticeFn notice_;
    runtime::TimerService& timers_;
    std::mutex m_;
    Side mic_;
    Side system_;
};

// Where capture threads find their devices and their time.
struct CaptureEnv {
    platform::AudioDevices* devices = nullptr;
    runtime::TimerService* timers = nullptr;
};

// A running capture thread. Dropping it closes the stop channel, which ends the thread at once,
// and joins it.
class CaptureHandle {
public:
    CaptureHandle() = default;
    CaptureHandle(StopSender stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    ~CaptureHandle() { stop(); }

    bool running() const { return thread_.joinable(); }
    void stop();

private:
    StopSender stop_;
    std::thread thread_;
};

using StreamErrorReceiver = runtime::Receiver<platform::StreamErrorKind>;
// Takes every queued stream error; true when one of them means the device is lost to the stream
// (it went away, or the audio should now come from another device).
bool drain_losses(StreamErrorReceiver& errors);

// A thread body's life: open, report, then step the loop after every wait that ran out, until
// the stop channel gets a message or closes. Loop: open() → StartReport, next_wait(), after_wait().
template <class Loop>
void run_capture_loop(Loop& loop, Handshake& handshake, StopReceiver& stop, runtime::TimerService& timers) {
    if (auto failure = loop.open()) {
        handshake.send(std::move(failure));
        return;
    }
    handshake.send(std::nullopt);
    while (stop.recv(runtime::CancelToken::none(), runtime::Deadline::after(loop.next_wait(), timers)).timed_out())
        loop.after_wait();
}

using ThreadBody = std::function<void(Handshake handshake, StopReceiver stop)>;

// Runs `body` on a thread named `name` and waits for its report. A failure text joins the thread
// and becomes a message error; a thread that ends without reporting is left to itself and gives
// `died_text`; a thread that cannot be spawned gives "{spawn_context}: {reason}".
Result<CaptureHandle> start_capture_thread(const char* name, ThreadBody body, std::string_view died_text,
                                           std::string_view spawn_context);

}  // namespace tolvarin::audio
