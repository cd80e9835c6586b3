// The application's one IPC command handler: the table, argument decoding and the lane each command
// runs on.

#include "commands/dispatch.hpp"

#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "db/failure.hpp"
#include "shell/database_gate.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace tolvarin::commands {
namespace {

constexpr const char* kTarget = "tolvarin_lib::commands";

// Runs the body and answers; a body that throws is answered with its error, never left hanging.
void run_body(const Command& command, shell::Invoke& invoke) {
    auto& request = invoke.request;
    if (!request.app) {
        invoke.responder.reject(json::Value("command " + std::string(command.name) + " has no application"));
        return;
    }
    Reply reply = nullptr;
    try {
        Call call(command.name, request, invoke.responder);
        reply = command.body(call);
    } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", command.name, e.what());
        reply = AppError::other(e.what());
    } catch (...) {
        log::error(kTarget, "command {} failed", command.name);
        reply = AppError::other("unknown failure");
    }
    std::move(reply).send(invoke.responder);
}

// A sync body: the main thread's work wherever it is called from, so the map's rules apply to it.
void run_on_main(const Command& command, shell::Invoke& invoke) {
    threads::ScopedRole main(threads::Role::Main);
    run_body(command, invoke);
}

// One lane on the blocking pool that runs its jobs one after another, in the order posted.
class SerialLane {
public:
    void post(runtime::Runtime& rt, runtime::Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (running_) return;
            running_ = true;
        }
        rt.spawn_blocking([this] { drain(); }, [] {});
    }

private:
    void drain() {
        threads::ScopedRole lane(threads::Role::SerialLane);
        for (;;) {
            runtime::Job job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) {
                    running_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::deque<runtime::Job> jobs_;
    bool running_ = false;
};

SerialLane& blocking_lane() {
    static SerialLane* lane = new SerialLane();  // outlives every pool thread that may drain it
    return *lane;
}

SerialLane& heavy_lane() {
    static SerialLane* lane = new SerialLane();
    return *lane;
}

}  // namespace

const char* to_text(Mode mode) {
    switch (mode) {
        case Mode::Sync: return "sync";
        case Mode::Task: return "task";
        case Mode::SerialBlocking: return "serial-blocking";
        case Mode::SerialHeavy: return "serial-heavy";
    }
    return "sync";
}

Reply Reply::bytes(std::vector<std::uint8_t> bytes) {
    Reply reply(Kind::Bytes);
    reply.bytes_ = std::move(bytes);
    return reply;
}

Reply Reply::answered() { return Reply(Kind::Answered); }

Reply Reply::json_text(std::string text) {
    Reply reply(Kind::JsonText);
    reply.text_ = std::move(text);
    return reply;
}

void Reply::send(shell::Responder& responder) && {
    switch (kind_) {
        case Kind::Value: responder.resolve(std::move(value_)); break;
        case Kind::Error: {
            // The engine's "database is locked" and the like reach the user as a sentence that says
            // what to do; the engine's own text goes to the log.
            AppError shown = db::user_facing(*error_);
            if (!(shown == *error_)) log::warn(kTarget, "storage failure: {}", error_->display());
            responder.reject(shown);
            break;
        }
        case Kind::Refusal: responder.reject(std::move(value_)); break;
        case Kind::Bytes: responder.resolve_bytes(std::move(bytes_)); break;
        case Kind::Answered: break;
        case Kind::JsonText: responder.resolve_text(std::move(text_)); break;
    }
}

Reply to_reply(const Status& status) {
    if (!status.ok()) return status.error();
    return nullptr;
}

Decoded<keychain::Keychain> Call::keychain() const {
    auto store = service(&shell::Services::keyring, "keyring");
    if (!store.ok()) return std::move(store).error();
    return keychain::Keychain(std::move(store).value());
}

std::string Call::state_missing_text(std::string_view field) const {
    return fmt::format("the application was built without its `{}`, which command `{}` needs", field, name);
}

Reply Call::answer_from_pool(std::function<Reply()> work, std::string_view task) const {
    TRY(runtime())->spawn_blocking(
        [work = std::move(work), task = std::string(task), responder = responder]() mutable {
            Reply reply = nullptr;
            try {
                reply = work();
            } catch (const std::exception& e) {
                reply = AppError::message(task + ": " + e.what());
            } catch (...) {
                reply = AppError::message(task + ": unknown failure");
            }
            std::move(reply).send(responder);
        },
        [] {});
    return Reply::answered();
}

const Command* find_command(std::string_view name) {
    static const auto* index = [] {
        auto* map = new std::unordered_map<std::string_view, const Command*>();
        for (const auto& command : command_table()) map->emplace(command.name, &command);
        return map;
    }();
    auto it = index->find(name);
    return it == index->end() ? nullptr : it->second;
}

void run_command(const Command& command, shell::Invoke& invoke, runtime::Runtime& runtime) {
    switch (command.mode) {
        case Mode::Sync: run_on_main(command, invoke); return;
        case Mode::Task:
            runtime.spawn([&command, invoke = std::move(invoke)]() mutable { run_body(command, invoke); });
            return;
        case Mode::SerialBlocking:
            blocking_lane().post(runtime, [&command, invoke = std::move(invoke)]() mutable { run_body(command, invoke); });
            return;
        case Mode::SerialHeavy:
            heavy_lane().post(runtime, [&command, invoke = std::move(invoke)]() mutable { run_body(command, invoke); });
            return;
    }
}

namespace {

// What the pages may call while the database is not open yet: enough to draw the window that says
// so in the user's language, retry and quit. Everything else waits for the database's parts.
bool usable_before_database(std::string_view name) {
    if (name.starts_with("plugin:")) return true;  // the shell's own: windows, events, the opener
    for (std::string_view allowed : {"database_state", "database_retry", "database_drawn", "app_quit", "settings_get",
                                     "settings_defaults", "window_state", "dashboard_open", "dashboard_close"}) {
        if (name == allowed) return true;
    }
    return false;
}

}  // namespace

bool invoke_handler(shell::Invoke& invoke) {
    const Command* command = find_command(invoke.request.command);
    if (!command) return false;
    if (invoke.request.app && !usable_before_database(command->name)) {
        auto gate = invoke.request.app->services().database_gate;
        if (gate && !gate->ready()) {
            invoke.responder.reject(AppError::db(db::kNotOpenYet));
            return true;
        }
    }
    std::shared_ptr<runtime::Runtime> runtime;
    if (invoke.request.app) runtime = invoke.request.app->services().runtime;
    if (runtime) {
        run_command(*command, invoke, *runtime);
    } else if (command->mode == Mode::Sync) {
        run_on_main(*command, invoke);
    } else {
        // Only a sync command can run without the application's runtime.
        Call call(command->name, invoke.request, invoke.responder);
        Reply(Refusal{call.state_missing_text("runtime")}).send(invoke.responder);
    }
    return true;
}

}  // namespace tolvarin::commands
