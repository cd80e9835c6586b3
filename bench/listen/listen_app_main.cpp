// The real application (GTK shell, WebKitGTK pages, PulseAudio capture, the echo canceller) with
// its speech service on loopback, driven by lines on stdin for the whole-process listening
// benchmark (listen-cpu.sh):
//   listen   starts listening through the overlay's own command, as the page does
//   stop     stops it the same way
//   show     shows the overlay;  hide  hides it
//   call NAME JSON  any command with those arguments, from the overlay (the meeting benchmark)
//   quit     ends the process (so does the end of stdin)
// It prints "ready" once built, and once a command has answered "answer JSON" and "done" (or
// "failed ERROR").
//
//   tolvarin-listen-bench-app SPEECH_ORIGIN [BATCH_ORIGIN]
// BATCH_ORIGIN: the batch speech service, when apart from the realtime one.

#include "core/json.hpp"
#include "keychain/keychain.hpp"
#include "lib/run.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/main_thread.hpp"
#include "stt/endpoint.hpp"
#include "windows/windows.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

using namespace tolvarin;

namespace {

class PrintingSink final : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value) override {}
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        if (answer.kind == shell::Answer::Kind::Json) std::printf("answer %s\ndone\n", answer.value.dump().c_str());
        else std::printf("failed %s\n", answer.value.dump().c_str());
        std::fflush(stdout);
    }
};

void command(shell::App& app, std::string name, json::Value args) {
    shell::Request request;
    request.command = std::move(name);
    request.args = std::move(args);
    request.window = "overlay";
    app.dispatch(shell::make_invoke(std::move(request), std::make_shared<PrintingSink>()), true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s SPEECH_ORIGIN [BATCH_ORIGIN]\n", argv[0]);
        return 2;
    }
    auto endpoint = stt::SpeechServiceEndpoint::rebased(argv[1]);
    if (!endpoint.ok()) {
        std::fprintf(stderr, "speech origin: %s\n", endpoint.error().display().c_str());
        return 2;
    }
    if (argc == 3) {
        auto batch = stt::SpeechServiceEndpoint::rebased(argv[2]);
        if (!batch.ok()) {
            std::fprintf(stderr, "batch origin: %s\n", batch.error().display().c_str());
            return 2;
        }
        endpoint->base = batch->base;
    }
    if (auto stored = keychain::set(keychain::kSttElevenLabs, "sk_bench"); !stored.ok()) {
        std::fprintf(stderr, "keyring: %s\n", stored.error().display().c_str());
        return 1;
    }
    auto backend = lib::make_gtk_backend();
    lib::BuildOptions options;
    options.log_to_stdout = false;
    // Features take their parts when built: an endpoint set on the services afterwards reaches none.
    options.setup.speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(std::move(*endpoint));
    auto built = lib::Application::build(*backend, std::move(options));
    if (!built.ok() || !*built) {
        std::fprintf(stderr, "build: %s\n", built.ok() ? "another copy runs" : built.error().display().c_str());
        return 1;
    }
    auto application = std::move(*built);
    shell::App& app = application->app();
    std::printf("ready\n");
    std::fflush(stdout);

    std::thread commands([&app] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "listen")
                (void)shell::run_on_main([&app] { command(app, "listen_start", {{"opts", nullptr}}); });
            else if (line == "stop") (void)shell::run_on_main([&app] { command(app, "listen_stop", json::Value::object()); });
            else if (line.rfind("call ", 0) == 0) {
                const std::string rest = line.substr(5);
                const auto space = rest.find(' ');
                auto args = json::parse(space == std::string::npos ? "{}" : rest.substr(space + 1));
                if (!args.ok()) {
                    std::printf("failed %s\n", args.error().display().c_str());
                    std::fflush(stdout);
                    continue;
                }
                (void)shell::run_on_main([&app, name = rest.substr(0, space), args = std::move(*args)] {
                    command(app, name, args);
                });
            }
            else if (line == "show") windows::show_overlay(app);
            else if (line == "hide") (void)windows::hide_overlay(app);
            else if (line == "quit") break;
        }
        (void)shell::run_on_main([&app] { app.exit(0); });
    });
    commands.detach();  // it may still wait on stdin when the loop ends
    const int code = application->run();
    std::_Exit(code);  // skip tearing down what the detached thread may still touch
}
