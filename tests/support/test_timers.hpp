#pragma once
// Timers on the real clock for test code that waits with no runtime of its own. Test builds only:
// the program and the bridge use the timers of the runtime they run on.

#include "runtime/cancel.hpp"

namespace tolvarin::test_support {

inline runtime::TimerService& test_timers() {
    // Never destroyed: a test's detached helpers may still hold a deadline on it at exit.
    static runtime::TimerService* timers = new runtime::TimerService();
    return *timers;
}

}  // namespace tolvarin::test_support
