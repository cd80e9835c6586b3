// IPC round trip and channel throughput in both transports (WebKit message handler, bridge HTTP),
// asset serving from the compressed table, and first paint of the overlay page.
// The WebKit benchmarks need a display (run under xvfb-run); they skip without one.

#include "bridge/server.hpp"
#include "shell/fake_platform.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "tests/shell/proof_commands.hpp"
#include "tests/support/webkit_pump.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>

namespace tolvarin::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ---- asset table ----------------------------------------------------------------------------

void BM_ServeAsset(benchmark::State& state, const char* path) {
    const auto& table = embedded_assets();
    auto csp = content_security_policy();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto served = serve_asset(table, path, csp);
        // Dereferenced without a check, so the path passed in must be one that serve_asset answers
        // with a body.
        bytes += served->body->size();
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_ServeAsset, index_html, "/index.html");
// This path names a page route and not a file, so it measures the lookup that ends in the
// fallback.
BENCHMARK_CAPTURE(BM_ServeAsset, fallback_route, "/conversations/42");

void BM_ServeMainScript(benchmark::State& state) {
    const auto& table = embedded_assets();
    std::string main_script;
    std::size_t largest = 0;
    // Picks the largest .js entry of the table, so the benchmark needs no file name of its own. On
    // equal sizes the first one stays.
    for (const auto& e : table.entries) {
        if (e.path.ends_with(".js") && e.size > largest) {
            largest = e.size;
            main_script = std::string(e.path);
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(serve_asset(table, main_script, ""));
    // Uses the size recorded in the table for the entry, not the length of the body served.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest));
}
BENCHMARK(BM_ServeMainScript);

// ---- bridge transport -----------------------------------------------------------------------

struct BridgeFixture {
    BridgeFixture() {
        std::promise<void> ready;
        loop_thread = std::thread([&] {
            // The loop object lives on this thread's stack, so the loop pointer is valid only
            // until run returns.
            PlainMainLoop l;
            loop = &l;
            ready.set_value();
            l.run();
        });
        // Waits until the thread has published its loop pointer, so the app and server are not set
        // up before the loop exists and the destructor never finds the pointer null.
        ready.get_future().wait();
        app = std::make_unique<App>(generate_context(embedded_assets()), std::make_shared<FakePlatform>());
        testing::install_proof_commands(*app);
        // No fixed port is assumed: clients ask the server for the one it got through port().
        server = std::move(bridge::Server::start(*app, 0, 2)).value();
    }
    ~BridgeFixture() {
        // The loop must be stopped before the join, which would otherwise wait forever, and the
        // join must happen because destroying a joinable std::thread terminates the program.
        loop->stop();
        loop_thread.join();
        // The server was started on a reference to the app, so it has to go first.
        server.reset();
        app.reset();
    }
    PlainMainLoop* loop = nullptr;
    std::thread loop_thread;
    std::unique_ptr<App> app;
    std::unique_ptr<bridge::Server> server;
};

void BM_BridgeRoundTrip(benchmark::State& state) {
    BridgeFixture fixture;
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Connected once before the loop and kept open by HTTP/1.1, so the figure covers request and
    // answer without connection set-up.
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), fixture.server->port()));
    http::request<http::string_body> req{http::verb::post, "/ipc/proof_echo", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(fixture.server->port()));
    req.body() = R"({"value":1})";
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    // Shared by all iterations, because a read may leave bytes beyond the end of one answer that
    // belong to the next.
    beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(stream, req);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

void BM_BridgeChannelThroughput(benchmark::State& state) {
    BridgeFixture fixture;
    const int count = static_cast<int>(state.range(0));
    std::int64_t messages = 0;
    for (auto _ : state) {
        // Unlike the round trip, every iteration opens its own connection, so connecting is part
        // of the time. With 10,000 messages per request it is spread thin.
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), fixture.server->port()));
        http::request<http::string_body> req{http::verb::post, "/ipc/proof_count?channel=onEvent", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(fixture.server->port()));
        req.body() = R"({"count":)" + std::to_string(count) + "}";
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        beast::error_code ec;
        // With the error_code overload a read error does not throw. The body received so far is
        // judged by the check below.
        http::read(stream, buffer, response, ec);
        // Order check: the last message before the result must be the last one sent.
        auto expected_last = R"({"i":)" + std::to_string(count - 1) + "}\n\n";
        // With count 10000 the text looked for is {"i":9999} followed by a blank line, so an
        // answer cut off before the last message fails here.
        if (response.body().find(expected_last) == std::string::npos) state.SkipWithError("messages lost");
        messages += count;
    }
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeChannelThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- WebKit transport -----------------------------------------------------------------------

// The WebKit benchmarks have always woken the loop every 10 ms; kept so that figures stay comparable.
constexpr auto kBenchTick = std::chrono::milliseconds(10);

bool pump_until(const std::function<bool()>& done) {
    return test_support::pump_until(done, test_support::kPumpDeadline, kBenchTick);
}

