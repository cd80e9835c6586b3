#pragma once
// Claude Code in stream-json mode: the long-lived process, its pool of warm and parked processes,
// and one turn of a request driven through it.

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/llm.hpp"
#include "runtime/cancel.hpp"
#include "runtime/process.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::llm::claude_session {

inline constexpr auto kIdleLimit = std::chrono::seconds(300);
inline constexpr auto kLineTimeout = std::chrono::seconds(120);
inline constexpr std::size_t kWarmLimit = 2;

// Paths compared component by component: "/a//b/" is "/a/b".
bool same_path(std::string_view a, std::string_view b);

// What makes two processes interchangeable.
struct ClaudeKey {
    std::string executable;
    std::string model;        // trimmed; may be empty
    std::string system_text;  // byte for byte

    static ClaudeKey of(std::string executable, std::string_view model, std::string system_text);
    bool matches(const ClaudeKey& other) const;
};

struct ClaudeProcess {
    runtime::Process process;
    ClaudeKey key;
    std::optional<std::string> session_id;  // none while warm
    runtime::TimePoint stamp;
};

// The command every local AI tool starts from: the tool PATH, CLAUDECODE removed, TERM=dumb,
// NO_COLOR=1, the home folder as working directory.
runtime::Command command_env(const std::string& executable, runtime::TimerService& timers);
// The whole Claude Code command line for a key (safe_mode: the tool knows --safe-mode).
runtime::Command spawn_command(const ClaudeKey& key, const std::optional<std::string>& resume, bool safe_mode,
                               runtime::TimerService& timers);
// Starts a process; Provider "cannot start claude: ..." on failure.
Result<ClaudeProcess> spawn(const ClaudeKey& key, const std::optional<std::string>& resume, runtime::TimerService& timers);
// The last 400 characters of the collected error output, trimmed.
std::string stderr_tail(const ClaudeProcess& process);

// One image block per image of the message.
json::Value image_blocks(const ModelMessage& message);
// The input line of one turn (without its "\n").
json::Value user_message(const ModelRequest& request, bool include_history);

// One per application, owned by its root: two warm processes at most, one parked with its
// session. Its lock is held only to prune, take and add entries; children are started and killed
// outside it.
class Pool {
public:
    explicit Pool(runtime::TimerService& timers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    runtime::TimerService& timers() const { return timers_; }

    // Makes sure a warm process for the key waits; failures are logged.
    void prewarm(const ClaudeKey& key);

    struct Taken {
        ClaudeProcess process;
        bool resumed;  // the process already holds the conversation
    };
    // Prunes, then takes the parked process of the session (when given) or a warm one (unless
    // warm ones are not wanted).
    std::optional<Taken> take(const ClaudeKey& key, const std::optional<std::string>& session, bool allow_warm);
    // Back after a finished turn: ended (a fresh-session turn) kills it; otherwise it becomes the
    // parked process of `session_id`.
    void park(ClaudeProcess process, bool ended, std::optional<std::string> session_id);

    std::size_t warm_count() const;
    std::size_t session_count() const;
    std::vector<int> warm_pids() const;
    std::vector<int> session_pids() const;

private:
    void prune(std::deque<ClaudeProcess>& list, std::vector<ClaudeProcess>& dead);

    runtime::TimerService& timers_;
    mutable std::mutex mutex_;
    std::deque<ClaudeProcess> warm_;
    std::deque<ClaudeProcess> sessions_;
};

// One request answered by Claude Code: take or start a process, write the turn, read until the
// result, park the process and prepare the next warm one.
Result<ModelOutcome> turn(Pool& pool, const std::string& executable, const ModelRequest& request);

}  // namespace tolvarin::llm::claude_session
