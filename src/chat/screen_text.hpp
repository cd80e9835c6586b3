#pragma once
// Text recognised on the user's screen, as the chat context reads it.
//
// The screen task stores what it recognised with store() and clears it when no session runs; an
// answer given while listening adds it to the model's context only while it is less than a minute
// old.

#include "core/clock.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tolvarin::llm::engine {

// Where an answer gets the current screen text from.
class ScreenTextSource {
public:
    virtual ~ScreenTextSource() = default;
    // The context block of the recent screen text, or none.
    virtual std::optional<std::string> recent_text_block() const = 0;
};

inline constexpr std::size_t kScreenTextChars = 4000;
inline constexpr std::int64_t kScreenTextFreshSeconds = 59;

// The latest recognised text and when it was stored, behind one mutex.
class ScreenContext final : public ScreenTextSource {
public:
    explicit ScreenContext(const Clock& clock = Clock::system()) : clock_(clock) {}

    void store(std::string text);
    // Back to none (no session, or the setting went off): the old text is released.
    void clear();
    // Fresh (stored at most 59 whole seconds ago, or "in the future"), not blank: the header
    // line and the first 4,000 characters of the stored text.
    std::optional<std::string> recent_text_block() const override;

private:
    struct Captured {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<Captured> captured_;
};

}  // namespace tolvarin::llm::engine
