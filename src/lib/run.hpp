#pragma once

namespace tolvarin::lib {
// The process entry: starts the application and runs until it exits.
int run(int argc, char** argv);
}  // namespace tolvarin::lib
