/*
 * Builds fixed answers for the cloud routes, and serve_account installs them on an HttpPeer. The
 * message route sends the event stream built by the Anthropic peer's answer.
 */
#include "tests/peers/cloud_llm_peer.hpp"

namespace tolvarin::peers::cloud {

json::Value usage_body(bool with_flags) {
    json::Value body = {{"plan", "pro"},
                        {"periodEnd", 1767225600},
                        {"llmUsedUsd", 1.25},
                        {"llmAllowanceUsd", 20},
                        {"sttUsedSeconds", 3600},
                        {"sttAllowanceSeconds", 36000},
                        {"renewsSoon", false}};
    // Without the flags both keys are absent rather than false. With them the two values differ,
    // so a client that swaps them is noticed.
    if (with_flags) {
        body["claude"] = true;
        body["speech"] = false;
    }
    return body;
}

json::Value models_body() {
    return {{"models",
             {{{"id", "claude-fast"}, {"label", "Fast"}, {"available", true}},
              {{"id", "claude-deep"}, {"label", "Deep"}, {"available", false}, {"tier", "max"}}}},
            {"defaults", {{"listen", "claude-fast"}, {"ask", "claude-deep"}, {"dictation", "claude-fast"}}}};
}

Reply error_reply(int status, std::string_view error) { return Reply::json(status, {{"error", error}}); }

void serve_account(HttpPeer& peer) {
    // A later call to on with the same method and path replaces one of these routes and leaves the
    // others.
    peer.on("GET", std::string(kUsagePath), Reply::json(200, usage_body()));
    peer.on("GET", std::string(kModelsPath), Reply::json(200, models_body()));
    peer.on("POST", std::string(kMessagesPath),
            Reply::chunked_body(200, anthropic::answer("claude-fast", {"Hi", " there"}, 9, 4)));
}

}  // namespace tolvarin::peers::cloud
