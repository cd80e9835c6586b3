// Claude Code sessions kept running between turns: which process fits a request, starting one,
// the pool of warm and resumable processes, and one turn over the stream-json protocol.
//
// In this file:
//   processes   the key a process serves, its command line and environment, the first message
//   pool        warm processes and parked sessions, pruning, taking and parking
//   one turn    reading the stream's lines into the answer sink

#include "llm/cli/claude_session.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "llm/cli/cli.hpp"
#include "llm/cli/json_fields.hpp"
#include "llm/cli/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tolvarin::llm::claude_session {

namespace {

using cli::error_text;
using cli::member;
using cli::string_member;

// Runs a Claude Code turn on a child process that is reused where possible. A turn asks the pool
// for a process with the same executable, model and system text, preferring the parked one that
// holds the wanted session, then a warm one, and otherwise starts its own. It writes one JSON
// line, reads lines until the result arrives, and passes text to the sink on the way. Afterwards
// the process is parked under its session id or killed, and a warm one is readied for the next
// turn. The pool's mutex guards both lists; starting and destroying processes is kept outside it.
constexpr std::string_view kTarget = "tolvarin_lib::llm::claude_session";

// Missing, negative and fractional values all give nothing, leaving the caller to pick the
// default.
std::optional<std::uint64_t> count(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// ---- processes ----

bool same_path(std::string_view a, std::string_view b) {
    // Paths are compared part by part without touching the disk, so links are not resolved and
    // "a/./b" differs from "a/b". Empty parts are skipped: "/opt//claude/" and "/opt/claude" are
    // the same.
    std::filesystem::path pa{std::string(a)}, pb{std::string(b)};
    auto ia = pa.begin(), ib = pb.begin();
    auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ia, pa);
        skip_empty(ib, pb);
        if (ia == pa.end() || ib == pb.end()) return ia == pa.end() && ib == pb.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

// The model is trimmed so that stray spaces don't keep a process from being reused. The system
// text is kept exactly, since any difference in it means a different command line.
ClaudeKey ClaudeKey::of(std::string executable, std::string_view model, std::string system_text) {
    return ClaudeKey{std::move(executable), unicode::trim(model), std::move(system_text)};
}

bool ClaudeKey::matches(const ClaudeKey& other) const {
    // The cheap string comparisons run first; paths are only split when both agree.
    return model == other.model && system_text == other.system_text && same_path(executable, other.executable);
}

runtime::Command command_env(const std::string& executable, runtime::TimerService& timers) {
    runtime::Command command({executable});
    command.env("PATH", cli::tool_path(timers));
    // Claude Code sets this variable for commands it runs, so it can be inherited when the program
    // itself was launched from such a session.
    command.env_remove("CLAUDECODE");
    // A dumb terminal and NO_COLOR ask the tool for plain output without escape sequences.
    command.env("TERM", "dumb");
    command.env("NO_COLOR", "1");
    if (const char* home = std::getenv("HOME")) command.current_dir(home);
    return command;
}

runtime::Command spawn_command(const ClaudeKey& key, const std::optional<std::string>& resume, bool safe_mode,
                               runtime::TimerService& timers) {
    runtime::Command command = command_env(key.executable, timers);
    // The stream-json formats let one process take several turns over its pipes, and the partial
    // messages supply the text deltas that handle_line forwards.
    for (const char* arg : {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                            "--include-partial-messages", "--disable-slash-commands", "--setting-sources", "", "--tools", ""}) {
        command.arg(arg);
    }
    if (safe_mode) command.arg("--safe-mode").arg("--strict-mcp-config");
    command.env("MAX_THINKING_TOKENS", "0");
    std::string model = unicode::trim(key.model);
    if (!model.empty()) command.arg("--model").arg(model);
    // Whatever is fixed on the command line here can't change later in the process's life, which
    // is why the model and system text belong to the key.
    if (!unicode::is_blank(key.system_text)) command.arg("--system-prompt").arg(key.system_text);
    if (resume) command.arg("--resume").arg(*resume);
    // The collected error output: enough for the tail a failure shows.
    command.stderr_tail_bytes = 4000;
    return command;
}

Result<ClaudeProcess> spawn(const ClaudeKey& key, const std::optional<std::string>& resume, runtime::TimerService& timers) {
    // Whether the safe mode flags are passed depends on what the probe finds for this executable.
    bool safe_mode = cli::probe_help(key.executable, timers);
    auto started = runtime::Process::spawn(spawn_command(key, resume, safe_mode, timers));
    if (!started.ok()) return AppError::provider("cannot start claude: " + error_text(started.error()));
    // The session id is left unset even when resuming; park fills it in once a turn has ended.
    return ClaudeProcess{std::move(started).value(), key, std::nullopt, timers.now()};
}

// Keeps the last 400 characters, counted as code points and not bytes. With 1000 characters, 600
// are decoded and skipped, so the cut never lands inside a multi-byte character.
std::string stderr_tail(const ClaudeProcess& process) {
    std::string text = unicode::trim(cli::lossy_utf8(process.process.stderr_tail()));
    std::size_t chars = unicode::length(text);
    if (chars <= 400) return text;
    std::size_t at = 0;
    for (std::size_t skip = chars - 400; skip > 0; --skip) unicode::decode_next(text, at);
    return text.substr(at);
}

json::Value image_blocks(const ModelMessage& message) {
    json::Value blocks = json::Value::array();
    for (const auto& part : message.parts) {
        if (part.kind != ContentPart::Kind::Image) continue;
        blocks.push_back({{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", part.media_type}, {"data", part.data}}}});
    }
    return blocks;
}

json::Value user_message(const ModelRequest& request, bool include_history) {
    // Only the newest message's images are sent as blocks. The empty check is needed because
    // back() on an empty list is undefined.
    json::Value content = request.messages.empty() ? json::Value::array() : image_blocks(request.messages.back());
    // The prompt text comes after the images. History is included only for a process that doesn't
    // already hold the conversation.
    content.push_back({{"type", "text"}, {"text", cli::flatten_prompt(request, include_history)}});
    return {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}

// ---- pool ----

Pool::Pool(runtime::TimerService& timers) : timers_(timers) {}

Pool::~Pool() = default;

// The caller must hold the mutex and must declare `dead` before its lock guard, so that the guard
// is released first and the slow destruction happens afterwards. Survivors keep their order, which
// the eviction in prewarm and park relies on.
void Pool::prune(std::deque<ClaudeProcess>& list, std::vector<ClaudeProcess>& dead) {
    const runtime::TimePoint now = timers_.now();
    std::deque<ClaudeProcess> kept;
    for (auto& entry : list) {
        if (now - entry.stamp > kIdleLimit) {
            // Idle age is tested first, so an entry that is too old goes whether or not it still
            // runs.
            dead.push_back(std::move(entry));  // killed (SIGKILL) when `dead` goes, outside the lock
        } else if (entry.process.try_wait()) {
            dead.push_back(std::move(entry));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    list = std::move(kept);
}

void Pool::prewarm(const ClaudeKey& key) {
    // Both may run a child (the login shell, --help): never under the pool lock.
    cli::tool_path(timers_);
    cli::probe_help(key.executable, timers_);
    std::vector<ClaudeProcess> dead;  // destroyed (killed) after the lock is released
    {
        std::lock_guard<std::mutex> guard(mutex_);
        prune(warm_, dead);
        prune(sessions_, dead);
        auto found = std::find_if(warm_.begin(), warm_.end(), [&](const ClaudeProcess& p) { return p.key.matches(key); });
        if (found != warm_.end()) {
            // A match is moved to the back with a new stamp. That restarts its idle time and keeps
            // it furthest from eviction, which takes from the front.
            ClaudeProcess entry = std::move(*found);
            warm_.erase(found);
            entry.stamp = timers_.now();
            warm_.push_back(std::move(entry));
            return;
        }
    }
    // Started without the lock, so other turns can use the pool meanwhile. The price is that the
    // list may have changed by the time the process is up, hence the second look below.
    auto spawned = spawn(key, std::nullopt, timers_);
    if (!spawned.ok()) {
        log::warn(kTarget, "claude prewarm failed: {}", spawned.error().display());
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Another prewarm of the same key may have won the race while this one was starting.
    bool twin = std::any_of(warm_.begin(), warm_.end(), [&](const ClaudeProcess& p) { return p.key.matches(key); });
    if (twin) {
        dead.push_back(std::move(spawned).value());
        return;
    }
    warm_.push_back(std::move(spawned).value());
    // The front entry is the one refreshed longest ago, and the process just added is the last
    // that could go.
    while (warm_.size() > kWarmLimit) {
        dead.push_back(std::move(warm_.front()));
        warm_.pop_front();
    }
}

// The taken entry leaves its list, so two turns can never write to the same process. The flag in
// the result tells the caller whether the process already knows the conversation.
std::optional<Pool::Taken> Pool::take(const ClaudeKey& key, const std::optional<std::string>& session, bool allow_warm) {
    std::vector<ClaudeProcess> dead;
    std::lock_guard<std::mutex> guard(mutex_);
    prune(warm_, dead);
    prune(sessions_, dead);
    if (session) {
        auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const ClaudeProcess& p) {
            // The key must match as well as the session id: a parked process started with another
            // model or system text can't serve this request.
            return p.key.matches(key) && p.session_id == session;
        });
        if (found != sessions_.end()) {
            Taken taken{std::move(*found), true};
            sessions_.erase(found);
            return taken;
        }
    }
    // Also reached when a session was asked for but is not parked. The warm process then counts as
    // not resumed, and the caller sends the whole history.
    if (allow_warm) {
        auto found = std::find_if(warm_.begin(), warm_.end(), [&](const ClaudeProcess& p) { return p.key.matches(key); });
        if (found != warm_.end()) {
            Taken taken{std::move(*found), false};
            warm_.erase(found);
            return taken;
        }
    }
    return std::nullopt;
}

void Pool::park(ClaudeProcess process, bool ended, std::optional<std::string> session_id) {
    // A process whose session has ended is of no use to a later turn, so it is killed and never
    // enters the list.
    if (ended) {
        process.process.kill();
        return;
    }
    std::vector<ClaudeProcess> dead;
    process.stamp = timers_.now();
    process.session_id = std::move(session_id);
    std::lock_guard<std::mutex> guard(mutex_);
    sessions_.push_back(std::move(process));
    // After the push, only the newest entry stays: with one already parked, the size is 2 and the
    // older one is moved out.
    while (sessions_.size() >= 2) {
        dead.push_back(std::move(sessions_.front()));
        sessions_.pop_front();
    }
}

// Counts entries as they stand, without pruning, so a process that has exited or gone idle is
// still included until the next prewarm or take.
std::size_t Pool::warm_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return warm_.size();
}

std::size_t Pool::session_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessions_.size();
}

std::vector<int> Pool::warm_pids() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int> pids;
    for (const auto& p : warm_) pids.push_back(p.process.pid());
    return pids;
}

std::vector<int> Pool::session_pids() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int> pids;
    for (const auto& p : sessions_) pids.push_back(p.process.pid());
    return pids;
}

// ---- one turn ----

namespace {

// What one turn has gathered so far. It outlives a restart inside the turn, which is allowed only
// while the text is empty.
struct TurnState {
    std::string text;
    std::optional<std::string> session_id;
    std::optional<std::string> model;
    bool meta_sent = false;
    TokenUsage usage;
};

enum class LineOutcome { Continue, Finished };

void send_meta(TurnState& state, AnswerSink& sink) {
    // The sink hears the session and model once per turn, though both message_start and the result
    // line ask for it.
    if (state.meta_sent) return;
    state.meta_sent = true;
    sink.on_meta(state.session_id, state.model);
}

// Takes one output line. Lines that aren't JSON objects and types not handled here are ignored, so
// stray output doesn't end a turn; only a result line finishes it or fails it.
Result<LineOutcome> handle_line(std::string_view line, TurnState& state, AnswerSink& sink) {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed.value().is_object()) return LineOutcome::Continue;
    const json::Value& object = parsed.value();
    // Any line may carry the id and the latest wins. This matters when a warm process serves a
    // request that named another session: the turn must report the id the process really has.
    if (auto session = string_member(object, "session_id")) state.session_id = std::move(session);
    auto type = string_member(object, "type");
    if (type == "stream_event") {
        const json::Value* event = member(object, "event");
        if (!event) return LineOutcome::Continue;
        auto event_type = string_member(*event, "type");
        if (event_type == "content_block_delta") {
            const json::Value* delta = member(*event, "delta");
            if (delta && string_member(*delta, "type") == "text_delta") {
                if (auto piece = string_member(*delta, "text")) {
                    state.text += *piece;
                    sink.on_delta(*piece);
                }
            }
        } else if (event_type == "message_start") {
            const json::Value* message = member(*event, "message");
            state.model = message ? string_member(*message, "model") : std::nullopt;
            // Sent before the first text delta, so the sink knows the model when text starts to
            // arrive.
            send_meta(state, sink);
        }
        return LineOutcome::Continue;
    }
    if (type == "result") {
        const json::Value* is_error = member(object, "is_error");
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
            auto message = string_member(object, "result");
            if (!message) message = string_member(object, "error");
            return AppError::provider(message.value_or("Claude Code reported an error"));
        }
        // The result line repeats the answer in full, so it is used only when no delta arrived;
        // otherwise the sink would get the text twice.
        if (state.text.empty()) {
            if (auto whole = string_member(object, "result")) {
                state.text = *whole;
                sink.on_delta(*whole);
            }
        }
        // Covers an answer without a message_start event; otherwise this does nothing.
        send_meta(state, sink);
        if (const json::Value* usage = member(object, "usage"); usage && usage->is_object()) {
            std::uint64_t input = 0;
            for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
                // Cached input counts as input too: 5 new, 100 written and 900 read make 1005.
                input += count(*usage, key).value_or(0);
            }
            state.usage.input_tokens = input;
            state.usage.output_tokens = count(*usage, "output_tokens").value_or(0);
        }
        if (const json::Value* cost = member(object, "total_cost_usd"); cost && cost->is_number()) {
            state.usage.cost_usd = cost->get<double>();
        }
        return LineOutcome::Finished;
    }
    return LineOutcome::Continue;
}

}  // namespace

