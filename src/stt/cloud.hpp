#pragma once
// The Tolvarin Cloud side of a recognition stream: tokens for each connection, the heartbeat that
// keeps the metered session alive, and its end. The server calls block, so they run on the
// blocking pool while the stream's coroutine waits.

#include "cloud/stt_session.hpp"
#include "runtime/channel.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::stt {

// A token the service has not taken yet: an attempt that failed before the service answered, or
// that it answered with its own failure, leaves it for the next attempt while it is young.
struct SpareToken {
    cloud::SttToken token;
    runtime::TimePoint fetched{};
};
inline constexpr std::chrono::seconds kSpareTokenLife{60};

// A copy of the stored cloud session id.
std::optional<std::string> stored_cloud_session_id(const CloudSttSession& session);

// POST stt/token on rt's blocking pool; `cancel` ends the request (its result is then the
// "cancelled" failure).
boost::asio::awaitable<cloud::CloudResult<cloud::SttToken>> async_fetch_stt_token(
    runtime::Runtime* rt, std::shared_ptr<CloudSttSession> session, json::Value body, runtime::CancelToken cancel);

// cloud::end_cloud_stt_session on rt's blocking pool.
boost::asio::awaitable<void> async_end_cloud_stt_session(runtime::Runtime* rt, std::shared_ptr<CloudSttSession> session);

// The token's WebSocket address may carry the token and the user's audio only encrypted: wss://,
// or ws:// to a loopback IP address (which never leaves the machine).
bool is_safe_token_url(std::string_view url);

// Beats every heartbeat period (the first one period after the start) while the session has an
// id. Ends when `owner_stop` fires or the allowance is used up (402: the id is cleared, `used_up`
// set and a fatal notice sent), and then stops the connection loop through `loop_stop`.
// `aborted` drops it at once (the runner's abort after the loop ended), in-flight request included.
boost::asio::awaitable<void> cloud_stt_heartbeat(std::shared_ptr<CloudSttSession> session, runtime::CancelToken owner_stop,
                                                 runtime::CancelToken loop_stop,
                                                 std::shared_ptr<std::atomic<bool>> used_up,
                                                 runtime::Sender<SttEvent> events, AudioSource source,
                                                 runtime::TimerService& timers, runtime::Runtime* rt,
                                                 runtime::CancelToken aborted);

}  // namespace tolvarin::stt
