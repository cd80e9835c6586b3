#pragma once
// A meeting over a real database file: listening conversations seeded with transcript lines, an
// OpenAI-compatible loopback peer that answers by what the request asks (a part by its "Part i of
// n.", the notes call, a clean-up batch by its lines), and the app's events recorded.

#include "tests/commands/fixture.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/support/recording_page.hpp"
#include "tests/support/recording_timings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::meeting::testing {

using commands::testing::must;
namespace oa = peers::openai;

inline constexpr const char* kModel = "notes-model";

using Timings = test_support::RecordingTimings;

// A whole streamed answer from the peer.
inline peers::Reply answer(const std::string& text) {
    return oa::stream_reply({oa::delta(text, kModel), oa::usage(100, 50), oa::done()});
}

class MeetingTest : public commands::testing::CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        app_->add_page(page_);
        app_->services().timings = timings_;
        peer_.on("POST", std::string(oa::kPath), [this](const peers::RecordedRequest& request) { return route(request); });
        use_provider();
        // A notes run is followed by the transcript clean-up when this is on; the notes tests count
        // the notes calls alone, the finishing tests turn it on.
        must(store_->patch({{"listen", {{"cleanTranscript", false}}}}));
    }

    void use_provider() {
        must(store_->patch(json::parse(R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local",
              "kind": "openAiCompatible", "baseUrl": ")" + peer_.url("/v1") + R"(", "model": "m"}]}})").value()));
    }

    // The user message and the system text (with its context block) of a request.
    static std::string user_text(const peers::RecordedRequest& request) {
        return request.json_body()["messages"].back()["content"].get<std::string>();
    }
    static std::string system_text(const peers::RecordedRequest& request) {
        return request.json_body()["messages"].front()["content"].get<std::string>();
    }

    peers::Reply route(const peers::RecordedRequest& request) {
        std::string user = user_text(request);
        if (user == "Write the meeting notes.") return notes_reply(request);
        if (user.starts_with("Part ")) {
            int index = 0, count = 0;
            std::sscanf(user.c_str(), "Part %d of %d.", &index, &count);
            return part_reply(index, count);
        }
        return clean_reply(json::parse(user).value());
    }

    std::vector<peers::RecordedRequest> requests() { return peer_.requests_to("POST", oa::kPath); }
    std::vector<peers::RecordedRequest> requests_asking(std::string_view prefix) {
        std::vector<peers::RecordedRequest> out;
        for (auto& request : requests())
            if (user_text(request).starts_with(prefix)) out.push_back(std::move(request));
        return out;
    }

    // A listening conversation with one line per text, a second apart.
    std::string listen(const std::vector<std::string>& texts, const std::string& title = "Meeting Mar 5, 14:03") {
        auto conversation = must(db_->create_conversation(db::ConversationKind::Listen, title, {}, {}));
        std::int64_t offset = 0;
        for (const auto& text : texts) add_line(conversation.id, text, offset += 1000);
        return conversation.id;
    }
    std::string add_line(const std::string& conversation_id, const std::string& text, std::int64_t offset_ms,
                         const std::string& source = "system", const std::string& doubtful = "[]") {
        std::string id = "line-" + std::to_string(++line_ids_);
        must(db_->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at, "
                             "doubtful) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
                             id, conversation_id, source, text, offset_ms, doubtful));
            return {};
        }));
        return id;
    }
    // `count` words: "w1 w2 ...".
    static std::string words(int count) {
        std::string out;
        for (int i = 1; i <= count; ++i) out += (i > 1 ? " w" : "w") + std::to_string(i);
        return out;
    }

    std::optional<db::MeetingPage> page(const std::string& conversation_id) {
        return must(db_->get_meeting_page(conversation_id));
    }
    std::vector<std::string> events() { return page_->events(); }
    static std::string page_event(const std::string& conversation_id, const std::string& status) {
        return "meeting:page {\"conversationId\":\"" + conversation_id + "\",\"status\":\"" + status + "\"}";
    }

    std::function<peers::Reply(const peers::RecordedRequest&)> notes_reply = [](const peers::RecordedRequest&) {
        return answer("# Weekly sync\n\n## Summary\nWe talked.");
    };
    std::function<peers::Reply(int, int)> part_reply = [](int index, int count) {
        return answer(" - point of part " + std::to_string(index) + "\n");
    };
    // By default each line comes back with a final period.
    std::function<peers::Reply(const json::Value&)> clean_reply = [](const json::Value& lines) {
        json::Value out = json::Value::array();
        for (const auto& line : lines)
            out.push_back({{"id", line["id"]}, {"text", line["text"].get<std::string>() + "."}});
        return answer(json::compact(out));
    };

    peers::HttpPeer peer_;
    std::shared_ptr<test_support::RecordingPage> page_ = std::make_shared<test_support::RecordingPage>("dashboard");
    std::shared_ptr<Timings> timings_ = std::make_shared<Timings>();
    int line_ids_ = 0;
};

}  // namespace tolvarin::meeting::testing
