/*
 * Runs one recognition session on a background runtime while the test thread plays everything
 * around it. Audio blocks go in through one channel, the session talks to the scripted peer, its
 * events come back through a second channel and its final result through a one-shot. The session's
 * timers follow the fake clock, whereas the test's own waits use real time and give up after 30 s.
 * A test scripts the peer, calls start once, waits until the expected timer is armed and then
 * advances the clock; advancing sooner would race with the session.
 */
#pragma once
// A recognition stream against the loopback realtime fake, on a fake clock: the audio, events,
// stop and pause ends held by the test, readable printing of events and outcomes.

#include "core/clock.hpp"
#include "runtime/asio.hpp"
#include "stt/session.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/support/test_timers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

namespace tolvarin::stt {

// Kept in the event's own namespace so that GoogleTest finds it by argument-dependent lookup. The
// visitor reads source before it branches, so an event type without that field will not compile,
// and the final else treats whatever remains as Skipped.
inline std::ostream& operator<<(std::ostream& out, const SttEvent& event) {
    std::ostream* os = &out;
    std::visit(
        [os](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            const char* source = audio::log_name(e.source);
            if constexpr (std::is_same_v<T, SttEvent::Started>) *os << "Started(" << source << ")";
            else if constexpr (std::is_same_v<T, SttEvent::Partial>) *os << "Partial(\"" << e.text << "\", " << source << ")";
            else if constexpr (std::is_same_v<T, SttEvent::Committed>) *os << "Committed(\"" << e.text << "\", " << source << ")";
            else if constexpr (std::is_same_v<T, SttEvent::Words>) *os << "Words(\"" << e.text << "\", " << e.doubtful.size() << ")";
            else if constexpr (std::is_same_v<T, SttEvent::Notice>) *os << "Notice(\"" << e.text << "\", " << source << (e.fatal ? ", fatal)" : ")");
            else *os << "Skipped(" << e.ms << " ms, " << source << ")";
        },
        event.value);
    return out;
}

inline std::ostream& operator<<(std::ostream& out, const ConnectionOutcome& o) {
    std::ostream* os = &out;
    // Looked up by the enum's number: the names must stand in the enum's order, and a new kind
    // needs its name here.
    const char* kinds[] = {"Fatal", "Retry", "Stopped", "Ended"};
    *os << kinds[static_cast<int>(o.kind)] << "(\"" << o.text << "\"" << (o.quiet ? ", quiet" : "") << ", reason "
        << static_cast<int>(o.reason) << ")";
    return out;
}

namespace testing {

using namespace std::chrono_literals;
using Peer = peers::RealtimeSttPeer;
using Script = Peer::Script;
using Action = Peer::Action;

inline constexpr auto kGenerous = std::chrono::seconds(30);
inline constexpr const char* kSecretKey = "sk_test_4f1d9c0e_secret";

// Good for a single session: start moves the audio receiver into it, so a second run needs a new
// harness.
class StreamHarness {
public:
    // The capacity counts blocks, not samples; a small one lets a test fill the queue quickly.
    explicit StreamHarness(std::size_t audio_capacity = 512) {
        std::tie(audio_, audio_rx_) = runtime::channel<std::vector<float>>(audio_capacity);
        std::tie(events_tx_, events_) = runtime::channel<SttEvent>(256);
        std::tie(pause_, pause_rx_) = runtime::watch(false);
    }
    // Cancelling first lets the session leave its waits. The shutdown runs in the destructor's
    // body, while the timers and the peer that the session uses are still alive.
    ~StreamHarness() {
        stop.cancel();
        rt_.shutdown();
    }

    // The timers and the runtime are lent as raw pointers, so the config must not outlive the
    // harness. Tests may change fields before passing it to start.
    SttSessionConfig config() {
        SttSessionConfig c;
        c.api_key = kSecretKey;
        c.endpoint = peer.url();
        c.timers = &timers;
        c.runtime = &rt_;
        c.source = AudioSource::Mic;
        return c;
    }

    // The harness keeps its own event sender, so the event channel stays open after the session
    // ends: next_event would then wait out its deadline instead of seeing a close.
    void start(SttSessionConfig c) {
        result_ = runtime::co_spawn_with_result(
            rt_, realtime_stt_session(std::move(c), std::move(audio_rx_), events_tx_, stop, pause_rx_));
    }
    void start() { start(config()); }