// What the script returns (its error, when it threw); empty when it did not finish.
std::string run_js(WebKitWebView* view, const std::string& body) {
    // Callers compare the result with the one word they expect, so a timeout and a script error
    // both count as failure without separate handling.
    return test_support::call_script(view, body, test_support::kPumpDeadline, kBenchTick).value_or("");
}

struct WebKitFixture {
    // One fixture for the whole process, created on first use and never destroyed. A null result
    // is remembered too, so a missing display is tested once and every WebKit benchmark then skips
    // itself.
    static WebKitFixture* get() {
        static WebKitFixture* fixture = [] () -> WebKitFixture* {
            if (!std::getenv("DISPLAY") || !gtk_shell_init().ok()) return nullptr;
            return new WebKitFixture();
        }();
        return fixture;
    }
    WebKitFixture() : app(generate_context(embedded_assets()), std::make_shared<GtkPlatform>([](const std::string&) {
                              return Status();
                          })) {
        // Installed before any window opens, because the page calls these commands as soon as it
        // loads.
        testing::install_proof_commands(app);
    }
    WebKitWebView* open(const std::string& label) {
        WindowDecl decl = overlay_window();
        decl.label = label;
        decl.url = "index.html?proof";
        // The first-paint wait needs a real animation frame, which an unmapped window would not
        // deliver.
        decl.visible = true;
        auto window = app.create_window(decl);
        // Dereferenced without a check, so creating the window must have succeeded.
        return webview_of(**window);
    }
    App app;
};

// Waits for the page's first answered command, then for the next frame (a frame that never comes,
// as in an unmapped window, ends the wait after a second).
constexpr const char* kWaitEcho = R"(
    while (!document.getElementById('echo')?.textContent) await new Promise(r => setTimeout(r, 1));
    await new Promise(r => { requestAnimationFrame(() => r()); setTimeout(r, 1000); });
    return 'painted';
)";

// From creating the overlay window to the first frame after the page answered its first command.
void BM_WebKitOverlayFirstPaint(benchmark::State& state) {
    auto* fixture = WebKitFixture::get();
    if (!fixture) return state.SkipWithError("needs a display");
    int n = 0;
    for (auto _ : state) {
        // Each iteration opens a window under its own label (paint0, paint1 and so on), all in the
        // one shared app.
        std::string label = "paint" + std::to_string(n++);
        auto* view = fixture->open(label);
        pump_until([&] { return !webkit_web_view_is_loading(view); });
        if (run_js(view, kWaitEcho) != "painted") state.SkipWithError("page did not paint");
        // Removing the window is kept out of the measurement, which ends with the painted frame.
        state.PauseTiming();
        fixture->app.forget_window(label);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WebKitOverlayFirstPaint)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Gives the round-trip and channel benchmarks one shared page that has already loaded and answered
// a command, so neither times the start-up. The null check comes before the static, whose
// initialiser needs a fixture.
WebKitWebView* ready_view() {
    auto* fixture = WebKitFixture::get();
    if (!fixture) return nullptr;
    static WebKitWebView* view = [&] {
        auto* v = fixture->open("overlay");
        pump_until([&] { return !webkit_web_view_is_loading(v); });
        run_js(v, kWaitEcho);
        return v;
    }();
    return view;
}

void BM_WebKitRoundTrip(benchmark::State& state) {
    auto* view = ready_view();
    if (!view) return state.SkipWithError("needs a display");
    // One script makes 200 calls, which spreads the cost of starting a script over them. The time
    // reported per iteration is therefore for 200 round trips, and the counter below gives the
    // rate of single ones.
    const int batch = 200;
    for (auto _ : state) {
        // Each call is awaited before the next starts, so this measures latency and not calls in
        // parallel.
        auto result = run_js(view, "for (let i = 0; i < " + std::to_string(batch) +
                                       "; i++) await window.__tolvarinIpc.invoke('proof_echo', {value: i}); return 'ok';");
        if (result != "ok") state.SkipWithError("round trip failed");
    }
    state.counters["round_trips_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebKitRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WebKitChannelThroughput(benchmark::State& state) {
    auto* view = ready_view();
    if (!view) return state.SkipWithError("needs a display");
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The command returns how many messages it sent, and the script compares that with what
        // has arrived by then. A message that came after the result would give 'broken', as would
        // a gap or a swap: the value at position i must be i.
        auto result = run_js(view, R"(
            const got = [];
            const channel = new window.__tolvarinIpc.Channel(m => got.push(m.i));
            const n = await window.__tolvarinIpc.invoke('proof_count', {count: )" + std::to_string(count) + R"(, onEvent: channel});
            channel.close();
            return got.length === n && got.every((v, i) => v === i) ? 'ordered' : 'broken';
        )");
        if (result != "ordered") state.SkipWithError("messages out of order or lost");
    }
    // Counts messages and not script runs: each iteration adds count, 5000 as registered below,
    // and kIsRate divides the total by the elapsed time.
    state.counters["messages_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebKitChannelThroughput)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvarin::shell
