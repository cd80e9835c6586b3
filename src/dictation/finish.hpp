#pragma once
// Inside the dictation module: the finishing task of a released dictation, and the runtime the
// application manages (the process's own when it manages none).

#include "dictation/dictation.hpp"
#include "runtime/runtime.hpp"

namespace tolvarin::dictation {


// Ends the recording, waits for the text, records the usage, formats, delivers and stores it,
// reporting each step. Blocking: runs on the blocking pool.
void dictation_session(shell::App& app, const DictationEnv& env, std::unique_ptr<DictationSession> session);

// Starts dictation_session on the blocking pool; nothing waits for it.
void spawn_finishing(shell::App& app, std::shared_ptr<const DictationEnv> env, std::unique_ptr<DictationSession> session);

}  // namespace tolvarin::dictation
