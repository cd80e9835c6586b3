// Clocks that the rules depending on time read, so tests can move time instead of sleeping.

#include "core/clock.hpp"

namespace tolvarin {

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock& Clock::system() {
    // Never destroyed: a timer thread that outlives the statics at exit may still read it.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace tolvarin
