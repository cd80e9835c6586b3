#pragma once
// The frame of every call made to the Tolvarin server for the user's account: the client
// built from the settings, the address of each endpoint, and the two functions that turn
// failures into the sentences the user sees (they double as the UI's translation keys).
//
// Calls block the calling thread: run them on the blocking pool.

#include "cloud/api_client.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvarin::share {

inline constexpr const char* kLogTarget = "tolvarin_lib::share";

inline constexpr std::string_view kUnreachableText = "Could not reach the server. Check the connection and try again.";
inline constexpr std::string_view kUnexpectedAnswerText = "The server sent an unexpected answer.";
inline constexpr std::string_view kDeviceRefusedText = "The server did not accept this device.";
inline constexpr std::string_view kGoogleNotSetUpText = "Sign-in with Google is not set up on the server yet.";
inline constexpr std::string_view kTooManyText = "Too many attempts. Try again in a while.";
inline constexpr std::string_view kTooSlowText = "The server did not answer in time. Try again in a while.";

// The server API client's deadline policy and size cap (cloud/api_client.hpp).
inline constexpr std::chrono::milliseconds kConnectTimeout = cloud::kApiConnectTimeout;
inline constexpr std::chrono::milliseconds kRequestDeadline = cloud::kApiDeadline;
inline constexpr std::size_t kMaxAnswerBytes = cloud::kApiMaxAnswerBytes;

// The server answered 401: the caller applies the authorised-call rule.
struct Unauthorised {
    bool operator==(const Unauthorised&) const = default;
};

// What one endpoint call gives: its value, unauthorised, or an error with the user's sentence.
template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Unauthorised) : v_(std::in_place_index<1>) {}
    Outcome(AppError error) : v_(std::in_place_index<2>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    bool is_unauthorised() const { return v_.index() == 1; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    const AppError& error() const& { return std::get<2>(v_); }
    AppError&& error() && { return std::get<2>(std::move(v_)); }

private:
    std::variant<T, Unauthorised, AppError> v_;
};

using Done = std::monostate;

// The server's base address and an HTTP client for it; built per operation, never shared.
using ServerClient = cloud::ApiClient;

// An endpoint path from segments, each percent-encoded: path_of({"pages", id, "audio"})
// gives "pages/{encoded id}/audio", so an id can never reach another endpoint.
std::string path_of(std::initializer_list<std::string_view> segments);

// Builds the client from a copy of the settings: user agent "Tolvarin/<version>", under the
// API client's deadline policy and size cap. The address is not checked here (a bad one fails each call as unreachable). Fails
// only when the HTTP client cannot be built: AppError::provider "http client: {}".
Result<ServerClient> server_client(const settings::Settings& settings);
Result<ServerClient> server_client(std::string_view server_url, net::ClientOptions options = {});

// For a request that got no usable answer: logs "server request failed: {}" at Warn and
// answers the message "Could not reach the server. Check the connection and try again.".
AppError network_error(const AppError& error);

// For an answer whose status is not the endpoint's success status: 401 is unauthorised; known
// error codes of the body's "error" text get their sentence; everything else is
// "The server answered {status}.".
std::variant<Unauthorised, AppError> server_error_message(int status, std::string_view body);

// Sends one request through the API client (a success body larger than kMaxAnswerBytes is
// "The server sent an unexpected answer."). A transport failure is network_error's; a call past
// its time limit is kTooSlowText, logged like a network failure; a request that cannot be sent
// safely is refused with the HTTP layer's error.
Outcome<net::Response> exchange(const ServerClient& server, const net::Request& request,
                                std::optional<int> accept_unread = std::nullopt);

// The refusal of a non-success answer, as an Outcome of any type.
template <class T>
Outcome<T> refusal(int status, std::string_view body) {
    auto refused = server_error_message(status, body);
    if (std::holds_alternative<Unauthorised>(refused)) return Unauthorised{};
    return std::get<AppError>(std::move(refused));
}

}  // namespace tolvarin::share
