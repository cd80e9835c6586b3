// Giving freed memory back from several threads at once.

#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tolvarin {
namespace {

// Answers that end side by side give memory back at once; in a process whose allocations never
// reached glibc's allocator (a sanitizer build) those are its first calls. Each child process starts
// from that state, so every round is a first call.
TEST(Memory, FirstReturnsFromManyThreadsAtOnceAreSafe) {
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    memory::return_free_memory();
                });
            go = true;
            for (auto& thread : threads) thread.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
}

}  // namespace
}  // namespace tolvarin
