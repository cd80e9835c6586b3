#pragma once
// The allocator's hold on freed memory. glibc keeps what a large piece of work freed: its mmap
// threshold rises to the largest block freed (so later large buffers come from the arenas and stay
// there), and each thread's arena keeps its free pages. An answer of a few megabytes would then
// leave the process that much larger for good.

#include <cstddef>

namespace tolvarin::memory {

// At start, before other threads: large blocks always map and unmap on their own, the arenas
// give back free memory at their top beyond a fixed size, and threads share a few arenas.
void tune_allocator();

// Hands the free pages of every arena back to the system. Costs a walk of the heap: call it after
// large work (an answer), off the main thread.
void return_free_memory();

}  // namespace tolvarin::memory
