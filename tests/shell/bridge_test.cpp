// tolvarin-bridge's wire contract, spoken by a real HTTP/WebSocket client over loopback,
// and the process contract of the executable itself.

#include "bridge/server.hpp"
#include "bridge/peer_check.hpp"
#include "bridge/startup.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_input.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "shell/main_thread.hpp"
#include "chat/active_streams.hpp"
#include "commands/dispatch.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/built_paths.hpp"
#include "proof_commands.hpp"
#include "shell/fake_platform.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <future>
#include <latch>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvarin::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using Response = http::response<http::string_body>;

// Settings naming one OpenAI-compatible provider, served by `peer`.
void write_local_provider(const std::filesystem::path& dir, const peers::HttpPeer& peer) {
    std::ofstream(dir / "settings.json")
        << R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local", "kind": "openAiCompatible", "baseUrl": ")"
        << peer.url("/v1") << R"(", "model": "m"}]}})";
}

// An answer of `count` deltas of `size` letters each, then its end.
std::vector<peers::Chunk> letters_answer(int count, std::size_t size) {
    std::vector<peers::Chunk> answer;
    for (int i = 0; i < count; ++i) answer.emplace_back(peers::openai::delta(std::string(size, 'a' + i % 26)));
    answer.emplace_back(peers::openai::done());
    return answer;
}

// An answer of `count` numbered pieces of about 4 KB, then its end; `text` gets what they spell.
std::vector<peers::Chunk> numbered_answer(int count, std::string& text) {
    std::vector<peers::Chunk> answer;
    for (int i = 0; i < count; ++i) {
        std::string piece = fmt::format("piece {} ", i) + std::string(4000, 'r');
        text += piece;
        answer.emplace_back(peers::openai::delta(piece));
    }
    answer.emplace_back(peers::openai::done());
    return answer;
}

// What the log in `dir` holds so far.
std::string log_in(const std::filesystem::path& dir) {
    std::ifstream file(dir / log::kFileName);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the log took while `fn` ran.
std::string logged_while(const std::function<void()>& fn) {
    auto dir = test_support::make_temp_dir("tolvarin-bridge-log");
    log::init({dir, false});
    fn();
    log::init({{}, false});
    std::string text = log_in(dir);
    std::filesystem::remove_all(dir);
    return text;
}

// The close frame among a server's WebSocket frames, read raw (a client stream would answer the
// pings before it and find the connection gone): its code and reason, if it came whole.
std::optional<std::pair<int, std::string>> close_frame_in(std::string_view frames);

// Reads a socket's frames raw until a close frame has come whole, or the connection ends first.
std::optional<std::pair<int, std::string>> read_close_frame(tcp::socket& socket) {
    std::string got;
    char bytes[64 * 1024];
    beast::error_code ended;
    while (!ended) {
        got.append(bytes, socket.read_some(net::buffer(bytes), ended));
        if (auto frame = close_frame_in(got)) return frame;
    }
    return std::nullopt;
}

std::optional<std::pair<int, std::string>> close_frame_in(std::string_view frames) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frames[i]); };
    while (frames.size() >= 2) {
        std::size_t head = 2;
        std::uint64_t length = byte(1) & 0x7f;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (frames.size() < 2 + bytes) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(2 + i);
            head += bytes;
        }
        if (frames.size() < head + length) return std::nullopt;
        if ((byte(0) & 0x0f) == 0x8 && length >= 2)
            return std::pair((byte(head) << 8) | byte(head + 1), std::string(frames.substr(head + 2, length - 2)));
        frames.remove_prefix(head + length);
    }
    return std::nullopt;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        std::promise<void> ready;
        loop_thread_ = std::thread([&] {
            shell::PlainMainLoop loop;
            loop_ = &loop;
            ready.set_value();
            loop.run();
        });
        ready.get_future().wait();
        platform_ = std::make_shared<shell::FakePlatform>();
        app_ = std::make_unique<shell::App>(shell::generate_context(shell::embedded_assets()), platform_);
        ASSERT_TRUE(app_->create_declared_windows().ok());
        app_->set_invoke_handler(commands::invoke_handler);
        shell::testing::install_proof_commands(*app_);
        auto server = Server::start(*app_, 0);
        ASSERT_TRUE(server.ok());
        server_ = std::move(server).value();
    }

    void TearDown() override {
        if (loop_) loop_->stop();
        if (loop_thread_.joinable()) loop_thread_.join();
        server_.reset();
        app_.reset();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // A `chat_send?channel=onEvent` call on a socket of its own, with a small receive buffer so
    // that what its caller does not take stays in the bridge; a read gives up after 30 s.
    tcp::socket stream_call(net::io_context& ioc, const std::string& body) {
        tcp::socket socket(ioc);
        socket.open(tcp::v4());
        socket.set_option(net::socket_base::receive_buffer_size(4096));
        timeval guard{30, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        net::write(socket, net::buffer(fmt::format("POST /ipc/chat_send?channel=onEvent HTTP/1.1\r\nHost: {}\r\n"
                                                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                   host(), body.size(), body)));
        return socket;
    }

    Response request(http::verb verb, const std::string& target, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, host());
        for (auto& [name, value] : headers) req.set(name, value);
        req.body() = body;
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buffer;
        Response response;
        beast::error_code ec;
        http::read(stream, buffer, response, ec);
        EXPECT_TRUE(!ec || ec == http::error::end_of_stream) << ec.message();
        return response;
    }

    // A POST answered whole (until the bridge ends the connection), on a socket whose reads give up
    // after 30 s: a call that never gets its answer fails the test instead of hanging it.
    std::string guarded_post(const std::string& target, const std::string& body) {
        net::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        timeval guard{30, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        net::write(socket, net::buffer(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                   target, host(), body.size(), body)));
        std::string got;
        char bytes[64 * 1024];
        beast::error_code ended;
        while (!ended) got.append(bytes, socket.read_some(net::buffer(bytes), ended));
        return got;
    }

    Response post(const std::string& command, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        return request(http::verb::post, "/ipc/" + command, body, std::move(headers));
    }

    // The bridge serving the same application again, under other limits.
    void restart_server(const Limits& limits) {
        server_.reset();
        server_ = Server::start(*app_, 0, 2, limits).value();
    }

    // A fresh application with the real chat command over `dir` (its settings.json already written)
    // and a bridge serving it; the database and the runtime are the caller's to inspect and stop.
    struct ChatApp {
        std::shared_ptr<db::Db> database;
        std::shared_ptr<runtime::Runtime> runtime;
    };
    ChatApp start_chat_app(const std::string& dir, const Limits& limits = {}, runtime::Runtime::Options options = {}) {
        server_.reset();
        app_ = std::make_unique<shell::App>(shell::generate_context(shell::embedded_assets()), platform_);
        EXPECT_TRUE(app_->create_declared_windows().ok());
        ChatApp out{db::Db::open(dir + "/" + db::kDbFileName).value(), std::make_shared<runtime::Runtime>(options)};
        EXPECT_TRUE(out.database->seed_builtin_prompts().ok());
        app_->services().db = out.database;
        app_->services().settings = std::shared_ptr<settings::SettingsStore>(settings::SettingsStore::load_from(dir).value());
        app_->services().streams = std::make_shared<llm::ActiveStreams>();
        app_->services().runtime = out.runtime;
        app_->set_invoke_handler(commands::invoke_handler);
        server_ = Server::start(*app_, 0, 2, limits).value();
        return out;
    }

    shell::PlainMainLoop* loop_ = nullptr;
    std::thread loop_thread_;
    std::shared_ptr<shell::FakePlatform> platform_;
    std::unique_ptr<shell::App> app_;
    std::unique_ptr<Server> server_;
};

TEST_F(Bridge, ServesTheAssetTableWithPolicyAndFallbacks) {
    for (std::string target : {"/", "/index.html", "/settings", "/providers?window=dashboard"}) {
        auto page = request(http::verb::get, target);
        EXPECT_EQ(page.result_int(), 200) << target;
        EXPECT_EQ(page[http::field::content_type], "text/html") << target;
        EXPECT_NE(page.body().find("<div id=\"root\">"), std::string::npos) << target;
        std::string csp(page["Content-Security-Policy"]);
        EXPECT_TRUE(csp.starts_with(shell::content_security_policy() + "; script-src 'self' 'sha256-")) << csp;
    }
    const auto& table = shell::embedded_assets();
    for (const auto& entry : table.entries) {
        if (!entry.path.ends_with(".js")) continue;
        auto script = request(http::verb::get, std::string(entry.path));
        EXPECT_EQ(script[http::field::content_type], "text/javascript");
        EXPECT_EQ(script.body().size(), entry.size);
        EXPECT_TRUE(script["Content-Security-Policy"].empty());
    }
}

