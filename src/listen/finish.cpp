// After a listening session: the recording finished and registered, the other side's speakers
// labelled, the meeting handed over; and the keep-or-discard decision on a short meeting.
#include "core/log.hpp"
#include "db/db.hpp"
#include "listen/manager.hpp"
#include "listen/speakers.hpp"
#include "runtime/asio.hpp"

#include <fmt/format.h>

namespace tolvarin::listen {

namespace asio = boost::asio;

namespace {

// Used where async_recv brings back no result from a blocking job, as opposed to a job that ran
// and reported its own error.
constexpr std::string_view kJobLost = "the job ended without an answer";

// Returns nothing to the caller: failures end here as a log line or a notice, which lets
// finish_meeting_task go on to the next step.
asio::awaitable<void> finish_recording_step(const ListenEnv& env, const std::string& conversation_id,
                                            Recorder recorder) {
    // The file's end and its row both wait on the disk: the blocking pool.
    auto job = env.runtime->spawn_blocking(
        [recorder = std::move(recorder), db = env.db, conversation_id]() mutable {
            auto finished = finish_recording(std::move(recorder));
            // A recording that could not be finished gets no row in the database.
            if (!finished.ok()) return finished;
            log::info(kLogTarget, "recording: {} s, {} KB", finished->duration_ms / 1000, finished->bytes / 1024);
            Status saved = db ? db->upsert_recording(conversation_id, finished->duration_ms,
                                                     static_cast<std::int64_t>(finished->bytes))
                              : Status(AppError::message("no database"));
            // A failed save is only logged. The job still returns the finished recording, so the
            // user gets no notice for it.
            if (!saved.ok()) log::warn(kLogTarget, "recording not saved: {}", saved.error().display());
            return finished;
        });
    auto joined = co_await runtime::async_recv(job);
    // Two layers of failure: `joined` fails when the job gave no answer, which is only logged, and
    // the result inside it fails when finishing the recording did, which also raises a notice.
    if (!joined.ok()) {
        log::warn(kLogTarget, "recording task: {}", kJobLost);
        co_return;
    }
    Result<FinishedRecording>& finished = *joined;
    if (!finished.ok()) {
        log::warn(kLogTarget, "recording not finished: {}", finished.error().display());
        emit_event(env.events, NoticeEvent{fmt::format("The recording was not saved: {}", finished.error().display()), false});
    }
}

asio::awaitable<void> speakers_step(std::shared_ptr<ListenManager> manager, const std::string& conversation_id,
                                    MeetingAudioBuffer::Contents audio, std::int64_t session_start,
                                    std::int64_t offset_base) {
    // The reference stays valid across the co_await because this coroutine's frame holds
    // `manager`. The job captures its own shared pointer for the same reason.
    const ListenEnv& env = manager->env();
    auto job = env.runtime->spawn_blocking(
        [manager, conversation_id, audio = std::move(audio), session_start, offset_base]() mutable {
            return label_speakers(manager->env(), conversation_id, std::move(audio), session_start, offset_base);
        });
    auto joined = co_await runtime::async_recv(job);
    // Both kinds of failure are folded into one Status, so here a lost job raises the notice too.
    Status labelled = joined.ok() ? std::move(*joined) : Status(AppError::other(std::string(kJobLost)));
    if (!labelled.ok()) {
        log::warn(kLogTarget, "speaker labels for {}: {}", conversation_id, labelled.error().display());
        emit_event(env.events, NoticeEvent{fmt::format("Speakers were not told apart: {}", labelled.error().display()), false});
    }
}

}  // namespace

// The steps run strictly one after another, so the hand-over starts only once the recording and
// speaker steps have ended, whether or not they succeeded. `request` lives in this frame, which is
// what lets the steps take the conversation id by reference.
asio::awaitable<void> finish_meeting_task(std::shared_ptr<ListenManager> manager, FinishRequest request) {
    const ListenEnv& env = manager->env();
    if (request.recording) {
        Recorder recorder = std::move(*request.recording);
        // Moving out of an optional leaves it engaged with a moved-from value, so it is emptied
        // explicitly.
        request.recording.reset();
        co_await finish_recording_step(env, request.conversation_id, std::move(recorder));
    }
    if (request.meeting_audio) {
        auto audio = std::move(*request.meeting_audio);
        request.meeting_audio.reset();
        co_await speakers_step(manager, request.conversation_id, std::move(audio), request.session_start,
                               request.offset_base);
    }
    if (env.hand_over) {
        // The notes call the model and wait for it: off the workers.
        auto job = env.runtime->spawn_blocking(
            [run = env.hand_over, id = request.conversation_id, summary = request.auto_summary] { run(id, summary); });
        (void)co_await runtime::async_recv(job);
    }
}

void spawn_finish_meeting(std::shared_ptr<ListenManager> manager, FinishRequest request) {
    // Taken in a statement of its own, before `manager` is moved: argument evaluation order is
    // unspecified, so reading it inside the call below could dereference an emptied pointer.
    runtime::Runtime& rt = *manager->env().runtime;
    runtime::co_spawn(rt, finish_meeting_task(std::move(manager), std::move(request)));
}

asio::awaitable<Status> decide_short_command(std::shared_ptr<ListenManager> manager, std::string conversation_id,
                                             bool keep) {
    // Taking the request out settles the decision. A second call for the same conversation finds
    // nothing and returns success without doing anything, so a keep and a discard cannot both act
    // on it.
    auto request = manager->take_pending_if(conversation_id);
    if (!request) co_return Status{};
    if (keep) {
        spawn_finish_meeting(manager, std::move(*request));
        co_return Status{};
    }
    const ListenEnv& env = manager->env();
    auto db = env.db;
    if (!db) co_return AppError::message("the database is not open");
    // The job owns the recorder and its own copies of the database pointer and id, so it needs
    // nothing from this frame. It is `mutable` so that the recorder can be moved out.
    auto job = env.runtime->spawn_blocking(
        [recording = std::move(request->recording), db, id = conversation_id]() mutable -> Status {
            // The file is finished only for the recovery pass to remove it: its outcome does not matter.
            if (recording) ignore(finish_recording(std::move(*recording)), "discarded recording");
            // Deleted after the recorder is finished, and whatever that gave. This status alone is
            // the job's answer.
            return db->delete_conversation(id);
        });
    auto joined = co_await runtime::async_recv(job);
    if (!joined.ok()) co_return AppError::other(std::string(kJobLost));
    // A failed deletion returns here, so the recovery pass below starts only once the conversation
    // is gone.
    if (!joined->ok()) co_return std::move(*joined).error();
    spawn_recover_recordings(*env.runtime, env.settings, env.db, env.converter);
    co_return Status{};
}

}  // namespace tolvarin::listen
