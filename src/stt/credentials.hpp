#pragma once
// How a recognition stream reaches the speech service: the user's own ElevenLabs key from the
// keyring (or Tolvarin Cloud), the prepared key terms and the realtime address.

#include "core/error.hpp"
#include "keychain/keychain.hpp"
#include "settings/settings.hpp"
#include "stt/config.hpp"
#include "stt/endpoint.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::stt {

// A config for one stream labelled "mic", "system" or "dictation"; the owner then sets the idle
// limit, the language watch and its audio-milliseconds counter. Reads the keys from `keys`: call it
// off the main thread.
Result<SttSessionConfig> resolve_stt_credentials(const keychain::Keychain& keys, const settings::Settings& settings,
                                                 std::optional<std::string> language, AudioSource source,
                                                 std::string_view label,
                                                 const SpeechServiceEndpoint& endpoint = SpeechServiceEndpoint{});

// The endpoint the application holds at the moment of a call; none: the real service.
using EndpointSource = std::function<std::shared_ptr<const SpeechServiceEndpoint>()>;

using CredentialsFn = std::function<Result<SttSessionConfig>(
    const settings::Settings& settings, std::optional<std::string> language, AudioSource source, std::string_view label)>;

// resolve_stt_credentials with `keys` against the endpoint `endpoint` yields at each call, so that a
// later change of the application's endpoint reaches the next stream. Listening and dictation use it.
CredentialsFn credentials_from(keychain::Keychain keys, EndpointSource endpoint);

// White space folded, empty and over-20-character terms dropped, case-insensitive duplicates
// dropped (the first kept), at most 50.
std::vector<std::string> prepare_keyterms(const std::vector<std::string>& terms);

}  // namespace tolvarin::stt