TEST_F(Bridge, AnswersCommandsByStatus) {
    struct Case {
        std::string command, body, window;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"proof_echo", R"({"value":[1,"x"]})", "", 200, R"({"value":[1,"x"],"window":"overlay"})"},
        {"proof_echo", R"({"value":true})", "dashboard", 200, R"({"value":true,"window":"dashboard"})"},
        {"proof_echo", "", "", 200, R"({"value":null,"window":"overlay"})"},
        // A value written as text is the body as it is.
        {"proof_text", "{}", "", 200, R"({"text":"a\u0001é","n":[1,2]})"},
        {"proof_fail", "{}", "", 400, R"({"code":"invalid","message":"invalid input: bad input"})"},
        {"proof_count", R"({"count":1})", "", 400, R"("invalid args `onEvent` for command `proof_count`: not a channel")"},
        {"nope", "{}", "", 404, "Command nope not found"},
        {"Proof_echo", "{}", "", 404, "Command Proof_echo not found"},
        {"plugin:app%7Cversion", "{}", "overlay", 200, R"("0.7.18")"},
        {"plugin:app%7Cversion", "{}", "intruder", 400, R"("Command plugin:app|version not allowed by ACL")"},
        {"plugin:opener%7Copen_url", R"({"url":"file:///etc/passwd"})", "", 400,
         R"("Not allowed to open url file:///etc/passwd")"},
        {"proof_echo", R"({"a":1,"a":2})", "", 400, ""},  // duplicate keys: refused before dispatch
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.window.empty()) headers.emplace_back("X-Tolvarin-Window", c.window);
        auto response = post(c.command, c.body, headers);
        EXPECT_EQ(response.result_int(), c.status) << c.command << " " << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body(), c.answer) << c.command;
        }
    }
    EXPECT_TRUE(platform_->opened().empty());
}

TEST_F(Bridge, BinaryAnswersAndBytePayloads) {
    auto bytes = post("proof_bytes", "{}");
    EXPECT_EQ(bytes.result_int(), 200);
    EXPECT_EQ(bytes[http::field::content_type], "application/octet-stream");
    ASSERT_EQ(bytes.body().size(), 256u);
    EXPECT_EQ(static_cast<unsigned char>(bytes.body()[255]), 255);
    auto size = post("proof_size", std::string("\x00\x01\x02", 3), {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(size.body(), "3");
}

TEST_F(Bridge, ChannelCallsStreamEventsInOrderThenTheResult) {
    // Events ready together leave in one write; a long stream spans several such batches.
    for (int count : {300, 40'000}) {
        auto response = request(http::verb::post, "/ipc/proof_count?channel=onEvent",
                                R"({"count":)" + std::to_string(count) + "}");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[http::field::content_type], "text/event-stream");
        std::vector<std::string> events;
        std::string_view body = response.body();
        while (!body.empty()) {
            auto end = body.find("\n\n");
            ASSERT_NE(end, std::string_view::npos);
            auto line = body.substr(0, end);
            ASSERT_TRUE(line.starts_with("data: "));
            events.emplace_back(line.substr(6));
            body.remove_prefix(end + 2);
        }
        ASSERT_EQ(events.size(), static_cast<std::size_t>(count) + 1);
        for (int i = 0; i < count; ++i) ASSERT_EQ(events[i], R"({"i":)" + std::to_string(i) + "}");
        EXPECT_EQ(events.back(), R"({"result":)" + std::to_string(count) + "}");
    }

    auto failed = request(http::verb::post, "/ipc/proof_fail?channel=onEvent", "{}");
    EXPECT_EQ(failed.body(), "data: {\"error\":{\"code\":\"invalid\",\"message\":\"invalid input: bad input\"}}\n\n");
    auto unknown = request(http::verb::post, "/ipc/nope?channel=onEvent", "{}");
    EXPECT_EQ(unknown.result_int(), 404);
}

TEST_F(Bridge, EventSocketCarriesTheWindowsEventsAndChannelMessages) {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    ws.handshake(host(), "/events?window=dashboard");

    app_->emit_to("overlay", "proof:ping", "not for dashboard");
    app_->emit_to("dashboard", "proof:ping", 1);
    auto emitted = post("plugin:event%7Cemit", R"({"event":"proof:ping","payload":{"from":"page"}})");
    EXPECT_EQ(emitted.result_int(), 200);
    // A plain call from a dashboard page: its channel messages come over the socket,
    // and the answer says how many to wait for.
    auto counted = post("proof_count", R"({"count":3,"onEvent":"__CHANNEL__:77"})", {{"X-Tolvarin-Window", "dashboard"}});
    EXPECT_EQ(counted.body(), "3");
    EXPECT_EQ(counted["X-Tolvarin-Channels"], "77=3");

    std::vector<std::string> got;
    beast::flat_buffer buffer;
    while (got.size() < 5) {
        ws.read(buffer);
        got.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"event":"proof:ping","payload":1})",
                       R"({"event":"proof:ping","payload":{"from":"page"}})",
                       R"({"event":"tolvarin://channel","payload":{"id":77,"index":0,"message":{"i":0}}})",
                       R"({"event":"tolvarin://channel","payload":{"id":77,"index":1,"message":{"i":1}}})",
                       R"({"event":"tolvarin://channel","payload":{"id":77,"index":2,"message":{"i":2}}})",
                   }));
    ws.close(websocket::close_code::normal);
}

// An events client over loopback with a small receive buffer, so that what the bridge cannot
// hand it stays in the bridge rather than in the kernel.
class EventClient {
public:
    EventClient(std::uint16_t port, const std::string& host, const std::string& window = "dashboard") : ws_(ioc_) {
        auto& socket = ws_.next_layer();
        socket.open(tcp::v4());
        socket.set_option(net::socket_base::receive_buffer_size(64 * 1024));
        // Generous guard so a broken server fails the test instead of hanging it.
        timeval guard{20, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws_.handshake(host, "/events?window=" + window);
    }

    // Reads events until the socket ends; how many whole events it got.
    std::size_t drain(beast::error_code& ended) {
        std::size_t count = 0;
        beast::flat_buffer buffer;
        for (;;) {
            ws_.read(buffer, ended);
            if (ended) return count;
            ++count;
            buffer.consume(buffer.size());
        }
    }

    // Reads events until one contains `marker`; how many came before it. `ended` is set when the
    // socket ends first.
    int read_until(std::string_view marker, beast::error_code& ended) {
        int count = 0;
        beast::flat_buffer buffer;
        for (;;) {
            ws_.read(buffer, ended);
            if (ended) return count;
            if (beast::buffers_to_string(buffer.data()).find(marker) != std::string::npos) return count;
            ++count;
            buffer.consume(buffer.size());
        }
    }

    // Whether the bridge has shut its side, waiting at most `wait` (data may still be unread).
    bool peer_gone(std::chrono::milliseconds wait) {
        pollfd fd{ws_.next_layer().native_handle(), POLLRDHUP, 0};
        return ::poll(&fd, 1, static_cast<int>(wait.count())) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    websocket::stream<tcp::socket>& ws() { return ws_; }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// A page that stops reading while large events keep coming: the bridge closes its socket once the
// unread events pass the bound instead of holding them all, and goes on serving other pages.
TEST_F(Bridge, AnEventsReaderThatStopsReadingIsClosedAtTheBacklogBound) {
    Limits limits;
    limits.max_event_backlog = 1024 * 1024;
    restart_server(limits);

    EventClient stalled(server_->port(), host());
    const std::string big(256 * 1024, 'x');
    constexpr std::size_t kEvents = 64;  // 16 MiB: far more than the kernel's buffers hold
    for (std::size_t i = 0; i < kEvents; ++i) app_->emit_to("dashboard", "proof:big", big);
    beast::error_code ended;
    const std::size_t got = stalled.drain(ended);
    EXPECT_LT(got, kEvents);
    EXPECT_NE(ended, beast::error_code()) << "the socket stayed open";
    EXPECT_NE(ended, net::error::would_block) << "the socket stayed open";
    // Closed with a word: a close frame with its code and why.
    EXPECT_EQ(ended, websocket::error::closed) << ended.message();
    EXPECT_EQ(stalled.ws().reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(std::string(stalled.ws().reason().reason.c_str()), "its page reads too slowly or not at all");

    // A page that reads gets every event whole, in frames, while the server keeps answering.
    EventClient reader(server_->port(), host());
    const std::string large(300 * 1000, 'y');
    for (int i = 0; i < 3; ++i) app_->emit_to("dashboard", "proof:big", json::Value{{"i", i}, {"text", large}});
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        reader.ws().read(buffer);
        auto event = json::parse(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        ASSERT_TRUE(event.ok());
        EXPECT_EQ((*event)["payload"]["i"], i);
        EXPECT_EQ((*event)["payload"]["text"], large);
    }
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);
}

// A page that keeps talking (so it never looks idle) but takes nothing of its events is closed
// once its writes make no progress for the idle time, and is told why: the close frame finds room
// though the page filled every buffer on the way.
TEST_F(Bridge, AnEventsReaderWhoseWritesMakeNoProgressIsClosed) {
    Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.ping_timeout = std::chrono::seconds(60);  // only the no-progress rule can close it in time
    limits.max_event_backlog = std::size_t{1} << 30;
    restart_server(limits);
    auto dir = test_support::make_temp_dir("tolvarin-bridge-no-progress");
    log::init({dir, false});
    const std::string why = "its page took nothing of its events for too long";
    auto logged = [&] { return log_in(dir).find("closed an event socket of dashboard: " + why) != std::string::npos; };

    EventClient stalled(server_->port(), host());
    const std::string big(1024 * 1024, 'x');
    constexpr std::size_t kEvents = 16;
    for (std::size_t i = 0; i < kEvents; ++i) app_->emit_to("dashboard", "proof:big", big);
    const bool given_up = test_support::eventually([&] {
        beast::error_code ignored;
        stalled.ws().write(net::buffer(std::string("still here")), ignored);
        return logged();
    });
    log::init({{}, false});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(given_up) << "the stalled socket stayed open";
    // The page stops talking (what it sends to a connection already ended would be refused, and
    // everything on its way to the page with it) and reads only once the bridge has let it go.
    ASSERT_TRUE(test_support::eventually([&] { return server_->open_connections() == 0; }));

    // What was under way, then the close frame (read raw: the page cannot answer it any more).
    const auto frame = read_close_frame(stalled.ws().next_layer());
    ASSERT_TRUE(frame) << "the page was cut off without a close frame";
    EXPECT_EQ(frame->first, 1008);
    EXPECT_EQ(frame->second, why);
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);
}

// Many pages that stop reading: each event is held once for all of them, so they stay open while
// what they wait for together is within the bound; past it the pages furthest behind are closed
// first, and a page that reads keeps getting every event.
TEST_F(Bridge, StalledEventsReadersShareOneBoundAndTheFurthestBehindGoFirst) {
    Limits limits;
    limits.max_queued_events = 3 * 1024 * 1024;
    restart_server(limits);

    constexpr int kStalled = 6;
    const std::string event(256 * 1024, 'x');
    auto open_stalled = [&] {
        std::vector<std::unique_ptr<EventClient>> clients;
        for (int i = 0; i < kStalled; ++i) clients.push_back(std::make_unique<EventClient>(server_->port(), host()));
        return clients;
    };

    // 2 MiB for six pages: within the bound only when held once.
    {
        auto stalled = open_stalled();
        for (int i = 0; i < 8; ++i) app_->emit_to("dashboard", "proof:big", event);
        app_->emit_to("dashboard", "proof:end", 1);
        for (auto& client : stalled) {
            beast::error_code ec;
            const int got = client->read_until("proof:end", ec);
            ASSERT_FALSE(ec) << "a page within the bound was closed after " << got << " events";
            EXPECT_EQ(got, 8);
        }
    }

    // 8 MiB: the stalled pages are closed, the one that reads gets all of it. It takes each event
    // before the next is sent, so it is never more than one event behind however busy the machine.
    auto stalled = open_stalled();
    EventClient reader(server_->port(), host());
    constexpr int kEvents = 32;
    beast::error_code ec;
    int read = 0;
    for (int i = 0; i < kEvents && !ec; ++i) {
        app_->emit_to("dashboard", "proof:big", event);
        if (reader.read_until("proof:big", ec) == 0 && !ec) ++read;
    }
    ASSERT_FALSE(ec) << "the page that reads was closed after " << read << " events";
    app_->emit_to("dashboard", "proof:end", 1);
    EXPECT_EQ(reader.read_until("proof:end", ec), 0);
    EXPECT_EQ(read, kEvents);
    for (auto& client : stalled) {
        beast::error_code ended;
        EXPECT_LT(client->drain(ended), static_cast<std::size_t>(kEvents + 1));
        EXPECT_NE(ended, beast::error_code()) << "a stalled page stayed open";
        EXPECT_NE(ended, net::error::would_block) << "a stalled page stayed open";
    }
}

// Answer streams that stop reading count in the bound the event sockets share: past it the readers
// furthest behind are closed first, streams or sockets alike, while a socket that waits for less
// stays open and a stream that reads gets every message. An unread stream's answer waits for its
// reader; once the stream is closed (the bound, or its silence) the answer goes on to be stored.
TEST_F(Bridge, StalledAnswerStreamsShareTheEventsBoundAndTheFurthestBehindGoFirst) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    auto dir = test_support::make_temp_dir("tolvarin-bridge-streams");
    peers::HttpPeer peer;
    // 4 MiB of text for every caller that stops reading: alone twice the bound.
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(letters_answer(1024, 4096)));
    write_local_provider(dir, peer);
    Limits limits;
    limits.max_queued_events = 2 * 1024 * 1024;
    // Streams that take nothing for this long are closed for their silence.
    limits.idle_timeout = std::chrono::seconds(1);
    auto [database, runtime] = start_chat_app(dir.string(), limits);

