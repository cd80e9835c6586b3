#pragma once
// The part each thread plays in the thread map (docs/threads.md), tagged where the thread starts,
// and the check that keeps the map's rule on waits: the main thread, the runtime's workers, the
// timer threads and the device threads never wait on the database, the keyring, the network or
// a D-Bus round trip. The check runs in debug and test builds; a wait in the wrong place ends the
// process with the thread's role and the call, so every test run proves the map. Release builds
// keep the tags and compile the check out.

namespace tolvarin::threads {

enum class Role : unsigned char {
    Other,       // a thread the map does not name (a test's own, a library's)
    Main,        // window, panel and webview work, the sync commands
    Worker,      // the runtime's workers
    Blocking,    // the runtime's blocking pool
    SerialLane,  // a command lane draining on the blocking pool
    Timer,       // a timer service's thread
    Device,      // capture, sound-server loop, hooks, process and connection I/O
    System,      // threads that may wait by design: settings saver, single instance, quit watchdog…
};

const char* to_text(Role role);
Role current_role();
// Tags the calling thread for the rest of its life.
void set_role(Role role);

// The role for one scope (the main thread's work, a lane's job); the previous one after it.
class ScopedRole {
public:
    explicit ScopedRole(Role role);
    ~ScopedRole();
    ScopedRole(const ScopedRole&) = delete;
    ScopedRole& operator=(const ScopedRole&) = delete;

private:
    Role previous_;
};

// A wait the map names as an exception, allowed for the scope; `why` says which.
class AllowWait {
public:
    explicit AllowWait(const char* why);
    ~AllowWait();
    AllowWait(const AllowWait&) = delete;
    AllowWait& operator=(const AllowWait&) = delete;

private:
    const char* previous_;
};

#if defined(NDEBUG) && !defined(TOLVARIN_THREAD_CHECKS)
inline void expect_may_wait(const char*, const char*) {}
#else
// Before a call that waits on `facility` ("database", "keyring", "network", "D-Bus"): aborts
// with the role and `call` when the calling thread may not wait there.
void expect_may_wait(const char* facility, const char* call);
#endif

}  // namespace tolvarin::threads
