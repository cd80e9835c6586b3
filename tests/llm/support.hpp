/*
 * Answer text and metadata arrive through the sink's two callbacks, which append to its vectors
 * under one mutex; a test can block in wait_for_deltas until enough pieces have come from another
 * thread. The two builder functions make a provider and a request that points back at that
 * provider and at the sink, so a test creates those first and keeps them alive while the request
 * is in use.
 */
#pragma once
// Shared pieces of the model-request tests: a sink that records what it is told, providers
// pointed at a loopback peer, and a request builder.

#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::llm::testing {

class RecordingSink : public AnswerSink {
public:
    struct Meta {
        std::optional<std::string> session_id;
        std::optional<std::string> model;
    };
    void on_delta(std::string_view text) override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            deltas.emplace_back(text);
            // The hook is copied under the lock and called after its release, so it may block or
            // call back into the sink without deadlocking on mutex_.
            hook = on_each_delta;
        }
        cv_.notify_all();
        if (hook) hook(text);
    }
    void on_meta(std::optional<std::string> session_id, std::optional<std::string> model) override {
        std::lock_guard lock(mutex_);
        metas.push_back({std::move(session_id), std::move(model)});
    }
    bool wait_for_deltas(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so deltas recorded earlier count; after 20
        // seconds without enough of them the result is false.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return deltas.size() >= count; });
    }
    std::string joined() const {
        std::string out;
        for (const auto& d : deltas) out += d;
        return out;
    }

    std::vector<std::string> deltas;
    std::vector<Meta> metas;
    std::function<void(std::string_view)> on_each_delta;  // runs after each delta is recorded

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

inline settings::ProviderConfig provider(settings::ProviderKind kind, std::optional<std::string> base_url,
                                         std::string model = "test-model") {
    settings::ProviderConfig p;
    p.id = "p1";
    p.name = "Test provider";
    p.kind = kind;
    p.base_url = std::move(base_url);
    p.model = std::move(model);
    return p;
}

// A temporary passed as p would compile, but r.provider would dangle once the calling statement
// ends.
inline ModelRequest request_for(const settings::ProviderConfig& p, AnswerSink& sink, std::string question = "Hi?") {
    ModelRequest r;
    r.system_text = "Be brief.";
    r.messages.push_back({"user", {ContentPart::text_part(std::move(question))}});
    r.model = p.model;
    r.token_limit = 1000;
    r.provider = &p;
    r.sink = &sink;
    return r;
}

}  // namespace tolvarin::llm::testing
