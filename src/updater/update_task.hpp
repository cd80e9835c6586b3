#pragma once
// The background update check: 30 s after start and then every hour it asks the feed; a newer
// release is announced to every window (`update-available`) after each check and by one desktop
// notification per version, in the user's language, unless the user is listening.

#include "core/error.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::platform {
class Notifier;
struct Notification;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}

namespace tolvarin::updater {

inline constexpr const char* kNotifiedFile = "update-notified";
inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{3600};

// The language of the notification for `appearance.language`: "system" reads the language
// gettext would use (first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG; C, POSIX or empty
// give "en") cut to two characters. Answers "ru", "es" or "en".
std::string notification_language(std::string_view setting,
                                   const std::function<const char*(const char*)>& getenv = ::getenv);

// Title and body for a version in a language ("ru", "es", else English).
platform::Notification update_notification(const UpdateInfo& info, std::string_view language);

struct UpdateTaskDeps {
    std::function<Result<std::optional<UpdateInfo>>()> check;
    std::shared_ptr<platform::Notifier> notifier;
    std::function<std::string()> listen_phase;     // "idle" when none is registered
    std::optional<std::filesystem::path> data_dir;  // where update-notified lives; none: unknown
    std::function<std::string()> language_setting;  // appearance.language, from a copy of the settings
    std::function<void(const UpdateInfo&)> emit;    // update-available to every window
    std::function<const char*(const char*)> getenv = ::getenv;
};

// The background task's first check, shared: windows that open before it (every window of a
// fresh start) wait for its answer instead of asking the feed themselves, so a start asks the feed
// once, when the first check is due. After it, update_check asks the feed as before.
class UpdateBoard {
public:
    using CheckResult = Result<std::optional<UpdateInfo>>;
    using Waiter = std::function<void(const CheckResult&)>;

    // The first check is scheduled: from now on waiters are parked until it ends.
    void expect_first_check();
    // Parks `waiter` when the first check is still to come; false (nothing parked) otherwise.
    bool wait_for_first_check(Waiter waiter);
    // The task's check: runs `check`, and the first time hands its answer to every waiter.
    CheckResult run_check(const std::function<CheckResult()>& check);
    std::size_t waiting();

private:
    std::mutex mutex_;
    bool first_pending_ = false;
    std::vector<Waiter> waiters_;
};

// One check and what follows from it (steps after the sleep).
void run_update_pass(const UpdateTaskDeps& deps);

struct UpdateTaskOptions {
    std::chrono::milliseconds first_delay = kFirstCheckDelay;
    std::chrono::milliseconds interval = kCheckInterval;
    std::function<void()> on_pass;  // after every pass (tests wait on it)
};

// The endless task on the runtime's timers: first after `first_delay`, then `interval` after the
// previous check ended. Stopping the job ends it.
std::shared_ptr<runtime::PeriodicJob> updater_task(runtime::Runtime& runtime, UpdateTaskDeps deps,
                                                   UpdateTaskOptions options = {});

}  // namespace tolvarin::updater