    // A page that reads none of its events, waiting for a quarter of the bound.
    EventClient waiting(server_->port(), host());
    app_->emit_to("dashboard", "proof:big", std::string(256 * 1024, 'x'));

    // Callers that read none of their answers, with small receive buffers so that what they do not
    // take stays in the bridge.
    constexpr int kStalled = 3;
    net::io_context ioc;
    std::vector<tcp::socket> stalled;
    for (int i = 0; i < kStalled; ++i)
        stalled.push_back(stream_call(ioc, fmt::format(R"({{"input": {{"requestId": "s{}", "text": "go"}}}})", i)));
    // Every answer is registered before its provider is asked, and leaves once its stream has been
    // closed and its text stored.
    ASSERT_TRUE(peer.wait_for_requests(kStalled));
    auto streams = app_->services().streams;
    ASSERT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the answers did not end";
    // Their answers are stored whole all the same: only what nobody would read was let go.
    std::string whole;
    for (int i = 0; i < 1024; ++i) whole += std::string(4096, static_cast<char>('a' + i % 26));
    auto stored_whole = database->with_conn([&](db::Connection& conn) {
        return conn.query_row("SELECT count(*) FROM messages WHERE role = 'assistant' AND content = ?1",
                              [](const db::Row& row) { return row.int64(0); }, whole);
    });
    ASSERT_TRUE(stored_whole.ok()) << stored_whole.error().display();
    EXPECT_EQ(*stored_whole, kStalled);

    // A caller that reads gets its whole answer, whatever the others left waiting.
    std::string text;
    peer.queue("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(numbered_answer(64, text)));
    auto response = post("chat_send?channel=onEvent", R"({"input": {"requestId": "reader", "text": "go"}})");
    ASSERT_EQ(response.result_int(), 200);
    std::string_view body = response.body();
    std::string deltas, done_text;
    std::optional<json::Value> last;
    while (!body.empty()) {
        auto end = body.find("\n\n");
        ASSERT_NE(end, std::string_view::npos);
        auto event = json::parse(body.substr(6, end - 6));  // after "data: "
        ASSERT_TRUE(event.ok());
        body.remove_prefix(end + 2);
        if (body.empty()) last = *event;
        else if ((*event)["type"] == "delta") deltas += (*event)["text"].get<std::string>();
        else if ((*event)["type"] == "done") done_text = (*event)["text"].get<std::string>();
    }
    EXPECT_EQ(deltas, text);
    EXPECT_EQ(done_text, text);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->contains("result")) << json::compact(*last);

    // The callers that read nothing were closed before their answers' ends...
    for (auto& socket : stalled) {
        std::string got;
        char bytes[64 * 1024];
        beast::error_code ended;
        while (!ended) {
            const std::size_t n = socket.read_some(net::buffer(bytes), ended);
            got.append(bytes, n);
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
        EXPECT_EQ(got.find(R"({"result")"), std::string::npos) << "a stalled stream got its whole answer";
        EXPECT_LT(got.size(), std::size_t{4} << 20);
    }
    // ...and the page that waits for less than any of them kept its socket and gets every event.
    app_->emit_to("dashboard", "proof:end", 1);
    beast::error_code ec;
    EXPECT_EQ(waiting.read_until("proof:end", ec), 1);
    EXPECT_FALSE(ec) << ec.message();

    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// Stalled answer streams fill the shared bound and hold it; then a caller takes its own answer a
// few kilobytes at a time. Each time it is handed its next pieces, and above all its "done" (the
// whole answer again), it waits for more than any stalled stream does, yet it is the one that
// reads: the stalled streams are closed, never it, and it gets every message and the result.
TEST_F(Bridge, ACallerThatReadsSlowlyGetsItsWholeAnswerWhileStalledStreamsFillTheBound) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    auto dir = test_support::make_temp_dir("tolvarin-bridge-slow-reader");
    peers::HttpPeer peer;
    // 64 KiB of text for each stalled caller: a 32nd of the bound each, about half of it counting
    // twice (the deltas and the "done"); together well past the bound.
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(letters_answer(64, 1024)));
    write_local_provider(dir, peer);
    Limits limits;
    limits.max_queued_events = 2 * 1024 * 1024;
    // Small kernel buffers on both ends: what a caller does not take waits in the bridge.
    limits.send_buffer = 8 * 1024;
    auto [database, runtime] = start_chat_app(dir.string(), limits);

    net::io_context ioc;
    auto call = [&](const std::string& request_id) {
        return stream_call(ioc, fmt::format(R"({{"input": {{"requestId": "{}", "text": "go"}}}})", request_id));
    };
    // Reads what the bridge gives until it closes, `step` bytes at a time.
    auto read_all = [](tcp::socket& socket, std::size_t step) {
        std::string got;
        std::vector<char> bytes(step);
        beast::error_code ended;
        while (!ended) {
            const std::size_t n = socket.read_some(net::buffer(bytes), ended);
            got.append(bytes.data(), n);
        }
        return std::pair(std::move(got), ended);
    };

    constexpr int kStalled = 32;
    std::vector<tcp::socket> stalled;
    for (int i = 0; i < kStalled; ++i) stalled.push_back(call(fmt::format("s{}", i)));
    ASSERT_TRUE(peer.wait_for_requests(kStalled));
    auto streams = app_->services().streams;
    ASSERT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the stalled answers did not end";

