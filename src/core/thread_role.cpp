/*
 * Keeps two values per thread, its role and the reason for a wait currently allowed on it, and
 * checks them before a blocking call. set_role and ScopedRole change the first, AllowWait the
 * second; the scoped ones put back what they found, so they nest. expect_may_wait reads both on
 * the calling thread. A new thread inherits neither: it starts as Other, which may wait.
 */
#include "core/thread_role.hpp"

#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

namespace tolvarin::threads {
namespace {

thread_local Role role = Role::Other;
thread_local const char* allowed = nullptr;

}  // namespace

const char* to_text(Role r) {
    switch (r) {
        case Role::Other: return "other";
        case Role::Main: return "main";
        case Role::Worker: return "runtime worker";
        case Role::Blocking: return "blocking pool";
        case Role::SerialLane: return "serial lane";
        case Role::Timer: return "timer";
        case Role::Device: return "device";
        case Role::System: return "system";
    }
    return "other";
}

Role current_role() { return role; }
void set_role(Role r) { role = r; }

ScopedRole::ScopedRole(Role r) : previous_(role) { role = r; }
ScopedRole::~ScopedRole() { role = previous_; }

// Only the pointer is kept, and expect_may_wait tests it for null, so a null `why` withdraws an
// outer permission for the scope.
AllowWait::AllowWait(const char* why) : previous_(allowed) { allowed = why; }
AllowWait::~AllowWait() { allowed = previous_; }

#if !defined(NDEBUG) || defined(TOLVARIN_THREAD_CHECKS)
void expect_may_wait(const char* facility, const char* call) {
    switch (role) {
        case Role::Main:
        case Role::Worker:
        case Role::Timer:
        case Role::Device: break;
        default: return;
    }
    if (allowed) return;
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Both: the log may go to a file the test run never shows.
    std::fprintf(stderr, "thread map broken: %s waits on the %s on a %s thread (%s)\n", call, facility,
                 to_text(role), name);
    // Flushed here because abort does not promise to write out buffered streams.
    std::fflush(stderr);
    log::error("tolvarin_lib::threads", "thread map broken: {} waits on the {} on a {} thread ({})", call, facility,
               to_text(role), name);
    std::abort();
}
#endif

}  // namespace tolvarin::threads
