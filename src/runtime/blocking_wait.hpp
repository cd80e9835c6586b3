#pragma once
// A blocking job that is about to wait a long while on someone outside the program (a reader
// that takes nothing of what it was sent) gives its place in the blocking pool to the jobs queued
// behind it for as long as it waits: the pool may start another thread, so the wait holds up none
// of them. Threads beyond the pool's maximum end once they find nothing queued.
//
//   { runtime::BlockingWait aside; condition.wait(lock, ready); }
//
// Outside a blocking pool's thread it does nothing, and so does one inside another: a job gives
// its place once.

namespace tolvarin::runtime {

class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    void* pool_ = nullptr;
};

}  // namespace tolvarin::runtime
