// The answers streaming now, by request id, so that chat_cancel can stop one.

#include "chat/active_streams.hpp"

namespace tolvarin::llm {

// Keeps one cancel handle per request id under a single mutex, so that one thread can stop an
// answer another is producing. chat_send registers a handle, passes it to the provider call and
// removes it when the call ends.
CancelHandle ActiveStreams::register_stream(const std::string& request_id) {
    CancelHandle handle;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(request_id, handle);
    return handle;
}

void ActiveStreams::remove(const std::string& request_id, const CancelHandle& handle) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(request_id);
    if (it != entries_.end() && it->second == handle) entries_.erase(it);
}

bool ActiveStreams::cancel(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(request_id));
    if (it == entries_.end()) return false;
    it->second.cancel();
    return true;
}

// Entries stay in the map until their own calls remove them, so the count includes answers
// cancelled earlier but not yet finished.
std::size_t ActiveStreams::cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, handle] : entries_) handle.cancel();
    return entries_.size();
}

std::size_t ActiveStreams::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tolvarin::llm
