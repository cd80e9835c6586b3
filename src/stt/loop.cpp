// The connection loop of one recognition stream: reconnects, back-off and its notices, giving up,
// the voice gate.

#include "stt/loop.hpp"

#include "core/log.hpp"
#include "stt/cloud.hpp"
#include "stt/connection.hpp"
#include "runtime/select.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvarin::stt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counted from the start of the attempt, so the time spent connecting is included. An attempt that
// lasted this long counts as a working connection, and its failure begins a new run of failures.
constexpr auto kLongConnection = 30s;
// Runs from the first failure of a run and is looked at only after a failed attempt, so the last
// attempt may end later than this.
constexpr auto kGiveUpAfter = 300s;
constexpr auto kBackOffStep = 400ms;
constexpr auto kLongestBackOff = 5s;
constexpr std::size_t kPreRollKept = 8'000;  // 0.5 s

// PauseCheck reads the pause flag and connects when it is off, VoiceGate waits for a loud block
// first, and Done ends the stream without an error text.
enum class Next { PauseCheck, VoiceGate, Done };

// Lives in the frame of stt_connection_loop, which awaits the helpers, so they may hold it by
// reference while suspended. It is filled by position there: a field added or moved here changes
// that list too.
struct LoopState {
    SttSessionConfig& config;
    AudioSource source;
    runtime::Receiver<std::vector<float>>& samples;
    runtime::Sender<SttEvent>& events;
    const runtime::CancelToken& stop;
    runtime::WatchReceiver<bool>& paused;

    std::uint32_t attempt = 0;
    std::optional<runtime::TimePoint> reconnecting_since;
    bool notice_shown = false;
    runtime::TimePoint attempt_started{};
    AudioBacklog backlog;
    VoiceOnsets voice;
    std::optional<SpareToken> spare_token;

    runtime::TimePoint now() const { return config.timers->now(); }
    asio::awaitable<void> notice(std::string text, bool fatal) {
        EventSink sink{events, source, stop};
        SttEvent event = SttEvent::Notice{std::move(text), source, fatal};
        co_await sink.send(std::move(event));
    }
};

// Paused: audio is discarded until the pause ends. Done when the stream ended meanwhile.
asio::awaitable<Next> wait_while_paused(LoopState& st) {
    runtime::Select select;
    const auto stop = select.cancelled(st.stop);
    const auto samples = select.recv(st.samples);
    const auto pause = select.changed(st.paused);
    for (;;) {
        const auto which = co_await select.wait();
        if (which == stop) co_return Next::Done;
        if (which == samples) {
            // Taking the block out is what discards it. It is not noted in st.voice either, so the
            // stream's positions skip the paused audio.
            if (st.samples.try_recv().closed()) co_return Next::Done;
            continue;
        }
        if (which == pause) co_return st.paused.has_changed() ? Next::PauseCheck : Next::Done;
    }
}

// Backing off: audio goes to the backlog until the delay runs out.
asio::awaitable<Next> back_off(LoopState& st, runtime::Duration delay) {
    runtime::Deadline until = runtime::Deadline::after(delay, *st.config.timers);
    runtime::Select select;
    const auto stop = select.cancelled(st.stop);
    const auto samples = select.recv(st.samples);
    // The pause flag is not waited on here: a pause set during the delay takes effect once the
    // delay is over, through PauseCheck.
    const auto expired = select.deadline(until);
    for (;;) {
        const auto which = co_await select.wait();
        if (which == stop) co_return Next::Done;
        if (which == expired) co_return Next::PauseCheck;
        if (which == samples) {
            // A block's time is read before it leaves the queue: once the queue is empty, every
            // block taken has its time.
            const auto arrived = st.now();
            auto block = st.samples.try_recv();
            if (block.closed()) co_return Next::Done;
            if (block.ok()) {
                note_block(st.voice, arrived, *block);
                backlog_append(st.backlog, *block);
            }
        }
    }
}

