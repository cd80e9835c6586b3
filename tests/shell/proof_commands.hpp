#pragma once
// Test-only commands behind the proof page: an echo, a channel counter, a binary answer,
// a failing body and a core-side emit. Every other command goes on to the handler installed before.

#include "shell/app.hpp"

#include <thread>

namespace tolvarin::shell::testing {

inline void install_proof_commands(App& app) {
    app.set_invoke_handler([&app, next = app.invoke_handler()](Invoke& invoke) {
        auto& request = invoke.request;
        auto& responder = invoke.responder;
        const auto& args = request.args;
        if (request.command == "proof_echo") {
            responder.resolve({{"value", args.is_object() ? args.value("value", json::Value()) : json::Value()},
                               {"window", request.window}});
            return true;
        }
        if (request.command == "proof_count") {
            auto channel = request.channel("onEvent");
            if (!channel) {
                responder.reject("invalid args `onEvent` for command `proof_count`: not a channel");
                return true;
            }
            int count = args.value("count", 0);
            // Like a task command: messages and the answer come from a worker thread. Every other
            // message goes as text, which must arrive as the same message in its place.
            std::thread([channel, responder, count]() mutable {
                for (int i = 0; i < count; ++i) {
                    if (i % 2) channel->send_text(R"({"i":)" + std::to_string(i) + "}");
                    else channel->send({{"i", i}});
                }
                responder.resolve(count);
            }).detach();
            return true;
        }
        if (request.command == "proof_bytes") {
            std::vector<std::uint8_t> bytes(256);
            for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
            responder.resolve_bytes(std::move(bytes));
            return true;
        }
        if (request.command == "proof_size") {
            responder.resolve(request.bytes ? json::Value(request.bytes->size()) : json::Value(nullptr));
            return true;
        }
        if (request.command == "proof_text") {
            responder.resolve_text(R"({"text":"a\u0001é","n":[1,2]})");
            return true;
        }
        if (request.command == "proof_fail") {
            responder.reject(AppError::invalid("bad input"));
            return true;
        }
        if (request.command == "proof_emit") {
            std::string event = args.value("event", "");
            std::string target = args.value("target", "");
            json::Value payload = args.value("payload", json::Value());
            if (target.empty()) app.emit(event, payload);
            else app.emit_to(target, event, payload);
            responder.resolve(nullptr);
            return true;
        }
        return next ? next(invoke) : false;
    });
}

}  // namespace tolvarin::shell::testing
