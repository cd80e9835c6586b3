#pragma once
// What the screen task asks of the listening session. The listening module registers its
// implementation in the managed state; until one is registered no session is running.

#include <optional>
#include <string>

namespace tolvarin::screen {

class ListenStatusSource {
public:
    virtual ~ListenStatusSource() = default;
    // The running session's conversation id; none when no session runs.
    virtual std::optional<std::string> listening_conversation_id() const = 0;
};

}  // namespace tolvarin::screen