    // 384 KiB: its "done" alone is more than any stalled stream holds.
    std::string text;
    peer.queue("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(numbered_answer(96, text)));
    auto reader = call("reader");
    auto [response, ended] = read_all(reader, 4096);
    EXPECT_EQ(ended, net::error::eof) << ended.message();

    const auto head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << response.substr(0, 200);
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 200);
    std::string_view body = std::string_view(response).substr(head_end + 4);
    std::string deltas, done_text;
    std::optional<json::Value> last;
    while (!body.empty()) {
        auto end = body.find("\n\n");
        ASSERT_NE(end, std::string_view::npos) << "the stream ended inside an event, after " << deltas.size() << " bytes of text";
        auto event = json::parse(body.substr(6, end - 6));  // after "data: "
        ASSERT_TRUE(event.ok());
        body.remove_prefix(end + 2);
        if (body.empty()) last = *event;
        else if ((*event)["type"] == "delta") deltas += (*event)["text"].get<std::string>();
        else if ((*event)["type"] == "done") done_text = (*event)["text"].get<std::string>();
    }
    EXPECT_EQ(deltas.size(), text.size());
    EXPECT_TRUE(deltas == text) << "the deltas differ from the answer";
    EXPECT_TRUE(done_text == text) << "the \"done\" text has " << done_text.size() << " of " << text.size() << " bytes";
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->contains("result")) << json::compact(*last);

    // The bound was reached: stalled streams were closed before their answers' ends.
    int closed = 0;
    for (auto& socket : stalled) {
        auto [got, why] = read_all(socket, 64 * 1024);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
        if (got.find(R"({"result")") == std::string::npos) ++closed;
    }
    EXPECT_GT(closed, 0);

    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// An answer's text is kept for its "done" besides the deltas that carry it, so a stream that reads
// nothing holds about twice its text: both count in the shared bound, and such a stream is closed
// while its deltas still come, not only once its "done" would pass the bound.
TEST_F(Bridge, AStalledStreamCountsTheTextKeptForItsDone) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    auto dir = test_support::make_temp_dir("tolvarin-bridge-kept-text");
    peers::HttpPeer peer;
    // 3 MiB of text, then the answer waits. Its deltas alone, waiting for the reader at what a stream
    // may hold unwritten (256 KiB), stay under the 384 KiB bound; with its kept text they pass it.
    auto gate = std::make_shared<peers::Gate>();
    std::vector<peers::Chunk> answer;
    for (int i = 0; i < 24; ++i) answer.emplace_back(peers::openai::delta(std::string(128 * 1024, 'a' + i % 26)));
    answer.emplace_back(peers::openai::delta("end") + peers::openai::done(), gate);
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(std::move(answer)));
    write_local_provider(dir, peer);
    Limits limits;
    limits.max_queued_events = 384 * 1024;
    limits.send_buffer = 8 * 1024;
    auto [database, runtime] = start_chat_app(dir.string(), limits);

    net::io_context ioc;
    auto socket = stream_call(ioc, R"({"input": {"requestId": "stalled", "text": "go", "ephemeral": true}})");
    ASSERT_TRUE(peer.wait_for_requests(1));
    // Bytes the bridge never reads while it streams: closing the connection with them unread
    // resets it, which the caller sees without reading a byte of the stream.
    net::write(socket, net::buffer(std::string("\r\n")));
    const bool closed = test_support::eventually([&] {
        pollfd p{socket.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    });
    gate->open();
    EXPECT_TRUE(closed) << "a stream holding twice its text in the bridge stayed open while its answer waited";
    auto streams = app_->services().streams;
    EXPECT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the answer did not end";

    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// Plain calls whose pages take none of their events: the text each answer keeps for its "done"
// counts with its window's sockets. Past the bound those sockets are closed, furthest behind first,
// and their answers stop; a page of another window, which waits for none of that text, stays open.
TEST_F(Bridge, AnswersToPagesThatTakeNothingCloseOnlyThosePages) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    auto dir = test_support::make_temp_dir("tolvarin-bridge-call-kept");
    peers::HttpPeer peer;
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(letters_answer(1024, 4096)));
    write_local_provider(dir, peer);
    Limits limits;
    limits.max_queued_events = 512 * 1024;
    limits.send_buffer = 8 * 1024;
    // Pages still open under the bound are closed for taking nothing, so that every answer ends.
    limits.idle_timeout = std::chrono::seconds(1);
    auto [database, runtime] = start_chat_app(dir.string(), limits);

    EventClient other(server_->port(), host(), "dashboard");
    constexpr int kWindows = 24;
    net::io_context ioc;
    std::vector<std::unique_ptr<EventClient>> pages;
    std::vector<tcp::socket> calls;
    for (int i = 0; i < kWindows; ++i) {
        const std::string window = fmt::format("w{}", i);
        pages.push_back(std::make_unique<EventClient>(server_->port(), host(), window));
        const std::string body = fmt::format(
            R"({{"input": {{"requestId": "c{}", "text": "go", "ephemeral": true}}, "onEvent": "__CHANNEL__:1"}})", i);
        calls.emplace_back(ioc);
        calls.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        net::write(calls.back(),
                   net::buffer(fmt::format("POST /ipc/chat_send HTTP/1.1\r\nHost: {}\r\nX-Tolvarin-Window: {}\r\n"
                                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                           host(), window, body.size(), body)));
    }
    ASSERT_TRUE(peer.wait_for_requests(kWindows));
    auto streams = app_->services().streams;
    ASSERT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the unread answers did not end";

    app_->emit_to("dashboard", "proof:end", 1);
    beast::error_code ec;
    EXPECT_EQ(other.read_until("proof:end", ec), 0);
    EXPECT_FALSE(ec) << "the page of another window was closed: " << ec.message();
    for (auto& page : pages) {
        const auto frame = read_close_frame(page->ws().next_layer());
        ASSERT_TRUE(frame) << "a page was closed without a close frame";
        EXPECT_EQ(frame->first, 1008);
    }

    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// Every socket the bridge closes is told why in a close frame when its buffer has room for one,
// and the log says so. A page that answers no ping (and has no event under way, so the frame has
// room) is closed for its silence that way, never cut off without a word.
TEST_F(Bridge, APageThatAnswersNoPingIsToldWhyAndTheLogSaysSo) {
    Limits limits;
    limits.ping_timeout = std::chrono::milliseconds(400);
    limits.idle_timeout = std::chrono::milliseconds(400);  // how long the frame waits for the page's answer
    restart_server(limits);

    std::optional<std::pair<int, std::string>> frame;
    const std::string logged = logged_while([&] {
        EventClient silent(server_->port(), host());
        // It answers nothing: its frames are read raw.
        frame = read_close_frame(silent.ws().next_layer());
    });
    ASSERT_TRUE(frame) << "the silent page was cut off without a close frame";
    EXPECT_EQ(frame->first, 1008);
    EXPECT_EQ(frame->second, "its page answered no ping for too long");
    EXPECT_NE(logged.find("closed an event socket of dashboard: its page answered no ping for too long"), std::string::npos)
        << logged;
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);
}

// Pages past the bound all pages share are closed with its reason too, though they take nothing:
// the close frame is given room behind what was under way.
TEST_F(Bridge, PagesClosedForTheSharedBoundGetItsReason) {
    Limits limits;
    limits.max_queued_events = 1024 * 1024;
    limits.idle_timeout = std::chrono::seconds(1);  // how long a close frame waits for its answer
    restart_server(limits);
    std::vector<std::unique_ptr<EventClient>> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(std::make_unique<EventClient>(server_->port(), host()));
    for (int i = 0; i < 8; ++i) app_->emit_to("dashboard", "proof:big", std::string(256 * 1024, 'x'));
    // They read only once the bridge has let them go: the close frames were sent though no page
    // took anything.
    ASSERT_TRUE(test_support::eventually([&] { return server_->open_connections() == 0; }));
    for (auto& page : stalled) {
        const auto frame = read_close_frame(page->ws().next_layer());
        ASSERT_TRUE(frame) << "a page closed for the shared bound got no close frame";
        EXPECT_EQ(frame->first, 1008);
        EXPECT_EQ(frame->second, "it is furthest behind and what waits for all pages passed its bound");
    }
}

