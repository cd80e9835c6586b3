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
