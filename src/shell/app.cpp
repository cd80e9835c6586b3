// The application object: its context, services, command handler, windows, pages, events and the
// plugin commands.

#include "shell/app.hpp"

#include "core/json_write.hpp"
#include "core/log.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

namespace tolvarin::shell {
namespace {

constexpr const char* kTarget = "tolvarin_lib::shell";

std::string string_arg(const json::Value& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_arg(const json::Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// "plugin:window|set_size" -> {"window", "set_size"}
std::pair<std::string, std::string> split_plugin_command(const std::string& name) {
    std::string rest = name.substr(std::string_view("plugin:").size());
    auto bar = rest.find('|');
    if (bar == std::string::npos) return {rest, {}};
    return {rest.substr(0, bar), rest.substr(bar + 1)};
}

// A size or position argument: {"value": {"width": w, "height": h}} or {"width": w, "height": h}.
std::optional<std::pair<double, double>> pair_arg(const json::Value& args, const char* a, const char* b) {
    const json::Value* source = &args;
    if (args.is_object() && args.contains("value") && args["value"].is_object()) source = &args["value"];
    auto first = number_arg(*source, a);
    auto second = number_arg(*source, b);
    if (!first || !second) return std::nullopt;
    return std::make_pair(*first, *second);
}

}  // namespace

App::App(AppContext context, std::shared_ptr<Platform> platform)
    : context_(std::move(context)), platform_(std::move(platform)) {
    services_.events = this;
}

void App::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void App::dispatch(Invoke invoke, bool local_page) {
    invoke.request.app = this;
    const std::string& name = invoke.request.command;
    if (name.starts_with("plugin:")) {
        auto allowed = context_.permissions.check(name, invoke.request.window, local_page);
        if (!allowed.ok()) {
            invoke.responder.reject(json::Value(allowed.error().display()));
            return;
        }
        dispatch_plugin(invoke);
        return;
    }
    if (!local_page) {
        invoke.responder.reject(json::Value("Command " + name + " not allowed by ACL"));
        return;
    }
    if (!handler_ || !handler_(invoke)) invoke.responder.reject_unknown_command(name);
}

void App::dispatch_plugin(Invoke& invoke) {
    auto& request = invoke.request;
    auto& responder = invoke.responder;
    const json::Value& args = request.args;
    auto [plugin, command] = split_plugin_command(request.command);

    auto target_window = [&]() -> std::shared_ptr<Window> {
        std::string label = string_arg(args, "label");
        return window(label.empty() ? request.window : label);
    };

    if (plugin == "event") {
        std::string event = string_arg(args, "event");
        if (event.empty()) return responder.reject(json::Value("event name missing"));
        if (command == "emit") {
            emit(event, args.value("payload", json::Value()));
            return responder.resolve(nullptr);
        }
        if (command == "emit_to") {
            std::string target = string_arg(args, "target");
            if (target.empty() && args.contains("target") && args["target"].is_object()) {
                target = string_arg(args["target"], "label");
            }
            emit_to(target, event, args.value("payload", json::Value()));
            return responder.resolve(nullptr);
        }
        if (command == "listen" || command == "unlisten") {
            auto page = request.page.lock();
            std::uint64_t id = 0;
            if (command == "listen") {
                std::lock_guard lock(mutex_);
                id = next_listener_id_++;
            } else {
                id = args.value("eventId", std::uint64_t{0});
            }
            if (page) {
                if (command == "listen") page->listen(event, id);
                else page->unlisten(event, id);
            }
            return command == "listen" ? responder.resolve(id) : responder.resolve(nullptr);
        }
    } else if (plugin == "app") {
        if (command == "version" || command == "shell_version") return responder.resolve(context_.version);
        if (command == "name") return responder.resolve(context_.product_name);
        if (command == "identifier") return responder.resolve(context_.identifier);
        if (command == "supports_multiple_windows") return responder.resolve(true);
    } else if (plugin == "opener") {
        if (command == "open_url") {
            std::string url = string_arg(args, "url");
            if (!context_.permissions.url_allowed(url)) {
                return responder.reject(json::Value("Not allowed to open url " + url));
            }
            auto opened = platform_->open_url(url);
            return opened.ok() ? responder.resolve(nullptr) : responder.reject(json::Value(opened.error().display()));
        }
        if (command == "reveal_item_in_dir") {
            std::string path = string_arg(args, "path");
            if (path.empty()) return responder.reject(json::Value("path missing"));
            auto shown = platform_->reveal_item_in_dir(path);
            return shown.ok() ? responder.resolve(nullptr) : responder.reject(json::Value(shown.error().display()));
        }
    } else if (plugin == "window") {
        auto w = target_window();
        if (!w) return responder.reject(json::Value("window not found"));
        if (command == "start_dragging") return w->start_dragging(), responder.resolve(nullptr);
        if (command == "internal_toggle_maximize") return w->toggle_maximize(), responder.resolve(nullptr);
        if (command == "show") return w->show(), responder.resolve(nullptr);
        if (command == "hide") return w->hide(), responder.resolve(nullptr);
        if (command == "set_focus") return w->set_focus(), responder.resolve(nullptr);
        if (command == "is_visible") return responder.resolve(w->is_visible());
        if (command == "title") return responder.resolve(w->label());
        if (command == "inner_size" || command == "outer_size") {
            auto [width, height] = w->size();
            return responder.resolve({{"width", width}, {"height", height}});
        }
        if (command == "inner_position" || command == "outer_position") {
            auto [x, y] = w->position();
            return responder.resolve({{"x", x}, {"y", y}});
        }
        if (command == "set_size" || command == "set_position") {
            bool size = command == "set_size";
            auto value = size ? pair_arg(args, "width", "height") : pair_arg(args, "x", "y");
            if (!value) return responder.reject(json::Value("invalid " + command + " arguments"));
            if (size) w->set_size(value->first, value->second);
            else w->set_position(value->first, value->second);
            return responder.resolve(nullptr);
        }
    } else if (plugin == "os") {
        struct utsname uts {};
        uname(&uts);
        if (command == "platform" || command == "os_type") return responder.resolve("linux");
        if (command == "family") return responder.resolve("unix");
        if (command == "arch") return responder.resolve(std::string(uts.machine));
        if (command == "version") return responder.resolve(std::string(uts.release));
        if (command == "exe_extension") return responder.resolve("");
        if (command == "locale") {
            const char* lang = std::getenv("LANG");
            std::string locale = lang ? lang : "";
            locale = locale.substr(0, locale.find('.'));
            std::replace(locale.begin(), locale.end(), '_', '-');
            return locale.empty() || locale == "C" ? responder.resolve(nullptr) : responder.resolve(locale);
        }
    } else if (plugin == "log" && command == "log") {
        log::info("webview", "{}", string_arg(args, "message"));
        return responder.resolve(nullptr);
    } else if (plugin == "process" && command == "exit") {
        responder.resolve(nullptr);
        exit(static_cast<int>(number_arg(args, "code").value_or(0)));
        return;
    }
    responder.reject(json::Value("Command " + request.command + " is not available on this system"));
}

void App::emit(const std::string& event, const json::Value& payload) {
    std::vector<std::shared_ptr<Page>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : pages_) {
            if (auto page = weak.lock()) targets.push_back(std::move(page));
        }
    }
    push_to(targets, event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
    std::vector<std::shared_ptr<Page>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : pages_) {
            auto page = weak.lock();
            if (page && page->window_label() == label) targets.push_back(std::move(page));
        }
    }
    push_to(targets, event, payload);
}

