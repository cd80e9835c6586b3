// The Anthropic Messages API, streamed; its body and events also serve the cloud model service.

#include "llm/anthropic.hpp"

#include "core/json_fields.hpp"
#include "core/unicode.hpp"

#include <utility>

namespace tolvarin::llm::anthropic {
namespace {

// Turns a model request into a Messages call and feeds the answer into a stream state. The send
// function builds the body, posts it and hands handle_event to the exchange, which gives it the
// data of one event at a time; read_message does the same job for an answer that comes as one JSON
// object. Both fill the same state with text, model and token counts, and both turn a provider's
// error object into a failure. Missing or oddly typed counts are taken as 0 rather than failing
// the answer.
std::uint64_t count_of(const nlohmann::json* object, const char* key) {
    if (!object || !object->is_object()) return 0;
    auto it = object->find(key);
    if (it == object->end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Negative values are refused before the conversion, because -1 read as unsigned would become
    // an enormous count.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

// The pointer refers into the given value and is valid only while that value lives unchanged. Null
// covers both a missing key and a value that is not an object, so lookups can be chained without
// type checks in between.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

json::Value request_body(const ModelRequest& request) {
    json::Value body = json::Value::object();
    body["model"] = request.model;
    json::Value messages = json::Value::array();
    for (const auto& message : request.messages) {
        json::Value content = json::Value::array();
        for (const auto& part : message.parts) {
            // Any part that is not text is sent as a base64 image, so a new kind of part needs its
            // own branch here.
            if (part.kind == ContentPart::Kind::Text) {
                content.push_back({{"type", "text"}, {"text", part.text}});
            } else {
                json::Value source = {{"type", "base64"}, {"media_type", part.media_type}, {"data", part.data}};
                content.push_back({{"type", "image"}, {"source", std::move(source)}});
            }
        }
        messages.push_back({{"role", message.role}, {"content", std::move(content)}});
    }
    body["messages"] = std::move(messages);
    body["stream"] = true;
    body["max_tokens"] = request.token_limit;
    std::string system = with_context(request.system_text, request.context);
    // A blank system text leaves the field out altogether instead of sending an empty one.
    if (!unicode::is_blank(system)) body["system"] = std::move(system);
    return body;
}

// True asks for more events, false marks the end of the answer, and an error stops it. Event types
// not named below return true, so unfamiliar ones don't break a stream.
Result<bool> handle_event(std::string_view data, sse::StreamState& state) {
    // Only the fields an event can carry are read, in one pass, with the same last-key-wins and
    // limits as a parsed tree; data that is not JSON is skipped.
    enum { kType, kErrorMessage, kModel, kInput, kCacheCreation, kCacheRead, kOutput, kDeltaType, kDeltaText };
    // The entries must stay in the order of the enum above, since its values are used as indexes
    // into the fields read through these paths.
    static constexpr json::FieldPath kPaths[] = {
        {"type"},
        {"error", "message"},
        {"message", "model"},
        {"message", "usage", "input_tokens"},
        {"message", "usage", "cache_creation_input_tokens"},
        {"message", "usage", "cache_read_input_tokens"},
        {"usage", "output_tokens"},
        {"delta", "type"},
        {"delta", "text"},
    };
    json::FieldReader fields(kPaths);
    if (!fields.read(data) || !fields[kType].is_string()) return true;
    const std::string& name = fields[kType].text;
    TokenUsage& usage = state.usage ? *state.usage : state.usage.emplace();

    if (name == "error") {
        if (fields[kErrorMessage].is_string()) return AppError::provider(fields[kErrorMessage].text);
        return AppError::provider("provider error");
    }
    if (name == "message_start") {
        state.model = fields[kModel].is_string() ? std::optional(fields[kModel].text) : std::nullopt;
        // The three input counts don't overlap, so they are summed: 12 plain, 0 written to the
        // cache and 2000 read from it give 2012.
        usage.input_tokens = fields[kInput].count().value_or(0) + fields[kCacheCreation].count().value_or(0) +
                             fields[kCacheRead].count().value_or(0);
        return true;
    }
    if (name == "message_delta") {
        // The count is assigned, not added, because the service reports a running total; an event
        // without one keeps the earlier value.
        if (auto output = fields[kOutput].count()) usage.output_tokens = *output;
        return true;
    }
    if (name == "content_block_delta") {
        // Other delta types, such as partial tool input, are passed over so that only answer text
        // reaches the state.
        if (fields[kDeltaType].is_string() && fields[kDeltaType].text == "text_delta" && fields[kDeltaText].is_string())
            state.append(fields[kDeltaText].text);
        return true;
    }
    if (name == "message_stop") return false;
    return true;
}

// The error check comes first because an error object also fails the "message" test below and
// would lose the provider's own wording.
Status read_message(const nlohmann::json& answer, sse::StreamState& state) {
    const nlohmann::json* type = member(answer, "type");
    if (type && type->is_string() && *type == "error") {
        const nlohmann::json* error = member(answer, "error");
        const nlohmann::json* message = error ? member(*error, "message") : nullptr;
        if (message && message->is_string()) return AppError::provider(message->get<std::string>());
        return AppError::provider("provider error");
    }
    if (!type || !type->is_string() || *type != "message") return AppError::message(std::string(sse::kNotAnAnswerText));
    const nlohmann::json* model = member(answer, "model");
    state.model = model && model->is_string() ? std::optional(model->get<std::string>()) : std::nullopt;
    const nlohmann::json* counts = member(answer, "usage");
    TokenUsage& usage = state.usage ? *state.usage : state.usage.emplace();
    usage.input_tokens = count_of(counts, "input_tokens") + count_of(counts, "cache_creation_input_tokens") +
                         count_of(counts, "cache_read_input_tokens");
    // Unlike the streamed case, a missing output count sets 0 here, as no later event could supply
    // it.
    usage.output_tokens = count_of(counts, "output_tokens");
    if (const nlohmann::json* content = member(answer, "content"); content && content->is_array()) {
        for (const auto& block : *content) {
            const nlohmann::json* block_type = member(block, "type");
            const nlohmann::json* text = member(block, "text");
            // Blocks are appended in order with nothing between them; blocks of other types are
            // skipped.
            if (block_type && *block_type == "text" && text && text->is_string())
                state.append(text->get_ref<const std::string&>());
        }
    }
    return {};
}

Result<ModelOutcome> send(const ModelRequest& request) {
    const settings::ProviderConfig& provider = *request.provider;
    net::HttpClient client = TRY(sse::model_client());
    // Without the stripping, a base address ending in a slash would give "//v1/messages".
    std::string base = strip_trailing_slashes(provider.base_url ? *provider.base_url : kDefaultBase);

    net::Request http = net::Request::post(base + "/v1/messages");
    http.header("anthropic-version", std::string(kVersion));
    // Sent even when empty, so the service answers with its own refusal.
    http.header("x-api-key", request.credential.value_or(""));
    http.json_body(request_body(request));
    for (const auto& [name, value] : provider.headers) http.header(name, value);

    sse::StreamState state(*request.sink);
    // Starts the counts at zero, which handle_event's contract asks for.
    state.usage = TokenUsage{};
    const sse::SendFailure send_failure = [](const AppError& cause) {
        return AppError::provider("request failed: " + sse::detail_of(cause));
    };
    auto exchanged = TRY(sse::exchange(client, http, request.cancel, state, handle_event, send_failure));
    // The error body goes through redact together with the credential before its text is put into
    // a message the user may see.
    if (!exchanged.is_success())
        return AppError::provider(
            provider_error_text(exchanged.status, sse::redact(std::move(exchanged.error_body), request.credential)));
    return sse::conclude(exchanged, state, handle_event, read_message);
}

}  // namespace tolvarin::llm::anthropic
