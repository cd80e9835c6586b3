// crash_pending, crash_send, crash_dismiss: the report left by the last crash, offered once.

#include "commands/crash_commands.hpp"

#include "core/paths.hpp"
#include "crash/reports.hpp"
#include "settings/settings_store.hpp"

namespace tolvarin::commands {
namespace {

// The context set up at start, or one made now when start-up could not make it then.
Result<std::shared_ptr<crash::CrashContext>> crash_context(Call& call) {
    // A context built below is returned but not stored in the services, so while the start-up one
    // is absent each crash command builds its own.
    if (auto context = call.services().crash) return context;
    auto data_dir = TRY(paths::app_data_dir());
    auto context = TRY(crash::CrashContext::for_data_dir(data_dir, call.app().context().version));
    return std::make_shared<crash::CrashContext>(std::move(context));
}

// Keeps three outcomes apart for the page: a failed collection is an error, no report is null, and
// a report is its JSON.
Reply report_reply(const Result<std::optional<crash::CrashReport>>& collected) {
    if (!collected.ok()) return collected.error();
    if (!collected.value()) return nullptr;
    return collected.value()->to_json();
}

}  // namespace

Reply crash_pending(Call& call) {
    auto context = crash_context(call);
    if (!context.ok()) return std::move(context).error();
    return report_reply(crash::collect_crash_report(**context));
}

Reply crash_send(Call& call) {
    auto store = TRY(call.settings());
    auto context = crash_context(call);
    if (!context.ok()) return std::move(context).error();
    // The settings are copied before the job is queued, so a change made while it waits does not
    // affect this upload. Holding the context by shared pointer keeps it alive until the job ends.
    return call.answer_from_pool([context = std::move(context).value(), settings = store->get()]() -> Reply {
        // The report is collected afresh instead of being passed in by the page; if none is
        // pending by now, the answer is null and nothing is uploaded.
        auto collected = crash::collect_crash_report(*context);
        if (!collected.ok()) return std::move(collected).error();
        if (!collected.value()) return nullptr;
        return to_reply(crash::upload_crash_report(*context, settings, *collected.value()));
    });
}

Reply crash_dismiss(Call& call) {
    auto context = crash_context(call);
    if (!context.ok()) return std::move(context).error();
    return to_reply(crash::clear_pending_report(**context));
}

}  // namespace tolvarin::commands
