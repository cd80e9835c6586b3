#pragma once
// Where the speech service lives. The application manages one record in its state; the key check
// reads `base`, recognition streams `realtime`. Development builds point both at a loopback
// service (tolvarin-bridge --speech-base).

#include "core/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvarin::stt {

struct SpeechServiceEndpoint {
    // The https API (the key check asks it for the key's plan).
    std::string base = "https://api.elevenlabs.io";
    // The realtime recognition WebSocket.
    std::string realtime = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
    // The whole key check, so a service that accepts the connection and then says nothing cannot
    // keep the page waiting forever.
    std::chrono::milliseconds overall_timeout{30'000};

    // Both addresses moved onto `origin` ("http://127.0.0.1:PORT" or https): the paths are kept,
    // http becomes ws and https wss. AppError::invalid for anything but an http(s) origin.
    static Result<SpeechServiceEndpoint> rebased(std::string_view origin);
};

}  // namespace tolvarin::stt
