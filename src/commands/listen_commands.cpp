// The listening session's commands and the transcript queries of a conversation.

#include "commands/listen_commands.hpp"

#include "db/db.hpp"
#include "listen/manager.hpp"
#include "runtime/asio.hpp"

namespace tolvarin::commands {

// `opts` of listen_start: {conversationId?: string | null}.
struct StartOptions {
    // Empty when the page names no conversation; listen_start hands it to the manager in that
    // form.
    std::optional<std::string> conversation_id;
};

// Ties the JSON key to its member for the record decoder. An option added to the struct needs its
// own line here to be read.
template <class F>
void fields(StartOptions& r, F&& f) {
    f("conversationId", r.conversation_id);
}

// This specialisation is what lets listen_start ask for `opts` as a StartOptions through
// call.args.
template <>
struct ArgType<StartOptions> {
    static std::optional<std::string> read(const json::Value& v, StartOptions& out) {
        return decode::record(v, out, "StartOptions", decode::RecordForm::Map);
    }
};

namespace {

// The manager is held by shared pointer in the coroutine's frame, so it stays alive across the
// await even if the application lets go of it meanwhile.
boost::asio::awaitable<void> answer_start(std::shared_ptr<listen::ListenManager> manager,
                                          std::optional<std::string> conversation_id, shell::Responder responder) {
    auto started = co_await listen::listen_start_command(manager, std::move(conversation_id));
    if (started.ok()) responder.resolve(started->to_json());
    else responder.reject(started.error());
}

// Unlike starting, stopping has no error branch: the result is an optional, and an empty one is
// answered as null.
boost::asio::awaitable<void> answer_stop(std::shared_ptr<listen::ListenManager> manager, shell::Responder responder) {
    auto stopped = co_await listen::listen_stop_command(manager);
    responder.resolve(stopped ? json::Value(*stopped) : json::Value(nullptr));
}

}  // namespace

Reply listen_start(Call& call) {
    auto opts = TRY(call.args.optional<StartOptions>("opts"));
    auto manager = TRY(call.listening());
    // Omitted `opts` and `opts` without a conversation end up the same here, as an empty optional.
    std::optional<std::string> conversation_id = opts ? opts->conversation_id : std::nullopt;
    auto runtime = TRY(call.runtime());
    // Creating the coroutine runs none of its body; an Asio awaitable starts only once it is
    // spawned below.
    auto task = answer_start(manager, std::move(conversation_id), call.responder);
    runtime::co_spawn(*runtime, std::move(task));
    return Reply::answered();
}

Reply listen_stop(Call& call) {
    auto manager = TRY(call.listening());
    auto runtime = TRY(call.runtime());
    auto task = answer_stop(manager, call.responder);
    runtime::co_spawn(*runtime, std::move(task));
    return Reply::answered();
}

// Pausing and resuming share set_paused, and its return value is the answer, so the page needs no
// separate status call.
Reply listen_pause(Call& call) {
    auto manager = TRY(call.listening());
    return manager->set_paused(true).to_json();
}

Reply listen_resume(Call& call) {
    auto manager = TRY(call.listening());
    return manager->set_paused(false).to_json();
}

Reply listen_status(Call& call) {
    auto manager = TRY(call.listening());
    return manager->status().to_json();
}

Reply transcript_lines(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto lines = db->transcript_lines_json(conversation_id);
    if (!lines.ok()) return std::move(lines).error();
    // The database call already returns JSON text, so it is sent as it is, without being parsed
    // into a value and written out again.
    return Reply::json_text(std::move(lines).value());
}

Reply transcript_text(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto text = db->transcript_text(conversation_id);
    if (!text.ok()) return std::move(text).error();
    // This is plain text, so it is wrapped as a JSON string, unlike the ready-made JSON of
    // transcript_lines.
    return json::Value(std::move(text).value());
}

}  // namespace tolvarin::commands