// After an idle end: no connection until a loud block; the quiet half second before it goes
// along in the backlog.
asio::awaitable<Next> voice_gate(LoopState& st) {
    std::vector<float> pre_roll;
    pre_roll.reserve(16'000);
    runtime::Select select;
    const auto stop = select.cancelled(st.stop);
    const auto samples = select.recv(st.samples);
    const auto pause = select.changed(st.paused);
    for (;;) {
        const auto which = co_await select.wait();
        if (which == stop) co_return Next::Done;
        if (which == pause) co_return st.paused.has_changed() ? Next::PauseCheck : Next::Done;
        if (which == samples) {
            const auto arrived = st.now();  // before the block leaves the queue, as above
            auto block = st.samples.try_recv();
            if (block.closed()) co_return Next::Done;
            if (!block.ok()) continue;
            pre_roll.insert(pre_roll.end(), block->begin(), block->end());
            // The gate opens on note_block's result, which is loudness alone, without the
            // comparison to the noise floor. The loud block is already in pre_roll, so the backlog
            // gets it right after the quiet audio before it.
            if (note_block(st.voice, arrived, *block)) {
                backlog_append(st.backlog, pre_roll);
                co_return Next::PauseCheck;
            }
            // After a quiet block only the newest samples stay. With 8'000 kept and a block of
            // 1'600, the samples from index 1'600 on move to the front and the size goes from
            // 9'600 back to 8'000.
            if (pre_roll.size() > kPreRollKept) {
                std::move(pre_roll.end() - kPreRollKept, pre_roll.end(), pre_roll.begin());
                pre_roll.resize(kPreRollKept);
            }
        }
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> stt_connection_loop(SttSessionConfig& config, AudioSource source,
                                                                 runtime::Receiver<std::vector<float>>& samples,
                                                                 runtime::Sender<SttEvent>& events,
                                                                 const runtime::CancelToken& stop,
                                                                 runtime::WatchReceiver<bool>& paused) {
    LoopState st{config, source, samples, events, stop, paused, 0, std::nullopt, false, {}, {}, {}, {}};
    Next next = Next::PauseCheck;
    for (;;) {
        if (next == Next::VoiceGate) next = co_await voice_gate(st);
        // Stands after the gate, because the gate can return Done itself.
        if (next == Next::Done) co_return std::nullopt;

        // Marking the value as seen leaves wait_while_paused to wake for a later change.
        // note_break records that the next block does not follow the last one in time.
        if (st.paused.get_and_mark_seen()) {
            note_break(st.voice);
            next = co_await wait_while_paused(st);
            continue;
        }
        st.attempt_started = st.now();

        ConnectionInputs inputs{config,        samples, events, stop, paused, st.backlog, st.notice_shown,
                                &st.voice,     &st.spare_token};
        ConnectionOutcome outcome = co_await stt_connect_and_run(inputs);
        switch (outcome.kind) {
        case ConnectionOutcome::Kind::Fatal:
            co_await st.notice(outcome.text, true);
            co_return outcome.text;
        case ConnectionOutcome::Kind::Stopped:
            co_return std::nullopt;
        case ConnectionOutcome::Kind::Ended:
            if (outcome.reason == EndReason::Finished) co_return std::nullopt;
            // A pause or a silence ends the metered cloud session; the next connection asks for a new one.
            if (config.cloud_session && (outcome.reason == EndReason::Paused || outcome.reason == EndReason::Idle))
                co_await async_end_cloud_stt_session(config.runtime, config.cloud_session);
            // A normal end clears the whole run of failures, so the next connection is tried
            // without delay and its first failure counts as attempt 1.
            st.attempt = 0;
            st.spare_token.reset();  // its session may be over
            st.reconnecting_since.reset();
            st.notice_shown = false;
            next = outcome.reason == EndReason::Idle ? Next::VoiceGate : Next::PauseCheck;
            continue;
        case ConnectionOutcome::Kind::Retry:
            break;
        }

        runtime::TimePoint now = st.now();
        // An attempt that fails after 42 s restarts the count at 1; one that fails after 12 s
        // raises it, say from 2 to 3.
        if (now - st.attempt_started >= kLongConnection) {
            st.reconnecting_since.reset();
            st.notice_shown = false;
            st.attempt = 1;
        } else {
            ++st.attempt;
        }
        // Set after the reset above, so a failure that ends a long connection starts the clock at
        // zero and cannot itself lead to giving up.
        if (!st.reconnecting_since) st.reconnecting_since = now;
        log::warn(kLogTarget, "elevenlabs stt ({}) reconnect #{} after: {}", audio::log_name(source), st.attempt,
                  outcome.text);
        if (now - *st.reconnecting_since > kGiveUpAfter) {
            std::string text = fmt::format("Speech recognition keeps disconnecting: {}", outcome.text);
            co_await st.notice(text, true);
            co_return text;
        }
        // A first failure stays silent. The test is for exactly 2, so the notice is sent at most
        // once in a run, and a quiet second failure leaves the run without one.
        if (st.attempt == 2 && !outcome.quiet) {
            std::string lost(kConnectionLostText);
            co_await st.notice(std::move(lost), false);
            st.notice_shown = true;
        }
        // The attempt is at least 1 here, so the unsigned subtraction cannot wrap. Attempt 1 waits
        // 0 ms, 2 waits 400 ms, 3 waits 800 ms, and from 14 on (5.2 s) the cap of 5 s holds.
        auto delay = std::min<runtime::Duration>(kBackOffStep * (st.attempt - 1), kLongestBackOff);
        next = co_await back_off(st, delay);
    }
}

}  // namespace tolvarin::stt
