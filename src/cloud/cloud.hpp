#pragma once
// The client of the Tolvarin Cloud API ({server.url}/api/v1/...), shared by the cloud model
// service, speech sessions and the dashboard's cloud status, and the one place where its
// failures become the sentences the user sees.
//
// Requests block the calling thread: run them on the blocking pool.

#include "core/error.hpp"
#include "cloud/api_client.hpp"
#include "core/json.hpp"
#include "keychain/keychain.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::cloud {

inline constexpr const char* kLogTarget = "tolvarin_lib::cloud";

inline constexpr std::string_view kSignInText = "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.";
inline constexpr std::string_view kAllowanceUsedText = "This month's Tolvarin Cloud allowance for answers is used up.";
inline constexpr std::string_view kUnreachableText = "Could not reach Tolvarin Cloud. Check the connection.";
inline constexpr std::string_view kUnexpectedText = "Tolvarin Cloud sent an unexpected answer.";
inline constexpr std::string_view kTooSlowText = "Tolvarin Cloud did not answer in time. Try again in a minute.";

struct CloudError {
    enum class Kind { PaymentRequired, Denied, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // empty for PaymentRequired

    // A message error: the allowance text for PaymentRequired, else the message.
    AppError to_app_error() const;
    bool operator==(const CloudError&) const = default;
};

template <class T>
using CloudResult = std::variant<T, CloudError>;

// Maps a non-2xx answer to the user's sentence (logs the statuses it has no sentence for).
CloudError status_error(int status, std::string_view body);
// Logs the transport failure and answers the unreachable sentence.
CloudError unreachable_error(const AppError& error);

class CloudClient {
public:
    // Provider "http client: ..." when the HTTP client cannot be set up. Sends nothing.
    static Result<CloudClient> create(std::string_view server_url, std::string device_token,
                                      net::ClientOptions options = {});

    // `path` is relative to the API base, without a leading "/"; segments taken from outside
    // must already be percent-encoded. The API client's deadline policy (past it: kTooSlowText);
    // 2xx answers must be JSON within its size cap (larger: kUnexpectedText).
    // A cancelled `cancel` ends the request at once with the text "cancelled", unlogged.
    CloudResult<json::Value> request(std::string_view method, std::string_view path,
                                     const std::optional<json::Value>& body = std::nullopt,
                                     const net::CancelToken* cancel = nullptr) const;

    // "{server.url without trailing slashes}/api/v1"
    const std::string& base() const { return base_; }

private:
    CloudClient(ApiClient api, std::string token)
        : api_(std::move(api)), base_(api_base(api_.base)), token_(std::move(token)) {}
    ApiClient api_;
    std::string base_;
    std::string token_;
};

// The answer of `cloud_status`: {signedIn, available, usage, models}.
// Reads the device token from `keys`; a keychain failure fails the call.
Result<json::Value> status(const keychain::Keychain& keys, const settings::Settings& settings);

// Decoders of the cloud's records; none when a required field is missing or mistyped.
std::optional<json::Value> decode_usage(const json::Value& value);
std::optional<json::Value> decode_models(const json::Value& value);

}  // namespace tolvarin::cloud
