// The dashboard's cloud status: the account's usage and models as the server reports them, or
// signed out.

#include "cloud/cloud.hpp"

#include "keychain/keychain.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace tolvarin::cloud {
namespace {

// Builds the one JSON object the dashboard shows, by reading the device token and then asking the
// server for usage and, after that, models. Usage decides the outcome: it can mean signed out,
// signed in without the cloud, or a failed call, while trouble with the models only leaves that
// member null. The decoders copy the fields they know into a fresh object, so other members the
// server sends are dropped. Their helpers report a missing or mistyped field as null or none,
// which lets a decoder read first and check afterwards.
const json::Value* member(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> as_i64(const json::Value* v) {
    if (!v) return std::nullopt;
    // Tested before is_number_integer, which is also true for unsigned values; a number above the
    // signed maximum would otherwise be converted instead of refused.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    // Floating-point numbers end here, even whole ones: 3600.0 gives none where 3600 is accepted.
    return std::nullopt;
}

std::optional<double> as_f64(const json::Value* v) {
    // Integers pass too, so an amount sent as 5 reads as 5.0.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Only an absent member takes the fallback. One that is present but not a boolean, null included,
// gives none and makes the record invalid.
std::optional<bool> as_bool_or(const json::Value* v, bool fallback) {
    if (!v) return fallback;
    if (!v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

json::Value signed_out() {
    return {{"signedIn", false}, {"available", false}, {"usage", nullptr}, {"models", nullptr}};
}

}  // namespace

std::optional<json::Value> decode_usage(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* plan = member(value, "plan");
    auto period_end = as_i64(member(value, "periodEnd"));
    auto llm_used = as_f64(member(value, "llmUsedUsd"));
    auto llm_allowance = as_f64(member(value, "llmAllowanceUsd"));
    auto stt_used = as_i64(member(value, "sttUsedSeconds"));
    auto stt_allowance = as_i64(member(value, "sttAllowanceSeconds"));
    // Without these two flags the usage is still valid and both count as true; the other fields
    // are required.
    auto claude = as_bool_or(member(value, "claude"), true);
    auto speech = as_bool_or(member(value, "speech"), true);
    // The optionals are tested for presence, not for their value: a used amount of 0 or a flag of
    // false passes.
    if (!plan || !plan->is_string() || !period_end || !llm_used || !llm_allowance || !stt_used || !stt_allowance ||
        !claude || !speech)
        return std::nullopt;
    json::Value usage = json::Value::object();
    usage["plan"] = *plan;
    usage["periodEnd"] = *period_end;
    usage["llmUsedUsd"] = *llm_used;
    usage["llmAllowanceUsd"] = *llm_allowance;
    usage["sttUsedSeconds"] = *stt_used;
    usage["sttAllowanceSeconds"] = *stt_allowance;
    usage["claude"] = *claude;
    usage["speech"] = *speech;
    return usage;
}

std::optional<json::Value> decode_models(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* models = member(value, "models");
    const json::Value* defaults = member(value, "defaults");
    if (!models || !models->is_array() || !defaults || !defaults->is_object()) return std::nullopt;
    json::Value out_models = json::Value::array();
    for (const auto& model : *models) {
        // One malformed model rejects the whole list; it is not skipped.
        if (!model.is_object()) return std::nullopt;
        const json::Value* id = member(model, "id");
        const json::Value* label = member(model, "label");
        const json::Value* available = member(model, "available");
        if (!id || !id->is_string() || !label || !label->is_string() || !available || !available->is_boolean())
            return std::nullopt;
        out_models.push_back({{"id", *id}, {"label", *label}, {"available", *available}});
    }
    json::Value out_defaults = json::Value::object();
    for (const auto& [key, text] : defaults->items()) {
        if (!text.is_string()) return std::nullopt;
        out_defaults[key] = text;
    }
    return json::Value{{"models", std::move(out_models)}, {"defaults", std::move(out_defaults)}};
}

// Blocks for up to two requests, one after the other. The models are not asked for unless usage
// was answered and decoded.
Result<json::Value> status(const keychain::Keychain& keys, const settings::Settings& settings) {
    auto token = TRY(keys.get(keychain::kServerDeviceToken));
    if (!token) return signed_out();
    CloudClient client = TRY(CloudClient::create(settings.server.url, std::move(*token)));

    auto usage_reply = client.request("GET", "me/usage");
    if (auto* error = std::get_if<CloudError>(&usage_reply)) {
        if (error->kind == CloudError::Kind::Denied) {
            // Denied covers 401, 403 and 404, and only 401 carries this text. The other two mean
            // the token was accepted but the account has no access, hence signedIn true with
            // available false.
            if (error->message == kSignInText) return signed_out();
            return json::Value{{"signedIn", true}, {"available", false}, {"usage", nullptr}, {"models", nullptr}};
        }
        // What is left is Failed or PaymentRequired; the latter gets the allowance text in
        // to_app_error.
        return error->to_app_error();
    }
    auto usage = decode_usage(std::get<json::Value>(usage_reply));
    if (!usage) return AppError::message(std::string(kUnexpectedText));

    // Stays null when the request fails or its answer does not decode, and the usage is still
    // returned.
    json::Value models = nullptr;
    auto models_reply = client.request("GET", "models");
    if (auto* value = std::get_if<json::Value>(&models_reply)) {
        if (auto decoded = decode_models(*value)) models = std::move(*decoded);
    }
    return json::Value{{"signedIn", true}, {"available", true}, {"usage", std::move(*usage)}, {"models", std::move(models)}};
}

}  // namespace tolvarin::cloud
