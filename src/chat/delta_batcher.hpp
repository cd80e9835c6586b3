#pragma once
// Joins the pieces of an answer's text that arrive within one frame into one piece: a provider that
// streams a word at a time then costs the pages one message per frame instead of one per word.
// The first piece after a quiet frame goes at once, so a slow stream shows every piece without
// delay; pieces that follow it within the frame wait for the frame's end (a timer) or for flush(),
// or go as soon as what waits reaches kMaxWaiting: a provider that sends faster than the page can
// look then costs each answer a bounded piece of memory, not a frame's worth of megabytes.
//
//   DeltaBatcher batcher(timers, kFrame, [&](std::string text) { channel->send_text(delta_message_text(text)); });
//   sink: batcher.add(piece);   before any other message of the answer, and at its end: batcher.flush();
//
// Thread-safe; `send` is called one at a time, in the pieces' order, never after the destructor.

#include "runtime/cancel.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvarin::llm::engine {

// About one screen frame.
inline constexpr std::chrono::milliseconds kDeltaFrame{16};
// Text that waits for its frame's end beyond this goes at once. Still a few dozen messages a
// second at the fastest providers, each large enough that the page's cost per message does not
// count, and one frame of the event socket's (64 KiB); every answer whose reader is slow holds up
// to this much besides what is counted as waiting for its reader.
inline constexpr std::size_t kMaxWaiting = 48 * 1024;

class DeltaBatcher {
    using TimerService = runtime::TimerService;
    using TimerHandle = runtime::TimerHandle;
    using Duration = runtime::Duration;
    using TimePoint = runtime::TimePoint;

public:
    using Send = std::function<void(std::string text)>;

    DeltaBatcher(TimerService& timers, Duration frame, Send send, std::size_t max_waiting = kMaxWaiting);
    // What still waits is dropped: flush() first to keep it.
    ~DeltaBatcher();
    DeltaBatcher(const DeltaBatcher&) = delete;
    DeltaBatcher& operator=(const DeltaBatcher&) = delete;

    void add(std::string_view text);
    // Sends what waits now.
    void flush();
    // Lets go of what waits, unsent: its reader is gone.
    void discard();

private:
    void send_waiting();  // under mutex_

    TimerService& timers_;
    Duration frame_;
    Send send_;
    std::size_t max_waiting_;
    std::mutex mutex_;
    std::string waiting_;
    TimePoint last_sent_{};
    bool sent_any_ = false;
    bool armed_ = false;  // the frame's timer will send what waits
    bool ended_ = false;
    TimerHandle timer_;
};

}  // namespace tolvarin::llm::engine
