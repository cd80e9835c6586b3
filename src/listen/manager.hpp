#pragma once
// The one listening session of the process: its phase, the running session's record and a
// stopped short session waiting for the keep-or-delete decision, each behind its own lock (never
// two held together). Start and stop are serialised with each other by the lifecycle lock, a
// task-side wait; status, pause and resume never take it.

#include "audio/capture_thread.hpp"
#include "core/clock.hpp"
#include "core/listening_status.hpp"
#include "core/timing.hpp"
#include "listen/duplex.hpp"
#include "listen/events.hpp"
#include "listen/recording.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "settings/settings.hpp"
#include "shell/feature_parts.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::listen {

// What the finishing work needs of a stopped session.
struct FinishRequest {
    std::optional<Recorder> recording;  // none: the session did not record
    std::string conversation_id;
    std::optional<MeetingAudioBuffer::Contents> meeting_audio;
    std::int64_t session_start = 0;  // the capture time base
    std::int64_t offset_base = 0;    // the offset of the session's start in its conversation
    bool auto_summary = false;
};

struct ListenSession {
    std::string conversation_id;
    std::vector<audio::CaptureHandle> capture_threads;
    std::vector<AudioSource> sources;
    // Each task's end: recognition tasks, then the capture task, then the transcript task.
    std::vector<runtime::OneshotReceiver<bool>> tasks;
    std::chrono::steady_clock::time_point started{};
    std::shared_ptr<std::atomic<std::uint64_t>> audio_ms;
    runtime::WatchSender<bool> paused;
    runtime::WatchSender<std::optional<std::string>> language;
    runtime::CancelToken cancel;  // the cancel flag and its wake-ups
    std::int64_t started_at = 0;
    std::shared_ptr<MeetingAudioBuffer> meeting_audio;
    std::int64_t capture_time_base = 0;
    std::int64_t offset_base = 0;
    std::shared_ptr<RecorderSlot> recorder;  // none: not recorded
};

enum class CaptureKind { MicFollowingDefault, Mic, System };

// The parts a session is built from; tests replace them. The application's parts (its events get
// `listen:event` and `meeting:speakers`) are given when the manager is built.
struct ListenEnv : shell::FeatureParts {
    const Clock* clock = &Clock::system();
    // Starts a capture thread and waits for its report; the error's text is the user's reason.
    // The session's threads tell losses and returns of their devices through `health`.
    std::function<Result<audio::CaptureHandle>(CaptureKind kind, const std::optional<std::string>& device,
                                               audio::CaptureSender capture,
                                               std::shared_ptr<audio::CaptureHealth> health)>
        start_capture;
    std::function<Result<stt::SttSessionConfig>(const settings::Settings& settings,
                                                std::optional<std::string> language, AudioSource source,
                                                std::string_view label)>
        credentials;
    std::function<boost::asio::awaitable<std::optional<std::string>>(
        stt::SttSessionConfig config, runtime::Receiver<std::vector<float>> audio,
        runtime::Sender<stt::SttEvent> events, runtime::CancelToken stop, runtime::WatchReceiver<bool> paused)>
        recognize;
    std::function<Result<std::unique_ptr<EchoCanceller>>()> echo_canceller;
    // Whether anyone can see the level meter (none: always); any thread.
    std::function<bool()> levels_seen;
    // The grace period of a stop.
    std::chrono::milliseconds grace{6000};

    // The recordings' converter; none: meetings are not recorded.
    std::shared_ptr<const platform::AudioConverter> converter;
    // The speaker labels' batch service; none: the real one.
    std::shared_ptr<stt::SpeechServiceEndpoint> speech_endpoint;
    // What follows a finished meeting's recording and speaker labels: the meeting notes when
    // `auto_summary`, else the upload. Blocking; none: nothing follows.
    std::function<void(const std::string& conversation_id, bool auto_summary)> hand_over;
};

// The application's storage, runtime, timings, events, converter and speech endpoint from its
// slots; the capture, recognition and hand-over left empty.
ListenEnv app_listen_env(const shell::Services& services);
// That, with the real capture threads, credentials, recognition and canceller.
ListenEnv system_listen_env(const shell::Services& services);

class ListenManager final : public ListeningStatus {
public:
    explicit ListenManager(ListenEnv env);

    ListenStatus status() const;
    // Stores the phase, then emits "status".
    void set_phase(ListenPhase phase);
    ListenStatus set_paused(bool paused);
    void set_language(const std::optional<std::string>& language);

    std::string phase() const override { return to_text(phase_value()); }
    std::optional<std::string> listening_conversation_id() const override;

    bool has_session() const;
    void store_session(std::unique_ptr<ListenSession> session);
    std::unique_ptr<ListenSession> take_session();
    std::optional<FinishRequest> take_pending();
    // The parked request only when it belongs to this conversation.
    std::optional<FinishRequest> take_pending_if(std::string_view conversation_id);
    // Drops any request parked before.
    void park(FinishRequest request);

    const ListenEnv& env() const { return env_; }

    // Start and stop hold this from beginning to end (a token taken by a task, never a thread).
    runtime::Receiver<int>& lifecycle_token() { return token_rx_; }
    void release_lifecycle() { (void)token_tx_.try_send(0); }

private:
    ListenPhase phase_value() const;

    ListenEnv env_;
    mutable std::mutex phase_m_;
    ListenPhase phase_ = ListenPhase::Idle;
    mutable std::mutex session_m_;
    std::unique_ptr<ListenSession> session_;
    mutable std::mutex pending_m_;
    std::optional<FinishRequest> pending_;
    runtime::Sender<int> token_tx_;
    runtime::Receiver<int> token_rx_;
};

// The finishing work of a stopped meeting on the runtime, not waited for.
void spawn_finish_meeting(std::shared_ptr<ListenManager> manager, FinishRequest request);
// Recording, speaker labels, hand-over; each failure is logged (and noticed) and the next runs.
boost::asio::awaitable<void> finish_meeting_task(std::shared_ptr<ListenManager> manager, FinishRequest request);
// `listen_decide_short`: keep starts the finishing work; discard finishes the recording,
// deletes the conversation (its failure is the answer) and starts recovery. Other ids: nothing.
boost::asio::awaitable<Status> decide_short_command(std::shared_ptr<ListenManager> manager,
                                                    std::string conversation_id, bool keep);

// `listen_start`: the running session's status unchanged, or a new session's.
boost::asio::awaitable<Result<ListenStatus>> listen_start_command(std::shared_ptr<ListenManager> manager,
                                                                   std::optional<std::string> conversation_id);
// `listen_stop`: the stopped session's conversation id, none when none ran.
boost::asio::awaitable<std::optional<std::string>> listen_stop_command(std::shared_ptr<ListenManager> manager);

// "Meeting Mar 5, 14:07" in local time.
std::string meeting_title(std::int64_t wall_ms);

}  // namespace tolvarin::listen
