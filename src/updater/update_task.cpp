// The background update check: after start and then every hour, with its announcements.

#include "updater/update_task.hpp"

#include "core/log.hpp"
#include "core/regular_file.hpp"
#include "core/ui_language.hpp"
#include "core/unicode.hpp"
#include "core/whole_file.hpp"
#include "platform/notifications.hpp"
#include "runtime/periodic.hpp"

namespace tolvarin::updater {
namespace {

// Runs update checks and passes their results on: to the desktop as a notice, to an event
// callback, and to callers waiting for the first check. A periodic job calls the pass, which asks
// the check function, shows a notice at most once per recorded version while idle, and then emits
// the event. The last announced version lives in a file in the data folder, so it survives
// restarts. The board separately guards its waiters and pending flag with one mutex.
std::optional<std::string> read_notified(const std::filesystem::path& file) {
    auto text = read_regular_file(file);
    // An unreadable or absent file means nothing was announced yet, so the notice is shown.
    if (!text.ok()) return std::nullopt;
    return unicode::trim(*text);
}

}  // namespace

std::string notification_language(std::string_view setting, const std::function<const char*(const char*)>& getenv) {
    return ui_language(setting, getenv);
}

// Any language other than "ru" or "es" gets the English text.
platform::Notification update_notification(const UpdateInfo& info, std::string_view language) {
    std::string title, body;
    // A copy that cannot replace itself points at the package manager instead of at itself.
    if (language == "ru") {
        title = "Вышла Tolvarin " + info.version;
        body = info.package_managed ? "Обновления этой копии приходят через менеджер пакетов."
                                    : "Откройте Tolvarin, чтобы обновить.";
    } else if (language == "es") {
        title = "Tolvarin " + info.version + " disponible";
        body = info.package_managed ? "Las actualizaciones de esta copia llegan desde tu gestor de paquetes."
                                    : "Abre Tolvarin para actualizar.";
    } else {
        title = "Tolvarin " + info.version + " is available";
        body = info.package_managed ? kPackageManagedText : "Open Tolvarin to update.";
    }
    if (info.notes) {
        auto notes = unicode::trim(*info.notes);
        // Release notes go first, with the instruction on the line below; notes of blanks only are
        // dropped.
        if (!notes.empty()) body = notes + "\n" + body;
    }
    return {std::move(title), std::move(body)};
}

void UpdateBoard::expect_first_check() {
    std::lock_guard lock(mutex_);
    first_pending_ = true;
}

// False means no first check is pending: the waiter is not kept and will not be called, so the
// caller must answer by itself.
bool UpdateBoard::wait_for_first_check(Waiter waiter) {
    std::lock_guard lock(mutex_);
    if (!first_pending_) return false;
    waiters_.push_back(std::move(waiter));
    return true;
}

std::size_t UpdateBoard::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

UpdateBoard::CheckResult UpdateBoard::run_check(const std::function<CheckResult()>& check) {
    auto result = check();
    std::vector<Waiter> waiting;
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag and taking the waiters under one lock leaves no gap: a waiter is
        // either in this batch or is turned away, never stored with nobody to call it.
        first_pending_ = false;
        waiting.swap(waiters_);
    }
    // Answered outside the lock: a waiter may reply to a page at once.
    for (auto& waiter : waiting) waiter(result);
    return result;
}

void run_update_pass(const UpdateTaskDeps& deps) {
    auto checked = deps.check();
    if (!checked.ok()) {
        log::info(kLogTarget, "{}", checked.error().display());
        return;
    }
    // A successful check without a value means there is no update: no notice and no event.
    if (!checked.value()) return;
    const UpdateInfo& info = *checked.value();

    // The notification waits while the user is in a meeting; the event does not.
    std::string phase = deps.listen_phase ? deps.listen_phase() : "idle";
    // A missing phase callback counts as idle. A version skipped here is not recorded, so a later
    // idle pass still announces it. Without a data folder no notice is shown, as repeats could not
    // be recognised.
    if (phase == "idle" && deps.data_dir) {
        auto file = *deps.data_dir / kNotifiedFile;
        auto notified = read_notified(file);
        if (!notified || *notified != info.version) {
            auto language = notification_language(deps.language_setting ? deps.language_setting() : "system",
                                                  deps.getenv);
            if (deps.notifier) ignore(deps.notifier->show(update_notification(info, language)), "update notice not shown");
            ignore(write_file_whole(file, info.version), "the notice may come once more");
        }
    }
    // Reached on each pass that finds an update: three idle passes finding the same version give
    // one notice, if its record was written, but three events.
    if (deps.emit) deps.emit(info);
}

std::shared_ptr<runtime::PeriodicJob> updater_task(runtime::Runtime& runtime, UpdateTaskDeps deps,
                                                   UpdateTaskOptions options) {
    using runtime::Duration;
    return runtime::PeriodicJob::start(
        runtime, std::chrono::duration_cast<Duration>(options.first_delay),
        std::chrono::duration_cast<Duration>(options.interval), runtime::PeriodicJob::Spacing::FromEnd,
        [deps = std::move(deps), on_pass = std::move(options.on_pass)](const runtime::CancelToken&) {
            run_update_pass(deps);
            // Runs after failed and empty passes too, since run_update_pass handles those by
            // returning early.
            if (on_pass) on_pass();
        });
}

}  // namespace tolvarin::updater
