#pragma once
// Desktop notifications: the notification server of the session (libnotify), or a recording fake.

#include "core/error.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::platform {

struct Notification {
    std::string title;
    std::string body;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Status show(const Notification& notification) = 0;
};

// libnotify under the application's name; the library is initialised once per process.
std::shared_ptr<Notifier> make_libnotify_notifier(const std::string& app_name);

class FakeNotifier final : public Notifier {
public:
    Status show(const Notification& notification) override;
    std::vector<Notification> shown() const;
    // When set, show() fails with it.
    void fail_with(std::optional<AppError> error);

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
    std::optional<AppError> failure_;
};

}  // namespace tolvarin::platform
