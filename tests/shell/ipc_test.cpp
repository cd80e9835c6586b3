// Calls, channels and the application's dispatch, through a recording transport.

#include "commands/dispatch.hpp"
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::shell {
namespace {

// Runs calls, channels, dispatch and the main-thread queue in one process against recording fakes.
// make_invoke joins a request to a shared sink, which logs channel messages and the answer in
// arrival order in one list, so comparing that list checks content and order together. The
// Dispatch fixture sends such requests through a real App and reads the answer as soon as dispatch
// returns. Events take another path: they go from the App to the pages added to it, and the pages'
// own lists show who was reached. The last test needs no App, just a main loop and a second
// thread.
struct RecordingSink : CallSink {
    std::mutex mutex;
    std::vector<std::string> log;  // "ch ID#INDEX VALUE" and "answer ..."
    std::optional<Answer> answer_value;
    std::map<std::uint64_t, std::uint64_t> sent;

    void channel_message(std::uint64_t id, std::uint64_t index, json::Value message) override {
        std::lock_guard lock(mutex);
        log.push_back("ch " + std::to_string(id) + "#" + std::to_string(index) + " " + message.dump());
    }
    void answer(Answer a, std::map<std::uint64_t, std::uint64_t> counts) override {
        std::lock_guard lock(mutex);
        log.push_back("answer " + a.value.dump());
        answer_value = std::move(a);
        sent = std::move(counts);
    }
};

struct FakePlatform : Platform {
    std::vector<std::string> opened;
    // Creating a window always fails here, so the tests add their pages to the App by hand.
    Result<std::shared_ptr<Window>> create_window(App&, const WindowDecl&) override {
        return AppError::shell("no windows here");
    }
    Status open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    Status reveal_item_in_dir(const std::string&) override { return {}; }
    void exit(int) override {}
};

struct RecordingPage : Page {
    std::string label;
    // Filled by listen and read by wants. The listener id is ignored, so listening twice to one
    // event leaves a single entry.
    std::set<std::string> listened;
    std::vector<std::string> got;
    explicit RecordingPage(std::string l) : label(std::move(l)) {}
    const std::string& window_label() const override { return label; }
    bool wants(const std::string& event) const override { return listened.count(event) > 0; }
    void push_event(const std::string& event, const json::Value& payload) override {
        got.push_back(event + " " + payload.dump());
    }
    void listen(const std::string& event, std::uint64_t) override { listened.insert(event); }
};

// The page stays unset here; Dispatch::call fills it in for commands that act on the calling page.
Request request(std::string command, json::Value args, std::string window = "overlay") {
    Request r;
    r.command = std::move(command);
    r.args = std::move(args);
    r.window = std::move(window);
    return r;
}

TEST(Call, ChannelMessagesPrecedeTheAnswerAndLateOnesAreDropped) {
    auto sink = std::make_shared<RecordingSink>();
    auto invoke = make_invoke(request("count", {{"onEvent", "__CHANNEL__:7"}, {"n", 2}}), sink);
    auto channel = invoke.request.channel("onEvent");
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), 7u);
    channel->send(1);
    // A message sent as text takes its place in the same order; a sink without a text path
    // gets it as a tree.
    channel->send_text(R"({"type":"delta","text":"a\u0001é"})");
    channel->send(2);
    // Resolving closes the call and its channel: the send, send_text and reject that follow leave
    // no trace in the log.
    invoke.responder.resolve("done");
    channel->send(3);
    channel->send_text("4");
    invoke.responder.reject("twice");
    EXPECT_EQ(sink->log, (std::vector<std::string>{"ch 7#0 1", R"(ch 7#1 {"type":"delta","text":"a\u0001é"})",
                                                   "ch 7#2 2", "answer \"done\""}));
    // The answer carries the number of messages sent per channel id: three for channel 7, without
    // the two late ones.
    EXPECT_EQ(sink->sent.at(7), 3u);
}

