// The dictation states as the pages read them, the style prompts and the model reply's clean-up.
#include "core/unicode.hpp"
#include "dictation/dictation.hpp"

namespace tolvarin::dictation {

namespace {

constexpr const char* kCleanPrompt =
    "Clean up dictated text: add punctuation and capital letters, remove filler words, stutters and false starts, "
    "turn a spoken enumeration into a list, write numbers, dates and units the usual way.";
constexpr const char* kEmailPrompt =
    "Turn dictated text into the body of a short, polite, professional email: clear sentences, paragraphs where "
    "the topic changes, filler words removed.";
constexpr const char* kCodePrompt =
    "Clean up dictated text for a developer: punctuation added, filler removed. Keep identifiers, file names, "
    "commands, flags and code exactly; wrap them in backticks; spoken symbols such as \"dash dash\" or \"dot\" "
    "become the characters when they are clearly part of code.";
// Joined after the chosen style's prompt by style_system_text, so Clean, Email and Code all carry
// the same limits; a rule changed here changes all three.
constexpr const char* kRules =
    "Rules: keep the language of the dictation. Keep the speaker's wording, terms, names and numbers; never add "
    "facts, greetings or sign-offs that were not said. If a word looks misrecognised, keep it rather than guess. "
    "Output only the resulting text, with no quotes, preamble or explanation.";

// substr clamps its count, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: for a shorter text the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

DictationState DictationState::recording(float level, std::uint64_t elapsed_ms) {
    DictationState s;
    s.phase = Phase::Recording;
    s.level = level;
    s.elapsed_ms = elapsed_ms;
    return s;
}
// Sets no phase, so it depends on Processing being the default in DictationState.
DictationState DictationState::processing() { return DictationState{}; }
DictationState DictationState::done(std::string text, bool pasted) {
    DictationState s;
    s.phase = Phase::Done;
    s.text = std::move(text);
    s.pasted = pasted;
    return s;
}
// The reason also decides how long the pill stays: hide_delay gives 2500 ms with one and 0 ms
// without, as for a press released too early.
DictationState DictationState::cancelled(std::optional<std::string> reason) {
    DictationState s;
    s.phase = Phase::Cancelled;
    s.reason = std::move(reason);
    return s;
}
DictationState DictationState::error(std::string message) {
    DictationState s;
    s.phase = Phase::Error;
    // The message shares the field that done uses for the dictated text; to_json tells them apart
    // by phase and sends this one as "message".
    s.text = std::move(message);
    return s;
}

// Writes only the fields of the current phase, so a reader has to look at "phase" before expecting
// any other key.
json::Value DictationState::to_json() const {
    json::Value v = json::Value::object();
    switch (phase) {
        case Phase::Recording:
            v["phase"] = "recording";
            v["level"] = level;
            v["elapsedMs"] = elapsed_ms;
            break;
        case Phase::Processing:
            v["phase"] = "processing";
            break;
        case Phase::Done:
            v["phase"] = "done";
            v["text"] = text;
            v["pasted"] = pasted;
            break;
        case Phase::Cancelled:
            v["phase"] = "cancelled";
            // The key is present even without a reason, as null.
            v["reason"] = reason ? json::Value(*reason) : json::Value(nullptr);
            break;
        case Phase::Error:
            v["phase"] = "error";
            v["message"] = text;
            break;
    }
    return v;
}

std::optional<std::string> style_system_text(settings::DictationStyle style) {
    const char* prompt = nullptr;
    switch (style) {
        // No prompt at all, not an empty one: start skips the prewarm on nullopt.
        case settings::DictationStyle::AsIs: return std::nullopt;
        case settings::DictationStyle::Clean: prompt = kCleanPrompt; break;
        case settings::DictationStyle::Email: prompt = kEmailPrompt; break;
        case settings::DictationStyle::Code: prompt = kCodePrompt; break;
    }
    return std::string(prompt) + "\n" + kRules;
}

// Unwraps in a fixed order, fence first and quotes second, so a quoted text inside a fence loses
// both. For example, "```text\nHi```" leaves "text\nHi" between the fences, the language word ends
// at offset 4, and the trimmed result is "Hi".
std::string clean_model_reply(std::string_view reply) {
    std::string text = unicode::trim(reply);
    // Six characters are the two fences themselves; in a shorter reply such as "```" the same
    // backticks would count as both and the length below would wrap around.
    if (text.size() >= 6 && starts_with(text, "```") && ends_with(text, "```")) {
        std::string_view inner = std::string_view(text).substr(3, text.size() - 6);
        // The fence's language word: the whole leading run of letters and digits, line break or not.
        std::size_t offset = 0;
        while (offset < inner.size()) {
            std::size_t next = offset;
            // decode_next moves next past the character, while offset follows only once it proved
            // a letter or digit, so the character that ends the word stays in the text.
            char32_t c = unicode::decode_next(inner, next);
            if (!unicode::is_alphanumeric(c)) break;
            offset = next;
        }
        text = unicode::trim(inner.substr(offset));
    }
    // A lone quote mark is its own front and back; the size test keeps it.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // Trimmed again because removing the quotes can expose spaces that stood just inside them.
    return unicode::trim(text);
}

}  // namespace tolvarin::dictation