// Queued events count at what they cost the bridge, not at their text: many small ones (an
// answer's deltas one by one) cost several times their text, and a page that takes none of them
// is closed at its bound by that measure.
TEST_F(Bridge, SmallEventsCountAtWhatTheyCostNotAtTheirText) {
    Limits limits;
    limits.max_event_backlog = 1024 * 1024;
    restart_server(limits);
    EventClient stalled(server_->port(), host());
    // 40,000 events of about 60 bytes: 2.4 MB of text, far more than the kernel's buffers hold...
    // and a tenth of what they cost queued one by one.
    constexpr int kEvents = 40'000;
    for (int i = 0; i < kEvents; ++i) app_->emit_to("dashboard", "proof:small", i);
    beast::error_code ended;
    EXPECT_LT(stalled.drain(ended), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(ended, websocket::error::closed) << ended.message();
    EXPECT_EQ(std::string(stalled.ws().reason().reason.c_str()), "its page reads too slowly or not at all");
}

// An answer stream whose caller takes nothing of it for the idle time is closed, and the log says
// so; nothing of the answer then waits for it.
TEST_F(Bridge, AnAnswerStreamWhoseCallerTakesNothingIsClosedAndTheLogSaysSo) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    auto dir = test_support::make_temp_dir("tolvarin-bridge-silent-stream");
    peers::HttpPeer peer;
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(letters_answer(256, 4096)));
    write_local_provider(dir, peer);
    Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.send_buffer = 8 * 1024;
    auto [database, runtime] = start_chat_app(dir.string(), limits);
    auto streams = app_->services().streams;

    const std::string logged = logged_while([&] {
        net::io_context ioc;
        auto socket = stream_call(ioc, R"({"input": {"requestId": "silent", "text": "go", "ephemeral": true}})");
        ASSERT_TRUE(peer.wait_for_requests(1));
        // Bytes the bridge never reads while it streams make the close a reset, which the caller
        // sees without reading the stream.
        net::write(socket, net::buffer(std::string("\r\n")));
        ASSERT_TRUE(test_support::eventually([&] {
            pollfd p{socket.native_handle(), POLLRDHUP, 0};
            return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
        })) << "the stream stayed open";
        EXPECT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the answer did not end";
    });
    EXPECT_NE(logged.find("closed an answer stream: its reader took nothing of it for too long"), std::string::npos)
        << logged;

    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// Answers whose callers read none of them, or whose provider is slow, wait without holding the
// blocking pool: with more such answers than the pool has threads (their provider holding their
// ends back), a caller that reads still gets its whole answer, and a page's list still comes.
TEST_F(Bridge, AReaderIsAnsweredWhileMoreStreamsThanThePoolHasThreadsAreNotRead) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    struct Case {
        const char* name;
        int pieces;  // of 4 KB, before the provider holds the end back
    };
    for (const Case& c : {Case{"unread: far more than the kernel's buffers hold", 150},
                          Case{"slow provider: one piece, then nothing for a long while", 1}}) {
        SCOPED_TRACE(c.name);
        auto dir = test_support::make_temp_dir("tolvarin-bridge-starved");
        peers::HttpPeer peer;
        auto gate = std::make_shared<peers::Gate>();
        std::vector<peers::Chunk> unread_answer;
        for (int i = 0; i < c.pieces; ++i)
            unread_answer.emplace_back(peers::openai::delta(std::string(4096, 'a' + i % 26)));
        unread_answer.emplace_back(peers::openai::done(), gate);
        // The reader's question is told apart by its text, not by its turn: the provider may take
        // the unread questions' replies after the reader has asked.
        std::string text;
        const peers::Reply unread_reply = peers::openai::stream_reply(std::move(unread_answer));
        const peers::Reply reader_reply = peers::openai::stream_reply(numbered_answer(16, text));
        peer.on("POST", std::string(peers::openai::kPath), [=](const peers::RecordedRequest& request) {
            return request.body.find("read me") != std::string::npos ? reader_reply : unread_reply;
        });
        write_local_provider(dir, peer);
        Limits limits;
        limits.send_buffer = 8 * 1024;
        runtime::Runtime::Options pool;
        pool.max_blocking_threads = 2;
        auto [database, runtime] = start_chat_app(dir.string(), limits, pool);

        constexpr int kUnread = 3;
        net::io_context ioc;
        std::vector<tcp::socket> unread;
        for (int i = 0; i < kUnread; ++i)
            unread.push_back(
                stream_call(ioc, fmt::format(R"({{"input": {{"requestId": "u{}", "text": "go", "ephemeral": true}}}})", i)));
        ASSERT_TRUE(peer.wait_for_requests(kUnread)) << "answers beyond the pool's threads never started";

        const std::string answer =
            guarded_post("/ipc/chat_send?channel=onEvent", R"({"input": {"requestId": "reader", "text": "read me"}})");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        std::string done = fmt::format(R"("type":"done","text":"{}")", text);
        EXPECT_NE(answer.find(done), std::string::npos) << "the reader's answer did not come whole";
        EXPECT_NE(answer.find(R"({"result")"), std::string::npos);
        const std::string list = guarded_post("/ipc/conversations_list", "{}");
        EXPECT_TRUE(list.starts_with("HTTP/1.1 200 OK\r\n")) << list.substr(0, 200);
        EXPECT_NE(list.find(R"("title")"), std::string::npos) << list;

        // Once the bridge stops, the unread answers end without their readers.
        gate->open();
        server_.reset();
        auto streams = app_->services().streams;
        EXPECT_TRUE(test_support::eventually([&] { return streams->size() == 0; })) << "the unread answers did not end";
        runtime->shutdown();
        std::filesystem::remove_all(dir);
    }
}

// One window may hold only so many event sockets: the next is refused with 429, other windows are
// not affected, and a place comes free when a socket closes.
TEST_F(Bridge, EventSocketsOfOneWindowAreLimited) {
    Limits limits;
    limits.max_event_sockets_per_window = 3;
    restart_server(limits);

    std::vector<std::unique_ptr<EventClient>> open;
    for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<EventClient>(server_->port(), host()));
    auto handshake = [&](const std::string& window) {
        net::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        websocket::response_type response;
        beast::error_code ec;
        ws.handshake(response, host(), "/events?window=" + window, ec);
        return response.result_int();
    };
    EXPECT_EQ(handshake("dashboard"), 429);
    EXPECT_EQ(handshake("overlay"), 101);

    open.front()->ws().close(websocket::close_code::normal);
    open.erase(open.begin());
    // The server sees the close on its own thread; wait for the place to come free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while ((status = handshake("dashboard")) != 101 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(status, 429);
    }
    EXPECT_EQ(status, 101);
}

// An event too large for any page is refused where it is emitted; a page that reads is not closed
// for it, nor for one large event alone above its own backlog bound.
TEST_F(Bridge, AnOversizedEventIsRefusedAndReadingPagesStayOpen) {
    Limits limits;
    limits.max_event_backlog = 1024 * 1024;
    restart_server(limits);
    EventClient reader(server_->port(), host());

    app_->emit_to("dashboard", "proof:huge", std::string(shell::kMaxEventBytes, 'h'));
    const std::string large(2 * 1024 * 1024, 'l');
    app_->emit_to("dashboard", "proof:large", large);
    app_->emit_to("dashboard", "proof:after", 1);

    std::vector<std::string> got;
    beast::flat_buffer buffer;
    for (int i = 0; i < 2; ++i) {
        beast::error_code ec;
        reader.ws().read(buffer, ec);
        ASSERT_FALSE(ec) << "the page was closed: " << ec.message();
        auto event = json::parse(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        ASSERT_TRUE(event.ok());
        got.push_back((*event)["event"].get<std::string>());
        if (i == 0) {
            EXPECT_EQ((*event)["payload"], large);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"proof:large", "proof:after"}));
}

TEST_F(Bridge, WindowCommandsActOnTheCallersWindow) {
    auto overlay = std::dynamic_pointer_cast<shell::FakeWindow>(app_->window("overlay"));
    ASSERT_TRUE(overlay);  // declared, created hidden at start-up
    EXPECT_FALSE(overlay->is_visible());
    EXPECT_EQ(overlay->decl().width, 720);

    EXPECT_EQ(post("plugin:window%7Cstart_dragging", "{}").result_int(), 200);
    EXPECT_EQ(post("plugin:window%7Cset_size", R"({"value":{"width":400,"height":56}})").result_int(), 200);
    EXPECT_EQ(post("plugin:window%7Cshow", "{}").result_int(), 200);
    EXPECT_EQ(post("plugin:window%7Cis_visible", "{}").body(), "true");
    // Setters outside the grant are refused and change nothing.
    EXPECT_EQ(post("plugin:window%7Cset_always_on_top", R"({"value":false})").result_int(), 400);
    EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"start_dragging", "set_size 400x56", "show"}));
    // A window that does not exist answers an error, not a crash.
    auto missing = post("plugin:window%7Cshow", "{}", {{"X-Tolvarin-Window", "dashboard"}});
    EXPECT_EQ(missing.result_int(), 400);
}

