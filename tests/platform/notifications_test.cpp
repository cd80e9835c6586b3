/*
 * Sends a desktop notification and checks what arrives at a server that the test itself puts on
 * the session bus. NotificationServer owns a thread on which run connects, registers the object,
 * claims the name and then loops, with on_call answering requests there. The mutex guards the
 * state and the received list, which the test thread reads, and the condition variable tells the
 * constructor that start-up has ended. A last test covers the fake notifier without a bus.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tolvarin::platform {
namespace {

// A notification server on the session bus that speaks the freedesktop protocol and keeps
// what it was sent; it runs its own main context on a thread.
class NotificationServer {
public:
    NotificationServer() {
        thread_ = std::thread([this] { run(); });
        // Blocks until the thread has claimed the name or given up, so that running gives a
        // settled answer. After ten seconds without an outcome it returns anyway, and running
        // reports false while the state is still Starting.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return state_ != State::Starting; });
    }
    ~NotificationServer() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool running() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    std::vector<std::pair<std::string, std::string>> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    enum class State { Starting, Owned, Failed };

    static constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        std::string name = method;
        if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            // The & formats borrow strings from params instead of copying; emplace_back makes the
            // copies that outlive the call. The three null pointers skip the actions, hints and
            // timeout.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          nullptr);
            {
                // Stored before the reply goes out, so a caller that has waited for the reply
                // finds its notification in received.
                std::lock_guard lock(self->mutex_);
                self->received_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tolvarin", "1", "1.2"));
        } else {
            // CloseNotification has no out arguments, and null stands for an empty reply. Without
            // a reply the caller would wait until its timeout.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void set_state(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        cv_.notify_all();
    }

    void run() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that was thread-default when the object was
        // registered, so this must come before the registration for on_call to run on this thread.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            set_state(State::Failed);
        } else {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so that whoever sees the name owned already
            // finds the object behind it.
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            // RequestName answers 1 when the caller became the primary owner. Zero remains if the
            // call failed, and it leads to Failed like any other value.
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            set_state(answer == 1 ? State::Owned : State::Failed);
            // Only an owner serves calls; otherwise the thread falls through to releasing its
            // objects.
            if (answer == 1) g_main_loop_run(loop_);
            g_dbus_node_info_unref(info);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    std::vector<std::pair<std::string, std::string>> received_;
};

TEST(Notifications, ReachTheSessionsNotificationServer) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session bus";
    NotificationServer server;
    // A desktop's own notification daemon may hold the name; the test is then skipped, not failed.
    if (!server.running()) GTEST_SKIP() << "the notification name is taken on this bus";
    auto notifier = make_libnotify_notifier("Tolvarin");
    auto shown = notifier->show({"Meeting notes ready", "Weekly sync"});
    ASSERT_TRUE(shown.ok()) << shown.error().display();
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "Meeting notes ready");
    EXPECT_EQ(got[0].second, "Weekly sync");
}

TEST(Notifications, FakeRecordsAndFailsOnRequest) {
    FakeNotifier fake;
    ASSERT_TRUE(fake.show({"a", "b"}).ok());
    fake.fail_with(AppError::shell("no server"));
    EXPECT_FALSE(fake.show({"c", "d"}).ok());
    // The refused call must leave no record, so the count stays at one.
    ASSERT_EQ(fake.shown().size(), 1u);
    EXPECT_EQ(fake.shown()[0].title, "a");
}

}  // namespace
}  // namespace tolvarin::platform
