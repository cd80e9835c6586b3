#pragma once
// Inside the dictation module: the finishing task of a released dictation, and the pill's show.

#include "dictation/dictation.hpp"
#include "runtime/runtime.hpp"

namespace tolvarin::dictation {


// Ends the recording, waits for the text, records the usage, formats, delivers and stores it,
// reporting each step. Blocking: runs on the blocking pool.
void dictation_session(DictationManager& manager, std::unique_ptr<DictationSession> session);

// Starts dictation_session on the blocking pool; nothing waits for it.
void spawn_finishing(std::shared_ptr<DictationManager> manager, std::unique_ptr<DictationSession> session);

// Shows the pill of a pressed dictation, when the manager has one.
void show_pill(DictationManager& manager, std::optional<std::pair<double, double>> at = std::nullopt);

}  // namespace tolvarin::dictation
