/*
 * Answers the page's calls to the shell by reading loosely typed JSON arguments and passing them
 * on to the application, its platform layer or a window. Event commands refuse an empty name, then
 * emit through the application or register listener ids on the calling page. Window commands go
 * through one helper that picks the target window and runs a short action on it, and the two
 * setters share a second helper for their number pairs. The code keeps no state between calls:
 * listeners, windows and identity belong to the shell objects. Exit differs in that it resolves
 * the responder itself before asking the application to stop.
 */
#include "commands/plugin_commands.hpp"

#include "core/log.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace tolvarin::commands {
namespace {

// The shell library sends loosely shaped arguments: a key of the wrong type reads as absent.
std::string string_arg(const json::Value& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absence is kept apart from zero, so callers choose their own default or refuse. An integer is
// accepted too and converted to double.
std::optional<double> number_arg(const json::Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A size or position argument: {"value": {"width": w, "height": h}} or {"width": w, "height": h}.
std::optional<std::pair<double, double>> pair_arg(const json::Value& args, const char* a, const char* b) {
    // With {"value": {"width": 800, "height": 600}} the source moves to the inner object and the
    // result is (800, 600). Once "value" is an object the outer keys are no longer looked at; a
    // "value" of another type is ignored and the outer keys are read. Half a pair counts as none.
    const json::Value* source = &args;
    if (args.is_object() && args.contains("value") && args["value"].is_object()) source = &args["value"];
    auto first = number_arg(*source, a);
    auto second = number_arg(*source, b);
    if (!first || !second) return std::nullopt;
    return std::make_pair(*first, *second);
}

const json::Value& args_of(const Call& call) { return call.request.args; }

std::string event_of(const Call& call) { return string_arg(args_of(call), "event"); }

// A missing payload becomes JSON null, so an event sent without one is still delivered to the emit
// call.
json::Value payload_of(const Call& call) {
    const json::Value& args = args_of(call);
    return args.is_object() ? args.value("payload", json::Value()) : json::Value();
}

// Turns a platform outcome into an answer: null on success, a refusal with the error's text
// otherwise.
Reply from_status(const Status& status) {
    if (!status.ok()) return Reply::refusal(status.error().display());
    return nullptr;
}

// Runs `act` on the window the call names, or answers that there is none.
template <class Act>
Reply on_window(Call& call, Act act) {
    std::string label = string_arg(args_of(call), "label");
    // A missing, empty or non-string label selects the calling window. A label that matches no
    // window is refused and does not fall back to the caller's.
    auto window = call.app().window(label.empty() ? call.request.window : label);
    if (!window) return Reply::refusal("window not found");
    return act(*window);
}

// The flag decides three things together: which keys are read, which command name the refusal
// carries and which setter runs. The lambda may capture by reference because on_window runs it
// before returning.
Reply window_pair(Call& call, bool size) {
    return on_window(call, [&](shell::Window& window) -> Reply {
        auto value = size ? pair_arg(args_of(call), "width", "height") : pair_arg(args_of(call), "x", "y");
        if (!value) return Reply::refusal(fmt::format("invalid {} arguments", size ? "set_size" : "set_position"));
        if (size) window.set_size(value->first, value->second);
        else window.set_position(value->first, value->second);
        return nullptr;
    });
}

struct utsname system_names() {
    // Zeroed first, so the name fields read as empty strings if uname fails, since its result is
    // not examined.
    struct utsname uts {};
    uname(&uts);
    return uts;
}

}  // namespace

Reply plugin_event_emit(Call& call) {
    std::string event = event_of(call);
    if (event.empty()) return Reply::refusal("event name missing");
    call.app().emit(event, payload_of(call));
    return nullptr;
}

Reply plugin_event_emit_to(Call& call) {
    std::string event = event_of(call);
    if (event.empty()) return Reply::refusal("event name missing");
    const json::Value& args = args_of(call);
    std::string target = string_arg(args, "target");
    // The target may be a plain string or an object carrying a label: "main" and {"label": "main"}
    // both address main. The object form is tried only when the string form gave nothing.
    if (target.empty() && args.is_object() && args.contains("target") && args["target"].is_object()) {
        target = string_arg(args["target"], "label");
    }
    call.app().emit_to(target, event, payload_of(call));
    return nullptr;
}

Reply plugin_event_listen(Call& call) {
    std::string event = event_of(call);
    if (event.empty()) return Reply::refusal("event name missing");
    // The id comes from the application's counter, while the registration itself is kept by the
    // page.
    std::uint64_t id = call.app().next_listener_id();
    // The request holds the page weakly. If the page is already gone nothing is registered, but
    // the call is still answered with the id.
    if (auto page = call.request.page.lock()) page->listen(event, id);
    return json::Value(id);
}

Reply plugin_event_unlisten(Call& call) {
    std::string event = event_of(call);
    if (event.empty()) return Reply::refusal("event name missing");
    // A non-empty event name was read from the arguments, so they are known to be an object here.
    // Without an eventId the id is 0.
    std::uint64_t id = args_of(call).value("eventId", std::uint64_t{0});
    if (auto page = call.request.page.lock()) page->unlisten(event, id);
    return nullptr;
}

Reply plugin_app_version(Call& call) { return json::Value(call.app().context().version); }
Reply plugin_app_name(Call& call) { return json::Value(call.app().context().product_name); }
Reply plugin_app_identifier(Call& call) { return json::Value(call.app().context().identifier); }
Reply plugin_app_supports_multiple_windows(Call&) { return json::Value(true); }

Reply plugin_opener_open_url(Call& call) {
    std::string url = string_arg(args_of(call), "url");
    // The scope check must stay ahead of the platform call, because from_status only reports what
    // happened after the URL was handed over.
    if (!call.app().context().permissions.url_allowed(url)) return Reply::refusal("Not allowed to open url " + url);
    return from_status(call.app().platform().open_url(url));
}

Reply plugin_opener_reveal_item_in_dir(Call& call) {
    std::string path = string_arg(args_of(call), "path");
    if (path.empty()) return Reply::refusal("path missing");
    return from_status(call.app().platform().reveal_item_in_dir(path));
}

Reply plugin_window_start_dragging(Call& call) {
    // The comma expression runs the action, drops whatever it yields and returns null as the
    // reply. The other windows actions without a result use the same form.
    return on_window(call, [](shell::Window& w) -> Reply { return w.start_dragging(), nullptr; });
}
Reply plugin_window_toggle_maximize(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply { return w.toggle_maximize(), nullptr; });
}
Reply plugin_window_show(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply { return w.show(), nullptr; });
}
Reply plugin_window_hide(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply { return w.hide(), nullptr; });
}
Reply plugin_window_set_focus(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply { return w.set_focus(), nullptr; });
}
Reply plugin_window_is_visible(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply { return json::Value(w.is_visible()); });
}
Reply plugin_window_title(Call& call) {
    // The window's label serves as the answer here.
    return on_window(call, [](shell::Window& w) -> Reply { return json::Value(w.label()); });
}
Reply plugin_window_size(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply {
        auto [width, height] = w.size();
        return json::Value{{"width", width}, {"height", height}};
    });
}
Reply plugin_window_position(Call& call) {
    return on_window(call, [](shell::Window& w) -> Reply {
        auto [x, y] = w.position();
        return json::Value{{"x", x}, {"y", y}};
    });
}
// Both setters differ only in the flag: true reads width and height, false reads x and y.
Reply plugin_window_set_size(Call& call) { return window_pair(call, true); }
Reply plugin_window_set_position(Call& call) { return window_pair(call, false); }