// The message is written once, when the first page wants it, and shared by all.
void App::push_to(const std::vector<std::shared_ptr<Page>>& targets, const std::string& event,
                  const json::Value& payload) {
    PushMessage message;
    for (const auto& page : targets) {
        if (!page->wants(event)) continue;
        if (!message) {
            std::string text = "{\"event\":";
            json::append_string(text, event);
            text += ",\"payload\":";
            json::append_compact(text, payload);
            text += '}';
            if (text.size() > kMaxEventBytes) {
                log::warn(kTarget, "refused the event {}: {} bytes is more than a page takes at once", event,
                          text.size());
                return;
            }
            message = std::make_shared<const std::string>(std::move(text));
        }
        page->push_message(event, payload, message);
    }
}

Result<std::shared_ptr<Window>> App::create_window(const WindowDecl& decl) {
    if (window(decl.label)) return AppError::shell("a window labelled " + decl.label + " already exists");
    auto created = TRY(platform_->create_window(*this, decl));
    std::lock_guard lock(mutex_);
    windows_.push_back(created);
    return created;
}

std::shared_ptr<Window> App::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label() == label) return w;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

void App::forget_window(const std::string& label) {
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::stable_partition(windows_.begin(), windows_.end(),
                                        [&](const auto& w) { return w->label() != label; });
        gone.assign(std::make_move_iterator(it), std::make_move_iterator(windows_.end()));
        windows_.erase(it, windows_.end());
    }
    // Destroyed outside the lock: a window's teardown unregisters its page from the app.
    gone.clear();
}

Status App::create_declared_windows() {
    for (const auto& decl : context_.windows) TRY(create_window(decl));
    return {};
}

void App::add_page(std::shared_ptr<Page> page) {
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [](const auto& weak) { return weak.expired(); });
    pages_.push_back(std::move(page));
}

void App::remove_page(const Page* page) {
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [&](const auto& weak) {
        auto locked = weak.lock();
        return !locked || locked.get() == page;
    });
}

void App::exit(int code) {
    log::info(kTarget, "exit requested with code {}", code);
    platform_->exit(code);
}

}  // namespace tolvarin::shell
