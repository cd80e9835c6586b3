#pragma once
// Whether the application's database can be used yet, for the pages: while it opens (waiting for
// another program's lock, or rebuilding its search indexes after an upgrade) and when it could not
// be opened, every window shows that instead of its pages, with Retry and Quit.
//
// Any thread may read the state; it changes on the main thread and each change is sent to every
// window as the event "database:state".

#include "core/json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tolvarin::shell {

class EventSink;

struct DatabaseState {
    enum class Phase { Opening, Ready, Failed };
    Phase phase = Phase::Opening;
    // Opening: another program holds the database and the opening waits for it.
    bool waiting = false;
    // Opening: the rows whose search index is being rebuilt (0: none).
    std::int64_t rebuilding_rows = 0;
    // Failed: "locked", "full", "readOnly", "corrupt" or "other", and the sentence to show.
    std::string reason;
    std::string message;
    // Failed: the engine's or the system's own text, for the curious and for bug reports.
    std::string detail;
    // The database file, so the user knows which file a sentence means.
    std::string file;

    json::Value to_json() const;
};

class DatabaseGate {
public:
    explicit DatabaseGate(EventSink* events) : events_(events) {}

    DatabaseState state() const;
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    // Replaces the state and tells every window.
    void set(DatabaseState state);
    // Changes the state with `change` and tells every window.
    void update(const std::function<void(DatabaseState&)>& change);

    // What Retry does; set by whoever opens the database.
    void on_retry(std::function<void()> retry);
    // Starts another opening after a failure; false when none can start (not failed, or nobody opens).
    bool retry();

private:
    EventSink* events_;
    mutable std::mutex mutex_;
    DatabaseState state_;
    std::function<void()> retry_;
    std::atomic<bool> ready_{false};
};

}  // namespace tolvarin::shell
