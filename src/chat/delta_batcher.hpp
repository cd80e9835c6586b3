#pragma once
// Joins the pieces of an answer's text that arrive within one frame into one piece: a provider that
// streams a word at a time then costs the pages one message per frame instead of one per word.
// The first piece after a quiet frame goes at once, so a slow stream shows every piece without
// delay; pieces that follow it within the frame wait for the frame's end (a timer) or for flush().
//
//   DeltaBatcher batcher(timers, kFrame, [&](std::string text) { channel->send_text(delta_message_text(text)); });
//   sink: batcher.add(piece);   before any other message of the answer, and at its end: batcher.flush();
//
// Thread-safe; `send` is called one at a time, in the pieces' order, never after the destructor.

#include "runtime/cancel.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvarin::llm::engine {

// About one screen frame.
inline constexpr std::chrono::milliseconds kDeltaFrame{16};

class DeltaBatcher {
    using TimerService = runtime::TimerService;
    using TimerHandle = runtime::TimerHandle;
    using Duration = runtime::Duration;
    using TimePoint = runtime::TimePoint;

public:
    using Send = std::function<void(std::string text)>;

    DeltaBatcher(TimerService& timers, Duration frame, Send send);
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
    std::mutex mutex_;
    std::string waiting_;
    TimePoint last_sent_{};
    bool sent_any_ = false;
    bool armed_ = false;  // the frame's timer will send what waits
    bool ended_ = false;
    TimerHandle timer_;
};

}  // namespace tolvarin::llm::engine
