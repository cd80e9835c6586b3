// Answers from the Tolvarin Cloud model service, in Anthropic's shapes with the device token.

#include "llm/tolvarin.hpp"

#include "cloud/cloud.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "llm/anthropic.hpp"
#include "llm/sse.hpp"

#include <utility>

namespace tolvarin::llm::tolvarin {

// Sends one model request to the cloud service and turns the streamed answer into a ModelOutcome.
// The body, the event handler and the message reader come from the anthropic code; the address,
// the bearer token and the error texts are set here. send settles the credential first, then
// builds the request, runs the exchange, and reads the outcome only after a success status.
json::Value request_body(const ModelRequest& request) {
    json::Value body = anthropic::request_body(request);
    if (unicode::is_blank(request.model)) body.erase("model");
    if (request.mode) body["mode"] = *request.mode;
    return body;
}

Result<ModelOutcome> send(const ModelRequest& request) {
    // A missing credential gives the same error as a 401 from the service, without any network
    // call.
    if (!request.credential) return cloud::status_error(401, "").to_app_error();
    const settings::ProviderConfig& provider = *request.provider;
    net::HttpClient client = TRY(sse::model_client());
    std::string base = strip_trailing_slashes(provider.base_url ? *provider.base_url : settings::kDefaultServerUrl);

    // The provider's own headers are never sent to the cloud service.
    net::Request http = net::Request::post(cloud::api_base(base) + "/llm/messages");
    http.bearer(*request.credential);
    http.json_body(request_body(request));

    sse::StreamState state(*request.sink);
    state.usage = TokenUsage{};
    const sse::SendFailure send_failure = [](const AppError& cause) {
        if (cause.kind() == AppError::Kind::Invalid)  // a device token that cannot go into a header
            return AppError::provider("request failed: " + sse::detail_of(cause));
        log::warn(kLogTarget, "tolvarin cloud unreachable: {}", cause.display());
        return AppError::provider(std::string(cloud::kUnreachableText));
    };
    auto exchanged = TRY(sse::exchange(client, http, request.cancel, state, anthropic::handle_event, send_failure));
    if (!exchanged.is_success()) {
        // redact gets the credential along with the body, before any of that text enters an error
        // the caller may show or log.
        cloud::CloudError error = cloud::status_error(exchanged.status, sse::redact(std::move(exchanged.error_body), request.credential));
        return error.to_app_error();
    }
    return sse::conclude(exchanged, state, anthropic::handle_event, anthropic::read_message);
}

}  // namespace tolvarin::llm::tolvarin
