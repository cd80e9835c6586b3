// The real application (GTK shell, WebKitGTK pages, PulseAudio capture, the echo canceller) with
// its speech service on loopback, driven by lines on stdin for the whole-process listening
// benchmark (listen-cpu.sh):
//   listen   starts listening through the overlay's own command, as the page does
//   stop     stops it the same way
//   show     shows the overlay;  hide  hides it
//   quit     ends the process (so does the end of stdin)
// It prints "ready" once built and "done" once a listen command has answered.
//
//   tolvarin-listen-bench-app SPEECH_ORIGIN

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
        if (answer.kind == shell::Answer::Kind::Json) std::printf("done\n");
        else std::printf("failed %s\n", answer.value.dump().c_str());
        std::fflush(stdout);
    }
};

void listen_command(shell::App& app, const char* command) {
    shell::Request request;
    request.command = command;
    if (std::string_view(command) == "listen_start") request.args = {{"opts", nullptr}};
    request.window = "overlay";
    app.dispatch(shell::make_invoke(std::move(request), std::make_shared<PrintingSink>()), true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SPEECH_ORIGIN\n", argv[0]);
        return 2;
    }
    auto endpoint = stt::SpeechServiceEndpoint::rebased(argv[1]);
    if (!endpoint.ok()) {
        std::fprintf(stderr, "speech origin: %s\n", endpoint.error().display().c_str());
        return 2;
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
            if (line == "listen") (void)shell::run_on_main([&app] { listen_command(app, "listen_start"); });
            else if (line == "stop") (void)shell::run_on_main([&app] { listen_command(app, "listen_stop"); });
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
