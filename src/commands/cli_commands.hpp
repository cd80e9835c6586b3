#pragma once
// cli_detect, cli_codex_models, llm_prewarm: the local command-line AI tools.

#include "commands/command.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <optional>
#include <string>

namespace tolvarin::commands {

// The five tools in table order with where each was found (searched again on every call).
json::Value cli_tool_list(runtime::TimerService& timers);
// Starts a warm Claude Code process for the chat provider and the prompt's system text, when
// the chat provider is Claude Code; does nothing otherwise.
void prewarm_chat_provider(db::Db& db, const settings::Settings& settings, const std::optional<std::string>& prompt_id,
                           const llm::LocalTools& local);

Reply cli_detect(Call& call);
// The models of OpenAI Codex's app server (on the blocking pool: it runs a child).
Reply cli_codex_models(Call& call);
// Null in every case; the pre-warming runs on the blocking pool.
Reply llm_prewarm(Call& call);

}  // namespace tolvarin::commands
