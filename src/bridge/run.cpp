// The whole tolvarin-bridge process: arguments, start-up, the loopback server, signals and the main
// loop.

#include "bridge/run.hpp"

#include "bridge/server.hpp"
#include "bridge/startup.hpp"
#include "chat/active_streams.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/paths.hpp"
#include "core/thread_role.hpp"
#include "platform/x11_connection.hpp"
#include "integrations/options.hpp"
#include "runtime/runtime.hpp"
#include "shell/fake_platform.hpp"
#include "stt/endpoint.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tolvarin::bridge {
namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tolvarin-bridge [--port N] [--update-feed URL] [--update-pubkey FILE] [--update-ca FILE] "
                 "[--update-tree DIR] [--speech-base URL] [--notion-base URL]\n");
    return 2;
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// "--name VALUE" or "--name=VALUE"; advances i past a separate value.
std::optional<std::string> option_value(std::string_view name, int& i, int argc, char** argv) {
    std::string_view arg = argv[i];
    if (arg == name && i + 1 < argc) return std::string(argv[++i]);
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        return std::string(arg.substr(name.size() + 1));
    }
    return std::nullopt;
}

// "http://127.0.0.1:PORT/..." or "http://[::1]:PORT/..." (https too).
bool is_loopback_http_base(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!url.starts_with(scheme)) continue;
        std::string_view rest = url.substr(scheme.size());
        for (std::string_view host : {"127.0.0.1:", "[::1]:", "localhost:"}) {
            if (rest.starts_with(host) && rest.size() > host.size()) return true;
        }
    }
    return false;
}

// SIGINT and SIGTERM only count here; the waiter thread reads the count and stops the loop. The
// handler runs on whichever thread the signal lands: ours block both, but a library may start
// threads before main that block nothing (the web engine's allocator does, at load time).
int g_stop_fd = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const std::uint64_t one = 1;
    (void)!::write(g_stop_fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

int run(int argc, char** argv, const std::function<void(shell::App&)>& extra_setup) {
    platform::x11::init_threads();  // before anything touches Xlib
    memory::tune_allocator();
    long port = 0;
    updater::UpdaterConfig update;
    std::optional<stt::SpeechServiceEndpoint> speech;
    std::optional<std::string> notion_base;
    for (int i = 1; i < argc; ++i) {
        if (auto value = option_value("--port", i, argc, argv)) {
            char* end = nullptr;
            port = std::strtol(value->c_str(), &end, 10);
            if (value->empty() || *end != '\0' || port < 0 || port > 65535) return usage();
        } else if (auto feed = option_value("--update-feed", i, argc, argv)) {
            update.feed_url = *feed;
        } else if (auto key = option_value("--update-pubkey", i, argc, argv)) {
            auto text = read_text(*key);
            if (!text) {
                std::fprintf(stderr, "tolvarin-bridge: cannot read %s\n", key->c_str());
                return 2;
            }
            update.public_key = *text;
        } else if (auto ca = option_value("--update-ca", i, argc, argv)) {
            update.ca_file = *ca;
        } else if (auto tree = option_value("--update-tree", i, argc, argv)) {
            update.tree = *tree;
        } else if (auto base = option_value("--speech-base", i, argc, argv)) {
            auto rebased = stt::SpeechServiceEndpoint::rebased(*base);
            if (!rebased.ok()) return usage();
            speech = std::move(rebased).value();
        } else if (auto base = option_value("--notion-base", i, argc, argv)) {
            // Only a loopback server: the option exists to drive the Notion road from outside.
            if (!is_loopback_http_base(*base)) return usage();
            notion_base = *base;
        } else {
            return usage();
        }
    }

    // A stop signal is counted by a handler and acted on by one waiting thread, the only one of
    // ours that takes the signals. The descriptor stays open for the process's life, so a late
    // signal never writes into a reused one.
    g_stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (g_stop_fd < 0) {
        std::fprintf(stderr, "tolvarin-bridge: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    struct sigaction stop_action {};
    stop_action.sa_handler = on_stop_signal;
    stop_action.sa_flags = SA_RESTART;
    sigfillset(&stop_action.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &stop_action, nullptr);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // stdout belongs to the "listening on" line; the log goes to its file and stderr is left alone.
    auto data_dir = paths::app_data_dir();
    if (data_dir.ok() && paths::ensure_private_dir(*data_dir).ok()) {
        log::init({*data_dir / "logs", false});
    } else {
        log::init({{}, false});
    }

    shell::PlainMainLoop loop;
    auto platform = std::make_shared<shell::FakePlatform>();
    platform->on_exit = [&loop](int) { loop.stop(); };
    shell::App app(shell::generate_context(shell::embedded_assets()), platform);
    auto rt = std::make_shared<runtime::Runtime>();
    // However the bridge ends, the runtime's tasks are cancelled and its threads joined before the
    // application they refer to goes.
    struct RuntimeStop {
        runtime::Runtime& rt;
        ~RuntimeStop() { rt.shutdown(); }
    } runtime_stop{*rt};
    CoreOptions core;
    core.runtime = rt;
    // The speech service's key check and recognition streams go to a loopback service instead.
    if (speech) core.speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(std::move(*speech));
    // Notion requests go to a loopback server instead.
    if (notion_base) {
        core.integrations = std::make_shared<integrations::Options>();
        core.integrations->notion_base = *notion_base;
    }
    core.updater = std::move(update);
    auto started = start_core(app, core);
    if (started.ok() && extra_setup) extra_setup(app);
    if (!started.ok()) {
        std::fprintf(stderr, "tolvarin-bridge: start-up failed: %s\n", started.error().display().c_str());
        return 1;
    }

    auto server = Server::start(app, static_cast<std::uint16_t>(port));
    if (!server.ok()) {
        std::fprintf(stderr, "tolvarin-bridge: %s\n", server.error().display().c_str());
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    log::info("tolvarin_bridge", "listening on http://127.0.0.1:{}", (*server)->port());

    std::thread waiter([&] {
        threads::set_role(threads::Role::System);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        std::uint64_t count = 0;
        while (::read(g_stop_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        loop.stop();
    });
    loop.run();
    // Calls still queued are answered (refused) while the server can still take their replies.
    shell::MainQueue::uninstall();
    (*server)->stop();
    // Wake the waiter if the loop ended by app_quit rather than a signal.
    const std::uint64_t one = 1;
    (void)!::write(g_stop_fd, &one, sizeof one);
    waiter.join();
    // Answers still streaming are stopped, not waited for.
    if (auto streams = app.services().streams) streams->cancel_all();
    rt->shutdown();
    log::info("tolvarin_bridge", "exiting");
    log::shutdown();
    return 0;
}

}  // namespace tolvarin::bridge
