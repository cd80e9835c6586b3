// How a recognition stream reaches the speech service: the key or the cloud, key terms, the
// address.

#include "stt/credentials.hpp"

#include "core/unicode.hpp"
#include "cloud/stt_session.hpp"
#include "keychain/keychain.hpp"

#include <unordered_set>

namespace tolvarin::stt {
namespace {

// Builds the config for one recognition stream. The provider setting decides whether it carries a
// cloud session or an API key; a failed or empty keychain lookup returns early, before the
// endpoint, key terms and labels are filled in. The callable from credentials_from owns its
// keychain and runs the same steps at each call.
constexpr std::size_t kLongestTerm = 20;
constexpr std::size_t kMostTerms = 50;

// A gap is only remembered, and written as one space when the next visible character arrives, so
// leading and trailing white space vanish: "  new   york " becomes "new york".
std::string fold_white_space(std::string_view text) {
    std::string out;
    bool gap = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t at = offset;
        char32_t c = unicode::decode_next(text, offset);
        if (unicode::is_white_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.append(text.substr(at, offset - at));
    }
    return out;
}

}  // namespace

std::vector<std::string> prepare_keyterms(const std::vector<std::string>& terms) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& term : terms) {
        std::string folded = fold_white_space(term);
        // Length is measured after folding, so a run of inner spaces counts as one character.
        if (folded.empty() || unicode::length(folded) > kLongestTerm) continue;
        // The set holds lowercased forms while the list keeps the first spelling: "Oslo" then
        // "OSLO" leaves "Oslo".
        if (!seen.insert(unicode::to_lower(folded)).second) continue;
        kept.push_back(std::move(folded));
        // Dropped terms do not use up a place, since only kept ones are counted.
        if (kept.size() == kMostTerms) break;
    }
    return kept;
}

Result<SttSessionConfig> resolve_stt_credentials(const keychain::Keychain& keys, const settings::Settings& settings,
                                                 std::optional<std::string> language, AudioSource source,
                                                 std::string_view label, const SpeechServiceEndpoint& endpoint) {
    SttSessionConfig config;
    if (settings.stt.provider == "tolvarin") {
        auto token = TRY(keys.get(keychain::kServerDeviceToken));
        if (!token) return AppError::message(std::string(cloud::kSignInText));
        auto client = TRY(cloud::CloudClient::create(settings.server.url, std::move(*token)));
        config.cloud_session = std::make_shared<CloudSttSession>(std::move(client), std::string(label));
    } else {
        auto key = TRY(keys.get(keychain::kSttElevenLabs));
        if (!key) return AppError::invalid("Add your ElevenLabs API key in Dashboard, Speech.");
        config.api_key = std::move(*key);
    }
    config.endpoint = endpoint.realtime;
    config.keyterms = prepare_keyterms(settings.stt.keyterms);
    config.language = std::move(language);
    // Labels other than "dictation", such as "mic" and "system", share "listen".
    config.timing_detail = label == "dictation" ? "dictation" : "listen";
    config.source = source;
    return config;
}

CredentialsFn credentials_from(keychain::Keychain keys, EndpointSource endpoint) {
    return [keys = std::move(keys), endpoint = std::move(endpoint)](const settings::Settings& settings,
                                                                    std::optional<std::string> language,
                                                                    AudioSource source, std::string_view label) {
        // Holding the shared_ptr keeps the record alive while it is read. An empty function or a
        // null result falls back to the default endpoint.
        const std::shared_ptr<const SpeechServiceEndpoint> current = endpoint ? endpoint() : nullptr;
        return resolve_stt_credentials(keys, settings, std::move(language), source, label,
                                       current ? *current : SpeechServiceEndpoint{});
    };
}

}  // namespace tolvarin::stt
