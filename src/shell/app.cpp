// The application object: its context, services, command handler, windows, pages, events and the
// plugin commands.

#include "shell/app.hpp"

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/thread_role.hpp"

#include <algorithm>

namespace tolvarin::shell {
namespace {

// Routes calls from pages to the application's handler, and events from the application to its
// pages. dispatch settles whether a call is allowed before handler_ sees it, so the handler has to
// be set before the first call. The emit methods collect the live pages under mutex_ and push to
// them after releasing it, sharing one written message. windows_ owns its windows while pages_
// holds weak references, so a page must be kept alive elsewhere. mutex_ is not recursive: platform
// calls and window teardown, which can come back into the App, run outside it.
constexpr const char* kTarget = "tolvarin_lib::shell";

}  // namespace

App::App(AppContext context, std::shared_ptr<Platform> platform)
    : context_(std::move(context)), platform_(std::move(platform)) {
    // The services keep a raw pointer to this App as their event sink, so the object must stay at
    // its address and outlive their use of it.
    services_.events = this;
}

void App::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void App::dispatch(Invoke invoke, bool local_page) {
    // Set before the handler runs, so that a command can reach the App through its request.
    invoke.request.app = this;
    const std::string& name = invoke.request.command;
    if (name.starts_with("plugin:")) {
        auto allowed = context_.permissions.check(name, invoke.request.window, local_page);
        if (!allowed.ok()) {
            invoke.responder.reject(json::Value(allowed.error().display()));
            return;
        }
        // The plugin commands are rows of the application's command table.
        if (!handler_ || !handler_(invoke)) {
            // A false from the handler means it did not take the command, so the call has to be
            // answered here.
            invoke.responder.reject(json::Value("Command " + name + " is not available on this system"));
        }
        return;
    }
    if (!local_page) {
        invoke.responder.reject(json::Value("Command " + name + " not allowed by ACL"));
        return;
    }
    if (!handler_ || !handler_(invoke)) invoke.responder.reject_unknown_command(name);
}

std::uint64_t App::next_listener_id() {
    // One counter serves all pages, so two pages do not get the same id; the lock is needed
    // because calls may come from different threads.
    std::lock_guard lock(mutex_);
    return next_listener_id_++;
}

// A null label selects every live page. The shared pointers returned keep the pages alive while
// the caller pushes to them without the lock.
std::vector<std::shared_ptr<Page>> App::pages_labelled(const std::string* label) const {
    std::vector<std::shared_ptr<Page>> targets;
    std::lock_guard lock(mutex_);
    for (auto& weak : pages_) {
        auto page = weak.lock();
        if (page && (!label || page->window_label() == *label)) targets.push_back(std::move(page));
    }
    return targets;
}

void App::emit(const std::string& event, const json::Value& payload) {
    push_to(pages_labelled(nullptr), event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
    push_to(pages_labelled(&label), event, payload);
}

namespace {

// {"event":…,"payload":…} with the payload appended by `payload`; null when too large for a page.
template <typename AppendPayload>
PushMessage event_message(const std::string& event, AppendPayload&& payload) {
    std::string text = "{\"event\":";
    json::append_string(text, event);
    text += ",\"payload\":";
    payload(text);
    text += '}';
    // The limit covers the whole text, wrapper included: for an event named "tick" the wrapper
    // takes 27 bytes, which leaves 16'777'189 of the 16'777'216 for the payload.
    if (text.size() > kMaxEventBytes) {
        log::warn(kTarget, "refused the event {}: {} bytes is more than a page takes at once", event, text.size());
        return nullptr;
    }
    // Built by appending, a large event can hold up to twice its size until every page has taken
    // it; pages that read slowly keep it a while.
    if (text.capacity() - text.size() > 4096) text.shrink_to_fit();
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

// The message is written once, when the first page wants it, and shared by all.
void App::push_to(const std::vector<std::shared_ptr<Page>>& targets, const std::string& event,
                  const json::Value& payload) {
    PushMessage message;
    for (const auto& page : targets) {
        if (!page->wants(event)) continue;
        // A null message after writing means the event was refused for its size. Returning at once
        // avoids writing and refusing it again for each further page.
        if (!message && !(message = event_message(event, [&](std::string& text) { json::append_compact(text, payload); })))
            return;
        page->push_message(event, payload, message);
    }
}

void App::emit_text_to(const std::string& label, const std::string& event, std::string_view payload) {
    PushMessage message;
    std::optional<json::Value> tree;
    for (const auto& page : pages_labelled(&label)) {
        if (!page->wants(event)) continue;
        // The payload is copied in unchecked, so the caller must pass valid JSON text.
        if (!message && !(message = event_message(event, [&](std::string& text) { text += payload; }))) return;
        if (page->takes_text()) {
            page->push_message(event, json::Value(), message);
            continue;
        }
        // Parsed at most once, and only when a page needs the tree. Text that does not parse ends
        // the delivery, but pages earlier in the list that take text have already been given the
        // message.
        if (!tree) {
            auto parsed = json::parse(payload);
            if (!parsed.ok()) {
                log::error(kTarget, "the event {} is not JSON: {}", event, parsed.error().display());
                return;
            }
            tree = std::move(parsed).value();
        }
        page->push_message(event, *tree, message);
    }
}

Result<std::shared_ptr<Window>> App::create_window(const WindowDecl& decl) {
    if (window(decl.label)) return AppError::shell("a window labelled " + decl.label + " already exists");
    // Called without the lock, since a new window may register its page through add_page. Staying
    // on the main thread is what keeps a second window with this label from slipping in between
    // the check and the push_back.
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
    // A copy, so the caller can go through the windows while forget_window changes the list.
    return windows_;
}

void App::forget_window(const std::string& label) {
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard lock(mutex_);
        // Windows that stay keep their order and the others move to the end: forgetting "b" in a,
        // b, c gives a, c, then b from it onwards.
        auto it = std::stable_partition(windows_.begin(), windows_.end(),
                                        [&](const auto& w) { return w->label() != label; });
        gone.assign(std::make_move_iterator(it), std::make_move_iterator(windows_.end()));
        windows_.erase(it, windows_.end());
    }
    // Destroyed outside the lock: a window's teardown unregisters its page from the app.
    gone.clear();
}

Status App::create_declared_windows() {
    // The first failure ends the loop and is returned; windows created before it stay open.
    for (const auto& decl : context_.windows) TRY(create_window(decl));
    return {};
}

void App::add_page(std::shared_ptr<Page> page) {
    std::lock_guard lock(mutex_);
    // Entries of destroyed pages are cleared out here, so the list does not grow as pages come and
    // go.
    std::erase_if(pages_, [](const auto& weak) { return weak.expired(); });
    pages_.push_back(std::move(page));
}

void App::remove_page(const Page* page) {
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [&](const auto& weak) {
        auto locked = weak.lock();
        // A page calling this from its own destructor can no longer be locked, so its entry is
        // matched as expired rather than by address.
        return !locked || locked.get() == page;
    });
}

void App::exit(int code) {
    log::info(kTarget, "exit requested with code {}", code);
    // Windows and pages are not closed here; ending the event loop is left to the platform.
    platform_->exit(code);
}

}  // namespace tolvarin::shell