TEST_F(Bridge, RefusesForeignOriginsAndHosts) {
    auto cross = post("proof_echo", "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(cross.result_int(), 403);
    auto rebound = post("proof_echo", "{}", {{"Host", "evil.example:80"}});
    EXPECT_EQ(rebound.result_int(), 403);
    auto same = post("proof_echo", "{}", {{"Origin", "http://" + host()}});
    EXPECT_EQ(same.result_int(), 200);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hostile bodies: each is answered 4xx with a decode text, and the server keeps answering.
TEST_F(Bridge, HostileBodiesAreRefusedAndTheServerKeepsAnswering) {
    using namespace std::string_literals;
    struct Case {
        std::string body;
        std::string detail;  // part of the decode text
    };
    std::vector<Case> cases = {
        {"\xff", "invalid UTF-8"},
        {"{\"value\":\"\xff\"}", "invalid UTF-8"},
        {R"({"x":1e400})", "number out of range at line 1 column"},
        {R"({"x":1e309})", "number out of range"},
        {R"({"x":"\ud800"})", "surrogate"},
        {nested(5000), "recursion limit exceeded"},
        {"{\"key\":\"x\"}\0garbage"s, "unexpected NUL byte at line 1 column 12"},
        {R"({"a":1,"a":2})", "duplicate key `a`"},
    };
    const std::string doc = R"({"value":{"list":[1,"two",3.5],"nested":{"k":null}}})";
    for (std::size_t n = 1; n < doc.size(); n += 7) cases.push_back({doc.substr(0, n), "invalid JSON arguments"});
    for (const auto& c : cases) {
        auto response = post("proof_echo", c.body);
        EXPECT_EQ(response.result_int(), 400) << c.detail;
        auto text = json::parse(response.body());
        ASSERT_TRUE(text.ok() && text->is_string()) << response.body().substr(0, 200);
        EXPECT_TRUE(text->get<std::string>().starts_with("invalid JSON arguments: ")) << *text;
        EXPECT_NE(text->get<std::string>().find(c.detail), std::string::npos) << *text;
        EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200) << "after " << c.detail;
    }
    // Large but legal: a body nested to the limit, 1e308 and 10,000 keys are read (off the connection threads).
    EXPECT_EQ(post("proof_echo", R"({"value":1e308})").body(), R"({"value":1e+308,"window":"overlay"})");
    std::string keys = R"({"value":1)";
    for (int i = 0; i < 10000; ++i) keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    EXPECT_EQ(post("proof_echo", keys + "}").result_int(), 200);
    EXPECT_EQ(post("proof_echo", R"({"value":)" + nested(json::kMaxDepth - 1) + "}").result_int(), 200);
}

// Bodies of many keys, in one object or in objects nested in each other, are read whole
// (reading one once took a time that grew with the square of its keys, and held every large body
// behind it), and a key repeated after all of them is still refused where it stands.
TEST_F(Bridge, BodiesOfManyKeysAreReadWholeAndRepeatedKeysRefused) {
    struct Case {
        const char* name;
        std::size_t keys, per_object;
        bool repeated;
    };
    const Case cases[] = {
        {"1,000,000 keys", 1'000'000, 1'000'000, false},
        {"200,000 keys in 100 nested objects", 200'000, 2'000, false},
        {"1,000,000 keys, the first again last", 1'000'000, 1'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = R"({"value":"kept")";
        std::size_t open = 1;
        for (std::size_t i = 0; i < c.keys; ++i) {
            if (i % c.per_object == 0 && i != 0) {
                body += ",\"next\":{";
                ++open;
                body += "\"k" + std::to_string(i) + "\":0";
            } else {
                body += ",\"k" + std::to_string(i) + "\":0";
            }
        }
        std::size_t repeat_end = 0;
        if (c.repeated) {
            body += R"(,"k0")";
            repeat_end = body.size();
            body += ":1";
        }
        body.append(open, '}');
        auto response = post("proof_echo", body);
        if (c.repeated) {
            EXPECT_EQ(response.result_int(), 400);
            EXPECT_EQ(response.body(), json::compact(json::Value(fmt::format(
                                           "invalid JSON arguments: duplicate key `k0` at line 1 column {}", repeat_end))));
        } else {
            EXPECT_EQ(response.result_int(), 200);
            EXPECT_EQ(response.body(), R"({"value":"kept","window":"overlay"})");
        }
    }
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);
}

// A body over the limit is refused from its Content-Length, before it is read.
TEST_F(Bridge, OversizedBodiesAreAnswered413) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    std::string head = "POST /ipc/proof_echo HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(64 * 1024 * 1024 + 1) + "\r\n\r\n{";
    net::write(stream, net::buffer(head));
    beast::flat_buffer buffer;
    Response response;
    beast::error_code ec;
    http::read(stream, buffer, response, ec);
    EXPECT_EQ(response.result_int(), 413) << ec.message();
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);
}

// A connection that sends nothing, or stops half-way through its request, is closed.
TEST_F(Bridge, IdleAndStalledConnectionsAreClosed) {
    Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(200);
    restart_server(limits);
    for (std::string sent : {std::string(), "POST /ipc/proof_echo HTTP/1.1\r\nHost: " + host() + "\r\nCont"}) {
        net::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
        if (!sent.empty()) net::write(socket, net::buffer(sent));
        // Generous guard so a broken server fails the test instead of hanging it.
        timeval guard{20, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        char byte;
        beast::error_code ec;
        socket.read_some(net::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
    EXPECT_EQ(post("proof_echo", R"({"value":1})").result_int(), 200);  // live clients are still served
}

// A page that leaves mid-answer, then the server stopping while the provider keeps streaming:
// the answer goes on to its end and is kept, and nothing touches the stopped server.
TEST_F(Bridge, APageLeavesMidStreamWhileTheServerKeepsAnswering) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    struct Case {
        const char* name;
        std::string target, channel;
        bool read_first_event;  // the page takes part of the event stream before leaving
    };
    const Case cases[] = {
        {"event stream", "/ipc/chat_send?channel=onEvent", "", true},
        {"plain call", "/ipc/chat_send", R"(, "onEvent": "__CHANNEL__:9")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/tolvarin-bridge-leave-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        peers::HttpPeer peer;
        auto rest = std::make_shared<peers::Gate>();
        std::vector<peers::Chunk> chunks{peers::Chunk(peers::openai::delta("First"))};
        std::string whole = "First";
        for (int i = 0; i < 50; ++i) {
            std::string text = " more " + std::to_string(i);
            whole += text;
            chunks.emplace_back(peers::openai::delta(text), i == 0 ? rest : nullptr);
        }
        chunks.emplace_back(peers::openai::done());
        peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply(std::move(chunks)));
        {
            std::ofstream settings(std::string(dir) + "/settings.json");
            settings << R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local", "kind":
                        "openAiCompatible", "baseUrl": ")"
                     << peer.url("/v1") << R"(", "model": "m"}]}})";
        }

        // A fresh application with the real chat command over this folder and provider.
        auto [database, runtime] = start_chat_app(dir);

        {
            net::io_context ioc;
            tcp::socket page(ioc);
            page.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
            std::string call = R"({"input": {"requestId": "r1", "text": "Tell me everything"})" + c.channel + "}";
            std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: " + host() +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                               "\r\n\r\n";
            net::write(page, net::buffer(head + call));
            ASSERT_TRUE(peer.wait_for_requests(1)) << "the answer never started";
            timeval guard{20, 0};
            setsockopt(page.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            std::string seen;
            while (c.read_first_event && seen.find("First") == std::string::npos) {
                char bytes[4096];
                beast::error_code ec;
                auto n = page.read_some(net::buffer(bytes), ec);
                ASSERT_FALSE(ec) << ec.message() << " after " << seen;
                seen.append(bytes, n);
            }
            if (c.read_first_event) {
                EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
            }
        }  // the page leaves
        server_.reset();
        rest->open();
        runtime->shutdown();  // waits for the answer to end

        auto content = database->with_conn([](db::Connection& conn) {
            return conn.query_row("SELECT content FROM messages WHERE role = 'assistant'",
                                  [](const db::Row& row) { return row.text(0); });
        });
        ASSERT_TRUE(content.ok()) << content.error().display();
        EXPECT_EQ(*content, whole);
        std::filesystem::remove_all(dir);
    }
}

// An answer streamed as many small deltas reaches the page joined into far fewer messages, on both
// roads (a channel stream, and a plain call whose messages come over the events socket): the text
// stays whole and in order, "done" comes last, and the answer counts exactly the messages sent.
TEST_F(Bridge, AnAnswerOfManySmallDeltasReachesThePageJoinedWholeAndInOrder) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    constexpr int kDeltas = 2000;
    std::string stream, whole;
    for (int i = 0; i < kDeltas; ++i) {
        std::string text = "w" + std::to_string(i) + (i % 7 == 0 ? "\n\"é\" " : " ");
        whole += text;
        stream += peers::openai::delta(text);
    }
    stream += peers::openai::done();
    peers::HttpPeer peer;
    peer.on("POST", std::string(peers::openai::kPath), peers::openai::stream_reply({peers::Chunk(stream)}));

    char dir[] = "/tmp/tolvarin-bridge-deltas-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    write_local_provider(dir, peer);
    auto [database, runtime] = start_chat_app(dir);

    // The messages of one answer: the delta texts joined, how many deltas, and the types in order.
    struct Seen {
        std::string text;
        int deltas = 0;
        std::vector<std::string> types;
        std::string done_text;
    };
    auto take = [](Seen& seen, const json::Value& message) {
        const auto type = message["type"].get<std::string>();
        if (type == "delta") {
            seen.text += message["text"].get<std::string>();
            ++seen.deltas;
            if (seen.types.empty() || seen.types.back() != "delta") seen.types.push_back(type);
            return;
        }
        if (type == "done") seen.done_text = message["text"].get<std::string>();
        seen.types.push_back(type);
    };
    auto check = [&](const Seen& seen) {
        EXPECT_EQ(seen.text, whole);
        EXPECT_EQ(seen.done_text, whole);
        EXPECT_EQ(seen.types, (std::vector<std::string>{"started", "delta", "meta", "done"}));
        EXPECT_GE(seen.deltas, 1);
        EXPECT_LE(seen.deltas, kDeltas / 4) << "the deltas were not joined";
    };

    {
        SCOPED_TRACE("channel stream");
        auto response = post("chat_send?channel=onEvent", R"({"input": {"requestId": "r1", "text": "go"}})");
        ASSERT_EQ(response.result_int(), 200);
        Seen seen;
        std::string_view body = response.body();
        std::optional<json::Value> last;
        while (!body.empty()) {
            auto end = body.find("\n\n");
            ASSERT_NE(end, std::string_view::npos);
            auto event = json::parse(body.substr(6, end - 6));  // after "data: "
            ASSERT_TRUE(event.ok());
            body.remove_prefix(end + 2);
            if (body.empty()) last = *event;
            else take(seen, *event);
        }
        check(seen);
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->contains("result")) << json::compact(*last);
    }
    {
        SCOPED_TRACE("events socket");
        EventClient page(server_->port(), host());
        auto response = post("chat_send", R"({"input": {"requestId": "r2", "text": "go"}, "onEvent": "__CHANNEL__:9"})",
                             {{"X-Tolvarin-Window", "dashboard"}});
        ASSERT_EQ(response.result_int(), 200);
        const std::string counted = std::string(response["X-Tolvarin-Channels"]);
        ASSERT_TRUE(counted.starts_with("9="));
        const int count = std::stoi(counted.substr(2));
        Seen seen;
        beast::flat_buffer buffer;
        for (int i = 0; i < count; ++i) {
            page.ws().read(buffer);
            auto event = json::parse(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            ASSERT_TRUE(event.ok());
            ASSERT_EQ((*event)["event"], kChannelEvent);
            EXPECT_EQ((*event)["payload"]["index"], i);
            take(seen, (*event)["payload"]["message"]);
        }
        check(seen);
    }
    server_.reset();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
}

