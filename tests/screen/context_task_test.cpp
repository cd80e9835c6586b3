// The screen context task on an injected clock: when it stores, clears and keeps the screen text;
// then the whole road with the real capture and Tesseract into an answer's request.

#include "chat/screen_text.hpp"
#include "screen/capture.hpp"
#include "screen/context_task.hpp"
#include "core/listening_status.hpp"
#include "tests/chat/fixture.hpp"
#include "tests/screen/x_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tolvarin::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The test may change the id while a pass reads it on another thread, so each access takes the
// mutex.
class FakeListening final : public ListeningStatus {
public:
    // Takes no lock itself: the getter locks mutex_, and one thread must not lock a std::mutex
    // twice.
    std::string phase() const override { return listening_conversation_id() ? "listening" : "idle"; }
    std::optional<std::string> listening_conversation_id() const override {
        std::lock_guard lock(mutex_);
        return id_;
    }
    void set(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        id_ = std::move(id);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> id_;
};

// Counts the task's passes; waits on them with a generous deadline.
class Passes {
public:
    void operator()() {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    // n is a running total, not a number of further passes, and a pass that ended before the call
    // still counts. The 60 s are real time, whatever the injected clock says; false means they ran
    // out.
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// "raw:..." is sent as the data itself, not Base64.
ScreenshotImage shot_of(const std::string& bytes) {
    ScreenshotImage image;
    if (bytes.starts_with("raw:")) {
        image.data = bytes.substr(4);
        return image;
    }
    image.data = encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    image.bytes = bytes.size();
    return image;
}

class ContextTaskTest : public ::testing::Test {
protected:
    // The setting is on and a conversation is listening from here on, so a test only has to switch
    // off the condition it is about.
    void SetUp() override {
        dir_ = test_support::make_temp_dir("tolvarin-screen-task");
        settings_ = std::shared_ptr<settings::SettingsStore>(
            test_support::must(settings::SettingsStore::load_from(dir_)).release());
        set_screen_context(true);
        listening_->set("conversation-1");
    }
    // The callbacks given to the task capture this fixture, so the task and then the runtime are
    // stopped before anything they use goes. task_ is null if a test ended before starting it.
    void TearDown() override {
        if (task_) task_->stop();
        runtime_.shutdown();
        std::filesystem::remove_all(dir_);
    }

    void set_screen_context(bool on) {
        test_support::must(settings_->patch(json::Value({{"listen", {{"screenContext", on}}}})));
    }

    // The bytes on the fake screen script both callbacks: "frame-1" is encoded by capture, reaches
    // recognize decoded and is stored as "text of frame-1", while "throw", "unreadable" and
    // "blank" select the other endings.
    void start() {
        ContextTask::Deps deps;
        deps.settings = settings_;
        deps.listen_status = [this]() -> std::shared_ptr<ListeningStatus> { return listening_; };
        deps.capture = [this]() -> Result<ScreenshotImage> {
            std::lock_guard lock(mutex_);
            // Counted before the error check, so captures() gives the attempts, failed ones too.
            ++captures_;
            if (capture_error_) return *capture_error_;
            return shot_of(screen_bytes_);
        };
        deps.recognize = [this](std::span<const std::uint8_t> bytes) -> Result<std::string> {
            std::string seen(bytes.begin(), bytes.end());
            if (seen == "throw") throw std::runtime_error("engine exploded");
            if (seen == "unreadable") return AppError::message("text recognition: the image could not be read");
            if (seen == "blank") return std::string();
            return "text of " + seen;
        };
        deps.context = context_;
        deps.on_pass = [this] { passes_(); };
        task_ = ContextTask::start(runtime_, std::move(deps));
    }

    // Moves the clock on to the next pass and waits for it.
    void next_pass() {
        // Read before the clock moves: if the pass had already finished when the count was taken,
        // the wait would ask for one pass too many.
        const int before = passes_.count();
        clock_.advance(kContextInterval);
        runtime_.timers().clock_changed();
        ASSERT_TRUE(passes_.wait_for(before + 1));
    }

    // Also ends a failure set by fail_capture(), which otherwise lasts over any number of passes.
    void show(std::string bytes) {
        std::lock_guard lock(mutex_);
        screen_bytes_ = std::move(bytes);
        capture_error_.reset();
    }
    void fail_capture() {
        std::lock_guard lock(mutex_);
        capture_error_ = AppError::message("screen capture: XOpenDisplay failed for \":0\"");
    }
    int captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    std::optional<std::string> block() { return context_->recent_text_block(); }
    static std::string block_of(const std::string& text) {
        return "Text on the user's screen right now (recognized automatically, may contain errors):\n" + text;
    }

    // Declared before runtime_ and context_, which both receive it in their initialisers. Members
    // are built in declaration order, so moving it below them would hand out a clock that is not
    // built yet.
    FakeClock clock_;
    runtime::Runtime runtime_{runtime::Runtime::Options{2, 2, "screen-test", &clock_}};
    std::filesystem::path dir_;
    std::shared_ptr<settings::SettingsStore> settings_;
    std::shared_ptr<FakeListening> listening_ = std::make_shared<FakeListening>();
    std::shared_ptr<llm::engine::ScreenContext> context_ = std::make_shared<llm::engine::ScreenContext>(clock_);
    std::shared_ptr<ContextTask> task_;
    Passes passes_;
    std::mutex mutex_;
    std::string screen_bytes_ = "frame-1";
    std::optional<AppError> capture_error_;
    int captures_ = 0;
};

// The edge is checked from both sides: at 19,999 ms there is no pass, and one more millisecond
// brings it. The second frame then shows that a pass replaces the text and does not add to it.
TEST_F(ContextTaskTest, FirstPassComesTwentySecondsAfterStartAndStoresTheText) {
    start();
    clock_.advance(kContextInterval - 1ms);
    runtime_.timers().clock_changed();
    EXPECT_EQ(passes_.count(), 0);
    EXPECT_FALSE(block());

    clock_.advance(1ms);
    runtime_.timers().clock_changed();
    ASSERT_TRUE(passes_.wait_for(1));
    EXPECT_EQ(block(), block_of("text of frame-1"));

    show("frame-2");
    next_pass();
    EXPECT_EQ(block(), block_of("text of frame-2"));
}

// The capture count tells clearing apart from reading an empty screen: it is 1 after the first
// pass, still 1 with the setting off, 2 once it is on again, and still 2 when the conversation is
// gone.
TEST_F(ContextTaskTest, SettingOffOrListeningStoppedClearsAtTheNextPass) {
    start();
    next_pass();
    ASSERT_TRUE(block());

    set_screen_context(false);
    next_pass();
    EXPECT_FALSE(block());
    EXPECT_EQ(captures(), 1);  // nothing is captured while off

    set_screen_context(true);
    next_pass();
    ASSERT_TRUE(block());

    listening_->set(std::nullopt);
    next_pass();
    EXPECT_FALSE(block());
    EXPECT_EQ(captures(), 2);
}

// The source itself is null here, unlike a source that reports no conversation. The text stored
// beforehand makes the clearing visible: with an empty context the test would hold even if the
// pass did nothing.
TEST_F(ContextTaskTest, WithoutAListeningSourceNoSessionRuns) {
    ContextTask::Deps deps;
    deps.settings = settings_;
    deps.listen_status = [] { return std::shared_ptr<ListeningStatus>(); };
    deps.capture = [this]() -> Result<ScreenshotImage> {
        std::lock_guard lock(mutex_);
        ++captures_;
        return shot_of("frame");
    };
    deps.context = context_;
    deps.on_pass = [this] { passes_(); };
    context_->store("left from before");
    task_ = ContextTask::start(runtime_, std::move(deps));
    next_pass();
    EXPECT_FALSE(block());
    EXPECT_EQ(captures(), 0);
}

// The store is at 20 s, the failures at 40 s and 60 s, and the last checks at 79 s and 80 s. A
// failed pass must not renew the text's age, or the final check would still find it.
TEST_F(ContextTaskTest, FailedPassesKeepTheOldTextUntilItIsAMinuteOld) {
    start();
    next_pass();  // stored at 20 s
    ASSERT_EQ(block(), block_of("text of frame-1"));

    fail_capture();
    next_pass();  // 40 s: capture fails
    show("unreadable");
    next_pass();  // 60 s: recognition fails
    EXPECT_EQ(block(), block_of("text of frame-1"));

    // 59 whole seconds after the store the text is still used, at 60 it is not.
    clock_.advance(19s);
    EXPECT_TRUE(block());
    // Neither of these two steps calls clock_changed(), so the text has to expire by its age at
    // the moment of reading, not through a pass that clears it.
    clock_.advance(1s);
    EXPECT_FALSE(block());
}

TEST_F(ContextTaskTest, AnEmptyReadingReplacesTheTextAndABrokenJobDoesNotEndTheTask) {
    start();
    next_pass();
    ASSERT_TRUE(block());

    show("throw");
    next_pass();
    EXPECT_EQ(block(), block_of("text of frame-1"));  // kept
    show("raw:not Base64!");
    next_pass();
    EXPECT_EQ(block(), block_of("text of frame-1"));  // skipped without a word

    show("frame-3");
    next_pass();
    EXPECT_EQ(block(), block_of("text of frame-3"));  // the task goes on after the broken job

    // Here the recognizer succeeds with an empty string, whereas "unreadable" returns an error: a
    // success replaces the text, an error keeps it.
    show("blank");
    next_pass();
    EXPECT_FALSE(block());  // the empty text replaced the old one
}

// Five intervals leave time for more passes if the task still ran. TearDown() calls stop() and
// shutdown() again, so both have to accept a second call.
TEST_F(ContextTaskTest, StoppedTaskMakesNoMorePasses) {
    start();
    next_pass();
    task_->stop();
    clock_.advance(kContextInterval * 5);
    runtime_.timers().clock_changed();
    runtime_.shutdown();
    EXPECT_EQ(passes_.count(), 1);
}

// ---- the whole road: Xvfb, real capture and Tesseract, chat_send to the loopback peer ----

class ScreenIntoAnswer : public chat::testing::ChatTest {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        ChatTest::SetUp();
    }
    void TearDown() override {
        // The task uses the chat fixture's store, screen context and clock, so it and its runtime
        // end before ChatTest::TearDown() runs.
        if (task_) task_->stop();
        task_runtime_.shutdown();
        ChatTest::TearDown();
    }
    runtime::Runtime task_runtime_{runtime::Runtime::Options{2, 2, "screen-road", &clock_}};
    std::shared_ptr<ContextTask> task_;
};

// The overlay covers x 1340 to 1820 and y 780 to 900, with PINEAPPLE painted inside it. The two
// other lines show that recognition worked, so the missing word comes from the blanking and not
// from a failed reading.
TEST_F(ScreenIntoAnswer, ListeningAnswerCarriesTheScreenTextWithoutTheOverlays) {
    testing::RootPainter painter;
    painter.paint({{"Quarterly revenue forecast", 120, 200, 64}, {"Presupuesto anual de publicidad", 120, 400, 64}},
                  {{testing::TextLine{"PINEAPPLE", 1380, 860, 56}, {1340, 780, 480, 120}}});
    use_openai();
    patch(json::Value({{"listen", {{"screenContext", true}}}}));
    auto conversation = listen_conversation({"what does the forecast say"});
    auto listening = std::make_shared<FakeListening>();
    listening->set(conversation.id);

    ContextTask::Deps deps;
    deps.settings = store_;
    deps.listen_status = [listening]() -> std::shared_ptr<ListeningStatus> { return listening; };
    deps.capture = []() -> Result<ScreenshotImage> {
        // The overlay is shown where its answer is painted.
        OwnWindows own{ScreenRect{1340, 780, 480, 120}, {ScreenRect{1340, 780, 480, 120}}};
        return capture_display(*platform::x11_screen_grabber(), own, OwnWindowsInCapture::Blank);
    };
    deps.context = screen_;
    Passes passes;
    deps.on_pass = [&passes] { passes(); };
    task_ = ContextTask::start(task_runtime_, std::move(deps));
    clock_.advance(kContextInterval);
    task_runtime_.timers().clock_changed();
    // The pass has to end before the chat call, since the request can carry only what screen_
    // holds by then.
    ASSERT_TRUE(passes.wait_for(1));

    openai_.queue("POST", std::string(peers::openai::kPath), openai_answer({"It grows."}));
    auto call = chat(input("and the budget?", {{"conversationId", conversation.id}}));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    const std::string system = last_openai_body()["messages"][0]["content"];
    EXPECT_THAT(system, HasSubstr("Text on the user's screen right now (recognized automatically, may contain errors):\n"));
    EXPECT_THAT(system, HasSubstr("Quarterly revenue forecast"));
    EXPECT_THAT(system, HasSubstr("Presupuesto anual"));
    EXPECT_THAT(system, Not(HasSubstr("PINEAPPLE")));
}

}  // namespace
}  // namespace tolvarin::screen
