// The Tolvarin Cloud side of a recognition stream: tokens per connection, the heartbeat and the end
// call.

#include "stt/cloud.hpp"

#include "core/log.hpp"
#include "net/websocket.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"
#include "stt/messages.hpp"

#include <boost/asio/ip/address.hpp>

namespace tolvarin::stt {
namespace {

namespace asio = boost::asio;

// Runs a cloud call on the blocking pool of the runtime running the session and waits for it
// without holding a worker.
template <class F>
auto on_blocking_pool(F call) -> asio::awaitable<std::invoke_result_t<F&>> {
    // Without a current runtime there is no pool: the call is not made, and the caller gets the
    // same Failed error as when the pool gives no result.
    auto* rt = runtime::Runtime::current();
    if (!rt) co_return cloud::CloudError{cloud::CloudError::Kind::Failed, std::string(cloud::kUnreachableText)};
    auto got = co_await runtime::async_blocking(*rt, std::move(call));
    if (!got.ok()) co_return cloud::CloudError{cloud::CloudError::Kind::Failed, std::string(cloud::kUnreachableText)};
    co_return std::move(*got);
}

}  // namespace

std::optional<std::string> stored_cloud_session_id(const CloudSttSession& session) { return session.session_id(); }

asio::awaitable<cloud::CloudResult<cloud::SttToken>> async_fetch_stt_token(std::shared_ptr<CloudSttSession> session,
                                                                            json::Value body, runtime::CancelToken cancel) {
    // The closure owns all it needs while it runs on a pool thread: a share of the session, the
    // body and its own copy of the token, whose address the request receives.
    auto fetch = [session, body = std::move(body), cancel]() {
        return cloud::fetch_stt_token(session->client(), body, &cancel);
    };
    co_return co_await on_blocking_pool(std::move(fetch));
}

asio::awaitable<void> async_end_cloud_stt_session(std::shared_ptr<CloudSttSession> session) {
    auto end = [session]() { cloud::end_cloud_stt_session(*session); };
    auto* rt = runtime::Runtime::current();
    // Without a runtime the end call is skipped, and the caller is not told.
    if (!rt) co_return;
    (void)co_await runtime::async_blocking(*rt, std::move(end));
}

bool is_safe_token_url(std::string_view url) {
    auto target = net::parse_ws_url(url);
    if (!target.ok()) return false;
    if (target->secure) return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target->host, ec);
    return !ec && address.is_loopback();
}

// One loop waits for the abort, the owner's stop and the next beat. An abort returns directly,
// while a stop or a used-up allowance breaks out, so that the connection loop is stopped too.
asio::awaitable<void> cloud_stt_heartbeat(std::shared_ptr<CloudSttSession> session, runtime::CancelToken owner_stop,
                                          runtime::CancelToken loop_stop, std::shared_ptr<std::atomic<bool>> used_up,
                                          runtime::Sender<SttEvent> events, AudioSource source,
                                          runtime::TimerService& timers, runtime::CancelToken aborted) {
    const runtime::Duration period = session->heartbeat_period();
    runtime::Deadline tick = runtime::Deadline::after(period, timers);
    runtime::Select select;
    const auto stop = select.cancelled(owner_stop);
    const auto abort = select.cancelled(aborted);
    const auto beat = select.deadline(tick);
    for (;;) {
        const auto which = co_await select.wait();
        if (which == abort) co_return;
        if (which == stop) break;
        if (which != beat) continue;

        // Beats stay on the grid of the first one, and missed ones are skipped. With a period of
        // 30 s, a beat due at 30 s but handled at 95 s is followed by one at 120 s. The period
        // must be above zero, or the loop below could not get past the present.
        runtime::TimePoint next = tick.when() + period;
        while (next <= timers.now()) next += period;
        tick = runtime::Deadline::at(next, timers);

        // Without an id there is nothing to keep alive yet; the ticking goes on, since a later
        // token may store one.
        auto id = session->session_id();
        if (!id) continue;
        // The owner's stop is not watched while the server answers.
        auto beat_once = [session, path = cloud::session_path(*id, "heartbeat"), aborted]() {
            return session->client().request("POST", path, std::nullopt, &aborted);
        };
        auto answer = co_await on_blocking_pool(std::move(beat_once));
        auto* error = std::get_if<cloud::CloudError>(&answer);
        if (!error) continue;
        if (error->kind == cloud::CloudError::Kind::PaymentRequired) {
            // The flag is set and the id cleared before loop_stop fires, so both are in place when
            // the connection loop is told to stop. With the id gone, a later token request would
            // not try to resume this session.
            used_up->store(true);
            session->clear_session_id();
            SttEvent notice = SttEvent::Notice{std::string(cloud::kSttUsedUpText), source, true};
            (void)co_await runtime::async_send(events, std::move(notice), aborted);
            break;
        }
        // An aborted request also comes back as an error, which is not worth a warning. Other
        // failures are logged, and the next beat tries again.
        if (aborted.is_cancelled()) co_return;
        log::warn(kLogTarget, "tolvarin cloud heartbeat: {}", error->message);
    }
    // Reached after the owner's stop or a used-up allowance, but not after an abort.
    loop_stop.cancel();
}

}  // namespace tolvarin::stt
