#pragma once
// stt_check_key: asks the speech service which plan a key belongs to, before or after saving it.
// The error sentences are shown as they are (and are the pages' translation keys).

#include "commands/command.hpp"
#include "stt/endpoint.hpp"

#include <string>

namespace tolvarin::commands {

// Where the speech service's API lives; an application may manage another one (tests point it
// at a loopback peer).
using SpeechServiceEndpoint = stt::SpeechServiceEndpoint;

// The plan's tier for the key (the saved one in `keys` when `key` is null or blank).
Result<std::string> check_speech_key(const SpeechServiceEndpoint& endpoint, const keychain::Keychain& keys,
                                     const std::optional<std::string>& key);

Reply stt_check_key(Call& call);

}  // namespace tolvarin::commands
