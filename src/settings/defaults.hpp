#pragma once
// Fixed tables of the settings document beside the defaults of settings.hpp.

#include "settings/settings.hpp"

#include <array>
#include <string_view>

namespace tolvarin::settings {

// A former default instruction of a built-in quick action, replaced at load by the current one.
struct SupersededInstruction {
    std::string_view prompt_id;
    std::string_view action_id;
    std::string_view instruction;
};
const std::array<SupersededInstruction, 2>& superseded_instructions();

}  // namespace tolvarin::settings
