// The sound server connection's own main loop, driving a real context on the test's PulseAudio.

#include "platform/pulse_loop.hpp"
#include "tests/audio/pulse_server.hpp"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using platform::PulseLoop;

constexpr auto kPatience = 10s;

// Counts what callbacks did; a test waits for a count with a generous deadline.
class Tally {
public:
    void add(std::thread::id on) {
        std::lock_guard lock(mutex_);
        ++count_;
        thread_ = on;
        changed_.notify_all();
    }
    bool reaches(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::thread::id thread_;
};

void tally(Tally* t) { t->add(std::this_thread::get_id()); }

timeval wall_after(std::chrono::milliseconds delay) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * 1000);
    return when;
}

// A context on the test's server, driven by `loop`. Going, it stops the loop first, then frees the
// context (and a stream the test made).
class ServerContext {
public:
    ServerContext(PulseLoop& loop, PulseServer& pulse) : loop_(loop) {
        context = pa_context_new(loop.api(), "loop test");
        pa_context_set_state_callback(
            context, [](pa_context*, void* data) { static_cast<PulseLoop*>(data)->signal(); }, &loop);
        EXPECT_GE(pa_context_connect(context, pulse.options().server->c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);
    }
    ~ServerContext() {
        loop_.stop();
        if (stream) pa_stream_unref(stream);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // With the lock held: waits (without a deadline of its own) until the context settled.
    pa_context_state_t settled() {
        for (;;) {
            auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return state;
            loop_.wait();
        }
    }

    // With the lock held: the default sink's name, asked and waited for.
    std::string default_sink() {
        struct Out {
            PulseLoop* loop;
            bool done = false;
            std::string sink;
        } out{&loop_};
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* o = static_cast<Out*>(data);
                if (info && info->default_sink_name) o->sink = info->default_sink_name;
                o->done = true;
                o->loop->signal();
            },
            &out);
        while (!out.done) loop_.wait();
        pa_operation_unref(op);
        return out.sink;
    }

    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

private:
    PulseLoop& loop_;
};

class WithTestServer : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = PulseServer::start();
        ASSERT_FALSE(HasFailure()) << "the test's sound server did not start";
        if (!pulse) GTEST_SKIP() << "needs pulseaudio, pactl and parec";
    }

    std::unique_ptr<PulseServer> pulse;
};

class PulseLoopTest : public WithTestServer {
protected:
    void SetUp() override {
        WithTestServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server.emplace(loop, *pulse);
        context = server->context;
        ASSERT_TRUE(loop.start());
    }
    void TearDown() override { server.reset(); }

    pa_context_state_t settled() { return server->settled(); }

    PulseLoop loop;
    std::optional<ServerContext> server;
    pa_context* context = nullptr;
};

// Connecting runs the socket's I/O events and libpulse's deferred work; a question asked from
// this thread while the loop sleeps in poll must wake it, or the answer would never come.
TEST_F(PulseLoopTest, AContextConnectsAndQuestionsFromAnotherThreadAreAnswered) {
    {
        std::lock_guard lock(loop);
        ASSERT_EQ(settled(), PA_CONTEXT_READY);
    }
    struct Out {
        Tally answers;
        std::string sink;
    } out;
    for (int round = 1; round <= 3; ++round) {
        pa_operation* op = nullptr;
        {
            std::lock_guard lock(loop);
            op = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* o = static_cast<Out*>(data);
                    if (info && info->default_sink_name) o->sink = info->default_sink_name;
                    tally(&o->answers);
                },
                &out);
            ASSERT_NE(op, nullptr);
        }
        // Outside the lock, with no timer of the loop's: only the wake-up gets the question out.
        ASSERT_TRUE(out.answers.reaches(round)) << "round " << round;
        std::lock_guard lock(loop);
        pa_operation_unref(op);
        EXPECT_EQ(out.sink, "tolvarin_speakers");
    }
}

