#pragma once
// How a recognition stream reaches the speech service: the user's own ElevenLabs key from the
// keyring (or Tolvarin Cloud), the prepared key terms and the realtime address.

#include "core/error.hpp"
#include "settings/settings.hpp"
#include "stt/config.hpp"
#include "stt/endpoint.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::stt {

// A config for one stream labelled "mic", "system" or "dictation"; the owner then sets the idle
// limit, the language watch and its audio-milliseconds counter. Reads the keyring: call it off
// the main thread.
Result<SttSessionConfig> resolve_stt_credentials(const settings::Settings& settings,
                                                 std::optional<std::string> language, AudioSource source,
                                                 std::string_view label,
                                                 const SpeechServiceEndpoint& endpoint = SpeechServiceEndpoint{});

// White space folded, empty and over-20-character terms dropped, case-insensitive duplicates
// dropped (the first kept), at most 50.
std::vector<std::string> prepare_keyterms(const std::vector<std::string>& terms);

}  // namespace tolvarin::stt