// An answer written as text reaches a sink without a text path as its tree, once.
TEST(Call, AnAnswerWrittenAsTextReachesATreeSinkOnce) {
    auto sink = std::make_shared<RecordingSink>();
    auto invoke = make_invoke(request("lines", json::Value::object()), sink);
    invoke.responder.resolve_text(R"([{"id":"l1","text":"é\n"},2])");
    invoke.responder.resolve("twice");
    invoke.responder.resolve_text("[3]");
    // One entry means the first answer won, and the later ones were dropped whether they came as a
    // tree or as text.
    EXPECT_EQ(sink->log, (std::vector<std::string>{R"(answer [{"id":"l1","text":"é\n"},2])"}));
}

// The channel event around a message's text is the text of the whole event's tree.
TEST(Call, ChannelEventTextIsTheTreesText) {
    for (const char* message : {"1", R"("x\"y")", R"({"type":"delta","text":"é\n"})", "null", R"([1,{"a":[]}])"}) {
        // The id is the largest 64-bit unsigned number, 2^64 - 1, so a detour through a signed or
        // floating type would show up as different digits.
        const json::Value tree = {{"id", 18446744073709551615ull}, {"index", 3}, {"message", json::parse(message).value()}};
        EXPECT_EQ(channel_event_text(18446744073709551615ull, 3, message), json::compact(tree)) << message;
    }
}