// Wall-clock and monotonic (libpulse's own) timers fire once, on the loop's thread; one moved
// earlier from another thread fires at its new time; a disabled or freed one never fires, and a
// freed one's destroy callback runs.
TEST_F(PulseLoopTest, TimersFireOnceOnTheLoopThread) {
    Tally wall, mono, moved, disabled, freed;
    auto fire = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) { tally(static_cast<Tally*>(data)); };
    pa_mainloop_api* api = loop.api();
    {
        std::lock_guard lock(loop);
        ASSERT_EQ(settled(), PA_CONTEXT_READY);
        timeval soon = wall_after(20ms);
        api->time_new(api, &soon, fire, &wall);
        pa_context_rttime_new(context, pa_rtclock_now() + 20'000, fire, &mono);
        timeval late = wall_after(1h);
        auto* later = api->time_new(api, &late, fire, &moved);
        auto* off = api->time_new(api, &soon, fire, &disabled);
        api->time_restart(off, nullptr);
        auto* gone = api->time_new(api, &soon, fire, &freed);
        api->time_set_destroy(gone, [](pa_mainloop_api*, pa_time_event*, void* data) {
            tally(static_cast<Tally*>(data));
        });
        api->time_free(gone);  // its destroy callback gets its userdata: counted in `freed`
        timeval now = wall_after(0ms);
        api->time_restart(later, &now);
    }
    EXPECT_TRUE(wall.reaches(1));
    EXPECT_TRUE(mono.reaches(1));
    EXPECT_TRUE(moved.reaches(1));
    EXPECT_TRUE(freed.reaches(1)) << "the freed timer's destroy callback did not run";
    // A later, unrelated timer has fired: everything due before it has had its turn.
    Tally after;
    {
        std::lock_guard lock(loop);
        timeval soon = wall_after(30ms);
        api->time_new(api, &soon, fire, &after);
    }
    ASSERT_TRUE(after.reaches(1));
    EXPECT_EQ(wall.count(), 1);
    EXPECT_EQ(mono.count(), 1);
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(disabled.count(), 0);
    EXPECT_EQ(freed.count(), 1);  // its destroy callback only
    EXPECT_NE(wall.thread(), std::this_thread::get_id());
    EXPECT_EQ(wall.thread(), mono.thread());
}

// Deferred work enabled from another thread runs on the loop's thread, each turn until disabled.
TEST_F(PulseLoopTest, DeferredWorkRunsUntilDisabled) {
    struct Work {
        Tally tally;
        pa_mainloop_api* api;
        int turns = 0;
        int stop_at = 3;
    } work{{}, loop.api()};
    pa_defer_event* event = nullptr;
    {
        std::lock_guard lock(loop);
        ASSERT_EQ(settled(), PA_CONTEXT_READY);
        event = work.api->defer_new(
            work.api,
            [](pa_mainloop_api* api, pa_defer_event* e, void* data) {
                auto* w = static_cast<Work*>(data);
                if (++w->turns >= w->stop_at) api->defer_enable(e, 0);
                tally(&w->tally);
            },
            &work);
    }
    ASSERT_TRUE(work.tally.reaches(3));
    {
        std::lock_guard lock(loop);
        EXPECT_EQ(work.turns, 3);
        work.stop_at = 4;  // enabled again: one more turn, then off for good
        work.api->defer_enable(event, 1);
    }
    ASSERT_TRUE(work.tally.reaches(4));
    Tally after;
    {
        std::lock_guard lock(loop);
        timeval soon = wall_after(20ms);
        work.api->time_new(
            work.api, &soon, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) { tally(static_cast<Tally*>(data)); },
            &after);
    }
    ASSERT_TRUE(after.reaches(1));
    std::lock_guard lock(loop);
    EXPECT_EQ(work.turns, 4);
    work.api->defer_free(event);
}

// Stopping joins the thread at once, also while it sleeps with a far timer; nothing runs after,
// and destroying the loop frees what is left with its destroy callbacks.
TEST_F(PulseLoopTest, StoppingJoinsAndNothingRunsAfter) {
    Tally fired, destroyed;
    {
        std::lock_guard lock(loop);
        ASSERT_EQ(settled(), PA_CONTEXT_READY);
    }
    auto stopped = std::async(std::launch::async, [&] {
        auto* api = loop.api();
        {
            std::lock_guard lock(loop);
            timeval late = wall_after(1h);
            auto* event = api->time_new(
                api, &late, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) { tally(static_cast<Tally*>(data)); },
                &fired);
            api->time_set_destroy(event, [](pa_mainloop_api*, pa_time_event*, void*) {});
        }
        loop.stop();
        loop.stop();  // twice is fine
    });
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready) << "stop() did not return";
    EXPECT_EQ(fired.count(), 0);
    // The context's own events stay with the stopped loop; the fixture's teardown frees them.
    auto other = std::make_unique<PulseLoop>();
    auto* api = other->api();
    timeval soon = wall_after(0ms);
    auto* event = api->time_new(api, &soon, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, &destroyed);
    api->time_set_destroy(event, [](pa_mainloop_api*, pa_time_event*, void* data) { tally(static_cast<Tally*>(data)); });
    other.reset();  // never started: nothing fired, the event is freed
    EXPECT_EQ(destroyed.count(), 1);
}