// Another account's process gets no answer; the account running the bridge does.
TEST_F(Bridge, ProcessesOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::uint16_t port = server_->port();
    const std::string request = "POST /ipc/proof_echo HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"value\":3}";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: connect, ask, and report whether any answer came back.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
        (void)!::write(fd, request.data(), request.size());
        timeval guard{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        char byte;
        _exit(::read(fd, &byte, 1) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer (or could not try)";
    EXPECT_EQ(post("proof_echo", R"({"value":3})").result_int(), 200);
}

TEST(PeerOwner, FoundInTheKernelTable) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
        "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(peer_uid_in(table, loopback, 0xD431, loopback, 0x1F90), 1000u);
    EXPECT_EQ(peer_uid_in(table, loopback, 0xD432, loopback, 0x1F90), std::nullopt);
    EXPECT_EQ(peer_uid_in("", loopback, 0xD431, loopback, 0x1F90), std::nullopt);

    // A busy machine's table, read as a stream: thousands of closed connections before the peer's.
    std::string busy = table.substr(0, table.find('\n') + 1);
    for (int i = 0; i < 5000; ++i)
        busy += fmt::format("{:4}: 0100007F:{:04X} 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 "
                            "3 0000000000000000\n",
                            i, 0x8000 + i);
    busy += table.substr(table.find("   1:"));
    std::istringstream stream(busy);
    EXPECT_EQ(peer_uid_in(stream, loopback, 0xD431, loopback, 0x1F90), 1000u);
    EXPECT_EQ(peer_uid_in(busy, loopback, 0x8000 + 4999, loopback, 0x1F90), 0u);
}

TEST(PercentDecoding, QueryParameters) {
    EXPECT_EQ(query_param("/?window=dashboard", "window"), "dashboard");
    EXPECT_EQ(query_param("/providers?a=1&window=dash%20board#x", "window"), "dash board");
    EXPECT_EQ(query_param("/providers?windows=1", "window"), std::nullopt);
    EXPECT_EQ(query_param("/providers", "window"), std::nullopt);
    EXPECT_EQ(percent_decode("plugin:event%7Cemit"), "plugin:event|emit");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
}

// One command posted to a bridge process on `port`, as the dashboard's page would.
Response post_to_bridge(int port, const std::string& command, const std::string& body) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{http::verb::post, "/ipc/" + command, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set("X-Tolvarin-Window", "dashboard");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    Response answer;
    http::read(stream, buffer, answer);
    return answer;
}

// Resolved before a fork: the child only executes it.
const char* bridge_exe() { return TOLVARIN_BUILT(TOLVARIN_BRIDGE_EXE); }

// Starts tolvarin-bridge with its data under `dir`; its standard output (and, with `with_stderr`,
// its standard error) is read through the FILE.
std::pair<pid_t, FILE*> start_bridge(const char* dir, std::vector<std::string> args, bool with_stderr = false) {
    const char* exe = bridge_exe();
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (with_stderr) dup2(out[1], STDERR_FILENO);
        close(out[0]);
        setenv("HOME", dir, 1);
        setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(exe)};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(exe, argv.data());
        _exit(127);
    }
    close(out[1]);
    return {pid, fdopen(out[0], "r")};
}

// The bridge's start-up fills every desktop slot: recording fakes where a browser has no desktop
// (keys, clipboard, paste, middle button, notifications, login items), the machine's own for the rest.
TEST(BridgeStartup, FillsEveryDesktopSlot) {
    const auto dir = test_support::make_temp_dir("tolvarin-bridge-start");
    {
        test_support::EnvGuard home("HOME", dir.c_str());
        test_support::EnvGuard data("XDG_DATA_HOME", (dir / "data").c_str());
        shell::PlainMainLoop loop;
        auto platform = std::make_shared<shell::FakePlatform>();
        shell::App app(shell::AppContext{}, platform);
        CoreOptions core;
        core.runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 4, "bridge-start", nullptr});
        auto started = start_core(app, core);
        EXPECT_TRUE(started.ok()) << started.error().display();
        const auto& services = app.services();
        EXPECT_EQ(services.runtime, core.runtime);
        EXPECT_TRUE(services.process && services.os && services.permissions && services.audio_devices &&
                    services.audio_converter && services.screen_grabber);
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeGlobalShortcuts>(services.global_shortcuts));
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeClipboard>(services.clipboard));
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeKeyboard>(services.keyboard));
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeMiddleButtonHook>(services.mouse_hook));
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeNotifier>(services.notifier));
        EXPECT_TRUE(std::dynamic_pointer_cast<platform::FakeAutostart>(services.autostart));
        core.runtime->shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The executable: first line, data location, signals and exit status.
TEST(BridgeProcess, PrintsItsAddressServesAndExitsCleanlyOnSignals) {
    char dir[] = "/tmp/tolvarin-bridge-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    for (int signal_number : {SIGTERM, SIGINT}) {
        auto [pid, child_out] = start_bridge(dir, {"--port", "0"});
        char line[256] = {};
        ASSERT_TRUE(fgets(line, sizeof line, child_out));
        std::string first = line;
        ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
        int port = std::stoi(first.substr(std::string("listening on http://127.0.0.1:").size()));
        EXPECT_GT(port, 0);

        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        http::request<http::empty_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(stream, req);
        beast::flat_buffer buffer;
        Response page;
        http::read(stream, buffer, page);
        EXPECT_EQ(page.result_int(), 200);

        kill(pid, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << signal_number;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        fclose(child_out);
    }
    EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "/data/com.wendrak.tolvarin/logs/tolvarin.log"));
    std::filesystem::remove_all(dir);
}

// The bridge as a process under its data folder; `port` once it listens.
struct BridgeChild {
    pid_t pid = -1;
    int port = 0;
    FILE* out = nullptr;

    explicit BridgeChild(const std::string& home) {
        const char* exe = bridge_exe();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            execl(exe, exe, "--port", "0", nullptr);
            _exit(127);
        }
        close(pipe_fds[1]);
        out = fdopen(pipe_fds[0], "r");
        char line[256] = {};
        const std::string prefix = "listening on http://127.0.0.1:";
        if (out && fgets(line, sizeof line, out) && std::string(line).starts_with(prefix))
            port = std::stoi(std::string(line).substr(prefix.size()));
    }
    int stop(int signal_number) {
        int status = 0;
        kill(pid, signal_number);
        waitpid(pid, &status, 0);
        if (out) fclose(out);
        return status;
    }
};

// The dashboard's pages ask for the permissions from several windows at once, and each answer
// comes from a pool thread with an X connection of its own: done concurrently, those once crashed
// the process in Xlib's extension libraries. Every call is answered alike and the process lives.
TEST(BridgeProcess, ManyPermissionChecksAtOnceAllAnswerAlike) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY (run under scripts/with-services.sh)";
    char home[] = "/tmp/tolvarin-bridge-perm-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    BridgeChild bridge(home);
    ASSERT_GT(bridge.port, 0);
    const Response alone = post_to_bridge(bridge.port, "permissions_status", "{}");
    ASSERT_EQ(alone.result_int(), 200) << alone.body();
    EXPECT_NE(alone.body().find(R"("accessibility":"granted")"), std::string::npos) << alone.body();

    constexpr int kRounds = 5, kThreads = 16, kCalls = 8;
    int differing = 0;
    for (int round = 0; round < kRounds && differing == 0; ++round) {
        std::atomic<int> bad{0};
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kCalls; ++i) {
                    try {
                        const Response answer = post_to_bridge(bridge.port, "permissions_status", "{}");
                        if (answer.result_int() != 200 || answer.body() != alone.body()) bad.fetch_add(1);
                    } catch (const std::exception&) {
                        bad.fetch_add(1);  // no answer: the connection was refused or cut
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        differing = bad.load();
        EXPECT_EQ(differing, 0) << "round " << round;
    }
    int status = 0;
    EXPECT_EQ(waitpid(bridge.pid, &status, WNOHANG), 0) << "the bridge ended, signal " << WTERMSIG(status);
    status = bridge.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove_all(home);
}

