#pragma once
// The "native" kind of crash report: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// writes a "tolvarin-….ips" report into our reports folder, shaped as collect_crash_report reads
// it, then the previous action is restored and the signal raised again.
//
// The handler runs on a per-thread alternate stack (so a stack overflow is caught) and makes only
// async-signal-safe calls: the report is formatted into a preallocated buffer and written with
// open/write/close; the module table that names each frame's image is made at installation.

#include <filesystem>

namespace tolvarin::crash {

// Installs the handler for the process and arms the calling thread (once per process; a second
// call only refreshes the module table). Threads the runtime starts afterwards are armed too.
void install_native_handler(const std::filesystem::path& reports_dir);

// Gives the calling thread its own alternate signal stack, unless it has one already.
void arm_thread();

}  // namespace tolvarin::crash
