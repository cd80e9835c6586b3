#pragma once
// Timers on the real clock for test code that waits with no runtime of its own. Test builds and
// benchmarks only: the program and the bridge use the timers of the runtime they run on.

#include "runtime/cancel.hpp"

namespace tolvarin::test_support {

inline runtime::TimerService& test_timers() {
    // Never destroyed: a test's detached helpers may still hold a deadline on it at exit.
    static runtime::TimerService* timers = new runtime::TimerService();
    return *timers;
}

// `delay` from now on those timers.
inline runtime::Deadline deadline_after(runtime::Duration delay) {
    return runtime::Deadline::after(delay, test_timers());
}

}  // namespace tolvarin::test_support
