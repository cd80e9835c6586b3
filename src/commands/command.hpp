#pragma once
// What a command body sees and what it gives back.
//
// A body is a plain function `Reply body(Call& call)`. It decodes its arguments in the order the
// command declares them (`call.args.required<T>("key")`, `call.args.optional<T>("key")`), takes
// the application's parts it needs (`call.db()`, `call.settings()`...) and returns its outcome;
// TRY works on all three (a decode failure or a missing part ends the body with its plain-text
// answer).
//
//   Reply conversation_get(Call& call) {
//       auto id = TRY(call.args.required<std::string>("id"));
//       auto db = TRY(call.db());
//       return to_reply(db->get_conversation(id));
//   }

#include "commands/args.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keychain/keychain.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin::commands {

// How the dispatcher runs a command.
enum class Mode {
    Sync,      // inside the handler, on the main thread; answered before the handler returns
    Task,      // on the runtime's workers; arguments decoded inside the task
    // Sync for the page (answered in arrival order among themselves), but the body blocks on a
    // daemon (the keyring), so it runs on one serial lane of the blocking pool, never on the
    // main thread.
    SerialBlocking,
    // Sync for the page as well, but the body reads or writes the database (a search over every
    // meeting, a three-hour transcript, a book's chunks) or something as slow, which would hold a
    // window's frame: it runs on a serial lane of its own on the blocking pool, apart from the
    // keyring's. One lane for all of them keeps a write and the reads after it in the page's order.
    SerialHeavy,
};
const char* to_text(Mode mode);

// The outcome of a body: one answer.
class Reply {
public:
    enum class Kind { Value, Error, Refusal, Bytes, Answered, JsonText };

    Reply(json::Value value) : kind_(Kind::Value), value_(std::move(value)) {}
    Reply(std::nullptr_t) : kind_(Kind::Value), value_(nullptr) {}
    Reply(AppError error) : kind_(Kind::Error), error_(std::move(error)) {}
    Reply(Refusal refusal) : kind_(Kind::Refusal), value_(std::move(refusal.text)) {}

    // A body answer that is a plain JSON string rejection (a validator's message).
    static Reply refusal(std::string text) { return Reply(Refusal{std::move(text)}); }
    static Reply bytes(std::vector<std::uint8_t> bytes);
    // A value already written as compact JSON text (a long list the body wrote without a tree).
    static Reply json_text(std::string text);
    // The body answered through call.responder itself (to act after the answer went out).
    static Reply answered();

    Kind kind() const { return kind_; }
    const json::Value& value() const { return value_; }
    const std::optional<AppError>& error() const { return error_; }

    // Sends the answer; does nothing for Answered.
    void send(shell::Responder& responder) &&;

private:
    explicit Reply(Kind kind) : kind_(kind) {}
    Kind kind_;
    json::Value value_;
    std::optional<AppError> error_;
    std::vector<std::uint8_t> bytes_;
    std::string text_;
};

// Null on success, the error otherwise.
Reply to_reply(const Status& status);
// A record's JSON (its to_json) or the error.
template <class T>
Reply to_reply(Result<T> result) {
    if (!result.ok()) return std::move(result).error();
    if constexpr (std::is_same_v<T, json::Value>) {
        return std::move(result).value();
    } else {
        return result.value().to_json();
    }
}
// A list of records as a JSON array of their to_json.
template <class T>
Reply to_reply(Result<std::vector<T>> result) {
    if (!result.ok()) return std::move(result).error();
    json::Value list = json::Value::array();
    for (const auto& item : result.value()) list.push_back(item.to_json());
    return list;
}

// One of the application's parts, or the refusal that names the field and the command.
template <class T>
using StateLookup = Decoded<std::shared_ptr<T>>;

struct Call {
    std::string_view name;
    shell::Request& request;
    shell::Responder& responder;
    Args args;

    Call(std::string_view command, shell::Request& req, shell::Responder& resp)
        : name(command), request(req), responder(resp), args(command, req) {}

    // The application the call came to (the dispatcher refuses calls without one).
    shell::App& app() const { return *request.app; }

    // The application's parts a body may need.
    StateLookup<db::Db> db() const { return service(&shell::Services::db, "db"); }
    StateLookup<settings::SettingsStore> settings() const { return service(&shell::Services::settings, "store"); }
    StateLookup<listen::ListenManager> listening() const { return service(&shell::Services::listening, "manager"); }
    StateLookup<llm::ActiveStreams> streams() const { return service(&shell::Services::streams, "streams"); }
    StateLookup<platform::ProcessControl> process() const { return service(&shell::Services::process, "process"); }
    StateLookup<platform::Permissions> permissions() const {
        return service(&shell::Services::permissions, "permissions");
    }
    StateLookup<platform::AudioDevices> audio_devices() const {
        return service(&shell::Services::audio_devices, "audio_devices");
    }
    StateLookup<platform::ScreenGrabber> screen_grabber() const {
        return service(&shell::Services::screen_grabber, "screen_grabber");
    }
    // The secrets, in the application's keyring.
    Decoded<keychain::Keychain> keychain() const;
    // The services of the application the call came to.
    shell::Services& services() const { return request.app->services(); }
    // The runtime the call's work runs on.
    StateLookup<runtime::Runtime> runtime() const { return service(&shell::Services::runtime, "runtime"); }
    // Whether the database can be used yet; null where the application was put together with it
    // open, which answers as a ready database.
    std::shared_ptr<shell::DatabaseGate> database_gate() const {
        return request.app ? request.app->services().database_gate : nullptr;
    }
    // The refusal's text when the application has no such part.
    std::string state_missing_text(std::string_view field) const;

    // For a body that waits (a transfer, a file, the screen): runs `work` on the blocking pool
    // and answers the call from there with its reply. Work that throws is answered
    // "{task}: {what broke}", never left waiting. The body returns what this returns.
    Reply answer_from_pool(std::function<Reply()> work, std::string_view task = "blocking task") const;

private:
    // Owner: the services or the desktop facilities they hold.
    template <class T, class Owner>
    StateLookup<T> service(std::shared_ptr<T> Owner::*slot, std::string_view field) const {
        if (request.app) {
            if (auto object = request.app->services().*slot) return object;
        }
        return Refusal{state_missing_text(field)};
    }
};

using Body = Reply (*)(Call& call);

struct Command {
    std::string_view name;
    Mode mode;
    Body body;
};

}  // namespace tolvarin::commands
