#pragma once
// The answers streaming right now, by the caller's request id, so that chat_cancel can stop one.

#include "llm/llm.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvarin::llm {

class ActiveStreams {
public:
    // A fresh handle under `request_id`; an entry already there is replaced (its call keeps its
    // own handle, which nothing can reach any more).
    CancelHandle register_stream(const std::string& request_id);

    // Drops the entry of `request_id` only while it still holds `handle`: a later call that
    // reused the id keeps its entry, and stays cancellable.
    void remove(const std::string& request_id, const CancelHandle& handle);

    // Cancels the running answer; false when no entry has that id.
    bool cancel(std::string_view request_id);
    // Cancels every running answer (the application is quitting); answers how many.
    std::size_t cancel_all();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CancelHandle> entries_;
};

}  // namespace tolvarin::llm