Result<ModelOutcome> turn(Pool& pool, const std::string& executable, const ModelRequest& request) {
    const ClaudeKey key = ClaudeKey::of(executable, request.model, request.system_text);
    const bool fresh = request.fresh_session;
    // A fresh session ignores any id in the request, so neither the pool nor a new process resumes
    // an old conversation.
    const std::optional<std::string> resume = fresh ? std::nullopt : request.session_id;
    const CancelHandle& cancel = request.cancel;
    AnswerSink& sink = *request.sink;

    // Both may run a child of their own: settle them before the pool lock is ever taken.
    cli::tool_path(pool.timers());
    cli::probe_help(executable, pool.timers());

    std::optional<ClaudeProcess> slot;
    bool resumed = false;
    bool from_pool = false;
    // A request that skips prewarming also gets no warm process, but it can still take the parked
    // one for its session.
    if (auto taken = pool.take(key, resume, !request.skip_prewarm)) {
        slot.emplace(std::move(taken->process));
        resumed = taken->resumed;
        from_pool = true;
    } else {
        auto spawned = spawn(key, resume, pool.timers());
        if (!spawned.ok()) return std::move(spawned).error();
        slot.emplace(std::move(spawned).value());
        // A process started with --resume loads the conversation itself, so it counts as resumed
        // just like a parked one.
        resumed = resume.has_value();
    }
    ClaudeProcess& process = *slot;

    TurnState state;
    state.session_id = request.session_id;
    // The process is killed, not parked, because unread output of the broken turn would be taken
    // for the next turn's answer.
    auto fail = [&](AppError error) -> Result<ModelOutcome> {
        process.process.kill();
        if (!request.skip_prewarm) pool.prewarm(key);
        return error;
    };

    for (;;) {
        // Built anew on each pass, since a restart can change whether history is needed. Compact
        // JSON has no raw line breaks, so the newline marks the end of the message.
        std::string line = json::compact(user_message(request, !resumed)) + "\n";
        bool gone = false;
        // The deadline is set afresh for the write and for each line read, so it limits silence
        // and not the length of the whole answer.
        auto wrote = process.process.write_stdin(line, cancel, runtime::Deadline::after(kLineTimeout, pool.timers()));
        if (wrote.cancelled()) return fail(AppError::cancelled());
        if (wrote.timed_out()) return fail(AppError::provider("Claude Code stopped responding."));
        // Any other write failure means the process has gone, and is handled below together with
        // an end of output.
        gone = !wrote.ok();
        bool finished = false;
        while (!gone && !finished) {
            auto next = process.process.read_line(cancel, runtime::Deadline::after(kLineTimeout, pool.timers()));
            if (next.cancelled()) return fail(AppError::cancelled());
            if (next.timed_out()) return fail(AppError::provider("Claude Code stopped responding."));
            if (!next.ok()) {
                gone = true;
                break;
            }
            auto handled = handle_line(*next, state, sink);
            if (!handled.ok()) return fail(std::move(handled).error());
            finished = handled.value() == LineOutcome::Finished;
        }
        if (finished) break;

        // A pooled process can exit after the pool's check, so the turn is tried again on a new
        // one. Once text has reached the sink a retry would repeat it, so that case fails instead.
        if (from_pool && state.text.empty()) {
            log::info(kTarget, "pooled claude process was gone; starting a new one");
            process.process.kill();
            auto spawned = spawn(key, resume, pool.timers());
            // `process` refers into `slot`, which is refilled below.
            if (!spawned.ok()) {
                if (!request.skip_prewarm) pool.prewarm(key);
                return std::move(spawned).error();
            }
            slot.reset();
            slot.emplace(std::move(spawned).value());
            // May differ from before: a warm process got the full history, but its replacement is
            // started with --resume and needs only the new message.
            resumed = resume.has_value();
            // Allows a single restart, since a new process that dies as well falls through to the
            // error below.
            from_pool = false;
            continue;
        }
        // Its last words may still be on their way through the stderr pipe.
        (void)process.process.read_stderr_to_end(cancel, runtime::Deadline::after(std::chrono::seconds(1), pool.timers()));
        std::string tail = stderr_tail(process);
        return fail(AppError::provider(tail.empty() ? std::string("Claude Code exited unexpectedly.")
                                                    : "Claude Code exited unexpectedly: " + tail));
    }

    // Parked under the id the process reported, which the next request must name to get it back. A
    // fresh session is passed as ended, so its process is killed.
    pool.park(std::move(process), fresh, state.session_id);
    // Replaces the warm process this turn may have used up; if a matching one is still there, only
    // its idle time is renewed.
    if (!request.skip_prewarm) pool.prewarm(key);
    return ModelOutcome{state.text, state.usage, state.session_id};
}

}  // namespace tolvarin::llm::claude_session
