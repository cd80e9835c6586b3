#pragma once
// The one client of the Tolvarin server's API ({server.url}/api/v1/...): the address of each
// endpoint, one deadline policy and one size cap for every call made there, and the exchange that
// reads an answer within them. The cloud's calls (cloud.hpp) and the account's (share/) put their
// own sentences on its failures.
//
// Calls block the calling thread: run them on the blocking pool.

#include "core/error.hpp"
#include "net/cancel.hpp"
#include "net/http.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::cloud {

// The deadline policy: 15 s to connect, and a minute for the whole call unless the request sets
// its own (a recording upload does). A page or a meeting of many megabytes needs that on a slow
// link; the small records answer in well under it.
inline constexpr std::chrono::milliseconds kApiConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kApiDeadline{60'000};
// The largest success answer read: the largest records are an account's pages and meetings.
inline constexpr std::size_t kApiMaxAnswerBytes = 16 * 1024 * 1024;

// "{server.url without trailing slashes}/api/v1"
std::string api_base(std::string_view server_url);

// Why a call got no usable answer; `error` is the HTTP layer's, for the log.
struct ApiFailure {
    enum class Kind {
        Invalid,      // the request cannot be sent safely (a line break in a header): nothing sent
        Cancelled,    // the caller's token was cancelled
        PastDeadline, // the call ran past its deadline
        TooLarge,     // a success answer larger than the cap: not read
        Unreachable,  // every other transport failure
    };
    Kind kind;
    AppError error;
};

// The server's base address and an HTTP client for it; built per operation, never shared.
struct ApiClient {
    std::string base;  // server.url with every trailing "/" removed
    net::HttpClient client;

    // "{base}/api/v1/{path}". Segments of `path` that come from data must be encoded with
    // net::encode_path_segment.
    std::string endpoint(std::string_view path) const;

    // Sends one request and reads the whole answer: a success body up to the client's cap, of an
    // error answer the first net::kErrorBodyPrefixBytes. When `accept_unread` is given, an answer
    // with that status is accepted without reading its body (a failure while reading it then
    // does not matter).
    std::variant<net::Response, ApiFailure> send(const net::Request& request,
                                                 std::optional<int> accept_unread = std::nullopt,
                                                 const net::CancelToken* cancel = nullptr) const;
};

// The client under the policy above: `options` may set a shorter deadline or cap, never a longer
// cap. The address is not checked here (a bad one fails each call as unreachable). Fails only when
// the HTTP client cannot be built, with the HTTP layer's error.
Result<ApiClient> api_client(std::string_view server_url, net::ClientOptions options = {});

}  // namespace tolvarin::cloud