TEST(Call, OrderHoldsAcrossThreads) {
    auto sink = std::make_shared<RecordingSink>();
    auto invoke = make_invoke(request("count", {{"onEvent", "__CHANNEL__:1"}}), sink);
    // The worker gets its own copies of the channel and the responder, so it can send and answer
    // while the invoke stays with the test's thread.
    std::thread worker([channel = invoke.request.channel("onEvent"), responder = invoke.responder]() mutable {
        for (int i = 0; i < 500; ++i) channel->send(i);
        responder.resolve(500);
    });
    // After the join nothing else writes to the sink, so its log can be read without the mutex.
    worker.join();
    // 500 messages plus the answer, which was sent last on the same thread and so takes position
    // 500.
    ASSERT_EQ(sink->log.size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(sink->log[i], "ch 1#" + std::to_string(i) + " " + std::to_string(i));
}

TEST(Call, DroppedWithoutAnswerIsRejected) {
    auto sink = std::make_shared<RecordingSink>();
    { auto invoke = make_invoke(request("x", json::Value::object()), sink); }
    // The invoke went out of scope in the block above with neither resolve nor reject called, and
    // that alone must produce an error answer, or the caller would wait forever.
    ASSERT_TRUE(sink->answer_value);
    EXPECT_EQ(sink->answer_value->kind, Answer::Kind::Error);
}

TEST(Call, OnlyWellFormedMarkersBecomeChannels) {
    auto sink = std::make_shared<RecordingSink>();
    auto invoke = make_invoke(request("x", {{"a", "__CHANNEL__:12"},
                                            {"b", "__CHANNEL__:"},
                                            {"c", "__CHANNEL__:1x"},
                                            {"d", "__CHANNEL__:-1"},
                                            {"e", 5},
                                            {"f", {{"nested", "__CHANNEL__:3"}}}}),
                              sink);
    // Just "a" counts. The others have no digits, a trailing letter, a sign or no string at all,
    // and the marker in "f" is well formed but nested, where it is not looked for.
    EXPECT_EQ(invoke.request.channels.size(), 1u);
    EXPECT_TRUE(invoke.request.channel("a"));
    // Answered by hand, so that this test does not lean on the automatic rejection of a dropped
    // call.
    invoke.responder.resolve(nullptr);
}

class Dispatch : public ::testing::Test {
protected:
    Dispatch() : platform_(std::make_shared<FakePlatform>()), app_(generate_context(assets_), platform_) {
        // An echo in front of the application's command table (which holds the plugin commands).
        app_.set_invoke_handler([](Invoke& invoke) {
            // The table's own result is passed on, so a command it does not know still comes back
            // as not handled.
            if (invoke.request.command != "echo") return commands::invoke_handler(invoke);
            invoke.responder.resolve({{"window", invoke.request.window}, {"args", invoke.request.args}});
            return true;
        });
    }

    // Sends one request through the App and returns its answer. The command must answer before
    // dispatch returns, as nothing here waits for it. Passing local as false plays a call from a
    // remote origin.
    Answer call(Request r, bool local = true, std::shared_ptr<Page> page = nullptr) {
        auto sink = std::make_shared<RecordingSink>();
        r.page = page;
        app_.dispatch(make_invoke(std::move(r), sink), local);
        EXPECT_TRUE(sink->answer_value);
        // A missing answer has already failed the expectation above; the default Answer lets the
        // test run on instead of reading an empty optional.
        return sink->answer_value.value_or(Answer{});
    }

    // Declaration order matters: app_ is built from assets_ and platform_, so both must come
    // before it, and it is destroyed before them.
    AssetTable assets_;
    std::shared_ptr<FakePlatform> platform_;
    App app_;
};

TEST_F(Dispatch, ApplicationCommandsGetTheCallersLabel) {
    auto answer = call(request("echo", {{"x", 1}}, "dashboard"));
    EXPECT_EQ(answer.kind, Answer::Kind::Json);
    EXPECT_EQ(answer.value["window"], "dashboard");
}

TEST_F(Dispatch, UnknownAndRemoteCallsAreRefused) {
    struct Case {
        std::string command;
        std::string window;
        bool local;
        std::string message;
        bool unknown;
    };
    // Names are compared exactly, so a capital letter or a trailing space makes a command unknown.
    // A refusal by the ACL, or a granted command without a handler, is an error too but must not
    // set the unknown flag.
    const Case cases[] = {
        {"Echo", "overlay", true, "Command Echo not found", true},
        {"echo ", "overlay", true, "Command echo  not found", true},
        {"echo", "overlay", false, "Command echo not allowed by ACL", false},
        {"plugin:event|emit", "settings", true, "Command plugin:event|emit not allowed by ACL", false},
        {"plugin:event|emit", "overlay", false, "Command plugin:event|emit not allowed by ACL", false},
        {"plugin:updater|check", "overlay", true, "Command plugin:updater|check not allowed by ACL", false},
        // Granted, but no row of the command table answers it.
        {"plugin:global-shortcut|is_registered", "overlay", true,
         "Command plugin:global-shortcut|is_registered is not available on this system", false},
    };
    for (const auto& c : cases) {
        auto answer = call(request(c.command, {{"event", "e"}}, c.window), c.local);
        EXPECT_EQ(answer.kind, Answer::Kind::Error) << c.command;
        EXPECT_EQ(answer.value, c.message) << c.command;
        EXPECT_EQ(answer.unknown_command, c.unknown) << c.command;
    }
}

TEST_F(Dispatch, OpenUrlIsLimitedByTheScope) {
    EXPECT_EQ(call(request("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})).kind, Answer::Kind::Error);
    EXPECT_EQ(call(request("plugin:opener|open_url", {{"url", "https://example.com"}})).kind, Answer::Kind::Json);
    // The refused file address never got as far as the platform; just the permitted one was
    // opened.
    EXPECT_EQ(platform_->opened, std::vector<std::string>{"https://example.com"});
}

TEST_F(Dispatch, EventsReachListeningPagesOfTheTargetWindow) {
    auto overlay = std::make_shared<RecordingPage>("overlay");
    auto dashboard = std::make_shared<RecordingPage>("dashboard");
    app_.add_page(overlay);
    app_.add_page(dashboard);
    // The page handed to call is the one that starts listening, and the answer is the listener's
    // id.
    auto id = call(request("plugin:event|listen", {{"event", "ping"}}), true, overlay);
    EXPECT_TRUE(id.value.is_number_unsigned());
    call(request("plugin:event|listen", {{"event", "ping"}}, "dashboard"), true, dashboard);

    app_.emit("ping", 1);
    app_.emit_to("dashboard", "ping", 2);
    app_.emit("other", 3);  // nobody listens
    // The same event sent through the command instead of the C++ method. The call comes from
    // "overlay", the default window of request.
    call(request("plugin:event|emit_to", {{"target", "overlay"}, {"event", "ping"}, {"payload", "x"}}), true);
    EXPECT_EQ(overlay->got, (std::vector<std::string>{"ping 1", "ping \"x\""}));
    EXPECT_EQ(dashboard->got, (std::vector<std::string>{"ping 1", "ping 2"}));
    // The page object lives on through the test's own pointer, so an unchanged count of 2 shows
    // that the App no longer pushes to it.
    app_.remove_page(overlay.get());
    app_.emit("ping", 4);
    EXPECT_EQ(overlay->got.size(), 2u);
}

// A page that sends the shared message as it is.
struct TextPage : Page {
    std::string label;
    std::vector<std::string> got;
    explicit TextPage(std::string l) : label(std::move(l)) {}
    const std::string& window_label() const override { return label; }
    // Accepts any event, so this page needs no listen call before it is sent something.
    bool wants(const std::string&) const override { return true; }
    bool takes_text() const override { return true; }
    void push_message(const std::string&, const json::Value&, const PushMessage& message) override {
        got.push_back(*message);
    }
};

// An event made as text reaches a page that sends text as the same message a tree would make,
// and a page that needs the tree as that tree; one too large reaches neither.
TEST_F(Dispatch, EventsMadeAsTextReachBothKindsOfPage) {
    // Two pages share the label "dashboard" on purpose: one emit to that window then takes the
    // text route and the tree route at once.
    auto text_page = std::make_shared<TextPage>("dashboard");
    auto tree_page = std::make_shared<RecordingPage>("dashboard");
    auto other = std::make_shared<TextPage>("overlay");
    for (auto page : std::vector<std::shared_ptr<Page>>{text_page, tree_page, other}) app_.add_page(page);
    call(request("plugin:event|listen", {{"event", "ch"}}, "dashboard"), true, tree_page);

    const std::string payload = channel_event_text(7, 0, R"({"type":"delta","text":"é\n\"x\""})");
    app_.emit_text_to("dashboard", "ch", payload);
    app_.emit_to("dashboard", "ch", json::parse(payload).value());
    ASSERT_EQ(text_page->got.size(), 2u);
    // The first message came from emit_text_to and the second from emit_to with the parsed
    // payload; both must be the same byte for byte.
    EXPECT_EQ(text_page->got[0], text_page->got[1]);
    EXPECT_EQ(tree_page->got, (std::vector<std::string>(2, "ch " + json::parse(payload).value().dump())));
    EXPECT_TRUE(other->got.empty());

    // The payload alone already has kMaxEventBytes bytes, so the message built around it goes over
    // the limit.
    app_.emit_text_to("dashboard", "ch", std::string(kMaxEventBytes, ' '));  // too large for any page
    EXPECT_EQ(text_page->got.size(), 2u);
    EXPECT_EQ(tree_page->got.size(), 2u);
    // JSON cut off in the middle cannot become a tree, so the tree page gets nothing. What the
    // text page receives is not checked.
    app_.emit_text_to("dashboard", "ch", R"({"id":1,"message":)");
    EXPECT_EQ(tree_page->got.size(), 2u);
}

TEST(MainThread, RunsInlineOnMainAndQueuesInOrderFromOthers) {
    EXPECT_FALSE(run_on_main([] {}).ok());  // no loop yet
    // The thread that builds the loop becomes the main thread, here the test's own.
    PlainMainLoop loop;
    EXPECT_TRUE(is_main_thread());
    std::vector<int> order;
    ASSERT_TRUE(run_on_main([&] { order.push_back(0); }).ok());
    EXPECT_EQ(order, std::vector<int>{0});  // inline
    // The other thread never touches order itself; it queues closures that push on the main
    // thread, so the vector needs no lock.
    std::thread other([&] {
        EXPECT_FALSE(is_main_thread());
        for (int i = 1; i <= 100; ++i) ASSERT_TRUE(run_on_main([&order, i] { order.push_back(i); }).ok());
        // Stopping goes through the same queue, so it runs after the 100 pushes and run() cannot
        // return before they are done.
        ASSERT_TRUE(run_on_main([&] { loop.stop(); }).ok());
    });
    loop.run();
    other.join();
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace tolvarin::shell
