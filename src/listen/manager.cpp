// The one listening session of the process: its phase, the running session and a short one awaiting
// a decision.

#include "listen/manager.hpp"

#include "core/log.hpp"

namespace tolvarin::listen {

// The lifecycle lock is a channel with room for one token, and the token is put in here so that
// the first start or stop can receive it. Whoever holds it must give it back through
// release_lifecycle.
ListenManager::ListenManager(ListenEnv env) : env_(std::move(env)) {
    auto [tx, rx] = runtime::channel<int>(1);
    token_tx_ = std::move(tx);
    token_rx_ = std::move(rx);
    (void)token_tx_.try_send(0);
}

ListenPhase ListenManager::phase_value() const {
    std::lock_guard guard(phase_m_);
    return phase_;
}

ListenStatus ListenManager::status() const {
    ListenStatus status;
    // phase_value releases the phase lock before the session lock is taken, so the two are never
    // nested. Without a session, only the phase is filled in.
    status.phase = phase_value();
    std::lock_guard guard(session_m_);
    if (!session_) return status;
    status.conversation_id = session_->conversation_id;
    status.started_at = session_->started_at;
    status.sources = session_->sources;
    auto now = env_.clock->monotonic();
    // The count is unsigned, so a negative difference would wrap to a huge number; it stays 0
    // instead. Whole seconds are kept: 61.9 s reads 61.
    if (now > session_->started) {
        status.elapsed_secs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - session_->started).count());
    }
    return status;
}

// The inner scope matters: status() locks the same non-recursive mutex again, so emitting with the
// guard still held would deadlock.
void ListenManager::set_phase(ListenPhase phase) {
    {
        std::lock_guard guard(phase_m_);
        phase_ = phase;
    }
    emit_event(env_.events, StatusEvent{status()});
}

ListenStatus ListenManager::set_paused(bool paused) {
    {
        std::lock_guard guard(session_m_);
        // With no session nothing is sent or emitted, and the stored phase is left as it is.
        if (!session_) return ListenStatus{phase_value(), {}, {}, 0, {}};
        session_->paused.send(paused);
    }
    log::info(kLogTarget, "listen {}", paused ? "paused" : "resumed");
    set_phase(paused ? ListenPhase::Paused : ListenPhase::Listening);
    return status();
}

void ListenManager::set_language(const std::optional<std::string>& language) {
    std::lock_guard guard(session_m_);
    if (!session_) return;
    // "auto" appears only in the log; the session is sent the empty optional itself.
    log::info(kLogTarget, "listen language: {}", language.value_or("auto"));
    session_->language.send(language);
}

std::optional<std::string> ListenManager::listening_conversation_id() const {
    std::lock_guard guard(session_m_);
    if (!session_) return std::nullopt;
    return session_->conversation_id;
}

bool ListenManager::has_session() const {
    std::lock_guard guard(session_m_);
    return session_ != nullptr;
}

void ListenManager::store_session(std::unique_ptr<ListenSession> session) {
    // Declared before the guard so that it is destroyed after it: a replaced session is torn down
    // with the lock already released.
    std::unique_ptr<ListenSession> dropped;
    std::lock_guard guard(session_m_);
    dropped = std::exchange(session_, std::move(session));
}

std::unique_ptr<ListenSession> ListenManager::take_session() {
    std::lock_guard guard(session_m_);
    return std::move(session_);
}

std::optional<FinishRequest> ListenManager::take_pending() {
    std::lock_guard guard(pending_m_);
    // Exchanged, not just moved, because a moved-from optional would still look like a parked
    // request.
    return std::exchange(pending_, std::nullopt);
}

std::optional<FinishRequest> ListenManager::take_pending_if(std::string_view conversation_id) {
    std::lock_guard guard(pending_m_);
    // The id check and the removal share one lock, so the request cannot be swapped for another in
    // between.
    if (!pending_ || pending_->conversation_id != conversation_id) return std::nullopt;
    return std::exchange(pending_, std::nullopt);
}

void ListenManager::park(FinishRequest request) {
    std::lock_guard guard(pending_m_);
    pending_ = std::move(request);
}

}  // namespace tolvarin::listen
