// Tuning glibc's allocator and handing freed memory back to the system.

#include "core/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace tolvarin::memory {

void tune_allocator() {
    // Fixed values turn off glibc's dynamic thresholds. Blocks from 128 KiB up (an answer's text as
    // it grows, the pieces of a stream, a large message) are mapped on their own and go back to the
    // system when freed: many answers at once otherwise leave tens of megabytes free but resident
    // between the small blocks of the arenas.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    // glibc gives each new thread its own arena, up to eight per core, and each keeps up to the trim
    // threshold free at its top: with the blocking pool's 64 threads that is hundreds of megabytes
    // kept after a burst of answers. The pool's threads mostly wait on the network, so a few
    // shared arenas cost them little.
    mallopt(M_ARENA_MAX, 4);
}

void return_free_memory() {
    // glibc marks its allocator ready before it has set it up, so two first calls at once can walk
    // bins not made yet. The first call comes here only where no allocation reached glibc before
    // (a sanitizer build, whose allocator is its own), and there answers end side by side.
    static std::once_flag ready;
    std::call_once(ready, [] { malloc_trim(0); });
    malloc_trim(0);
}

}  // namespace tolvarin::memory
