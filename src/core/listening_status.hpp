#pragma once
// What other modules may ask of the listening session: its phase ("idle", "starting",
// "listening", "paused", "stopping") and the running session's conversation. The listening
// module registers its manager under this interface in the managed state; while none is
// registered the phase reads "idle" and no session runs.

#include <optional>
#include <string>

namespace tolvarin {

class ListeningStatus {
public:
    virtual ~ListeningStatus() = default;
    virtual std::string phase() const = 0;
    // The running session's conversation id; none when no session runs.
    virtual std::optional<std::string> listening_conversation_id() const = 0;
};

}  // namespace tolvarin
