// Whether the application's database can be used yet, as the pages are told.

#include "shell/database_gate.hpp"

#include "shell/services.hpp"

namespace tolvarin::shell {
namespace {

const char* phase_name(DatabaseState::Phase phase) {
    switch (phase) {
        case DatabaseState::Phase::Opening: return "opening";
        case DatabaseState::Phase::Ready: return "ready";
        case DatabaseState::Phase::Failed: return "failed";
    }
    return "opening";
}

struct Heading {
    std::string_view en, ru, es;
};

// The page's headings, with the rows of ui/src/i18n/messages.json for them.
constexpr Heading kOpening{"Opening your history", "Открытие вашей истории", "Abriendo tu historial"};
constexpr Heading kWaiting{"Waiting for Tolvarin's database", "Ожидание базы данных Tolvarin",
                           "Esperando la base de datos de Tolvarin"};
constexpr Heading kRebuilding{"Preparing your history", "Подготовка вашей истории", "Preparando tu historial"};
constexpr Heading kFailed{"Tolvarin cannot open its database", "Tolvarin не может открыть свою базу данных",
                          "Tolvarin no puede abrir su base de datos"};

}  // namespace

std::string_view database_heading(const DatabaseState& state, std::string_view language) {
    const Heading* heading = nullptr;
    switch (state.phase) {
        case DatabaseState::Phase::Ready: return {};
        case DatabaseState::Phase::Failed: heading = &kFailed; break;
        case DatabaseState::Phase::Opening:
            heading = state.waiting ? &kWaiting : state.rebuilding_rows > 0 ? &kRebuilding : &kOpening;
            break;
    }
    if (language == "ru") return heading->ru;
    if (language == "es") return heading->es;
    return heading->en;
}

json::Value DatabaseState::to_json() const {
    json::Value object = json::Value::object();
    object["phase"] = phase_name(phase);
    object["waiting"] = waiting;
    object["rebuildingRows"] = rebuilding_rows;
    object["rebuiltRows"] = rebuilt_rows;
    object["secondsLeft"] = seconds_left ? json::Value(*seconds_left) : json::Value(nullptr);
    object["reason"] = reason.empty() ? json::Value(nullptr) : json::Value(reason);
    object["message"] = message.empty() ? json::Value(nullptr) : json::Value(message);
    object["detail"] = detail.empty() ? json::Value(nullptr) : json::Value(detail);
    object["file"] = file;
    object["revision"] = revision;
    return object;
}

DatabaseState DatabaseGate::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DatabaseGate::set(DatabaseState state) {
    update([&](DatabaseState& current) { current = std::move(state); });
}

void DatabaseGate::update(const std::function<void(DatabaseState&)>& change) {
    json::Value payload;
    {
        std::lock_guard lock(mutex_);
        change(state_);
        state_.revision = ++revision_;
        ready_.store(state_.phase == DatabaseState::Phase::Ready, std::memory_order_release);
        payload = state_.to_json();
    }
    if (events_) events_->emit("database:state", payload);
}

void DatabaseGate::on_retry(std::function<void()> retry) {
    std::lock_guard lock(mutex_);
    retry_ = std::move(retry);
}

void DatabaseGate::on_drawn(std::function<void()> start) {
    {
        std::lock_guard lock(mutex_);
        if (!drawn_) {
            on_drawn_ = std::move(start);
            return;
        }
    }
    if (start) start();
}

void DatabaseGate::drawn() {
    std::function<void()> start;
    {
        std::lock_guard lock(mutex_);
        if (drawn_) return;
        drawn_ = true;
        start = std::move(on_drawn_);
    }
    if (start) start();
}

bool DatabaseGate::retry() {
    std::function<void()> retry;
    {
        std::lock_guard lock(mutex_);
        if (state_.phase != DatabaseState::Phase::Failed || !retry_) return false;
        retry = retry_;
    }
    retry();
    return true;
}

}  // namespace tolvarin::shell
