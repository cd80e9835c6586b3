#pragma once
// The HTTP client of the core (libcurl underneath).
//
//   auto client = TRY(net::HttpClient::create());           // "Tolvarin/<version>", 15 s connect
//   auto res = TRY(client.send(net::Request::post(url).bearer(token).json_body(body), &cancel));
//
// Transfers block the calling thread: run them on the blocking pool, never on the main thread.
// TLS peers are always verified (certificate chain and host name). A cancelled token ends a
// running transfer at once, also while the peer sends nothing.

#include "tolvarin_version.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/cancel.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::net {

inline constexpr std::string_view kUserAgent = kProductUserAgent;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The value of the first header with this name (names compared without regard to ASCII case).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::string data;                           // the part's bytes, unless `file` is set
    std::optional<std::filesystem::path> file;  // read the part from this file while sending
    std::optional<std::string> filename;
    std::optional<std::string> content_type;

    static MultipartPart text(std::string name, std::string value);
    static MultipartPart bytes(std::string name, std::string data, std::string filename, std::string content_type);
    static MultipartPart from_file(std::string name, std::filesystem::path path, std::string filename,
                                   std::string content_type);
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::vector<MultipartPart> multipart;             // non-empty: a multipart/form-data body
    std::optional<std::chrono::milliseconds> timeout;  // the whole request; replaces the client's

    static Request get(std::string url);
    static Request post(std::string url);
    static Request put(std::string url);
    static Request patch(std::string url);
    static Request del(std::string url);

    Request& header(std::string name, std::string value);
    Request& bearer(std::string_view token);  // Authorization: Bearer <token>
    Request& json_body(const json::Value& value);
    Request& raw_body(std::string bytes, std::string content_type);
    Request& part(MultipartPart part);
    Request& time_limit(std::chrono::milliseconds limit);
};

struct ResponseHead {
    int status = 0;
    Headers headers;
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    bool is_success() const { return status >= 200 && status <= 299; }
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    bool truncated = false;  // an error answer's body was cut at kErrorBodyPrefixBytes
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    bool is_success() const { return status >= 200 && status <= 299; }
};

// What `send` keeps of a body, unless the client says otherwise.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
// Of an answer whose status is not 2xx, `send` keeps this much for its message and closes the
// connection: an error page can be of any size.
inline constexpr std::size_t kErrorBodyPrefixBytes = 64 * 1024;

struct ClientOptions {
    std::string user_agent{kUserAgent};  // empty: no User-Agent header at all
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole request, connecting included; none by default. Past it the request fails with
    // kDeadlineText (is_past_deadline), also while bytes keep coming.
    std::optional<std::chrono::milliseconds> timeout;
    // A transfer in which nothing is sent or received for this long fails (is_stalled); none by default.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Trust exactly the certificates of this PEM file instead of the system's store
    // (verification stays on); for talking to a local TLS peer.
    std::optional<std::filesystem::path> ca_file;
    // The largest 2xx body `send` reads; a larger one fails with kBodyTooLargeText.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Receives a streamed response. Both callbacks run on the thread that called `stream`.
struct StreamHandler {
    // Once, with the final status and headers, before any body bytes. An error ends the
    // transfer and becomes the result of `stream`.
    std::function<Status(const ResponseHead&)> on_head;
    // Each piece of the body as it arrives (never empty). false: stop reading, which is a
    // success; an error ends the transfer and becomes the result of `stream`.
    std::function<Result<bool>(std::string_view)> on_body;
};

struct StreamEnd {
    ResponseHead head;
    bool stopped = false;  // on_body asked to stop before the body ended
};

class HttpClient {
public:
    // Fails with AppError::http when libcurl cannot be set up.
    static Result<HttpClient> create(ClientOptions options = {});

    // The whole response in memory: a 2xx body up to the client's max_body_bytes, of any other
    // status the first kErrorBodyPrefixBytes (`truncated` when there was more). Failures:
    // AppError::invalid for a request that cannot be sent safely (a control character in a
    // header...), AppError::cancelled, AppError::http with curl's own text for every transport
    // failure (name, connection, TLS, connect time-out), kDeadlineText, kBodyTooLargeText.
    Result<Response> send(const Request& request, const CancelToken* cancel = nullptr) const;

    // The response streamed to `handler`; same failures as `send`.
    Result<StreamEnd> stream(const Request& request, const StreamHandler& handler,
                             const CancelToken* cancel = nullptr) const;

    const ClientOptions& options() const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// The error text of a transfer that went silent for longer than its idle limit.
inline constexpr std::string_view kStalledText = "nothing received within the idle limit";
bool is_stalled(const AppError& error);

// The error text of a request that outlived its overall time limit.
inline constexpr std::string_view kDeadlineText = "timed out: the request did not finish within its time limit";
bool is_past_deadline(const AppError& error);

// The error text of a 2xx body larger than the client's max_body_bytes (`send`).
inline constexpr std::string_view kBodyTooLargeText = "the answer is larger than its size limit";
bool is_body_too_large(const AppError& error);

// The error text of an answer whose header lines are larger than curl takes (one line over
// 100 KiB, or all of them over 300 KiB); curl itself calls the first "Out of memory".
inline constexpr std::string_view kHeadTooLargeText = "the service answered with a header that is too large";

// Checks a request before anything is sent: the method and header names must be HTTP tokens,
// and no header value (nor multipart name, file name or type) may hold CR, LF or another
// control character. The error names the header, never its value.
Status validate_request(const Request& request);

}  // namespace tolvarin::net
