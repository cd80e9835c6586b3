#pragma once
// Driving a WebKitGTK page from a test or bench on the GLib main loop: pumping the loop until
// something holds, and running a script in a page for its result. Only for targets that link GTK.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvarin::test_support {

// Long enough for a loaded machine; a wait that ends early never costs it.
inline constexpr std::chrono::milliseconds kPumpDeadline = std::chrono::seconds(60);
// How often the loop wakes when nothing happens, so that the deadline is seen.
inline constexpr std::chrono::milliseconds kPumpTick = std::chrono::milliseconds(25);

// Runs the GLib main loop until done() holds; false when the deadline passed first.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = kPumpDeadline,
                       std::chrono::milliseconds tick = kPumpTick) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    guint ticker = g_timeout_add(static_cast<guint>(tick.count()), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                 nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(ticker);
    return ok;
}

// Runs the body of an async function in the page; answers what it returns, as a string ("JS
// error: ..." when it threw), or nothing when it had not finished by the deadline.
inline std::optional<std::string> call_script(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds deadline = kPumpDeadline,
                                              std::chrono::milliseconds tick = kPumpTick) {
    struct Call {
        bool done = false;
        std::string result;
    };
    // Shared with the callback, which may still come after a deadline has given up on it.
    auto call = std::make_shared<Call>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
            Call& call = **held;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                gchar* text = jsc_value_to_string(value);
                call.result = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                call.result = std::string("JS error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            call.done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!pump_until([&] { return call->done; }, deadline, tick)) return std::nullopt;
    return call->result;
}

// The body of a script that waits in the page until `condition` (an expression) holds and
// answers `result` (an expression) as a string, after "timeout: " when a minute passed first.
inline std::string wait_script(const std::string& condition, const std::string& result = "'ok'") {
    return "const deadline = Date.now() + 60000;\n"
           "while (!(" + condition + ")) {\n"
           "  if (Date.now() > deadline) return 'timeout: ' + String(" + result + ");\n"
           "  await new Promise(r => setTimeout(r, 20));\n"
           "}\n"
           "return String(" + result + ");";
}

}  // namespace tolvarin::test_support
