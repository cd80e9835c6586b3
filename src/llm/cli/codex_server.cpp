// OpenAI Codex's app server: JSON-RPC over the child's standard streams, for an answer or the model
// list.

#include "tolvarin_version.hpp"
#include "llm/cli/codex_server.hpp"

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/cli.hpp"
#include "llm/cli/json_fields.hpp"
#include "llm/cli/text.hpp"

#include <fmt/format.h>

namespace tolvarin::llm::codex_server {

namespace {

using cli::error_text;
using cli::member;
using cli::string_member;

// A listing waits for one answer; a server that never gives it must not hold a thread for ever.
constexpr auto kListTimeout = std::chrono::seconds(30);

// Talks to a child process in newline-delimited JSON-RPC to obtain one answer or a model list.
// Control starts in start, which spawns the child and completes the handshake. The Server it
// yields is then passed by reference through the other calls, carrying the process, the id
// counter, the cancel handle and the timers. send_request numbers and writes a message,
// next_message reads the next one worth seeing, and request joins the two for plain
// question-and-answer calls. answer instead runs its own loop, because the text arrives as
// notifications between the responses. Both answer and list_models kill the child once they are
// done with it.
std::optional<std::string> error_message(const json::Value& message) {
    const json::Value* error = member(message, "error");
    return error ? string_member(*error, "message") : std::nullopt;
}

}  // namespace

// Pairs the JSON keys with the members. The key isDefault differs from its member's name, so
// renaming a member must leave the strings alone or readers of the list lose the field.
template <class F>
void fields(const CodexModel& r, F&& f) {
    f("id", r.id);
    f("label", r.label);
    f("isDefault", r.is_default);
    f("efforts", r.efforts);
}

json::Value CodexModel::to_json() const { return json::record_object(*this); }

// Only a missing id or a hidden flag of boolean true drops an entry. Other fields that are missing
// or of the wrong type fall back to defaults, so one odd field does not cost the user a model.
std::optional<CodexModel> read_model(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    const json::Value* hidden = member(entry, "hidden");
    // The type is checked before get<bool>, which throws on a non-boolean. A hidden of "true" as a
    // string therefore does not hide the entry.
    if (hidden && hidden->is_boolean() && hidden->get<bool>()) return std::nullopt;
    auto id = string_member(entry, "id");
    if (!id) return std::nullopt;
    CodexModel model;
    model.id = *id;
    // An entry with the id "m1" and no displayName is labelled "m1".
    model.label = string_member(entry, "displayName").value_or(*id);
    const json::Value* is_default = member(entry, "isDefault");
    model.is_default = is_default && is_default->is_boolean() && is_default->get<bool>();
    if (const json::Value* efforts = member(entry, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
        // An effort may be a plain string or an object naming it under one of two keys,
        // reasoningEffort being tried first. For example, ["low", {"effort": "high"}, 3] gives low
        // and high; the 3 matches no form and is dropped.
        for (const auto& element : *efforts) {
            if (element.is_string()) {
                model.efforts.push_back(element.get<std::string>());
            } else if (auto effort = string_member(element, "reasoningEffort")) {
                model.efforts.push_back(*effort);
            } else if (auto other = string_member(element, "effort")) {
                model.efforts.push_back(*other);
            }
        }
    }
    return model;
}

// Frames one message as one line, the same framing next_message expects from the child. Each write
// gets its own kWriteTimeout, counted from the call, so a deadline given to request bounds only
// the reading.
Status write_line(Server& server, const json::Value& message) {
    std::string line = json::compact(message) + "\n";
    auto wrote = server.process.write_stdin(line, server.cancel, runtime::Deadline::after(kWriteTimeout, *server.timers));
    // Tested before the general failure, so that a stop by the caller is reported as a
    // cancellation and not as an I/O error.
    if (wrote.cancelled()) return AppError::cancelled();
    if (!wrote.ok()) {
        return AppError::io_message(fmt::format("writing to codex app-server: {}", runtime::wait_error_name(wrote.error())));
    }
    return {};
}

Result<std::uint64_t> send_request(Server& server, std::string_view method, json::Value params) {
    // The id is used up even when the write fails, so no two requests on one server share an id.
    // After start has sent initialize as 1, the next request is 2.
    std::uint64_t id = server.next_id++;
    TRY(write_line(server, {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
    return id;
}

// Loops until a message arrives that the caller should see. The deadline is one point in time for
// the whole loop, so noise and refused requests do not extend it.
Result<json::Value> next_message(Server& server, const runtime::Deadline& deadline) {
    for (;;) {
        auto line = server.process.read_line(server.cancel, deadline);
        // Cancellation and timeout are separated first; what remains is treated as the end of the
        // child's output.
        if (line.cancelled()) return AppError::cancelled();
        if (line.timed_out()) return AppError::io_message("codex app-server: timed out");
        if (!line.ok()) return AppError::provider("codex app-server closed the connection");
        auto parsed = json::parse(*line);
        if (!parsed.ok()) continue;  // log lines and other noise
        json::Value value = std::move(parsed).value();
        // A method together with an id marks a request from the server. A notification has only
        // the method and a response only the id, and both fall through to the caller. The refusal
        // repeats the server's id so that it can be matched.
        if (value.is_object() && value.contains("method") && value.contains("id")) {
            // Approvals and other questions: this client answers none of them.
            TRY(write_line(server, {{"error", {{"code", -32601}, {"message", "not supported"}}},
                                    {"id", value["id"]},
                                    {"jsonrpc", "2.0"}}));
            continue;
        }
        // The value may be JSON other than an object, such as a bare number. Callers read it
        // through member and string_member, which treat that as an absent field.
        return value;
    }
}

namespace {

// A server request may carry the same number as one of ours, since each side counts for itself,
// hence the test for method. The member call comes first and yields null for a non-object, so
// contains runs only on objects. An id sent back as the string "3" does not match 3.
bool is_response_to(const json::Value& message, std::uint64_t id) {
    const json::Value* value = member(message, "id");
    return value && value->is_number_unsigned() && value->get<std::uint64_t>() == id && !message.contains("method");
}

}  // namespace

// Discards whatever arrives before the matching response, notifications included. Use it only
// where those do not matter; answer sends turn/start with send_request for this reason.
Result<json::Value> request(Server& server, std::string_view method, json::Value params,
                            const runtime::Deadline& deadline) {
    std::uint64_t id = TRY(send_request(server, method, std::move(params)));
    for (;;) {
        json::Value message = TRY(next_message(server, deadline));
        if (!is_response_to(message, id)) continue;
        // The mere presence of error decides, whatever its type; without a readable message the
        // text becomes "unknown error".
        if (message.contains("error")) {
            return AppError::provider("Codex: " + error_message(message).value_or("unknown error"));
        }
        auto result = message.find("result");
        // A response without a result still counts as success and gives null, in which member then
        // finds nothing.
        return result == message.end() ? json::Value(nullptr) : *result;
    }
}

std::string failure_text(const std::optional<std::string>& message) {
    return message.value_or("the answer failed");
}

// Has three outcomes: a ready Server, an Unavailable that leaves the caller free to try another
// way, or an error. Cancellation must stay an error, or a stopped request would go on to the
// fallback.
Result<std::variant<Server, Unavailable>> start(const std::string& executable, const CancelHandle& cancel,
                                                runtime::TimerService& timers) {
    runtime::Command command = claude_session::command_env(executable, timers);
    command.arg("app-server");
    // Its error output is drained into a small tail by the process layer, so a chatty server
    // never blocks on a full pipe.
    command.stderr_tail_bytes = 4096;
    auto spawned = runtime::Process::spawn(command);
    if (!spawned.ok()) return Unavailable{"cannot start codex app-server: " + error_text(spawned.error())};
    // Ids start at 1, and the cancel handle is stored so that later reads and writes obey it.
    Server server{std::move(spawned).value(), 1, cancel, &timers};

    runtime::Deadline deadline = runtime::Deadline::after(kInitializeTimeout, timers);
    auto initialized = request(server, "initialize", {{"clientInfo", {{"name", "tolvarin"}, {"version", std::string(kVersion)}}}}, deadline);
    if (!initialized.ok()) {
        server.process.kill();
        if (initialized.error().is_cancelled()) return AppError::cancelled();
        // Once the deadline has passed, the plain reason replaces the lower-level error text.
        if (deadline.expired()) return Unavailable{"codex app-server did not answer"};
        return Unavailable{initialized.error().display()};
    }
    // A notification: it has no id, so no response is awaited. It must follow the successful
    // initialize response and precede other requests.
    Status notified = write_line(server, {{"jsonrpc", "2.0"}, {"method", "initialized"}});
    if (!notified.ok()) {
        server.process.kill();
        return std::move(notified).error();
    }
    return std::variant<Server, Unavailable>(std::move(server));
}

// Opens a thread, starts one turn in it and collects the text until the turn completes.
// request.sink must not be null, as it is used without a check. The server cannot be used again
// afterwards.
Result<ModelOutcome> answer(Server& server, const ModelRequest& request, const std::vector<std::string>& image_paths) {
    // Covers every early return, including those hidden in TRY, so that no path leaves the child
    // running.
    struct KillAtEnd {
        Server& server;
        ~KillAtEnd() { server.process.kill(); }
    } kill_at_end{server};

    const std::string model = unicode::trim(request.model);
    // A blank model is sent as null instead of an empty string, in both thread/start and
    // turn/start.
    const json::Value model_value = model.empty() ? json::Value(nullptr) : json::Value(model);
    std::string effort;
    if (request.provider && request.provider->reasoning_effort) effort = unicode::trim(*request.provider->reasoning_effort);
    if (effort.empty()) effort = "low";

    // Qualified because the parameter named request hides the function.
    auto thread = codex_server::request(server, "thread/start",
                                        {{"approvalPolicy", "never"},
                                         {"baseInstructions", request.system_text},
                                         {"ephemeral", true},
                                         {"model", model_value},
                                         {"sandbox", "read-only"}});
    if (!thread.ok()) return std::move(thread).error();
    const json::Value* thread_object = member(thread.value(), "thread");
    std::optional<std::string> thread_id = thread_object ? string_member(*thread_object, "id") : std::nullopt;
    if (!thread_id) return AppError::provider("Codex did not start a thread");
    std::optional<std::string> reported_model = string_member(thread.value(), "model");

    json::Value input = json::Value::array();
    input.push_back({{"text", cli::flatten_prompt(request, true)}, {"type", "text"}});
    for (const auto& path : image_paths) input.push_back({{"path", path}, {"type", "localImage"}});
    // Kept in a variable, and copied into send_request, because a refused turn sends it again with
    // one field changed.
    json::Value params = {{"effort", effort}, {"input", std::move(input)}, {"model", model_value}, {"threadId", *thread_id}};
    std::uint64_t current = TRY(send_request(server, "turn/start", params));
    bool refused_once = false;

    std::string text;
    bool error_seen = false;
    std::optional<std::string> remembered;
    std::optional<std::string> turn_error;
    bool failed = false;
    for (;;) {
        // No deadline is passed, since an answer may take long. The wait ends by a message, by
        // cancellation or by the child closing its output.
        json::Value message = TRY(next_message(server));
        if (is_response_to(message, current)) {
            // Success only acknowledges the turn; the text and the end come as notifications.
            if (!message.contains("error")) continue;
            // Any first refusal leads here, whatever its reason. With turn/start sent as id 3, the
            // second try is id 4, and current moves on with it so that only the new response
            // counts.
            if (!refused_once) {
                // Older servers refuse an effort they do not know: ask once more without one.
                refused_once = true;
                params["effort"] = nullptr;
                current = TRY(send_request(server, "turn/start", params));
                continue;
            }
            return AppError::provider("Codex: " + error_message(message).value_or("the turn was refused"));
        }
        auto method = string_member(message, "method");
        if (!method) continue;
        const json::Value* note = member(message, "params");
        // An empty object stands in for missing params, so the branches below can dereference
        // note; turn/completed then still ends the loop.
        static const json::Value kEmpty = json::Value::object();
        if (!note) note = &kEmpty;
        if (*method == "item/agentMessage/delta") {
            if (auto delta = string_member(*note, "delta")) {
                text += *delta;
                request.sink->on_delta(*delta);
            }
        } else if (*method == "error") {
            const json::Value* retry = member(*note, "willRetry");
            // The server goes on by itself after such an error, so it must not mark the answer as
            // failed.
            if (retry && retry->is_boolean() && retry->get<bool>()) continue;
            error_seen = true;
            // The latest error wins, even when it has no message and so clears an earlier one.
            remembered = error_message(*note);
        } else if (*method == "turn/completed") {
            const json::Value* turn = member(*note, "turn");
            std::optional<std::string> status = turn ? string_member(*turn, "status") : std::nullopt;
            if (turn) turn_error = error_message(*turn);
            // An error alone does not fail a turn that produced text. With "Hi" received, an error
            // seen and the status "completed", the answer is "Hi"; with only white space received,
            // the same sequence fails.
            failed = status == "failed" || (unicode::is_blank(text) && error_seen);
            break;
        }
    }
    // The turn's own error takes precedence over one remembered from an error notification.
    if (failed) return AppError::provider("Codex: " + failure_text(turn_error ? turn_error : remembered));
    // Ends the child before the sink is told; the guard's destructor calls kill once more on this
    // path.
    server.process.kill();
    request.sink->on_meta(std::nullopt, reported_model);
    return ModelOutcome{cli::trim_end(text), std::nullopt, std::nullopt};
}

// Nobody else holds this cancel handle, so only the time limits bound the call: kInitializeTimeout
// for the handshake wait, then kListTimeout for the list, besides the limit on each write.
Result<json::Value> list_models(runtime::TimerService& timers) {
    auto executable = cli::find_tool(cli::kCodex, timers);
    if (!executable) return AppError::provider("OpenAI Codex is not installed or not on PATH");
    CancelHandle cancel;
    auto started = start(*executable, cancel, timers);
    if (!started.ok()) return std::move(started).error();
    if (auto* unavailable = std::get_if<Unavailable>(&started.value())) return AppError::provider(unavailable->reason);
    Server& server = std::get<Server>(started.value());
    runtime::Deadline deadline = runtime::Deadline::after(kListTimeout, timers);
    auto listed = request(server, "model/list", json::Value::object(), deadline);
    // The result is already held in listed, so the child can go before success is examined.
    server.process.kill();
    if (!listed.ok()) {
        if (deadline.expired()) return AppError::provider("codex app-server did not answer");
        return std::move(listed).error();
    }
    // A result without a data array gives an empty list, not an error.
    json::Value models = json::Value::array();
    const json::Value* data = member(listed.value(), "data");
    if (data && data->is_array()) {
        for (const auto& entry : *data) {
            if (auto model = read_model(entry)) models.push_back(model->to_json());
        }
    }
    return models;
}

}  // namespace tolvarin::llm::codex_server
