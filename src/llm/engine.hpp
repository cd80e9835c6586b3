#pragma once
// One-shot answers for work that is not a chat (dictation formatting, meeting notes, transcript
// clean-up): the fast provider, within the month's budget, recorded in the usage table.

#include "core/error.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "keychain/keychain.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::llm::engine {

inline constexpr const char* kLogTarget = "tolvarin_lib::llm::engine";

// Keeps the model named by the provider; the text is not streamed anywhere.
class CompleteSink final : public AnswerSink {
public:
    void on_delta(std::string_view) override {}
    void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) override;
    const std::optional<std::string>& model() const { return model_; }

private:
    std::optional<std::string> model_;
};

// The request mode of a usage category.
std::string_view mode_of(db::UsageCategory category);

// A whole one-shot answer and the model the provider reported (none when it named none).
struct Completion {
    std::string text;
    std::optional<std::string> model;
};

// Blocks the calling thread for the whole request (run it on the blocking pool). The month
// start is read from the database's clock; the provider's key from `keys`.
Result<Completion> complete(const settings::Settings& settings, db::Db& db, const std::optional<std::string>& context,
                             std::string_view system_text, std::string_view user_text, std::uint32_t token_limit,
                             bool skip_prewarm, db::UsageCategory category, const keychain::Keychain& keys,
                             const LocalTools& local);

// The title of a new conversation: its first words, at most 60 characters and an ellipsis.
std::string conversation_title(std::string_view text);

}  // namespace tolvarin::llm::engine
