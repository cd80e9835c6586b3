// Chat completions of OpenAI-compatible services, streamed as server-sent events.

#include "llm/openai.hpp"

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tolvarin::llm::openai {
namespace {

// Sends a chat completion over HTTP and feeds the reply into a stream state that passes text to
// the caller's sink. Services disagree about a few body fields, so a Dialect holds those choices:
// choose_dialect guesses it from the address and model, request_body applies it, and retry_dialect
// corrects it from an error reply. send ties these together and allows one corrected retry.
// Replies are read by parse_chunk for stream events and by read_completion for a whole JSON
// answer, both filling the same state.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Returns 0 for a missing key, a negative number, a fraction or another type, so odd usage data
// does not fail an answer.
std::uint64_t count_of(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The sign is checked before the conversion, since -1 read as unsigned would become a huge
    // count.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

// Uses a plain string where it can and the array of typed parts only when an image is present, as
// text-only services may not accept the array. The parts "a" and "b" become "a\nb"; a message
// without parts becomes an empty string.
json::Value message_content(const ModelMessage& message) {
    bool all_text = std::all_of(message.parts.begin(), message.parts.end(),
                                [](const ContentPart& p) { return p.kind == ContentPart::Kind::Text; });
    if (all_text) {
        std::string joined;
        for (std::size_t i = 0; i < message.parts.size(); ++i) {
            if (i > 0) joined.push_back('\n');
            joined.append(message.parts[i].text);
        }
        return joined;
    }
    json::Value parts = json::Value::array();
    for (const auto& part : message.parts) {
        if (part.kind == ContentPart::Kind::Text) {
            parts.push_back({{"type", "text"}, {"text", part.text}});
        } else {
            // The image travels inside the body as a data URL, which is why part.data must be bare
            // Base64 without its own prefix.
            json::Value url = {{"url", fmt::format("data:{};base64,{}", part.media_type, part.data)}};
            parts.push_back({{"type", "image_url"}, {"image_url", std::move(url)}});
        }
    }
    return parts;
}

net::Request http_request(const std::string& url, const ModelRequest& request, const Dialect& dialect) {
    net::Request http = net::Request::post(url);
    http.json_body(request_body(request, dialect));
    // Without a key no authorization header is added, which suits services that need none.
    if (request.credential && !request.credential->empty()) http.bearer(*request.credential);
    for (const auto& [name, value] : request.provider->headers) http.header(name, value);
    return http;
}

}  // namespace

std::string debug_form(const Dialect& d) {
    return fmt::format("Dialect {{ completion_tokens_param: {}, low_reasoning: {}, usage_in_stream: {} }}",
                       d.completion_tokens_param, d.low_reasoning, d.usage_in_stream);
}

// Other hosts get max_tokens and no reasoning field, the form compatible services commonly know;
// usage in the stream is requested from all of them.
Dialect choose_dialect(std::string_view base, std::string_view model) {
    Dialect dialect;
    dialect.usage_in_stream = true;
    if (!contains(base, kOpenAiHost)) return dialect;
    dialect.completion_tokens_param = true;
    auto slash = model.rfind('/');
    // Only the part after the last slash counts, in lower case: "openai/GPT-5-mini" becomes
    // "gpt-5-mini" and matches, while "my-o1" does not, because the test is on the start.
    std::string segment = ascii_lower(slash == std::string_view::npos ? model : model.substr(slash + 1));
    dialect.low_reasoning = segment.starts_with("gpt-5") || segment.starts_with("o1") || segment.starts_with("o3") ||
                            segment.starts_with("o4");
    return dialect;
}

// Looks for field names in the error text, since services word their refusals differently. Returns
// none when the status or the text does not point to a field that can be changed.
std::optional<Dialect> retry_dialect(int status, std::string_view body, const Dialect& current) {
    if (status != 400 && status != 422) return std::nullopt;
    std::string lower = ascii_lower(body);
    bool tokens = contains(lower, "max_tokens") || contains(lower, "max_completion_tokens");
    bool usage = contains(lower, "stream_options") || contains(lower, "include_usage");
    bool reasoning = contains(lower, "reasoning");
    if (!tokens && !usage && !reasoning) return std::nullopt;
    Dialect next = current;
    // Either name flips the choice: if max_tokens was sent and the error mentions it, the next
    // body uses max_completion_tokens, and the reverse.
    if (tokens) next.completion_tokens_param = !current.completion_tokens_param;
    if (usage) next.usage_in_stream = false;
    // Cleared on every retry, even when only the token field was named. The next body then has
    // neither reasoning_effort nor the raised limit.
    next.low_reasoning = false;
    return next;
}

json::Value request_body(const ModelRequest& request, const Dialect& dialect) {
    json::Value body = json::Value::object();
    body["model"] = request.model;
    json::Value messages = json::Value::array();
    std::string system = with_context(request.system_text, request.context);
    // A blank system message is left out rather than sent empty.
    if (!unicode::is_blank(system)) messages.push_back({{"role", "system"}, {"content", system}});
    for (const auto& message : request.messages)
        messages.push_back({{"role", message.role}, {"content", message_content(message)}});
    body["messages"] = std::move(messages);
    body["stream"] = true;
    std::uint32_t limit = request.token_limit;
    // Reasoning tokens count against this limit, so a small one could be spent before any text
    // appears. A limit of 500 becomes 4096, while 8000 stays.
    if (dialect.low_reasoning) limit = std::max<std::uint32_t>(limit, 4096);
    body[dialect.completion_tokens_param ? "max_completion_tokens" : "max_tokens"] = limit;
    if (dialect.low_reasoning) body["reasoning_effort"] = "low";
    // Without this option, streams from OpenAI carry no token counts.
    if (dialect.usage_in_stream) body["stream_options"] = {{"include_usage", true}};
    return body;
}

namespace {

// A complete non-stream completion: its text is under `message`.
Status apply_completion(const nlohmann::json& chunk, sse::StreamState& state) {
    if (!chunk.is_object()) return {};

    // Checked first, so that an error reply adds no text, model or usage to the state.
    if (auto it = chunk.find("error"); it != chunk.end()) {
        if (it->is_object()) {
            auto message = it->find("message");
            if (message != it->end() && message->is_string()) return AppError::provider(message->get<std::string>());
        }
        return AppError::provider("provider error");
    }
    // The first model name seen is kept.
    if (!state.model) {
        auto it = chunk.find("model");
        if (it != chunk.end() && it->is_string()) state.model = it->get<std::string>();
    }
    if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) {
        TokenUsage usage;
        usage.input_tokens = count_of(*it, "prompt_tokens");
        usage.output_tokens = count_of(*it, "completion_tokens");
        auto cost = it->find("cost");
        if (cost != it->end() && cost->is_number()) usage.cost_usd = cost->get<double>();
        state.usage = usage;
    }
    auto choices = chunk.find("choices");
    if (choices != chunk.end() && choices->is_array() && !choices->empty()) {
        const nlohmann::json& first = choices->front();
        if (first.is_object()) {
            // Despite the variable's name this is the whole message; a streamed chunk has its text
            // under delta instead, which parse_chunk reads.
            auto delta = first.find("message");
            if (delta != first.end() && delta->is_object()) {
                auto content = delta->find("content");
                if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
                    state.append(content->get_ref<const std::string&>());
            }
        }
    }
    return {};
}

}  // namespace

// Returns false only for the end marker. Everything else that is not a provider error returns
// true, including data that could not be read, so one bad event does not end the answer.
Result<bool> parse_chunk(std::string_view data, sse::StreamState& state) {
    if (data == "[DONE]") return false;
    // Only the fields a chunk can carry are read, in one pass, with the same last-key-wins and
    // limits as a parsed tree; data that is not JSON is skipped.
    enum { kError, kErrorMessage, kModel, kUsage, kPromptTokens, kCompletionTokens, kCost, kContent };
    // The order must match the enum above, because the enumerators are used as indexes into the
    // fields read by these paths.
    static constexpr json::FieldPath kPaths[] = {
        {"error"},
        {"error", "message"},
        {"model"},
        {"usage"},
        {"usage", "prompt_tokens"},
        {"usage", "completion_tokens"},
        {"usage", "cost"},
        {"choices", json::kFirst, "delta", "content"},
    };
    json::FieldReader fields(kPaths);
    if (!fields.read(data)) return true;

    if (fields[kError].present()) {
        if (fields[kErrorMessage].is_string()) return AppError::provider(fields[kErrorMessage].text);
        return AppError::provider("provider error");
    }
    if (!state.model && fields[kModel].is_string()) state.model = fields[kModel].text;
    if (fields[kUsage].is_object()) {
        TokenUsage usage;
        usage.input_tokens = fields[kPromptTokens].count().value_or(0);
        usage.output_tokens = fields[kCompletionTokens].count().value_or(0);
        usage.cost_usd = fields[kCost].number();
        // Replaces the earlier usage instead of adding to it, so the last chunk that carries usage
        // decides.
        state.usage = usage;
    }
    // A chunk with only usage or a role has no content here and passes without touching the text.
    if (fields[kContent].is_string() && !fields[kContent].text.empty()) state.append(fields[kContent].text);
    return true;
}

Status read_completion(const nlohmann::json& answer, sse::StreamState& state) {
    return apply_completion(answer, state);
}

// request.provider and request.sink must not be null; both are dereferenced without a check.
Result<ModelOutcome> send(const ModelRequest& request) {
    const settings::ProviderConfig& provider = *request.provider;
    net::HttpClient client = TRY(sse::model_client());
    // Slashes are stripped so that a base ending in "/v1/" gives "/v1/chat/completions" without a
    // double slash.
    std::string base = strip_trailing_slashes(provider.base_url ? *provider.base_url : kDefaultBase);
    std::string url = base + "/chat/completions";
    Dialect dialect = choose_dialect(base, request.model);
    const sse::SendFailure send_failure = [](const AppError& cause) {
        return AppError::provider("request failed: " + sse::detail_of(cause));
    };

    bool retried = false;
    for (;;) {
        // Each attempt gets a new state, so nothing from a refused attempt reaches the second one.
        sse::StreamState state(*request.sink);
        auto exchanged =
            TRY(sse::exchange(client, http_request(url, request, dialect), request.cancel, state, parse_chunk, send_failure));
        if (exchanged.is_success()) return sse::conclude(exchanged, state, parse_chunk, read_completion);
        // Must come before the body is used below, since parts of it go to the log and into the
        // user's error text, and a service may echo the key.
        exchanged.error_body = sse::redact(std::move(exchanged.error_body), request.credential);
        if (!retried) {
            // With retried set, a second refusal skips this step and is reported, so at most two
            // requests are sent even if the two token names would keep flipping.
            if (auto next = retry_dialect(exchanged.status, exchanged.error_body, dialect)) {
                log::info(kLogTarget, "openai-compatible: retrying with {} after: {}", debug_form(*next),
                          unicode::printable(exchanged.error_body, 200));
                dialect = *next;
                retried = true;
                continue;
            }
        }
        return AppError::provider(provider_error_text(exchanged.status, exchanged.error_body));
    }
}

}  // namespace tolvarin::llm::openai
