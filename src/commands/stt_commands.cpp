// stt_check_key: which plan a speech service key belongs to.

#include "commands/stt_commands.hpp"

#include "core/unicode.hpp"
#include "keychain/keychain.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

namespace tolvarin::commands {
namespace {

// The bytes are read as unsigned on purpose. Where char is signed, the first byte of "é" in UTF-8
// (0xC3) would be -61, fall below 0x20 and get a valid character refused.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

Result<std::string> check_speech_key(const SpeechServiceEndpoint& endpoint, const keychain::Keychain& keys,
                                     const std::optional<std::string>& key) {
    std::string chosen;
    if (key) chosen = unicode::trim(*key);
    // Covers both a missing key and one of spaces only. A saved key is used as stored, without
    // trimming, but still passes the character check below, so one with a line break inside is
    // refused too.
    if (chosen.empty()) {
        auto saved = TRY(keys.get(keychain::kSttElevenLabs));
        if (!saved) return AppError::invalid("No ElevenLabs key is saved yet.");
        chosen = std::move(*saved);
    }
    // Such a key cannot travel in a header; say so rather than blame the network.
    if (has_control_character(chosen)) return AppError::invalid("This key contains characters that are not allowed.");

    net::ClientOptions options;
    options.timeout = endpoint.overall_timeout;
    options.max_body_bytes = 1024 * 1024;  // the subscription record is a few hundred bytes
    auto client = net::HttpClient::create(options);
    if (!client.ok()) return AppError::provider("http client: " + client.error().display());

    // Trailing slashes are dropped because the path starts with one: a base ending in "//" would
    // otherwise give three in a row.
    std::string base = endpoint.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto request = net::Request::get(base + "/v1/user/subscription");
    request.header("xi-api-key", chosen);
    auto response = client.value().send(request);
    if (!response.ok()) return AppError::provider("ElevenLabs is unreachable: " + response.error().display());

    int status = response.value().status;
    // The status alone decides that the key works. If the body is not an object, or its tier is
    // missing or not a string, the answer falls back to "active" instead of failing.
    if (status == 200) {
        auto body = json::parse(response.value().body);
        if (body.ok() && body.value().is_object()) {
            auto tier = body.value().find("tier");
            if (tier != body.value().end() && tier->is_string()) return tier->get<std::string>();
        }
        return std::string("active");
    }
    // Only these two blame the key. Any other status, such as 500, is reported as a provider error
    // with its number.
    if (status == 401 || status == 403) return AppError::invalid("ElevenLabs rejected this key.");
    return AppError::provider(fmt::format("ElevenLabs answered {}.", status));
}

Reply stt_check_key(Call& call) {
    auto key = TRY(call.args.optional<std::string>("key"));
    auto keys = TRY(call.keychain());
    // The default endpoint stays in place when the request has no application or the application
    // manages none. It is copied here, so the job holds its own.
    SpeechServiceEndpoint endpoint;
    if (call.request.app) {
        if (auto managed = call.request.app->services().speech_endpoint) endpoint = *managed;
    }
    return call.answer_from_pool([endpoint = std::move(endpoint), keys = std::move(keys), key = std::move(key)]() -> Reply {
        auto tier = check_speech_key(endpoint, keys, key);
        if (!tier.ok()) return std::move(tier).error();
        return json::Value(tier.value());
    });
}

}  // namespace tolvarin::commands