    // The clock moves before the timers are told, as they would otherwise check their due times
    // against the old now and fire nothing.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        timers.clock_changed();
    }
    // Waits (real time, bounded) until a timer is due exactly `from_now` from the fake now: the
    // stream has reached the wait that uses it.
    bool wait_timer_in(std::chrono::milliseconds from_now) {
        // Computed once, which is enough because the fake clock stands still until advance. The
        // match is exact: a timer due in 399 ms does not satisfy a wait for 400 ms.
        auto when = timers.now() + from_now;
        return wait_until([&] {
            auto due = timers.scheduled();
            return std::find(due.begin(), due.end(), when) != due.end();
        });
    }
    template <class Pred>
    static bool wait_until(Pred pred) {
        // Real time on purpose: a bound on the fake clock would not run out while the test thread
        // is stuck here.
        auto until = std::chrono::steady_clock::now() + kGenerous;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
        return true;
    }

    void send_audio(std::vector<float> block) {
        // Waits for room when the queue is full. A timeout is recorded as a failure, but the test
        // goes on.
        auto sent = audio_.send(std::move(block), runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
        EXPECT_TRUE(sent.ok());
    }
    // Overwriting the sender destroys the harness's end, which the session sees as the end of its
    // input.
    void close_audio() { audio_ = runtime::Sender<std::vector<float>>(); }
    // Zero means the session has taken the blocks, not that they reached the peer: while it backs
    // off they sit in its backlog.
    std::size_t audio_queued() const { return audio_.queued(); }

    // Empty on a timeout, which compares unequal to an expected event and so fails the test by
    // itself.
    std::optional<SttEvent> next_event() {
        auto got = events_.recv(runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
        if (!got.ok()) return std::nullopt;
        return std::move(*got);
    }
    // The next n events.
    std::vector<SttEvent> events(std::size_t n) {
        std::vector<SttEvent> out;
        while (out.size() < n) {
            auto e = next_event();
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }
    // Does not wait, so the list is complete only once the session is known to have ended; call
    // result first.
    std::vector<SttEvent> buffered_events() {
        std::vector<SttEvent> out;
        while (auto e = events_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // The session's result (waits for its end, real time, bounded).
    std::optional<std::string> result() {
        auto got = result_.recv(runtime::CancelToken::none(), test_support::deadline_after(kGenerous));
        EXPECT_TRUE(got.ok()) << "the session did not end";
        finished_ = true;
        // An empty result means a normal end, so a hang returns a text instead and cannot pass for
        // success.
        return got.ok() ? *got : std::optional<std::string>("<did not end>");
    }
    bool ended() { return result_.ready(); }
    // Fills the event channel to its capacity (a consumer that stopped reading).
    void fill_events() {
        for (;;) {
            // The System source tells fillers apart from the events of a microphone session.
            SttEvent filler = SttEvent::Skipped{0, AudioSource::System};
            if (events_tx_.offer(filler) != runtime::TrySend::Sent) break;
        }
    }

    void set_paused(bool paused) { pause_.send(paused); }

    // Order matters here: the timers are built on the clock, and the runtime, declared after these
    // members, is destroyed before them.
    FakeClock clock;
    runtime::TimerService timers{clock};
    Peer peer;
    runtime::CancelToken stop;

protected:
    runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2}};

private:
    runtime::Sender<std::vector<float>> audio_;
    runtime::Receiver<std::vector<float>> audio_rx_;
    runtime::Sender<SttEvent> events_tx_;
    runtime::Receiver<SttEvent> events_;
    runtime::WatchSender<bool> pause_;
    runtime::WatchReceiver<bool> pause_rx_;
    runtime::OneshotReceiver<std::optional<std::string>> result_;
    bool finished_ = false;
};

// Events of the microphone stream, as the tests expect them.
inline SttEvent started() { return SttEvent::Started{AudioSource::Mic}; }
inline SttEvent partial(std::string text) { return SttEvent::Partial{std::move(text), AudioSource::Mic}; }
inline SttEvent committed(std::string text) { return SttEvent::Committed{std::move(text), AudioSource::Mic}; }
inline SttEvent notice(std::string text, bool fatal = false) {
    return SttEvent::Notice{std::move(text), AudioSource::Mic, fatal};
}
inline SttEvent skipped(std::uint64_t ms) { return SttEvent::Skipped{ms, AudioSource::Mic}; }

inline std::vector<float> quiet(std::size_t n = 512) { return std::vector<float>(n, 0.001f); }
// Blocks need not match the size of what is sent: five of 500 samples make 2,500, which the loop
// test sees leave as 1,600 and 900.
inline std::vector<float> loud(std::size_t n = 512) { return std::vector<float>(n, 0.2f); }

}  // namespace testing
}  // namespace tolvarin::stt
