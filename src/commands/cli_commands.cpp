// cli_detect, cli_codex_models, llm_prewarm: the local command-line AI tools.

#include "commands/cli_commands.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/cli.hpp"
#include "llm/cli/codex_server.hpp"
#include "llm/cli/text.hpp"
#include "llm/prompt.hpp"
#include "llm/provider.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

namespace tolvarin::commands {
namespace {

// Answers what the local AI command-line tools are and warms one up ahead of a chat. The listing
// joins the shared tool table with the model table below and searches for each executable as it
// goes. The two commands that may wait on a child process take the services they need first, then
// hand a job holding shared pointers to the blocking pool, which answers the call.
struct ToolInfo {
    std::vector<std::string_view> suggested_models;
    bool supports_images;
};

// Rows are matched to llm::cli::kTools by position alone, so a tool added, removed or moved there
// needs the same change here.
const ToolInfo kToolInfo[] = {
    {{"opus", "sonnet", "haiku"}, true},
    {{"gemini-2.5-pro", "gemini-2.5-flash"}, true},
    {{"gpt-5", "gpt-5-codex", "o4-mini"}, true},
    {{"qwen3-coder-plus", "qwen3-coder-flash"}, true},
    {{}, false},
};

}  // namespace

json::Value cli_tool_list(runtime::TimerService& timers) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < llm::cli::kTools.size(); ++i) {
        const auto& tool = llm::cli::kTools[i];
        json::Value models = json::Value::array();
        for (auto model : kToolInfo[i].suggested_models) models.push_back(model);
        auto path = llm::cli::find_tool(i, timers);
        // A tool that was not found is still listed, with a null path.
        list.push_back({{"id", tool.id},
                        {"name", tool.name},
                        {"path", path ? json::Value(llm::cli::lossy_utf8(*path)) : json::Value(nullptr)},
                        {"suggestedModels", std::move(models)},
                        {"supportsImages", kToolInfo[i].supports_images}});
    }
    return list;
}

// Each unmet condition returns silently, since pre-warming is optional. The cheap checks on
// provider and services come before the executable search and the system text, which reads the
// database.
void prewarm_chat_provider(db::Db& db, const settings::Settings& settings, const std::optional<std::string>& prompt_id,
                           const llm::LocalTools& local) {
    auto provider = llm::resolve_provider(settings, std::nullopt);
    if (!provider.ok()) return;
    if (provider.value().kind != settings::ProviderKind::Cli || provider.value().cli_tool != "claude") return;
    if (!local.timers || !local.claude_sessions) return;
    auto executable = llm::cli::find_tool(llm::cli::kClaude, *local.timers);
    if (!executable) return;
    auto system_text = llm::system_prompt(db, settings, prompt_id);
    if (!system_text.ok()) return;
    // The key is made of executable, model and system text.
    local.claude_sessions->prewarm(
        llm::claude_session::ClaudeKey::of(*executable, provider.value().model, std::move(system_text).value()));
}

Reply cli_detect(Call& call) {
    auto rt = TRY(call.runtime());
    return cli_tool_list(rt->timers());
}

Reply cli_codex_models(Call& call) {
    auto rt = TRY(call.runtime());
    return call.answer_from_pool([rt]() -> Reply { return to_reply(llm::codex_server::list_models(rt->timers())); });
}

Reply llm_prewarm(Call& call) {
    // Decoding and lookups happen before the job is queued, so a promptId that is a number is
    // refused here and nothing runs.
    auto prompt_id = TRY(call.args.optional<std::string>("promptId"));
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    auto rt = TRY(call.runtime());
    // Kept alive by the job: the pool goes with the application's services.
    auto pool = call.services().claude_sessions;
    // The pool pointer may be null; prewarm_chat_provider then returns early and the answer is
    // still null.
    return call.answer_from_pool([db, store, rt, pool, prompt_id = std::move(prompt_id)]() -> Reply {
        prewarm_chat_provider(*db, store->get(), prompt_id, llm::LocalTools{&rt->timers(), pool.get()});
        return nullptr;
    });
}

}  // namespace tolvarin::commands