Reply plugin_os_platform(Call&) { return json::Value("linux"); }
Reply plugin_os_family(Call&) { return json::Value("unix"); }
// system_names returns a temporary whose fields are character arrays, so the text is copied into a
// string before the temporary goes away.
Reply plugin_os_arch(Call&) { return json::Value(std::string(system_names().machine)); }
// This is the kernel's release string, not the version of the distribution.
Reply plugin_os_version(Call&) { return json::Value(std::string(system_names().release)); }
Reply plugin_os_exe_extension(Call&) { return json::Value(""); }

// Derives a language tag from LANG: "en_US.UTF-8" is cut at the period to "en_US", then becomes
// "en-US".
Reply plugin_os_locale(Call&) {
    const char* lang = std::getenv("LANG");
    std::string locale = lang ? lang : "";
    // Without a period, find gives npos and substr keeps the whole value.
    locale = locale.substr(0, locale.find('.'));
    std::replace(locale.begin(), locale.end(), '_', '-');
    // The check comes after the cut, so "C.UTF-8" is also answered with null, as are plain "C" and
    // an unset LANG.
    if (locale.empty() || locale == "C") return nullptr;
    return json::Value(locale);
}

Reply plugin_log_log(Call& call) {
    // The page's text is passed as an argument to a fixed format, so braces inside it are printed
    // and not read as placeholders.
    log::info("webview", "{}", string_arg(args_of(call), "message"));
    return nullptr;
}

Reply plugin_process_exit(Call& call) {
    // The page hears the answer before the loop ends.
    call.responder.resolve(nullptr);
    // The code arrives as a JSON number and loses any fraction in the cast: 2.9 becomes 2. A
    // missing or non-numeric code means 0.
    call.app().exit(static_cast<int>(number_arg(args_of(call), "code").value_or(0)));
    // The responder was already resolved above, so this reply only marks the call as answered.
    return Reply::answered();
}

}  // namespace tolvarin::commands
