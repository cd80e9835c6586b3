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
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::shell {

class EventSink;

struct DatabaseState {
    enum class Phase { Opening, Ready, Failed };
    Phase phase = Phase::Opening;
    // Opening: another program holds the database and the opening waits for it.
    bool waiting = false;
    // Opening: the rows whose search index is being rebuilt (0: none), how many of them are indexed
    // so far, and the seconds the rest should take at the pace so far (none while it cannot tell).
    std::int64_t rebuilding_rows = 0;
    std::int64_t rebuilt_rows = 0;
    std::optional<std::int64_t> seconds_left;
    // Failed: "locked", "full", "readOnly", "corrupt" or "other", and the sentence to show.
    std::string reason;
    std::string message;
    // Failed: the engine's or the system's own text, for the curious and for bug reports.
    std::string detail;
    // The database file, so the user knows which file a sentence means.
    std::string file;
    // Counts the gate's changes: a page hears of them both in answers and in events, which may arrive
    // out of order, and keeps the latest.
    std::uint64_t revision = 0;

    json::Value to_json() const;
};

// The heading of the screen a page shows for `state` (none when ready), in "en", "ru" or "es" as
// the web UI's translations have it: a window draws it itself until its page has drawn that screen.
std::string_view database_heading(const DatabaseState& state, std::string_view language);

// What a window says in place of its heading when its page has not drawn at all within its bound,
// with the label of the button that quits, in the language as for database_heading.
struct PageNotDrawnText {
    std::string_view heading, body, quit;
};
PageNotDrawnText page_not_drawn_text(std::string_view language);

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
    // Called, on the thread that changed the state, after each change of what the windows draw for
    // it (the phase, the wait for another program, a rebuild starting): the windows that draw a
    // heading themselves follow it, and none keeps one once the database is ready.
    void on_heading_change(std::function<void()> follow);
    // Work to start once a window has drawn what the gate shows (at once when one has already): an
    // opening's heavy work then never competes with the window's first paint.
    void on_drawn(std::function<void()> start);
    // A window has drawn the gate's screen; runs the work given to on_drawn, once.
    void drawn();
    // Starts another opening after a failure; false when none can start (not failed, or nobody opens).
    bool retry();
    // The database is open and what is left of start-up runs on the main thread before the gate is
    // ready: no page can ask before then, so no window needs a heading of its own.
    void opened() { open_.store(true, std::memory_order_release); }
    bool open() const { return open_.load(std::memory_order_acquire); }

private:
    EventSink* events_;
    mutable std::mutex mutex_;
    DatabaseState state_;
    std::function<void()> retry_;
    std::function<void()> on_heading_change_;
    std::function<void()> on_drawn_;
    bool drawn_ = false;
    std::atomic<bool> ready_{false};
    std::atomic<bool> open_{false};
    std::uint64_t revision_ = 0;
};

}  // namespace tolvarin::shell