// A process killed while it answers leaves no empty answer row behind once it starts again.
TEST(BridgeProcess, AKillWhileAnsweringLeavesNoEmptyAnswerRow) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the keyring (run under scripts/with-services.sh)";
    char home[] = "/tmp/tolvarin-bridge-kill-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    const std::filesystem::path data = std::filesystem::path(home) / "data" / "com.wendrak.tolvarin";
    std::filesystem::create_directories(data);
    peers::HttpPeer peer;
    auto partial = peers::openai::stream_reply({peers::Chunk(peers::openai::delta("Part of an answer"))});
    partial.stall = true;
    peer.on("POST", std::string(peers::openai::kPath), partial);
    {
        std::ofstream settings(data / "settings.json");
        settings << R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local", "kind":
                    "openAiCompatible", "baseUrl": ")"
                 << peer.url("/v1") << R"(", "model": "m"}]}})";
    }

    BridgeChild first(home);
    ASSERT_GT(first.port, 0);
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(first.port)));
    http::request<http::string_body> req{http::verb::post, "/ipc/chat_send?channel=onEvent", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(first.port));
    req.body() = R"({"input": {"requestId": "k1", "text": "Tell me everything"}})";
    req.prepare_payload();
    http::write(stream, req);
    ASSERT_TRUE(peer.wait_for_requests(1)) << "the answer never started";
    first.stop(SIGKILL);

    auto count = [&](const char* sql) {
        auto db = db::Db::open(data / db::kDbFileName).value();
        return db->with_conn([&](db::Connection& conn) {
                     return conn.query_row(sql, [](const db::Row& row) { return row.int64(0); });
                 })
            .value();
    };
    const char* empty_answers = "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = ''";
    ASSERT_EQ(count(empty_answers), 1) << "the kill came while the answer streamed";

    BridgeChild second(home);
    ASSERT_GT(second.port, 0);
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(count(empty_answers), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1) << "the question stays";
    std::filesystem::remove_all(home);
}

// Out of descriptors, the bridge refuses or waits, and answers again once some are free; it never
// stops answering for good, nor blames another user.
TEST(BridgeProcess, OutOfDescriptorsItAcceptsAgainOnceSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker probes memory through a pipe: out of descriptors it takes
    // every virtual call for a bad one and cannot even read the type to suppress the report. The
    // optimised build, which the suite also runs, checks this.
    GTEST_SKIP() << "the sanitizers cannot run out of descriptors";
#endif
    char home[] = "/tmp/tolvarin-bridge-fds-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    BridgeChild child(home);
    ASSERT_GT(child.port, 0);
    const auto endpoint = tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(child.port));
    auto answered = [&](net::io_context& ioc) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(20));
        stream.connect(endpoint);
        http::request<http::empty_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(child.port));
        http::write(stream, req);
        beast::flat_buffer buffer;
        Response page;
        beast::error_code ec;
        http::read(stream, buffer, page, ec);
        return !ec && page.result_int() == 200;
    };
    net::io_context ioc;
    ASSERT_TRUE(answered(ioc));

    // A few descriptors more than it holds now, then far more connections than that.
    auto open_in_child = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(child.pid) + "/fd", ec), end; !ec && it != end;
             it.increment(ec))
            ++count;
        return count;
    };
    const std::size_t open_now = open_in_child();
    rlimit limit{};
    ASSERT_EQ(::prlimit(child.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    rlimit tight = limit;
    tight.rlim_cur = open_now + 4;
    ASSERT_EQ(::prlimit(child.pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 32; ++i) {
        auto socket = std::make_unique<tcp::socket>(ioc);
        socket->connect(endpoint);  // the kernel queues what the bridge cannot take
        held.push_back(std::move(socket));
    }
    // The bridge has met the limit once its log says so.
    const auto log = std::filesystem::path(home) / "data/com.wendrak.tolvarin/logs/tolvarin.log";
    auto log_says = [&](std::string_view text) {
        std::ifstream file(log);
        std::string all((std::istreambuf_iterator<char>(file)), {});
        return all.find(text) != std::string::npos;
    };
    // A connection is refused while the socket table cannot be read, or waits while none can be
    // accepted: either way the bridge met the limit.
    auto met_limit = [&] { return log_says("owner could not be checked") || log_says("accept failed"); };
    for (int i = 0; i < 400 && !met_limit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(met_limit());
    EXPECT_FALSE(log_says("another user's process")) << "our own connections were taken for another user's";

    // Our side closes; the bridge drops those connections and has room again under the same limit.
    held.clear();
    for (int i = 0; i < 400 && open_in_child() + 2 > tight.rlim_cur; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(answered(ioc)) << "the bridge stopped accepting";
    ASSERT_EQ(::prlimit(child.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    EXPECT_EQ(child.stop(SIGTERM), 0);
    std::filesystem::remove_all(home);
}

// --speech-base: the key check (and the recognition streams) go to the loopback service given.
TEST(BridgeProcess, SpeechBasePointsTheKeyCheckAtTheGivenOrigin) {
    char dir[] = "/tmp/tolvarin-bridge-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // A one-request speech service: answers the subscription query with a tier.
    net::io_context speech_io;
    tcp::acceptor acceptor(speech_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::string origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto served = std::async(std::launch::async, [&acceptor] {
        tcp::socket socket(acceptor.get_executor());
        acceptor.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        Response answer{http::status::ok, 11};
        answer.set(http::field::content_type, "application/json");
        answer.body() = R"({"tier":"creator"})";
        answer.prepare_payload();
        http::write(socket, answer);
        return std::string(request.target()) + " " + std::string(request["xi-api-key"]);
    });
    auto [pid, child_out] = start_bridge(dir, {"--speech-base", origin});
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, child_out));
    int port = std::stoi(std::string(line).substr(std::string("listening on http://127.0.0.1:").size()));

    Response answer = post_to_bridge(port, "stt_check_key", R"({"key":"typed-key"})");
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(answer.body(), R"("creator")");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(served.get(), "/v1/user/subscription typed-key");

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(child_out);
    std::filesystem::remove_all(dir);
}

// Something other than a file where the data folder keeps one (a FIFO blocks a plain open for
// ever): the settings and the log are done without, and start-up goes on; the database cannot be,
// and the pages are told why in a sentence naming it. Either way the process never hangs.
TEST(BridgeProcess, SpecialFilesInTheDataFolderNeverBlockStartUp) {
    struct Case {
        const char* file;  // in the application's data folder
        std::string says;  // in its output
        std::string database_state;  // in the database state the pages read
    } cases[] = {
        {"settings.json", "", R"("phase":"ready")"},
        {"logs/tolvarin.log", "log file unavailable: ", R"("phase":"ready")"},
        {"tolvarin.db", "", "tolvarin.db is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        char home[] = "/tmp/tolvarin-bridge-fifo-XXXXXX";
        ASSERT_TRUE(mkdtemp(home));
        const std::filesystem::path special = std::filesystem::path(home) / "data/com.wendrak.tolvarin" / c.file;
        std::filesystem::create_directories(special.parent_path());
        ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);

        auto [pid, child_out] = start_bridge(home, {"--port", "0"}, /*with_stderr=*/true);
        const int out = fileno(child_out);
        // Its output until it listens or ends; a process that does neither in a minute is stuck.
        std::string output;
        bool listening = false, ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!listening && !ended && std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{out, POLLIN, 0};
            if (::poll(&waiting, 1, 1000) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            output.append(buffer, static_cast<std::size_t>(n));
            listening = output.find("listening on http://127.0.0.1:") != std::string::npos;
        }
        EXPECT_TRUE(listening) << "it said: " << output;
        if (!c.says.empty()) {
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
        }
        if (listening) {
            const int port = std::stoi(output.substr(output.find("127.0.0.1:") + 10));
            // The state settles once the open has been tried; each change comes to the pages as
            // "database:state". The page listens before it asks, so no change passes unseen.
            EventClient page(static_cast<std::uint16_t>(port), "127.0.0.1:" + std::to_string(port));
            std::string state = post_to_bridge(port, "database_state", "{}").body();
            while (state.find(R"("phase":"opening")") != std::string::npos) {
                beast::flat_buffer buffer;
                beast::error_code ec;
                page.ws().read(buffer, ec);
                if (ec) {
                    ADD_FAILURE() << "the state never left opening: " << ec.message();
                    break;
                }
                auto event = json::parse(beast::buffers_to_string(buffer.data()));
                if (event.ok() && (*event)["event"] == "database:state") state = json::compact((*event)["payload"]);
            }
            EXPECT_NE(state.find(c.database_state), std::string::npos) << state;
        }
        if (!ended) kill(pid, listening ? SIGTERM : SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        fclose(child_out);
        std::filesystem::remove_all(home);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    }
}

TEST(BridgeProcess, RefusesBadArguments) {
    const char* exe = bridge_exe();
    for (const char* bad : {"--port=abc", "--port=70000", "--verbose", "--speech-base=ftp://127.0.0.1:1",
                            "--speech-base=http://127.0.0.1:1/v1", "--speech-base", "--notion-base=ftp://127.0.0.1:1/v1",
                            "--notion-base=https://api.example.com/v1", "--notion-base"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execl(exe, exe, bad, nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
    }
}

}  // namespace
}  // namespace tolvarin::bridge
