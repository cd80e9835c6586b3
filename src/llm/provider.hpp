#pragma once
// Which configured provider answers, and the credential it needs from the keychain.

#include "core/error.hpp"
#include "keychain/keychain.hpp"
#include "settings/settings.hpp"

#include <optional>
#include <string>

namespace tolvarin::llm {

// The provider with the given id (even an empty one), else with `ai.chatProviderId`; a copy.
Result<settings::ProviderConfig> resolve_provider(const settings::Settings& settings,
                                                  const std::optional<std::string>& provider_id);

// The credential by kind: none for cli; the device token for tolvarin (a message error when
// signed out); the key stored for the provider's id otherwise (none when there is none), all read
// from `keys`. Blocks for one keychain round trip.
Result<std::optional<std::string>> provider_secret(const keychain::Keychain& keys,
                                                   const settings::ProviderConfig& provider);

}  // namespace tolvarin::llm
