#pragma once
// Signed JSON POSTs of a meeting to a user's webhook, with retries on timers.

#include "tolvarin_version.hpp"
#include "core/error.hpp"
#include "integrations/options.hpp"
#include "integrations/payload.hpp"
#include "keychain/keychain.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::integrations {

using Delays = std::vector<std::chrono::milliseconds>;
// Waits between attempts: at once, after 2 s, after 8 s more.
extern const Delays WEBHOOK_RETRY_DELAYS;

inline constexpr std::string_view kWebhookUserAgent = kProductUserAgent;
inline constexpr std::string_view kInvalidUrlText = "Not a valid URL: ";
inline constexpr std::string_view kSchemeText = "The webhook URL must start with https://";
inline constexpr std::string_view kTooSlowText = "The webhook did not answer in time.";

// The parts of a webhook address that may hold the receiver's token; they never reach an
// error, a sync-log row or a log line.
struct WebhookUrl {
    std::string user_info;
    std::string path;
    std::string query;
};
// Absolute http(s) URL, else AppError::invalid (the address itself is never quoted).
Result<WebhookUrl> check_webhook_url(std::string_view url);
// `text` with every copy of the address's user info, path and query (raw or decoded) masked.
std::string mask_url_parts(std::string_view text, const WebhookUrl& url);

// The request body: compact UTF-8 JSON, the keys of every object in ascending byte order.
Result<std::string> webhook_body(std::string_view event, std::string_view sent_at, const MeetingPayload& payload);
// 64 lower-case hex digits of HMAC-SHA256(key, data).
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The sample meeting of webhook_test; startedAt is now.
MeetingPayload sample_meeting();

// One delivery with up to delays.size() retries of retryable failures. Transfers run on the
// runtime's blocking pool and the waits on its timers.
boost::asio::awaitable<Status> webhook_post(runtime::Runtime& rt, Options options, std::string url,
                                            std::optional<std::string> secret, std::string event,
                                            MeetingPayload payload, std::optional<Delays> delays = std::nullopt);

// Sends the sample with "meeting.test" to the webhook with this id (enabled or not), signed with
// its secret from `keys`.
boost::asio::awaitable<Status> webhook_test(runtime::Runtime& rt, Options options, keychain::Keychain keys,
                                            settings::Settings settings, std::string id);

// The first webhook of the settings with this id.
const settings::WebhookConfig* find_webhook(const settings::Settings& settings, std::string_view id);

// Runs `call` on the blocking pool and waits for it without holding a worker.
template <class F>
auto on_blocking_pool(runtime::Runtime& rt, F call) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

}  // namespace tolvarin::integrations

#include "runtime/asio.hpp"

namespace tolvarin::integrations {

template <class F>
auto on_blocking_pool(runtime::Runtime& rt, F call) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto got = co_await runtime::async_blocking(rt, std::move(call));
    if (!got.ok()) co_return AppError::cancelled();  // the runtime shut down first
    co_return std::move(*got);
}

}  // namespace tolvarin::integrations
