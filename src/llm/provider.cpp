// Which configured provider answers, and the credential it needs from the keychain.

#include "llm/provider.hpp"

#include "cloud/cloud.hpp"
#include "keychain/keychain.hpp"

namespace tolvarin::llm {

Result<settings::ProviderConfig> resolve_provider(const settings::Settings& settings,
                                                  const std::optional<std::string>& provider_id) {
    const std::optional<std::string>& wanted = provider_id ? provider_id : settings.ai.chat_provider_id;
    if (!wanted) return AppError::invalid("No AI provider connected yet. Add one in Dashboard, Providers.");
    for (const auto& provider : settings.ai.providers)
        if (provider.id == *wanted) return provider;
    return AppError::not_found("provider " + *wanted);
}

Result<std::optional<std::string>> provider_secret(const keychain::Keychain& keys,
                                                   const settings::ProviderConfig& provider) {
    switch (provider.kind) {
        case settings::ProviderKind::Cli:
            return std::optional<std::string>();
        case settings::ProviderKind::Tolvarin: {
            auto token = TRY(keys.get(keychain::kServerDeviceToken));
            if (!token) return AppError::message(std::string(cloud::kSignInText));
            return token;
        }
        case settings::ProviderKind::OpenAiCompatible:
            // Its key is optional (a local model server takes none): a session without a
            // keyring still asks it, keyless.
            return keys.get_optional(keychain::provider_account(provider.id));
        case settings::ProviderKind::Anthropic:
            break;
    }
    return keys.get(keychain::provider_account(provider.id));
}

}  // namespace tolvarin::llm