// A paced loop makes its own context: only the server is the fixture's.
class PacedPulseLoop : public WithTestServer {};

// Pacing never holds up a thread waiting for an answer: with a period far longer than the whole
// exchange, connecting and three questions take a few round trips, not a period each.
TEST_F(PacedPulseLoop, AnswersToAWaitingThreadAreReadAtOnce) {
    constexpr auto kPeriod = 20s;
    auto started = std::chrono::steady_clock::now();
    PulseLoop loop(std::chrono::microseconds(kPeriod).count());
    ServerContext server(loop, *pulse);
    ASSERT_TRUE(loop.start());
    std::lock_guard lock(loop);
    ASSERT_EQ(server.settled(), PA_CONTEXT_READY);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(server.default_sink(), "tolvarin_speakers");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPeriod / 2);
}

// A stream sending a packet every 10 ms is read in bursts, one a period, and in full: a burst
// takes all that came since the last one, however many turns its packets need.
TEST_F(PacedPulseLoop, AStreamIsReadInBurstsAndInFull) {
    constexpr auto kPeriod = 100ms;
    // Outlives the loop and the stream: the loop's thread reads into it until they end.
    struct Reads {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::chrono::steady_clock::time_point> at;
        std::size_t bytes = 0;
    } reads;
    PulseLoop loop(std::chrono::microseconds(kPeriod).count());
    ServerContext server(loop, *pulse);
    ASSERT_TRUE(loop.start());
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    {
        std::lock_guard lock(loop);
        ASSERT_EQ(server.settled(), PA_CONTEXT_READY);
        server.stream = pa_stream_new(server.context, "paced", &spec, nullptr);
        ASSERT_NE(server.stream, nullptr);
        pa_stream_set_state_callback(
            server.stream, [](pa_stream*, void* data) { static_cast<PulseLoop*>(data)->signal(); }, &loop);
        pa_stream_set_read_callback(
            server.stream,
            [](pa_stream* stream, size_t, void* data) {
                auto* r = static_cast<Reads*>(data);
                const void* bytes = nullptr;
                size_t size = 0;
                std::lock_guard lock(r->mutex);
                r->at.push_back(std::chrono::steady_clock::now());
                while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
                    r->bytes += size;
                    pa_stream_drop(stream);
                }
                r->changed.notify_all();
            },
            &reads);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        ASSERT_GE(pa_stream_connect_record(server.stream, "tolvarin_speakers.monitor", &attr, PA_STREAM_ADJUST_LATENCY), 0);
        while (pa_stream_get_state(server.stream) == PA_STREAM_CREATING) loop.wait();
        ASSERT_EQ(pa_stream_get_state(server.stream), PA_STREAM_READY);
    }
    // 1.5 s of reads, from the first on.
    {
        std::unique_lock tally(reads.mutex);
        ASSERT_TRUE(reads.changed.wait_for(tally, 2 * kPatience, [&] {
            return !reads.at.empty() && reads.at.back() - reads.at.front() >= 1500ms;
        })) << reads.at.size() << " reads";
    }
    // Outside the reads' lock: a read callback takes it with the loop's lock held.
    std::lock_guard lock(loop);  // the loop holds still from here
    std::lock_guard tally(reads.mutex);
    const double seconds = std::chrono::duration<double>(reads.at.back() - reads.at.front()).count();
    int bursts = 1;
    for (std::size_t i = 1; i < reads.at.size(); ++i)
        if (reads.at[i] - reads.at[i - 1] > kPeriod / 4) ++bursts;
    // About one burst a period (an unpaced loop reads every 10 ms: one long burst), several reads each.
    const double periods = seconds / std::chrono::duration<double>(kPeriod).count();
    EXPECT_GE(bursts, periods / 2) << "the reads were not paced";
    EXPECT_LE(bursts, periods + 3);
    EXPECT_GT(reads.at.size(), 2u * static_cast<std::size_t>(bursts)) << "the packets were not gathered into bursts";
    // In full: a loop that took one turn a period would get a packet or so in each.
    EXPECT_GT(static_cast<double>(reads.bytes), 0.5 * seconds * 48000 * 2) << reads.bytes << " bytes in " << seconds << " s";
}

}  // namespace
}  // namespace tolvarin::audio
