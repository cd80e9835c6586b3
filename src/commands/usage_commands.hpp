#pragma once
// usage_summary: what the current month has cost so far.

#include "commands/command.hpp"

namespace tolvarin::commands {

// {monthStart, budgetUsd, billedUsd, rows}; the billed sum is the one the budget checks use.
Reply usage_summary(Call& call);

}  // namespace tolvarin::commands
