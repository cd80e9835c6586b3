// Text recognised on the user's screen, as the chat context reads it.

#include "chat/screen_text.hpp"

#include "core/unicode.hpp"

namespace tolvarin::llm::engine {

void ScreenContext::store(std::string text) {
    // Read before the lock is taken, so time spent waiting for the mutex does not make the text
    // look newer.
    auto at = clock_.monotonic();
    std::lock_guard lock(mutex_);
    captured_ = Captured{std::move(text), at};
}

void ScreenContext::clear() {
    // Declared outside the locked block so that the old text is freed after the mutex is released.
    std::optional<Captured> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(captured_);
    }
}

std::optional<std::string> ScreenContext::recent_text_block() const {
    std::lock_guard lock(mutex_);
    if (!captured_) return std::nullopt;
    const auto now = clock_.monotonic();
    // Subtracts only when the stored time is not ahead of `now`; a later one counts as fresh.
    if (captured_->at <= now) {
        // The cast drops fractions: 59.9 s counts as 59 and passes, 60.0 s is refused.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - captured_->at).count();
        if (elapsed > kScreenTextFreshSeconds) return std::nullopt;
    }
    if (unicode::is_blank(captured_->text)) return std::nullopt;
    return "Text on the user's screen right now (recognized automatically, may contain errors):\n" +
           unicode::prefix(captured_->text, kScreenTextChars);
}

}  // namespace tolvarin::llm::engine
