// Tuning glibc's allocator and handing freed memory back to the system.

#include "core/memory.hpp"

#include <malloc.h>

namespace tolvarin::memory {

void tune_allocator() {
    // Fixed values turn off glibc's dynamic thresholds.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

void return_free_memory() { malloc_trim(0); }

}  // namespace tolvarin::memory
