// A coroutine's wait for the first of several sources, ready ones taken at random.

#include "runtime/select.hpp"

#include <random>

namespace tolvarin::runtime {
namespace {

// Turns a list of ready/arm closure pairs into one awaitable. wait() polls the enabled sources; if
// none is ready it registers a wake-up on each, suspends, drops the registrations and polls again.
// A wake-up only leads to that new poll, so the index returned comes from a ready() check, with
// pick() drawing among several.
std::size_t pick(std::size_t count) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace

Select::Index Select::add(std::function<bool()> ready,
                          std::function<std::unique_ptr<Registration>(std::function<void()>)> arm) {
    sources_.push_back(Source{std::move(ready), std::move(arm), true});
    return sources_.size() - 1;
}

Select::Index Select::cancelled(const CancelToken& token) {
    return add([token] { return token.is_cancelled(); },
               [token](std::function<void()> fire) { return hold(token.on_cancel(std::move(fire))); });
}

Select::Index Select::deadline(const Deadline& deadline) {
    // The Deadline is captured by reference, unlike the token above, so it must outlive the waits
    // that use this source.
    return add([&deadline] { return deadline.expired(); },
               [&deadline](std::function<void()> fire) { return hold(deadline.on_expire(std::move(fire))); });
}

asio::awaitable<Select::Index> Select::wait() {
    std::vector<Index> ready;
    for (;;) {
        ready.clear();
        for (Index i = 0; i < sources_.size(); ++i) {
            if (sources_[i].enabled && sources_[i].ready()) ready.push_back(i);
        }
        if (!ready.empty()) co_return ready.size() == 1 ? ready.front() : ready[pick(ready.size())];
        // Declared outside the callback because the registrations must stay alive while the
        // coroutine is suspended.
        std::vector<std::unique_ptr<Registration>> armed;
        co_await detail::await_wake(CancelToken::none(), Deadline::never(), [&](detail::AsyncWake& wake) {
            for (auto& source : sources_) {
                if (source.enabled) armed.push_back(source.arm(wake.firer()));
            }
        });
        armed.clear();
    }
}

}  // namespace tolvarin::runtime
