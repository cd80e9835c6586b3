// Whether the application's database can be used yet, as the pages are told.

#include "shell/database_gate.hpp"

#include "shell/services.hpp"

namespace tolvarin::shell {
namespace {

// Holds the state of the database's opening and passes each change on to the pages and to native
// windows. Changes go through update, which edits the state under the mutex, numbers it, and then
// sends the event and runs the heading callback with the mutex released. Two more callbacks hang
// on the gate: work that waits for the first drawn screen, and the retry after a failure. The
// heading texts are chosen here by phase and language.
const char* phase_name(DatabaseState::Phase phase) {
    switch (phase) {
        case DatabaseState::Phase::Opening: return "opening";
        case DatabaseState::Phase::Ready: return "ready";
        case DatabaseState::Phase::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "opening";
}

// One text in the three languages. The views point at string literals, so whatever in_language
// returns stays valid for the whole run.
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

// What a window says when its page has not drawn within its bound.
constexpr Heading kNotDrawn{"Tolvarin's window did not load", "Окно Tolvarin не загрузилось",
                            "La ventana de Tolvarin no se cargó"};
constexpr Heading kNotDrawnBody{"Its page did not start. Quit Tolvarin and start it again.",
                                "Его страница не запустилась. Закройте Tolvarin и запустите его снова.",
                                "Su página no se inició. Sal de Tolvarin y vuelve a abrirlo."};
constexpr Heading kQuit{"Quit Tolvarin", "Выйти из Tolvarin", "Salir de Tolvarin"};

// Matches the bare codes exactly; anything else, "ru-RU" included, gets English.
std::string_view in_language(const Heading& heading, std::string_view language) {
    if (language == "ru") return heading.ru;
    if (language == "es") return heading.es;
    return heading.en;
}

}  // namespace

PageNotDrawnText page_not_drawn_text(std::string_view language) {
    return {in_language(kNotDrawn, language), in_language(kNotDrawnBody, language), in_language(kQuit, language)};
}

std::string_view database_heading(const DatabaseState& state, std::string_view language) {
    const Heading* heading = nullptr;
    switch (state.phase) {
        case DatabaseState::Phase::Ready: return {};
        case DatabaseState::Phase::Failed: heading = &kFailed; break;
        case DatabaseState::Phase::Opening:
            // Waiting wins over rebuilding: with waiting set and 500 rows to rebuild, the heading
            // is still the one about waiting.
            heading = state.waiting ? &kWaiting : state.rebuilding_rows > 0 ? &kRebuilding : &kOpening;
            break;
    }
    return in_language(*heading, language);
}

// Writes the same keys in every phase. Empty texts and an unknown time become null, while file is
// written as a string even when empty.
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

// The revision in the given state doesn't count: update overwrites it with the gate's own number.
void DatabaseGate::set(DatabaseState state) {
    update([&](DatabaseState& current) { current = std::move(state); });
}

namespace {

// What decides the heading a window draws for a state.
bool same_heading(const DatabaseState& a, const DatabaseState& b) {
    // Only whether rows are being rebuilt matters, not how many: going from 0 to 500 changes the
    // heading, going from 500 to 800 doesn't. Progress in rebuilt_rows therefore sends events
    // without calling the heading callback.
    return a.phase == b.phase && a.waiting == b.waiting && (a.rebuilding_rows > 0) == (b.rebuilding_rows > 0);
}

}  // namespace

// The change runs with the mutex held, and the mutex isn't recursive, so it must not call state(),
// set() or anything else here that locks.
void DatabaseGate::update(const std::function<void(DatabaseState&)>& change) {
    json::Value payload;
    std::function<void()> follow;
    {
        std::lock_guard lock(mutex_);
        const DatabaseState before = state_;
        change(state_);
        if (!same_heading(before, state_)) follow = on_heading_change_;
        // Set after the change, so the change can't disturb the numbering; the first update gives
        // revision 1.
        state_.revision = ++revision_;
        // Stored under the lock along with the state, so ready() can answer without taking the
        // mutex.
        ready_.store(state_.phase == DatabaseState::Phase::Ready, std::memory_order_release);
        payload = state_.to_json();
    }
    // Sent from a snapshot after unlocking, so a receiver may call back into the gate without
    // deadlock. Updates from two threads could then be emitted out of order, which the revision
    // lets a page sort out.
    if (events_) events_->emit("database:state", payload);
    if (follow) follow();
}

void DatabaseGate::on_retry(std::function<void()> retry) {
    std::lock_guard lock(mutex_);
    retry_ = std::move(retry);
}

void DatabaseGate::on_heading_change(std::function<void()> follow) {
    std::lock_guard lock(mutex_);
    on_heading_change_ = std::move(follow);
}

// Before the first drawing the work is stored, replacing any given earlier; afterwards it runs at
// once on the calling thread, outside the lock.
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
        // Moved out, so the gate lets go of the work and what it captured once it has run.
        start = std::move(on_drawn_);
    }
    if (start) start();
}

// True means the callback was run, not that the database opened. The phase isn't touched here; it
// changes through set or update.
bool DatabaseGate::retry() {
    std::function<void()> retry;
    {
        std::lock_guard lock(mutex_);
        if (state_.phase != DatabaseState::Phase::Failed || !retry_) return false;
        // Copied rather than moved, so that a later failure can be retried too.
        retry = retry_;
    }
    retry();
    return true;
}

}  // namespace tolvarin::shell
