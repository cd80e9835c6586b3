#pragma once
// A child process a test started, read to its end within a generous bound. A child that has not
// ended by then is killed after its threads' stacks were taken, so a hang fails the test at once
// and says where it stood instead of running into the test runner's time-out.

#include "runtime/process.hpp"
#include "tests/support/test_timers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace tolvarin::test_support {

struct ChildEnd {
    std::string out;                          // all of stdout (what came, when it hung)
    std::optional<runtime::ExitStatus> status;  // none when it did not end in time
    std::string hang;                          // empty when it ended in time: else what it was doing

    bool exited_ok() const { return hang.empty() && status && status->success(); }
};

// Every thread's stack of a running process (gdb, bounded); a note when it cannot be had.
inline std::string thread_stacks(int pid) {
    auto gdb = runtime::run_with_timeout({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"},
                                         "", std::chrono::seconds(60), test_timers());
    if (!gdb.ok()) return "(no stacks: " + gdb.error().display() + ")";
    return gdb->out + gdb->err;
}

inline ChildEnd finish_child(runtime::Process& process, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = deadline_after(limit);
    ChildEnd end;
    // Piece by piece, so that what it printed before it stopped is kept.
    bool output_ended = false;
    for (;;) {
        auto chunk = process.read_some(runtime::CancelToken::none(), deadline);
        if (!chunk.ok()) {
            output_ended = chunk.closed();
            break;
        }
        end.out += *chunk;
    }
    auto status = process.wait(runtime::CancelToken::none(), deadline);
    if (output_ended && status.ok()) {
        end.status = *status;
        return end;
    }
    const char* what = status.ok() ? "exited, but its output did not end" : "did not end";
    end.hang = fmt::format("pid {} {} within {} s. Its threads:\n{}\nIts stderr:\n{}", process.pid(), what,
                           limit.count(), thread_stacks(process.pid()), process.stderr_tail());
    end.status = process.kill();
    return end;
}

}  // namespace tolvarin::test_support
