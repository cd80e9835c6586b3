// Desktop notifications through libnotify, or a recording fake.

#include "platform/notifications.hpp"

#include <libnotify/notify.h>

namespace tolvarin::platform {
namespace {

// Shows desktop notifications through libnotify, and keeps a fake that records them instead. The
// real notifier starts the library on the first show, not when it is made, so a failure to start
// comes back as that call's error and the next call tries again. Its mutex lets one show run at a
// time per notifier.
class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    Status show(const Notification& n) override {
        std::lock_guard lock(mutex_);
        if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
            return AppError::shell("notifications: libnotify could not start");
        }
        NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
        if (!note) return AppError::shell("notifications: could not create the notification");
        // Must start as null: GLib fills it only on failure, and the caller then owns it and frees
        // it.
        GError* error = nullptr;
        gboolean shown = notify_notification_show(note, &error);
        g_object_unref(note);
        if (!shown) {
            // Copied into a string first, because freeing the error also frees its message.
            std::string text = error && error->message ? error->message : "unknown error";
            if (error) g_error_free(error);
            return AppError::shell("notifications: " + text);
        }
        return {};
    }

private:
    std::mutex mutex_;
    std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier(const std::string& app_name) {
    return std::make_shared<LibnotifyNotifier>(app_name);
}

Status FakeNotifier::show(const Notification& notification) {
    std::lock_guard lock(mutex_);
    // A failing show records nothing, and the error stays in force until fail_with is given an
    // empty optional.
    if (failure_) return *failure_;
    shown_.push_back(notification);
    return {};
}

std::vector<Notification> FakeNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void FakeNotifier::fail_with(std::optional<AppError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

}  // namespace tolvarin::platform
