// One model request handed to the back end of its provider's kind.

#include "llm/anthropic.hpp"
#include "llm/cli/cli.hpp"
#include "llm/llm.hpp"
#include "llm/openai.hpp"
#include "llm/tolvarin.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

namespace tolvarin::llm {

Result<ModelOutcome> send(const ModelRequest& request) {
    if (!request.provider || !request.sink) return AppError::invalid("model request without a provider or a sink");
    switch (request.provider->kind) {
        case settings::ProviderKind::OpenAiCompatible:
            return openai::send(request);
        case settings::ProviderKind::Anthropic:
            return anthropic::send(request);
        case settings::ProviderKind::Tolvarin:
            return tolvarin::send(request);
        case settings::ProviderKind::Cli:
            return cli::send(request);
    }
    return AppError::invalid("unknown provider kind");
}

std::string with_context(std::string_view system_text, const std::optional<std::string>& context) {
    if (!context) return std::string(system_text);
    std::string trimmed = unicode::trim(*context);
    if (trimmed.empty()) return std::string(system_text);
    // Trailing white space of the system text goes: the wrapper brings its own blank line.
    std::size_t end = 0;
    for (std::size_t at = 0; at < system_text.size();) {
        char32_t c = unicode::decode_next(system_text, at);
        if (!unicode::is_white_space(c)) end = at;
    }
    std::string_view base = system_text.substr(0, end);
    return fmt::format("{}\n\n<context>\n{}\n</context>", base, trimmed);
}

namespace {

// Reads `error.message` of a JSON object as the parser meets it: the body of a long error answer
// is only a prefix of it (net::kErrorBodyPrefixBytes), never a whole document.
class ErrorMessageReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ErrorMessageReader(std::size_t size) : size_(size) {}

    std::optional<std::string> message;
    // The text ended before the document did (rather than the document being wrong).
    bool cut_short = false;
    // The text ended inside the message itself.
    bool cut_in_message() const { return cut_short && pending_ == Pending::Message; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& text) override {
        // The rest is still read: only a text that is JSON up to its cut counts.
        if (pending_ == Pending::Message && !message) message = std::move(text);
        pending_ = Pending::None;
        return true;
    }
    bool start_object(std::size_t) override {
        if (pending_ == Pending::Message) return false;  // not a text: the caller falls back
        in_error_ = depth_ == 1 && pending_ == Pending::Error;
        pending_ = Pending::None;
        ++depth_;
        return true;
    }
    bool end_object() override {
        if (--depth_ == 1) in_error_ = false;
        return true;
    }
    bool start_array(std::size_t) override {
        if (pending_ == Pending::Message) return false;
        pending_ = Pending::None;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) pending_ = name == "error" ? Pending::Error : Pending::None;
        else if (depth_ == 2 && in_error_) pending_ = name == "message" ? Pending::Message : Pending::None;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // The parser counts the end of the text as one more character read.
        cut_short = position > size_;
        return false;
    }

private:
    enum class Pending { None, Error, Message };
    bool scalar() {
        if (pending_ == Pending::Message) return false;
        pending_ = Pending::None;
        return true;
    }
    std::size_t size_;
    int depth_ = 0;
    bool in_error_ = false;
    Pending pending_ = Pending::None;
};

ErrorMessageReader read_error_message(std::string_view text) {
    ErrorMessageReader reader(text.size());
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return reader;
}

// `error.message` of a body whose JSON the prefix limit cut short; none when it has none, or when
// the cut came before the message began.
std::optional<std::string> message_of_cut_body(std::string_view body) {
    auto reader = read_error_message(body);
    if (!reader.cut_short) return std::nullopt;  // not JSON at all, or wrong before the cut
    if (reader.message) return reader.message;
    if (!reader.cut_in_message()) return std::nullopt;
    // The message itself was cut: closed at the cut, a few bytes earlier when the cut split an
    // escape ("\u20") or a character's bytes.
    for (std::size_t back = 0; back <= 12 && back < body.size(); ++back) {
        std::string closed(body.substr(0, body.size() - back));
        closed += '"';
        if (auto again = read_error_message(closed); again.message) return again.message;
    }
    return std::nullopt;
}

}  // namespace

std::string provider_error_text(int status, std::string_view body) {
    std::string detail;
    bool from_json = false;
    if (auto parsed = json::parse_strict(body); parsed.index() == 0) {
        const json::Value& value = std::get<0>(parsed);
        if (value.is_object()) {
            auto error = value.find("error");
            if (error != value.end() && error->is_object()) {
                auto message = error->find("message");
                if (message != error->end() && message->is_string()) {
                    detail = message->get<std::string>();
                    from_json = true;
                }
            }
        }
    } else if (auto message = message_of_cut_body(body)) {
        // A long answer arrives as its first bytes only: its message is read as far as it goes
        // and shown as a short answer's is.
        detail = std::move(*message);
        from_json = true;
    }
    detail = unicode::printable(from_json ? std::string_view(detail) : body, from_json ? 2000 : 300);
    if (status == 401 || status == 403) return fmt::format("The provider rejected the API key ({}). {}", status, detail);
    if (status == 404) return fmt::format("Endpoint or model not found ({}). {}", status, detail);
    if (status == 429) return fmt::format("Rate limit or quota exceeded ({}). {}", status, detail);
    if (status >= 500 && status <= 599) return fmt::format("The provider is having trouble ({}). {}", status, detail);
    return fmt::format("Provider returned {}. {}", status, detail);
}

std::string strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

}  // namespace tolvarin::llm
