#pragma once
// The largest value of each kind the program stores. No real use comes near them; they keep a
// hostile or broken caller from filling the database, the keyring or the settings file. A value
// over its limit is refused whole with the kind's own sentence (the UI translates it), and
// nothing of it is stored.

#include "core/error.hpp"

#include <cstddef>
#include <string_view>

namespace tolvarin::limits {

inline constexpr std::size_t kTranscriptLineBytes = 256 * 1024;
inline constexpr std::size_t kSecretBytes = 64 * 1024;
inline constexpr std::size_t kPromptNameBytes = 4 * 1024;
inline constexpr std::size_t kPromptBytes = 1024 * 1024;
inline constexpr std::size_t kSettingValueBytes = 64 * 1024;
inline constexpr std::size_t kSettingsBytes = 1024 * 1024;
inline constexpr std::size_t kNotesBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTitleBytes = 4 * 1024;
inline constexpr std::size_t kQuestionBytes = 1024 * 1024;
// As much as a streamed answer may grow to (the model streams stop there too).
inline constexpr std::size_t kAnswerBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLibraryTextBytes = 8 * 1024 * 1024;

inline constexpr const char* kTranscriptLineTooLong = "The transcript line is too long to store (over 256 KB).";
inline constexpr const char* kSecretTooLong = "The key is too long to store (over 64 KB).";
inline constexpr const char* kPromptNameTooLong = "The prompt's name is too long to store (over 4 KB).";
inline constexpr const char* kPromptTooLong = "The prompt is too long to store (over 1 MB).";
inline constexpr const char* kSettingValueTooLong = "A setting is too long to store (over 64 KB).";
inline constexpr const char* kSettingsTooLarge = "The settings are too large to store (over 1 MB).";
inline constexpr const char* kNotesTooLong = "The notes are too long to store (over 4 MB).";
inline constexpr const char* kTitleTooLong = "The title is too long to store (over 4 KB).";
inline constexpr const char* kQuestionTooLong = "The question is too long to send (over 1 MB).";
inline constexpr const char* kAnswerTooLong = "The answer is too long to store (over 4 MB).";

// Nothing when `value` fits in `limit` bytes; otherwise the kind's sentence.
inline Status check(std::string_view value, std::size_t limit, const char* too_long) {
    if (value.size() > limit) return AppError::message(too_long);
    return {};
}

}  // namespace tolvarin::limits
