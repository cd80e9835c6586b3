// Values of older documents brought up to date at every load, in memory only; the next successful
// patch writes them.

#include "settings/defaults.hpp"
#include "settings/settings.hpp"

#include <algorithm>

namespace tolvarin::settings {
namespace {

const QuickActionConfig* find_action(const std::vector<QuickActionConfig>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const QuickActionConfig& a) { return a.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// A stored action that still holds a former default instruction gets the current one.
void replace_superseded_instructions(ListenSettings& listen, const QuickActionLists& defaults) {
    for (const auto& record : superseded_instructions()) {
        auto default_list = defaults.find(std::string(record.prompt_id));
        if (default_list == defaults.end()) continue;
        const QuickActionConfig* current = find_action(default_list->second, record.action_id);
        if (!current) continue;
        auto stored = listen.quick_actions_by_prompt.find(std::string(record.prompt_id));
        if (stored == listen.quick_actions_by_prompt.end()) continue;
        for (auto& action : stored->second) {
            if (action.id == record.action_id && action.instruction == record.instruction) {
                action.instruction = current->instruction;
            }
        }
    }
}

// The microphone is captured only when the user chose it.
void require_mic_opt_in(SttSettings& stt) {
    if (!stt.mic_opt_in) stt.capture_mic = false;
}

// The interview profile's "detail" action is offered once; the marker stays even when nothing is added.
void offer_detail_action(ListenSettings& listen, const QuickActionLists& defaults) {
    constexpr std::string_view kPrompt = "builtin-interview";
    constexpr std::string_view kAction = "detail";
    const std::string marker = std::string(kPrompt) + "/" + std::string(kAction);
    auto& offered = listen.offered_actions;
    if (std::find(offered.begin(), offered.end(), marker) != offered.end()) return;
    offered.push_back(marker);

    auto default_list = defaults.find(std::string(kPrompt));
    auto stored = listen.quick_actions_by_prompt.find(std::string(kPrompt));
    if (default_list == defaults.end() || stored == listen.quick_actions_by_prompt.end()) return;
    const auto& def = default_list->second;
    auto detail = std::find_if(def.begin(), def.end(), [&](const QuickActionConfig& a) { return a.id == kAction; });
    if (detail == def.end()) return;
    auto& list = stored->second;
    if (find_action(list, kAction)) return;

    auto position = list.end();
    if (detail != def.begin()) {
        const std::string& before = std::prev(detail)->id;
        auto anchor = std::find_if(list.begin(), list.end(), [&](const QuickActionConfig& a) { return a.id == before; });
        if (anchor != list.end()) position = std::next(anchor);
    }
    list.insert(position, *detail);
}

}  // namespace

void apply_load_upgrades(Settings& settings) {
    const QuickActionLists defaults = default_actions_by_prompt();
    replace_superseded_instructions(settings.listen, defaults);
    require_mic_opt_in(settings.stt);
    offer_detail_action(settings.listen, defaults);
}

}  // namespace tolvarin::settings
