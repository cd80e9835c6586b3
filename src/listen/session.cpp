// Building a listening session from the settings, and winding one down.
//
// In this file:
//   lifecycle and controls   the pass-through canceller, the lifecycle hold, shared controls
//   before starting          reachability and budget, the conversation the transcript goes to
//   capture                  the capture threads the settings ask for
//   recognition streams      how sources become streams, one recognition task each
//   recording and transcript the recorder, echo cancelling, the transcript task
//   starting a session       start_listen_session
//   the environment          meeting titles, the system's ListenEnv
//   the commands             listen_start and listen_stop (winding a session down)

#include "audio/mic.hpp"
#include "audio/system_audio.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "listen/manager.hpp"
#include "runtime/asio.hpp"
#include "settings/settings_store.hpp"
#include "shell/services.hpp"
#include "stt/credentials.hpp"
#include "stt/session.hpp"
#include "usage/budget.hpp"
#include "usage/speech.hpp"

#include <fmt/format.h>

#include <ctime>
#include <map>

namespace tolvarin::listen {

namespace asio = boost::asio;

// ---- lifecycle and controls ----

namespace {

using namespace std::chrono_literals;

// Capacities of the channels, counted in messages: pieces of audio waiting for one recognition
// stream, and recognition events waiting for the transcript task.
constexpr std::size_t kStreamAudioCapacity = 512;
constexpr std::size_t kEventCapacity = 256;
constexpr std::chrono::milliseconds kIdleLimit{20'000};
// Compared with whole seconds, cut off rather than rounded, so a meeting of 179.9 s still counts
// as short and one of 180 s does not.
constexpr std::uint64_t kShortMeetingSecs = 179;

// Frames go through unprocessed when no canceller could be made.
class PassThroughCanceller final : public EchoCanceller {
public:
    // Success without touching the frame lets the capture path run the same steps with or without
    // a real canceller.
    Status render(const Frame&) override { return {}; }
    Status capture(Frame&) override { return {}; }
};

// Holds the lifecycle token from the first step of a start or stop to its last.
class LifecycleHold {
public:
    // Create this only after the lifecycle token was received, since the destructor gives it back.
    // As a local of the command's coroutine it covers every co_return, the early ones included. It
    // keeps a plain reference, so the command's own shared pointer has to keep the manager alive.
    explicit LifecycleHold(ListenManager& manager) : manager_(manager) {}
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;
    ~LifecycleHold() { manager_.release_lifecycle(); }

private:
    ListenManager& manager_;
};

// The environment is taken by value because the task outlives the function that spawns it; the
// coroutine's own copy keeps the callbacks in it alive.
asio::awaitable<bool> recognition_task(ListenEnv env, stt::SttSessionConfig config,
                                       runtime::Receiver<std::vector<float>> audio,
                                       runtime::Sender<stt::SttEvent> events, runtime::CancelToken cancel,
                                       runtime::WatchReceiver<bool> paused) {
    auto ended = co_await env.recognize(std::move(config), std::move(audio), std::move(events), cancel,
                                        std::move(paused));
    // A recognition that ends with a reason is only logged. The result is true either way, because
    // the stop command waits for the end of the task and does not look at how it ended.
    if (ended) log::warn(kLogTarget, "stt task ended: {}", *ended);
    co_return true;
}

asio::awaitable<bool> capture_task_done(CaptureInputs inputs, runtime::Receiver<audio::AudioChunk> chunks,
                                        runtime::CancelToken cancel) {
    // This wrapper and the one below give the tasks the same bool result as recognition, so that
    // all their receivers fit into the one list that listen_stop_command waits on.
    co_await capture_task(std::move(inputs), std::move(chunks), std::move(cancel));
    co_return true;
}

asio::awaitable<bool> transcript_task_done(TranscriptInputs inputs, runtime::Receiver<stt::SttEvent> events,
                                           runtime::TimerService* timers) {
    co_await transcript_task(std::move(inputs), std::move(events), *timers);
    co_return true;
}

std::string sources_debug(const std::vector<AudioSource>& sources) {
    std::string out = "[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) out += ", ";
        out += audio::log_name(sources[i]);
    }
    return out + "]";
}

bool contains(const std::vector<AudioSource>& sources, AudioSource source) {
    return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// What the running session's parts share: the stop, pause and language controls, the audio count.
struct Controls {
    // Subscriptions to `paused` and `language` have to be made while this struct still owns the
    // senders: start_listen_session moves both into the session at the end. The token is copied,
    // and cancelling the session's copy is how stop reaches the tasks.
    runtime::CancelToken cancel;
    runtime::WatchSender<bool> paused;
    runtime::WatchSender<std::optional<std::string>> language;
    // One counter shared by the recognition streams and the session. The stop command reads it
    // after the tasks have ended, or after the grace period, to record the usage.
    std::shared_ptr<std::atomic<std::uint64_t>> audio_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// ---- before starting ----

// Nothing is created before recognition is known to be reachable and paid for.
Status check_can_start(const ListenEnv& env, const settings::Settings& settings, db::Db& db) {
    // The credentials are fetched only to see whether that works, and the result is dropped.
    // spawn_recognition asks again for each stream.
    TRY(env.credentials(settings, std::nullopt, AudioSource::Mic, "mic"));
    return usage::check_budget(db, settings, usage::is_metered_speech(settings.stt.provider), env.clock->now_ms());
}

// The conversation the transcript goes to: the one asked for, or a new meeting.
Result<std::string> open_conversation(db::Db& db, const Clock& clock, const std::optional<std::string>& conversation_id) {
    // Looking the conversation up also proves that it exists; an unknown id fails the start here,
    // before a thread or task is running.
    if (conversation_id) return TRY(db.get_conversation(*conversation_id)).id;
    auto created = TRY(db.create_conversation(db::ConversationKind::Listen, meeting_title(clock.now_ms()),
                                              std::nullopt, std::nullopt));
    return created.id;
}

// ---- capture ----

// The capture threads that started, one source each.
struct Captures {
    // Both lists grow together, so threads[i] captures sources[i]. A source that failed to start
    // is in neither.
    std::vector<AudioSource> sources;
    std::vector<audio::CaptureHandle> threads;
};

// Starts the capture threads the settings ask for, the plain microphone when nothing else was
// asked for and nothing started. Fails with every reason when no source started; otherwise the
// reasons become notices.
Result<Captures> start_captures(const ListenEnv& env, runtime::TimerService& timers, const settings::Settings& settings,
                                audio::CaptureSender capture_tx) {
    // Failures are collected rather than returned at once, because one working source is enough to
    // listen.
    Captures captures;
    std::vector<std::string> notices;
    audio::NoticeFn notice = [events = env.events](const std::string& text) { emit_event(events, NoticeEvent{text, false}); };
    auto health = std::make_shared<audio::CaptureHealth>(std::move(notice), timers);
    auto start = [&](CaptureKind kind, AudioSource source, const char* failure) {
        // The source is marked present before its thread starts, so the health object already
        // knows it when the thread begins to report. A failed start takes the mark back.
        health->set_present(source, true);
        auto handle = env.start_capture(kind, settings.stt.mic_device, capture_tx, health);
        if (!handle.ok()) {
            health->set_present(source, false);
            notices.push_back(fmt::format("{}{}", failure, handle.error().display()));
            return false;
        }
        captures.sources.push_back(source);
        captures.threads.push_back(std::move(handle).value());
        return true;
    };
    // Merging needs the microphone, so asking for it turns the microphone on even when capture_mic
    // is off.
    const bool want_mic = settings.stt.capture_mic || settings.stt.merge_sources;
    if (want_mic) start(CaptureKind::MicFollowingDefault, AudioSource::Mic, "Microphone unavailable: ");
    if (settings.stt.capture_system) start(CaptureKind::System, AudioSource::System, "System audio unavailable: ");
    // The fallback covers two cases: no source was asked for, or only the system audio was and it
    // failed. If the microphone was already wanted and failed, it is not tried a second time.
    if (captures.sources.empty() && !want_mic) {
        if (start(CaptureKind::Mic, AudioSource::Mic, "Microphone unavailable: ")) {
            // Added after any earlier failure, so the user first reads why the system audio is
            // missing and then what is recorded in its place.
            notices.push_back("Recording the microphone instead.");
        }
    }
    // Only the threads hold the capture channel from here: their end closes it.
    { auto released = std::move(capture_tx); }
    if (captures.sources.empty()) {
        std::string joined;
        // Joined with single spaces, so the error carries the reason for each source that was
        // tried.
        for (const auto& text : notices) joined += (joined.empty() ? "" : " ") + text;
        return AppError::message(joined);
    }
    log::info(kLogTarget, "listen started with sources {}", sources_debug(captures.sources));
    for (auto& text : notices) emit_event(env.events, NoticeEvent{std::move(text), false});
    return captures;
}

// ---- recognition streams ----

// How the captured sources become recognition streams.
struct StreamLayout {
    // At most one of `merged` and `echo` is set, and both need two running sources. The two shared
    // objects link the capture task with the transcript task, which get the same pointers; the one
    // that does not apply stays null.
    bool both = false;    // the microphone and the system audio
    bool merged = false;  // both mixed into the system stream
    bool echo = false;    // both apart: microphone lines that repeat the system's are dropped
    std::vector<AudioSource> streams;
    std::shared_ptr<LevelHistory> history;  // merged only
    std::shared_ptr<EchoLevels> echo_levels;  // apart only
};

StreamLayout plan_streams(const std::vector<AudioSource>& sources, const settings::Settings& settings) {
    StreamLayout layout;
    // Decided by what really started, not by what was asked for. If merging was set but the system
    // audio failed, there is one plain microphone stream, without merging or echo handling.
    layout.both = contains(sources, AudioSource::Mic) && contains(sources, AudioSource::System);
    layout.merged = layout.both && settings.stt.merge_sources;
    layout.echo = layout.both && !layout.merged;
    // When merged, the system stream is the only one left, and the mixed audio goes there.
    // Otherwise each source keeps a stream of its own.
    layout.streams = layout.merged ? std::vector<AudioSource>{AudioSource::System} : sources;
    if (layout.echo) layout.echo_levels = std::make_shared<EchoLevels>();
    if (layout.merged) {
        layout.history = std::make_shared<LevelHistory>();
        log::info(kLogTarget, "listen: microphone and system audio merged into one stream");
    }
    return layout;
}

// One recognition task per stream, all sending to `events_tx`; the senders feed them audio.
struct Recognition {
    // The senders move on to the capture task, which makes it the feeder of the streams. The
    // receivers in `tasks` are what the stop command waits on.
    std::map<AudioSource, runtime::Sender<std::vector<float>>> senders;
    std::vector<runtime::OneshotReceiver<bool>> tasks;
};

Result<Recognition> spawn_recognition(runtime::Runtime& rt, const ListenEnv& env, const settings::Settings& settings,
                                      const StreamLayout& layout, const Controls& controls,
                                      runtime::Sender<stt::SttEvent> events_tx) {
    Recognition recognition;
    for (AudioSource stream : layout.streams) {
        // Each stream gets its own audio channel, while the events of all streams go into the one
        // channel that the transcript task reads.
        auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>(kStreamAudioCapacity);
        recognition.senders.emplace(stream, std::move(audio_tx));
        // This can fail for a later stream when an earlier one is already running. The start then
        // ends with that error, and the senders made so far are destroyed along with
        // `recognition`.
        auto config = TRY(env.credentials(settings, settings.stt.language_code, stream, db::to_text(stream)));
        config.idle_limit = kIdleLimit;
        config.await_last_answer = true;
        // The language above is the one at the start. Through this watch a later change reaches a
        // stream that is already running.
        config.language_watch = controls.language.subscribe();
        config.audio_ms = controls.audio_ms;
        config.runtime = &rt;
        config.timers = &rt.timers();
        // Each task gets its own copy of the events sender and its own pause subscription. The
        // last use of the function's own sender is below the loop, where it is let go.
        auto task = recognition_task(env, std::move(config), std::move(audio_rx), events_tx, controls.cancel,
                                     controls.paused.subscribe());
        recognition.tasks.push_back(runtime::co_spawn_with_result(rt, std::move(task)));
    }
    // The tasks hold the events channel from here: the last to end closes it.
    { auto released = std::move(events_tx); }
    return recognition;
}

// ---- recording and transcript ----

// The meeting's recorder when the settings ask for one. A recording that cannot start is a
// notice, not a reason to stop listening.
std::shared_ptr<RecorderSlot> open_recorder(const ListenEnv& env, const settings::Settings& settings,
                                            const std::string& conversation) {
    if (!settings.listen.record_audio) return nullptr;
    // The lambda gathers the failures of the converter check, the folder and the opening into one
    // result, so a single notice covers them all.
    auto opened = [&]() -> Result<Recorder> {
        if (!env.converter) return AppError::message("listening was built without the audio converter");
        auto folder = TRY(recordings_folder(env.settings.get()));
        // This may block for long: it waits for an earlier finish of the same conversation and may
        // convert a leftover part first. That is one reason why the session is built on the
        // blocking pool.
        return open_recording(folder, conversation, env.converter);
    }();
    if (!opened.ok()) {
        emit_event(env.events, NoticeEvent{fmt::format("The meeting is not recorded: {}", opened.error().display()), false});
        return nullptr;
    }
    // The slot is shared by the capture task and the session. The capture task can go on calling
    // it after stop has taken the recorder out; it then finds the slot empty.
    auto recorder = std::make_shared<RecorderSlot>();
    recorder->recorder = std::move(opened).value();
    return recorder;
}

// Echo cancelling for the microphone when both sources run; pass-through when it cannot be made.
std::unique_ptr<DuplexProcessor> duplex_processor(const ListenEnv& env, bool merged) {
    // A missing canceller costs sound quality but not the meeting, so the failure is logged and
    // the frames pass unchanged.
    auto canceller = env.echo_canceller();
    auto duplex = std::make_unique<DuplexProcessor>();
    duplex->merged = merged;
    if (canceller.ok()) {
        duplex->canceller = std::move(canceller).value();
    } else {
        log::warn(kLogTarget, "echo canceller unavailable: {}", canceller.error().display());
        duplex->canceller = std::make_unique<PassThroughCanceller>();
    }
    return duplex;
}

CaptureInputs capture_inputs(const ListenEnv& env, const StreamLayout& layout,
                             std::map<AudioSource, runtime::Sender<std::vector<float>>> senders,
                             const Controls& controls,
                             std::shared_ptr<MeetingAudioBuffer> meeting_audio,
                             const std::shared_ptr<RecorderSlot>& recorder,
                             std::chrono::steady_clock::time_point start_instant) {
    const Clock& clock = *env.clock;
    CaptureInputs capture;
    capture.senders = std::move(senders);
    capture.merged = layout.merged;
    capture.meeting_audio = std::move(meeting_audio);
    capture.level_history = layout.history;
    capture.echo_levels = layout.echo_levels;
    if (recorder) {
        // The callback holds the slot by its shared pointer, so the slot lives as long as the
        // capture task may call it. Without a recorder `record` stays unset.
        capture.record = [recorder](AudioSource source, const std::vector<float>& samples, std::int64_t wall_ms) {
            record_chunk(*recorder, source, samples, wall_ms);
        };
    }
    capture.paused = controls.paused.subscribe();
    capture.emit = emitter(env.events);
    capture.levels_seen = env.levels_seen;
    // A plain pointer into the environment: the clock must outlive the capture task.
    capture.clock = &clock;
    capture.session_start = start_instant;
    capture.timings = env.timings;
    // Cancelling an echo needs the system's sound as the reference, so a single source runs
    // without this step. It is set up for merged streams as well, since the mix would otherwise
    // hold the other side twice.
    if (layout.both) capture.duplex = duplex_processor(env, layout.merged);
    return capture;
}

// The transcript task; it keeps the database alive through its own reference.
runtime::OneshotReceiver<bool> spawn_transcript(const ListenEnv& env, runtime::Runtime& rt, const Clock& clock,
                                                std::shared_ptr<db::Db> db, const std::string& conversation,
                                                std::int64_t offset_base, const StreamLayout& layout,
                                                runtime::Receiver<stt::SttEvent> events_rx) {
    TranscriptInputs transcript;
    // A plain pointer, which stays valid because the coroutine below owns a shared reference to
    // the same database until the transcript task is done.
    transcript.db = db.get();
    transcript.conversation_id = conversation;
    transcript.emit = emitter(env.events);
    transcript.clock = &clock;
    transcript.session_start = clock.monotonic();
    transcript.offset_base_ms = offset_base;
    transcript.level_history = layout.history;
    transcript.echo_levels = layout.echo_levels;
    transcript.echo = layout.echo;
    transcript.merged = layout.merged;
    transcript.blocking = &rt;
    // Everything is passed as a parameter because the lambda object itself is gone once this
    // statement ends, while the coroutine runs on. Parameters are moved into the coroutine's own
    // frame; captures would be left dangling.
    auto transcript_run = [](TranscriptInputs inputs, runtime::Receiver<stt::SttEvent> events,
                             runtime::TimerService* timers, std::shared_ptr<db::Db> keep) -> asio::awaitable<bool> {
        bool done = co_await transcript_task_done(std::move(inputs), std::move(events), timers);
        // The reference is dropped before the result is sent, so whoever waits for this task finds
        // the database no longer held by it.
        keep.reset();
        co_return done;
    }(std::move(transcript), std::move(events_rx), &rt.timers(), std::move(db));
    return runtime::co_spawn_with_result(rt, std::move(transcript_run));
}

// ---- starting a session ----

// Builds the session and stores it in the manager; blocking (threads report, the keyring is read).
Status start_listen_session(ListenManager& manager, const std::optional<std::string>& conversation_id) {
    const ListenEnv& env = manager.env();
    const Clock& clock = *env.clock;
    runtime::Runtime& rt = *env.runtime;
    const auto start_instant = clock.monotonic();
    auto store = env.settings;
    auto db = env.db;
    if (!store || !db) return AppError::message("listening needs the settings and the database");
    // A copy taken once, so all parts of the session are built from the same settings. Changes
    // made meanwhile take effect at the next start, apart from what the pause and language watches
    // carry.
    const settings::Settings settings = store->get();

    // The order matters: the check comes first so that a refused start leaves no empty meeting
    // behind, and the conversation comes before the threads because the recorder and the
    // transcript need its id.
    TRY(check_can_start(env, settings, *db));
    const std::string conversation = TRY(open_conversation(*db, clock, conversation_id));
    // Continuing a conversation means that lines with offsets may exist already. This value goes
    // to the transcript task and later to the finish request, so both count from the same base.
    const std::int64_t offset_base = TRY(last_offset_ms(*db, conversation));

    Controls controls;
    auto [paused_tx, paused_rx] = runtime::watch<bool>(false);
    auto [language_tx, language_rx] = runtime::watch<std::optional<std::string>>(settings.stt.language_code);
    controls.paused = std::move(paused_tx);
    controls.language = std::move(language_tx);
    auto [capture_tx, capture_rx] = runtime::channel<audio::AudioChunk>(audio::LISTEN_CAPTURE_CAPACITY);
    // If a later step fails, `captures` is destroyed on the way out, which drops the thread
    // handles just as the stop command does when it clears them.
    Captures captures = TRY(start_captures(env, rt.timers(), settings, std::move(capture_tx)));
    const StreamLayout layout = plan_streams(captures.sources, settings);

    auto [events_tx, events_rx] = runtime::channel<stt::SttEvent>(kEventCapacity);
    // The last step that can fail the start. A recorder that cannot be opened only gives a notice,
    // and the rest is putting parts together.
    Recognition recognition = TRY(spawn_recognition(rt, env, settings, layout, controls, std::move(events_tx)));

    std::shared_ptr<MeetingAudioBuffer> meeting_audio;
    // Kept only when speakers are to be told apart and the system audio is running. Otherwise the
    // pointer stays null, and the finish request gets no audio.
    if (settings.stt.diarize && contains(captures.sources, AudioSource::System))
        meeting_audio = std::make_shared<MeetingAudioBuffer>();
    // Read before the transcript task is spawned, so on a steady clock the lines of this session
    // are not older than it. The stop command relies on that to tell them from lines the
    // conversation had before.
    const std::int64_t capture_time_base = clock.now_ms();
    std::shared_ptr<RecorderSlot> recorder = open_recorder(env, settings, conversation);

    std::vector<runtime::OneshotReceiver<bool>> tasks = std::move(recognition.tasks);
    // This subscribes to the pause control and so has to run before `controls.paused` is moved
    // into the session below.
    CaptureInputs capture =
        capture_inputs(env, layout, std::move(recognition.senders), controls, meeting_audio, recorder,
                       start_instant);
    auto capture_run = capture_task_done(std::move(capture), std::move(capture_rx), controls.cancel);
    tasks.push_back(runtime::co_spawn_with_result(rt, std::move(capture_run)));
    tasks.push_back(spawn_transcript(env, rt, clock, db, conversation, offset_base, layout, std::move(events_rx)));

    auto session = std::make_unique<ListenSession>();
    session->conversation_id = conversation;
    session->capture_threads = std::move(captures.threads);
    session->sources = captures.sources;
    session->tasks = std::move(tasks);
    session->started = clock.monotonic();
    session->started_at = clock.now_ms();
    session->audio_ms = controls.audio_ms;
    // The session now owns both senders, and through it the running parts can be paused or
    // switched to another language.
    session->paused = std::move(controls.paused);
    session->language = std::move(controls.language);
    session->cancel = controls.cancel;
    session->meeting_audio = meeting_audio;
    session->capture_time_base = capture_time_base;
    session->offset_base = offset_base;
    session->recorder = recorder;
    // Done last, so the manager never sees a half-built session. Until then the manager has none,
    // and a failed start leaves nothing in it to take back.
    manager.store_session(std::move(session));
    return {};
}

}  // namespace

// ---- the environment ----

std::string meeting_title(std::int64_t wall_ms) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    // The reentrant form writes into `local`, not into a buffer shared by all threads, and it
    // gives the user's own time zone. A time on the fifth of March gives a title such as "Meeting
    // Mar 5, 09:07".
    localtime_r(&secs, &local);
    return fmt::format("Meeting {} {}, {:02}:{:02}", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                       local.tm_min);
}

ListenEnv app_listen_env(const shell::Services& services) {
    ListenEnv env;
    // Assigns just the base part of the environment from the shared services, and the lines below
    // add the fields specific to listening. Capture, credentials, recognition and the canceller
    // are not set here; system_listen_env fills them in.
    static_cast<shell::FeatureParts&>(env) = shell::feature_parts(services);
    env.clock = services.clock;
    env.converter = services.audio_converter;
    env.speech_endpoint = services.speech_endpoint;
    return env;
}

ListenEnv system_listen_env(const shell::Services& services) {
    ListenEnv env = app_listen_env(services);
    // The capture threads wait on the runtime's timers; the closure keeps the runtime alive.
    env.start_capture = [rt = services.runtime](CaptureKind kind, const std::optional<std::string>& device,
                                                audio::CaptureSender capture,
                                                std::shared_ptr<audio::CaptureHealth> health) -> Result<audio::CaptureHandle> {
        // Checked when a capture starts and not when the environment is built, so a missing
        // runtime shows up as the reason why a source did not start.
        if (!rt) return AppError::message("the application has no runtime");
        const audio::CaptureEnv capture_env{&platform::pulse_audio_devices(), &rt->timers()};
        if (kind == CaptureKind::System) {
            // The thread's body has its own copies of the channel sender and the health object, so
            // they last as long as the body does. The sender in it is what keeps the capture
            // channel open after start_captures has let go of its own.
            audio::ThreadBody body = [capture, health, capture_env](audio::Handshake handshake, audio::StopReceiver stop) {
                audio::system_audio_thread(audio::SystemThreadInputs{std::move(handshake), std::move(stop), capture,
                                                                     capture_env, health});
            };
            return audio::start_capture_thread("system-audio", std::move(body), "system audio thread died",
                                               "system audio thread");
        }
        audio::ThreadBody body = [kind, device, capture, health, capture_env](audio::Handshake handshake,
                                                                              audio::StopReceiver stop) {
            audio::MicThreadInputs inputs{std::move(handshake), std::move(stop), {}, device, capture, capture_env, health};
            // Only the kind MicFollowingDefault uses the thread that follows the default device.
            // The fallback of start_captures asks for the plain kind, which takes the other branch
            // with the same inputs.
            if (kind == CaptureKind::MicFollowingDefault) audio::mic_thread_following_default(std::move(inputs));
            else audio::mic_thread(std::move(inputs));
        };
        return audio::start_capture_thread("mic-capture", std::move(body), "microphone thread died", "mic thread");
    };
    env.credentials = stt::credentials_from(keychain::Keychain(services.keyring),
                                            [endpoint = services.speech_endpoint] { return endpoint; });
    env.recognize = stt::realtime_stt_session;
    env.echo_canceller = webrtc_echo_canceller;
    return env;
}

// ---- the commands ----

asio::awaitable<Result<ListenStatus>> listen_start_command(std::shared_ptr<ListenManager> manager,
                                                           std::optional<std::string> conversation_id) {
    // Starts and stops take turns on this token. Everything below, the has_session check included,
    // relies on no other start or stop being halfway through.
    auto token = co_await runtime::async_recv(manager->lifecycle_token());
    (void)token;
    LifecycleHold hold(*manager);
    // A second start does not replace the running session, even when it names another
    // conversation. It just reports the current status.
    if (manager->has_session()) co_return manager->status();
    // A short meeting parked by an earlier stop is still waiting for a decision. Starting anew
    // settles it: it is finished like any other meeting, without holding up this start.
    if (auto pending = manager->take_pending()) spawn_finish_meeting(manager, std::move(*pending));
    manager->set_phase(ListenPhase::Starting);

    runtime::Runtime& rt = *manager->env().runtime;
    // Building waits for capture threads, the keyring and the database, so it runs on the blocking
    // pool while this coroutine waits without occupying a worker. The job holds the manager by its
    // shared pointer.
    auto built_rx = rt.spawn_blocking([manager, conversation_id]() -> Status {
        return start_listen_session(*manager, conversation_id);
    });
    auto built = co_await runtime::async_recv(built_rx);
    // Two failures become one outcome here: the job gave no result at all, or it ran and returned
    // an error.
    Status outcome = built.ok() ? std::move(*built) : Status(AppError::message("listen start did not finish"));
    if (!outcome.ok()) {
        // Without this the manager would stay in Starting after a failed start.
        manager->set_phase(ListenPhase::Idle);
        co_return outcome.error();
    }
    manager->set_phase(ListenPhase::Listening);
    co_return manager->status();
}

asio::awaitable<std::optional<std::string>> listen_stop_command(std::shared_ptr<ListenManager> manager) {
    auto token = co_await runtime::async_recv(manager->lifecycle_token());
    (void)token;
    LifecycleHold hold(*manager);
    // Taking the session out makes this command its only owner, so a second stop that comes later
    // finds none and returns nothing.
    std::unique_ptr<ListenSession> session = manager->take_session();
    if (!session) co_return std::nullopt;
    manager->set_phase(ListenPhase::Stopping);

    runtime::Runtime& rt = *manager->env().runtime;
    // Closing the stop channels ends the threads; their joins happen off this task.
    rt.spawn_blocking([threads = std::move(session->capture_threads)]() mutable { threads.clear(); }, [] {});

    // One deadline for all tasks together, not one for each. With a grace of 5 s, a first task
    // that takes 4 s leaves 1 s for the rest.
    const auto deadline = runtime::Deadline::after(manager->env().grace, rt.timers());
    bool ended = true;
    // The tasks are expected to end by themselves in a chain: the threads close the capture
    // channel, the capture task drops the audio senders, the recognition streams end and close the
    // events, and the transcript task stores the last lines. Cancelling at once would cut off
    // those last answers.
    for (auto& task : session->tasks) {
        auto done = co_await runtime::async_recv(task, runtime::CancelToken::none(), deadline);
        if (done.timed_out()) {
            ended = false;
            break;
        }
    }
    if (!ended) {
        log::warn(kLogTarget, "listen stop: forcing cancel after grace period");
        // Used only when the chain did not finish in time. The tasks are not waited for after
        // this, so the code below must cope with a capture task that is still running.
        session->cancel.cancel();
    }
    // The phase shows Idle before the database work is done, but the lifecycle token is still
    // held, so a new start waits until this command has returned.
    manager->set_phase(ListenPhase::Idle);
    // An empty level event puts the displayed levels back to their defaults, as no more will come
    // from this session.
    emit_event(manager->env().events, LevelEvent{});

    auto store = manager->env().settings;
    auto db = manager->env().db;
    const settings::Settings settings = store ? store->get() : settings::Settings::defaults();
    const std::uint64_t audio_ms = session->audio_ms ? session->audio_ms->load() : 0;
    // The usage row, and whether every stored line is this session's (a short meeting may then go
    // without a trace): the database's work, off the workers.
    auto db_work = [db, settings, audio_ms, id = session->conversation_id,
                    time_base = session->capture_time_base]() -> bool {
        // False is the careful answer: the meeting is then finished and not parked as one that
        // could be thrown away. A failed read of the lines has the same effect.
        if (!db) return false;
        if (audio_ms > 0) {
            usage::record_speech_usage(*db, settings, db::UsageCategory::Recognition, "scribe_v3_live",
                                       settings.stt.provider == "tolvarin", static_cast<std::int64_t>(audio_ms),
                                       kLogTarget);
        }
        auto lines = db->transcript_lines(id);
        // A meeting without any line gives true as well, so a short silent one can be parked. One
        // older line is enough for false, which protects a conversation that was continued for
        // only a few seconds.
        return lines.ok() && std::all_of(lines->begin(), lines->end(), [&](const db::TranscriptLine& line) {
                   return line.created_at >= time_base;
               });
    };
    auto held = co_await runtime::async_blocking(rt, std::move(db_work));
    const bool holds_all = held.ok() && *held;
    log::info(kLogTarget, "listen stopped after {} s of audio", audio_ms / 1000);

    FinishRequest request;
    // Placements after this find no recorder: the capture task may still be winding down.
    if (session->recorder) request.recording = take_recorder(*session->recorder);
    request.conversation_id = session->conversation_id;
    request.session_start = session->capture_time_base;
    request.offset_base = session->offset_base;
    request.auto_summary = settings.listen.auto_summary;
    if (session->meeting_audio) {
        auto contents = session->meeting_audio->take();
        // An empty buffer is left out, so the request holds audio only when there is some.
        if (!contents.samples.empty()) request.meeting_audio = std::move(contents);
    }
    const auto now = manager->env().clock->monotonic();
    // The conversion to an unsigned number needs a span that is not negative, so a clock reading
    // at or before the start counts as 0 seconds.
    const std::uint64_t secs =
        now > session->started
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - session->started).count())
            : 0;
    std::string conversation = session->conversation_id;
    // Both conditions are needed. A short session on an older conversation is not parked, because
    // discarding it would also take the earlier lines; a long one is finished whatever it holds.
    if (secs <= kShortMeetingSecs && holds_all) {
        // The request stays with the manager, and the event carries the id and the length. If
        // nothing settles it before, the next listen_start_command finishes it.
        manager->park(std::move(request));
        emit_event(manager->env().events, ShortMeetingEvent{conversation, secs});
    } else {
        spawn_finish_meeting(manager, std::move(request));
    }
    co_return conversation;
}

}  // namespace tolvarin::listen
