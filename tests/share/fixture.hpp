/*
 * Gives tests a meeting store, a fake server and helpers to fill and inspect both. Setup points
 * the server URL setting at the fake, so share and account commands send their requests there, and
 * calls and page_puts read them back. Some helpers, such as meeting and share_row, write to the
 * database without going through a command, while publish runs the real one. Most database helpers
 * unwrap their result with must, but publish does not check for an error, so a test has to verify
 * its effect.
 */
#pragma once
// Meetings on a real database file with the command handler installed, the grown fake of the
// Tolvarin server, the in-memory keyring, and the app's events recorded. The runtime's timers
// and the database read one fake clock.

#include "db/db.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/tolvarin_server.hpp"
#include "tests/support/recording_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin::share::testing {

using commands::testing::must;
using peers::FakeTolvarinServer;
using peers::Reply;

class SharingTest : public commands::testing::CommandsTest {
protected:
    // Set in the constructor because GoogleTest runs that before SetUp, so the base setup already
    // finds the fake clock.
    SharingTest() { runtime_clock_ = &clock_; }

    void SetUp() override {
        // Comes first because the lines below work on app_ and store_, which belong to the base
        // fixture.
        CommandsTest::SetUp();
        app_->add_page(page_);
        patch({{"server", {{"url", server_.url()}}}});
    }

    void patch(const json::Value& value) { must(store_->patch(value)); }
    void auto_upload(bool on) { patch({{"server", {{"autoUpload", on}}}}); }

    // A listening meeting with one line per text, a second apart, and its notes.
    std::string meeting(const std::string& title, const std::vector<std::string>& lines = {"hello there"},
                        const std::string& notes = "## Summary\nWe met.") {
        auto conversation = must(db_->create_conversation(db::ConversationKind::Listen, title, {}, {}));
        std::int64_t offset = 0;
        for (const auto& text : lines) {
            // Lines start at 1000, so two texts get offsets 1000 and 2000. The offset also ends
            // the row id, which keeps ids unique within a meeting.
            offset += 1000;
            must(db_->with_conn([&](db::Connection& conn) -> Status {
                TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                 "created_at) VALUES (?1, ?2, 'mic', ?3, ?4, 0)",
                                 conversation.id + "-" + std::to_string(offset), conversation.id, text, offset));
                return {};
            }));
        }
        // Empty notes leave the meeting without a page, just as an empty list leaves it without
        // transcript lines.
        if (!notes.empty()) must(db_->save_page_content(conversation.id, notes, true));
        return conversation.id;
    }

    static json::Value id_arg(const std::string& id) { return {{"conversationId", id}}; }

    // Returns the command's value whether or not it succeeded. A null password is sent as an
    // explicit null.
    json::Value publish(const std::string& id, const std::string& access, json::Value password = nullptr,
                        bool transcript = false) {
        return call("share_publish", {{"conversationId", id}, {"access", access}, {"password", password},
                                      {"includeTranscript", transcript}})
            .value;
    }

    // "METHOD /path" of every request the server saw.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server_.http().requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // Matches any page id and keeps the requests in order, so tests can check which meeting went
    // up first.
    std::vector<peers::RecordedRequest> page_puts() const {
        return server_.http().requests_to("PUT", FakeTolvarinServer::api("pages/*"));
    }
    std::vector<db::SyncLogEntry> sync_log() { return must(db_->sync_log(1000)); }
    // Filters the entries fetched by the overload above, so it sees at most 1000 of them.
    std::vector<db::SyncLogEntry> sync_log(const std::string& action) {
        std::vector<db::SyncLogEntry> out;
        for (auto& e : sync_log())
            if (e.action == action) out.push_back(e);
        return out;
    }
    // An empty optional means the meeting has no share row; a database error fails in must
    // instead.
    std::optional<db::ShareInfo> share_of(const std::string& id) { return must(db_->get_share(id)); }
    // Makes a meeting look shared locally while the server has no page for it. The slug is built
    // from the id to differ between meetings, and the values are pasted into the SQL, so they must
    // not contain quotes.
    void share_row(const std::string& id, const std::string& access, std::int64_t updated_at = 5) {
        exec("INSERT INTO shares (conversation_id, slug, url, access, include_transcript, published_at, updated_at, "
             "views) VALUES ('" + id + "', 'slug-" + id + "', 'https://p/" + id + "', '" + access + "', 0, 1, " +
             std::to_string(updated_at) + ", 0)");
    }
    void set_keep_local_flag(const std::string& id, bool keep) {
        exec("UPDATE conversations SET keep_local = " + std::to_string(keep ? 1 : 0) + " WHERE id = '" + id + "'");
    }

    static bool eventually(const std::function<bool()>& done) { return test_support::eventually(done); }

    // A missing token reads as an empty string rather than failing.
    std::string stored_token() { return keyring_->secret_of("server:device-token").value_or(""); }

    // GoogleTest builds a new fixture for each test, so pages, scripted replies and the request
    // log do not carry over.
    FakeTolvarinServer server_;
    std::shared_ptr<test_support::RecordingPage> page_ = std::make_shared<test_support::RecordingPage>("dashboard");
};

}  // namespace tolvarin::share::testing
