#pragma once
// A job that runs again and again on the blocking pool, at times the runtime's timers keep:
// the first run after `first`, then every `interval`, counted either from the start of the
// schedule (runs keep their grid; one that overran is followed at once) or from the end of the
// previous run. stop() (or dropping the handle) ends it: it cancels the token the job observes
// and waits for a run in progress to end.

#include "runtime/cancel.hpp"

#include <functional>
#include <memory>

namespace tolvarin::runtime {

class Runtime;

class PeriodicJob {
public:
    enum class Spacing { FromStart, FromEnd };
    using Body = std::function<void(const CancelToken&)>;
    // A run that tells someone it ended returns the telling: it is called once the next run is
    // armed, so whoever hears of a run and then moves the clock on always finds the next one
    // scheduled. A run that overlaps it waits for it; stop() waits for it as for the run.
    using Announcement = std::function<void()>;
    using AnnouncingBody = std::function<Announcement(const CancelToken&)>;

    static std::shared_ptr<PeriodicJob> start(Runtime& runtime, Duration first, Duration interval, Spacing spacing,
                                              Body body);
    static std::shared_ptr<PeriodicJob> start_announcing(Runtime& runtime, Duration first, Duration interval,
                                                         Spacing spacing, AnnouncingBody body);
    ~PeriodicJob();
    void stop();

    struct State;

private:
    explicit PeriodicJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tolvarin::runtime
